/*
 * Shares one server connection among several sending threads and carries its URB traffic across a
 * reconnect. Senders are counted under the mutex and send outside it, and a socket is handed to
 * CloseConnection only when no counted send can still be using its number. Suspend takes the lost
 * socket away while SendUrb goes on filling the per-device journals; Rebind then installs a new
 * socket, and ReleaseAfterResume replays what the server lacks before direct sending starts again.
 * DropRebound gives up a new socket but stays suspended, so another Rebind can follow. Close is
 * final. Separate request and answer counters pair each answer with its request.
 */
#include "client/engine/ServerLink.h"

#include <vector>

#include "common/protocol/Packet.h"

namespace orvex {

// Every true result must be matched by one LeaveSend, because the count is what keeps the socket
// number from being closed and reused under the sender. Suspension is not checked here, so s may
// come back as INVALID_SOCKET.
bool CServerLink::EnterSend(SOCKET& s) {
    std::lock_guard lock(m_mutex);
    if (m_bClosed) return false;
    ++m_nSending;
    s = m_socket.load();
    return true;
}

// The last sender out does the closing that Close and RetireSocketLocked put off. Sockets are
// collected under the lock and closed after it is released.
void CServerLink::LeaveSend() {
    std::vector<SOCKET> aClose;
    {
        std::lock_guard lock(m_mutex);
        --m_nSending;
        if (m_nSending == 0) {
            // m_bCloseDone lets the current socket be closed once only, even if further senders
            // leave later.
            if (m_bClosed && !m_bCloseDone) {
                m_bCloseDone = true;
                if (m_socket.load() != INVALID_SOCKET) aClose.push_back(m_socket.load());
            }
            aClose.insert(aClose.end(), m_aRetired.begin(), m_aRetired.end());
            m_aRetired.clear();
        }
    }
    for (SOCKET s : aClose) m_protocol.CloseConnection(s);
}

// Call with m_mutex held. A valid return value now belongs to the caller, who closes it after
// unlocking; INVALID_SOCKET means there is nothing for the caller to close, either because no
// socket was open or because the last LeaveSend will close it.
SOCKET CServerLink::RetireSocketLocked() {
    const SOCKET s = m_socket.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET || m_bCloseDone) return INVALID_SOCKET;
    if (m_nSending == 0) return s;
    // As in Close: a send in flight keeps the number; the last one closes it.
    CNetworkManager::Shutdown(s);
    m_aRetired.push_back(s);
    return INVALID_SOCKET;
}

// True only for the call that actually closed the link; later calls change nothing.
bool CServerLink::Close() {
    bool bCloseNow = false;
    SOCKET s = INVALID_SOCKET;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed) return false;
        m_bClosed = true;
        s = m_socket.load();
        if (s == INVALID_SOCKET) {
            m_bCloseDone = true;  // suspended between connections: nothing open
        } else if (m_nSending == 0) {
            bCloseNow = m_bCloseDone = true;
        } else {
            // A send in flight keeps the descriptor; the last one to return hands
            // it to CloseConnection. Shutting it down now (under the lock, so the
            // number cannot have been freed yet) wakes a send that is blocked on a
            // peer that stopped reading.
            CNetworkManager::Shutdown(s);
        }
    }
    if (bCloseNow) m_protocol.CloseConnection(s);
    return true;
}

bool CServerLink::SendUrb(uint8_t uchDeviceId, const uint8_t* pPacket, uint32_t ulLength) {
    SOCKET s = INVALID_SOCKET;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed) return false;
        // Kept before the suspension check, so a packet is in the journal whether it goes out now,
        // is held, or is lost with the connection.
        if (uchDeviceId < MAX_DEVICES && m_apSessions[uchDeviceId]) m_apSessions[uchDeviceId]->Keep(pPacket, ulLength);
        // Held: it goes out when the session has resumed, or never (the
        // attach then ends the plain way and the device is unplugged).
        if (m_bSuspended) return true;
        ++m_nSending;
        s = m_socket.load();
    }
    const bool bSent = m_protocol.SendUrbRequest(s, uchDeviceId, pPacket, ulLength);
    LeaveSend();
    return bSent;
}

// Replaces any journal the device already had, along with its kept packets.
void CServerLink::StartSession(uint8_t uchDeviceId) {
    if (uchDeviceId >= MAX_DEVICES) return;
    std::lock_guard lock(m_mutex);
    m_apSessions[uchDeviceId] = std::make_unique<CResumeJournal>(m_ullKeepBytes);
}

void CServerLink::EndSession(uint8_t uchDeviceId) {
    if (uchDeviceId >= MAX_DEVICES) return;
    std::lock_guard lock(m_mutex);
    m_apSessions[uchDeviceId].reset();
}

bool CServerLink::HasSession(uint8_t uchDeviceId) const {
    if (uchDeviceId >= MAX_DEVICES) return false;
    std::lock_guard lock(m_mutex);
    return m_apSessions[uchDeviceId] != nullptr;
}

uint64_t CServerLink::SessionSent(uint8_t uchDeviceId) const {
    if (uchDeviceId >= MAX_DEVICES) return 0;
    std::lock_guard lock(m_mutex);
    return m_apSessions[uchDeviceId] ? m_apSessions[uchDeviceId]->Sent() : 0;
}

// Passes on how many packets the server reports having received, so the journal can let go of
// those.
void CServerLink::AcknowledgeSession(uint8_t uchDeviceId, uint64_t ullReceived) {
    if (uchDeviceId >= MAX_DEVICES) return;
    std::lock_guard lock(m_mutex);
    if (m_apSessions[uchDeviceId]) m_apSessions[uchDeviceId]->Acknowledge(ullReceived);
}

bool CServerLink::Suspend() {
    SOCKET sClose = INVALID_SOCKET;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed || m_bSuspended) return false;
        m_bSuspended = true;
        sClose = RetireSocketLocked();
    }
    if (sClose != INVALID_SOCKET) m_protocol.CloseConnection(sClose);
    return true;
}

bool CServerLink::IsSuspended() const {
    std::lock_guard lock(m_mutex);
    return m_bSuspended;
}

// Takes ownership of s in every case: a refused socket is closed here. The link stays suspended
// afterwards, so SendUrb keeps holding packets until ReleaseAfterResume has caught up.
void CServerLink::Rebind(SOCKET s) {
    SOCKET sClose = INVALID_SOCKET;
    bool bRefused = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed || !m_bSuspended) {
            bRefused = true;
        } else {
            sClose = RetireSocketLocked();
            m_socket = s;
            m_bCloseDone = false;
            m_aullOnWire.fill(0);
            // Answers still owed on the old connection will never come.
            for (int i = 0; i < kAnswerTypes; ++i) m_aullAnswers[i] = m_aullRequests[i].load();
        }
    }
    if (sClose != INVALID_SOCKET) m_protocol.CloseConnection(sClose);
    if (bRefused) m_protocol.CloseConnection(s);
}

void CServerLink::DropRebound() {
    SOCKET sClose = INVALID_SOCKET;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed || !m_bSuspended) return;
        sClose = RetireSocketLocked();
    }
    if (sClose != INVALID_SOCKET) m_protocol.CloseConnection(sClose);
}

bool CServerLink::CanResume(uint8_t uchDeviceId, uint64_t ullServerReceived) {
    if (uchDeviceId >= MAX_DEVICES) return false;
    std::lock_guard lock(m_mutex);
    return m_apSessions[uchDeviceId] && m_apSessions[uchDeviceId]->CanReplayAfter(ullServerReceived);
}

// Sends in rounds, since SendUrb may add packets while a round is on the wire. If the server has 7
// and the journal has 10, the first round sends 8 to 10; a packet 11 kept meanwhile goes in the
// second. False leaves the link closed or still suspended.
bool CServerLink::ReleaseAfterResume(const std::array<uint64_t, MAX_DEVICES>& aullServerReceived,
                                     const std::array<bool, MAX_DEVICES>& abResumed) {
    struct PENDING {
        uint8_t uchDeviceId;
        std::vector<uint8_t> packet;
    };
    bool bFirst = true;
    for (;;) {
        std::vector<PENDING> aPending;
        SOCKET s = INVALID_SOCKET;
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed || !m_bSuspended) return false;
            s = m_socket.load();
            for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
                CResumeJournal* pJournal = m_apSessions[i].get();
                if (!pJournal || !abResumed[i]) continue;
                // Only the first round starts from the server's count; later rounds continue from
                // what the previous one took.
                if (bFirst) m_aullOnWire[i] = aullServerReceived[i];
                // Copied: the journal may drop a packet once the server has it,
                // while the copy is still being sent.
                pJournal->Replay(m_aullOnWire[i], [&](const uint8_t* p, uint32_t n) {
                    aPending.push_back(PENDING{static_cast<uint8_t>(i), std::vector<uint8_t>(p, p + n)});
                });
                m_aullOnWire[i] = pJournal->Sent();
            }
            bFirst = false;
            // The empty check and the clearing of m_bSuspended share one lock hold, so no packet
            // can be held in between and left behind.
            if (aPending.empty()) {
                // Nothing kept is left unsent: new packets go out directly again.
                m_bSuspended = false;
                return true;
            }
            ++m_nSending;
        }
        bool bSent = true;
        for (const PENDING& pending : aPending) {
            bSent = m_protocol.SendUrbRequest(s, pending.uchDeviceId, pending.packet.data(),
                                              static_cast<uint32_t>(pending.packet.size()));
            if (!bSent) break;
        }
        LeaveSend();
        if (!bSent) return false;
    }
}

// The index selects a slot in both counter arrays, so each answer type is counted separately.
int CServerLink::AnswerIndex(uint32_t ulType) {
    switch (ulType) {
        case PType_DevListResp: return 0;
        case PType_ConnectResp: return 1;
        case PType_DisconnectResp: return 2;
        case PType_AuthResp: return 3;
        case PType_ResumeResp: return 4;
        default: return -1;
    }
}

bool CServerLink::IsAnswerType(uint32_t ulType) { return AnswerIndex(ulType) >= 0; }

// Reserves nothing: the number stays the same until CountRequest is called for that type. Types
// that are not answers give 0, which no real ticket starts from.
uint64_t CServerLink::NextTicket(uint32_t ulAnswerType) const {
    const int i = AnswerIndex(ulAnswerType);
    return i < 0 ? 0 : m_aullRequests[i].load() + 1;
}

void CServerLink::CountRequest(uint32_t ulAnswerType) {
    if (const int i = AnswerIndex(ulAnswerType); i >= 0) ++m_aullRequests[i];
}

uint64_t CServerLink::CountAnswer(uint32_t ulAnswerType) {
    const int i = AnswerIndex(ulAnswerType);
    return i < 0 ? 0 : ++m_aullAnswers[i];
}

bool CServerLink::IsClosed() const {
    std::lock_guard lock(m_mutex);
    return m_bClosed;
}

}  // namespace orvex
