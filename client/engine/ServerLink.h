#pragma once
// One server connection as the client engine's threads share it: the socket
// value, and whether the engine has closed it.
//
// Why it exists: a connection is named by its descriptor number, and the
// system hands a closed number to the next socket it opens. Once the engine
// closes a connection (a failed read, a failed keep-alive, a rejection), its
// slot keeps the old number until the owner removes the server, and the
// server's virtual devices may still try to send URBs on it. Every send of
// the engine therefore goes through the link, which refuses to send once the
// link is closed and keeps the descriptor open (CProtocol::CloseConnection is
// deferred) while a send that passed that check is still on its way.
//
// The link also counts, per response type, the requests sent on it and the
// answers received, so that an answer can be paired with the request it
// belongs to: a server answers the requests of one connection in order, so
// the n-th answer of a type is the answer to the n-th request of that type,
// and one that comes after its request gave up is known for what it is.
//
// Resuming: for each attach the server gave a session token for, the link
// numbers and keeps the URB_REQs it sends (a journal, under the link's own
// lock, which every send takes anyway). When the connection is lost and the
// attaches may resume, the link is suspended instead of closed: the old
// socket is closed, URB sends are kept and held (the virtual device stays
// plugged and its driver simply waits), and once a new connection has
// resumed the sessions the link moves to the new socket, sends what the
// server lacks and lets the held sends go.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/ResumeJournal.h"

namespace orvex {

class CServerLink {
public:
    // s is a connected socket; the link owns it from now on and closes it
    // through protocol. protocol must outlive the link.
    CServerLink(CProtocol& protocol, SOCKET s, uint64_t ullKeepBytes = DEFAULT_RESUME_KEEP_BYTES)
        : m_protocol(protocol), m_socket(s), m_ullKeepBytes(ullKeepBytes) {}
    ~CServerLink() { Close(); }
    CServerLink(const CServerLink&) = delete;
    CServerLink& operator=(const CServerLink&) = delete;

    // The socket value, for comparing with the one a callback names. Never
    // send on it directly.
    SOCKET Socket() const { return m_socket.load(); }
    CProtocol& Protocol() const { return m_protocol; }

    // Runs fnSend(protocol, socket) unless the link is closed; its result, or
    // false when closed. Any thread. fnSend may close this link itself (a
    // failed URB write calls back NETWORK_ERROR on the sending thread).
    template <class FnSend>
    bool Send(FnSend&& fnSend) {
        SOCKET s = INVALID_SOCKET;
        if (!EnterSend(s)) return false;
        const bool bSent = fnSend(m_protocol, s);
        LeaveSend();
        return bSent;
    }

    // A virtual device's URB packet: numbered and kept when the device has a
    // session, held (true, sent on resume) while the link is suspended.
    bool SendUrb(uint8_t uchDeviceId, const uint8_t* pPacket, uint32_t ulLength);

    // ---- Resume ----
    // The server gave the attach a session: its URB_REQs are kept from now on.
    void StartSession(uint8_t uchDeviceId);
    void EndSession(uint8_t uchDeviceId);
    bool HasSession(uint8_t uchDeviceId) const;
    // The URB_REQs of the session sent so far (the count a RESUME_REQ carries).
    uint64_t SessionSent(uint8_t uchDeviceId) const;
    // A SESSION_ACK: the server has received that many.
    void AcknowledgeSession(uint8_t uchDeviceId, uint64_t ullReceived);
    // Closes the current socket but keeps the link: false when it is closed
    // or suspended already. Any thread, the callback included.
    bool Suspend();
    bool IsSuspended() const;
    // While suspended: the connection to try next (the one before is closed
    // first, when there is one). Control packets go out on it at once.
    void Rebind(SOCKET s);
    // While suspended: closes the connection tried last.
    void DropRebound();
    // Whether the session's packets after the server's count are all kept.
    bool CanResume(uint8_t uchDeviceId, uint64_t ullServerReceived);
    // Sends what the server lacks (the packets after ullServerReceived, per
    // device, in aullServerReceived) and ends the suspension; the sends held
    // meanwhile go too. False when the connection failed on the way (the
    // link stays suspended).
    bool ReleaseAfterResume(const std::array<uint64_t, MAX_DEVICES>& aullServerReceived,
                            const std::array<bool, MAX_DEVICES>& abResumed);

    // Closes the connection once: true for the call that closed it, false
    // for every later call. Never blocks; any thread, the callback included.
    bool Close();
    bool IsClosed() const;
    // True for the first call only: the one report of the connection's end
    // that the owner hears, however many threads find it broken.
    bool MarkLost() { return !m_bLost.exchange(true); }

    // Request/answer pairing, for the answer types PType_DevListResp,
    // PType_ConnectResp, PType_DisconnectResp, PType_AuthResp and PType_ResumeResp (false from
    // IsAnswerType for every other type, which the counters ignore).
    static bool IsAnswerType(uint32_t ulType);
    // The number the next request of this answer type will carry.
    uint64_t NextTicket(uint32_t ulAnswerType) const;
    // Counts a request of that type as sent (call after a send that succeeded).
    void CountRequest(uint32_t ulAnswerType);
    // Counts an answer of that type as received and gives its number.
    uint64_t CountAnswer(uint32_t ulAnswerType);

private:
    static constexpr int kAnswerTypes = 5;
    static int AnswerIndex(uint32_t ulType);

    bool EnterSend(SOCKET& s);
    void LeaveSend();
    // Closes m_socket now or, with sends in flight, once the last returns. m_mutex held.
    SOCKET RetireSocketLocked();

    CProtocol& m_protocol;
    std::atomic<SOCKET> m_socket;
    const uint64_t m_ullKeepBytes;

    mutable std::mutex m_mutex;
    bool m_bClosed = false;      // no send may start
    bool m_bCloseDone = false;   // CloseConnection has been called for m_socket
    bool m_bSuspended = false;   // URB sends are kept and held
    int m_nSending = 0;          // sends that passed the check and have not returned
    std::vector<SOCKET> m_aRetired;  // sockets given up while sends were in flight, closed when they return
    std::array<std::unique_ptr<CResumeJournal>, MAX_DEVICES> m_apSessions;  // under m_mutex
    std::array<uint64_t, MAX_DEVICES> m_aullOnWire{};  // resume: sent on the new connection so far

    std::atomic<bool> m_bLost{false};
    std::atomic<uint64_t> m_aullRequests[kAnswerTypes] = {};
    std::atomic<uint64_t> m_aullAnswers[kAnswerTypes] = {};
};

}  // namespace orvex
