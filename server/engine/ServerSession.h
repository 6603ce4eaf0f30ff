#pragma once
// One resumable attach on the server: the token that names it, the address
// family of the client it was issued to, whether it is held for a client whose
// connection was lost (and until when), the completions kept for it and the
// count of requests received.
//
// Threads: the token, the hold and the request count are read and changed
// under the framework's m_slotMutex; the completions' journal belongs to the
// slot's send lock (its producer), as the sends it keeps do.

#include <chrono>
#include <cstdint>

#include "common/protocol/Packet.h"
#include "common/protocol/ResumeJournal.h"
#include "common/protocol/SessionToken.h"

namespace orvex {

class CServerSession {
public:
    using Clock = std::chrono::steady_clock;

    CServerSession(int nAddressFamily, uint64_t ullKeepBytes)
        : m_nAddressFamily(nAddressFamily), m_completions(ullKeepBytes) {}

    // A fresh token, replacing the one before (which no resume accepts any
    // more); false when none could be made (the session cannot resume).
    bool IssueToken() { return SESSION_TOKEN_VALUE::Generate(m_token); }
    const SESSION_TOKEN_VALUE& Token() const { return m_token; }

    // Whether a resume with this token from a client of that family may
    // take the session now. It checks the token, the family and the hold's
    // end; whether the completions the client lacks are still kept is the
    // journal's question (CanReplayAfter, under the send lock).
    ResumeStatus Check(const uint8_t* pToken, int nAddressFamily, Clock::time_point tNow) const {
        if (!m_token.Matches(pToken) || nAddressFamily != m_nAddressFamily) return ResumeStatus_Refused;
        if (m_bHeld && tNow >= m_tHeldUntil) return ResumeStatus_Expired;
        return ResumeStatus_Resumed;
    }

    void Hold(Clock::time_point tUntil) {
        m_bHeld = true;
        m_tHeldUntil = tUntil;
    }
    void Release() { m_bHeld = false; }
    bool IsHeld() const { return m_bHeld; }
    Clock::time_point HeldUntil() const { return m_tHeldUntil; }

    CResumeJournal& Completions() { return m_completions; }
    CResumeReceipts& Requests() { return m_requests; }

private:
    const int m_nAddressFamily;
    SESSION_TOKEN_VALUE m_token;
    bool m_bHeld = false;
    Clock::time_point m_tHeldUntil{};
    CResumeJournal m_completions;
    CResumeReceipts m_requests;
};

}  // namespace orvex
