// Resuming a client's attaches across a lost connection: the agreement, the
// sessions' tokens, holding a lost client's devices for the grace period and
// handing them back to it, with what it missed, when it comes back.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "server/engine/ServerFramework.h"

namespace orvex {

namespace {

// The offset and size constants count from the start of the whole packet, while pPayload begins
// after the header. That is why PACKET_HEADER_SIZE is subtracted here and in each read below.
constexpr uint32_t kHelloMinPayload = RESUME_HELLO_SIZE - PACKET_HEADER_SIZE;
constexpr uint32_t kResumeReqPayload = RESUME_REQ_SIZE - PACKET_HEADER_SIZE;
constexpr uint32_t kAckPayload = SESSION_ACK_SIZE - PACKET_HEADER_SIZE;

// The peer's address family, told apart by its printed form: a token is
// valid for the family it was issued to only, so that a session cannot be
// taken over through another network path than the client's.
enum class EFamily : int { Unknown = 0, V4 = 4, V6 = 6 };

// Tells the families apart by a colon in the printed address: with one it is V6, otherwise V4. A
// caller that also wants the text passes pszPeer, which must have room for PEER_ADDRESS_UNITS
// units; with nullptr a local buffer is used. The last unit is set to zero, so the text ends
// inside the buffer.
EFamily PeerFamily(SOCKET hConnection, char16_t* pszPeer) {
    char16_t szPeer[PEER_ADDRESS_UNITS] = {};
    char16_t* pszAddress = pszPeer ? pszPeer : szPeer;
    if (!CNetworkManager::GetPeerAddress(hConnection, pszAddress)) return EFamily::Unknown;
    pszAddress[PEER_ADDRESS_UNITS - 1] = 0;
    const std::u16string strAddress = ReadFixedUtf16(pszAddress, PEER_ADDRESS_UNITS);
    return strAddress.find(u':') != std::u16string::npos ? EFamily::V6 : EFamily::V4;
}

}  // namespace

// Settles the version as the lower of the client's and RESUME_VERSION, so a newer client is
// brought down to what the server speaks. A missing or short payload leaves it at 0, which is
// answered like resuming switched off.
void CServerFramework::HandleResumeHello(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received RESUME_HELLO (%X)",
               static_cast<unsigned>(hConnection));
    uint32_t ulVersion = 0;
    if (pPayload && ulLength >= kHelloMinPayload)
        ulVersion = std::min(GetU32(pPayload + RESUME_HELLO_OFS_VERSION - PACKET_HEADER_SIZE), RESUME_VERSION);
    // With resuming switched off the answer says so: the client keeps to the
    // plain protocol without waiting for anything.
    if (m_options.timings.ulResumeGraceMs == 0 || m_bResumeOff.load()) ulVersion = 0;
    // The agreement is recorded before the answer goes out, because a client may send its resume
    // request as soon as it has read the answer, and AgreedToResume must find the flag by then.
    if (ulVersion != 0) {
        CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
        for (SERVER_CONNECTION& connection : m_aConnections)
            if (connection.hConnection == hConnection) connection.bResume = true;
    }
    m_protocol.SendResumeHelloResp(hConnection, ulVersion, ulVersion ? m_options.timings.ulResumeGraceMs : 0);
}

// False also for a connection that is no longer in the list or is already marked closed, so a
// request that arrives late on such a connection is turned down.
bool CServerFramework::AgreedToResume(SOCKET hConnection) {
    CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
    for (const SERVER_CONNECTION& connection : m_aConnections)
        if (connection.hConnection == hConnection) return connection.bResume && !connection.bClosed;
    return false;
}

// Returns nullptr when the peer's family cannot be told or no token could be made. A slot without
// a session is passed over by HoldSessions, so such an attach is not kept after a lost connection.
std::shared_ptr<CServerSession> CServerFramework::NewSessionLocked(SOCKET hConnection) {
    const EFamily eFamily = PeerFamily(hConnection, nullptr);
    if (eFamily == EFamily::Unknown) return nullptr;
    auto pSession = std::make_shared<CServerSession>(static_cast<int>(eFamily), m_options.timings.ullResumeKeepBytes);
    if (!pSession->IssueToken()) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::NewSession no random token: the attach cannot resume");
        return nullptr;
    }
    return pSession;
}

// Returns true when at least one device of the connection is now held, and false when resuming is
// off or no slot qualified. A held slot keeps bConnected set while hClientConn is INVALID_SOCKET;
// HandleResumeRequest and ExpireHeld both rely on bConnected still being set.
bool CServerFramework::HoldSessions(SOCKET hConnection) {
    if (m_options.timings.ulResumeGraceMs == 0 || hConnection == INVALID_SOCKET) return false;
    // Taken once before the loop, so all devices of one connection share the same deadline,
    // however long the loop waits for a send lock.
    const auto tUntil =
        CServerSession::Clock::now() + std::chrono::milliseconds(m_options.timings.ulResumeGraceMs);
    bool bHeld = false;
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        // The send lock first: no completion is on its way to the lost
        // connection once the slot no longer names it.
        std::lock_guard send(m_aSlotSendLock[i]);
        // The order is send lock first, then m_slotMutex, as in HandleResumeRequest and
        // ExpireHeld. Taking them the other way round anywhere could deadlock against these.
        std::lock_guard lock(m_slotMutex);
        SHARED_DEVICE& slot = m_aSharedDeviceList[i];
        if (!slot.bInUse || !slot.bConnected || slot.hClientConn != hConnection || !slot.pSession ||
            slot.bUnsharing)
            continue;
        slot.pSession->Hold(tUntil);
        slot.hClientConn = INVALID_SOCKET;
        bHeld = true;
        LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::HoldSessions device %u held for its client for %u ms", i,
                   m_options.timings.ulResumeGraceMs);
    }
    // The kick tells ResumeTimerThread that a new deadline may exist. It is counted under the
    // timer's mutex after the slot locks are released, so neither of them is held while waiting
    // for it.
    if (bHeld) {
        std::lock_guard lock(m_resumeTimerMutex);
        ++m_ullResumeTimerKicks;
    }
    if (bHeld) m_resumeTimerCv.notify_all();
    return bHeld;
}

// Checks the request, moves the slot to the new connection under both locks, then answers and
// replays under the send lock alone. Every path that gets past the length check sends exactly one
// answer, with a status that says why a resume failed.
void CServerFramework::HandleResumeRequest(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received RESUME_REQ (%X)",
               static_cast<unsigned>(hConnection));
    if (!pPayload || ulLength < kResumeReqPayload) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_ResumeReq Invalid Data!");
        if (pPayload && ulLength >= 1)
            m_protocol.SendResumeResp(hConnection, pPayload[0], ResumeStatus_Refused, 0, nullptr);
        return;
    }
    const uint8_t uchDeviceId = pPayload[RESUME_REQ_OFS_DEVICE_ID - PACKET_HEADER_SIZE];
    const uint8_t* pToken = pPayload + RESUME_REQ_OFS_TOKEN - PACKET_HEADER_SIZE;
    const uint64_t ullClientReceived = GetU64(pPayload + RESUME_REQ_OFS_RECEIVED - PACKET_HEADER_SIZE);
    // The range check has to come before uchDeviceId indexes the send locks and the slots below.
    if (!AgreedToResume(hConnection) || !IsAuthenticated(hConnection) || uchDeviceId >= MAX_DEVICES) {
        m_protocol.SendResumeResp(hConnection, uchDeviceId, ResumeStatus_NotAllowed, 0, nullptr);
        return;
    }
    char16_t szPeer[PEER_ADDRESS_UNITS] = {};
    // An Unknown family is 0 and matches no session, since NewSessionLocked makes none for it;
    // Check then answers Refused.
    const int nFamily = static_cast<int>(PeerFamily(hConnection, szPeer));

    // Stays Refused when the slot is free, not connected, without a session or being unshared, so
    // the client gets the same answer as for a wrong token.
    ResumeStatus eStatus = ResumeStatus_Refused;
    bool bGiveUp = false;
    {
        // Held throughout, so that no new completion overtakes the ones replayed.
        std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
        SESSION_TOKEN_VALUE token;
        uint64_t ullRequestsReceived = 0;
        CServerSession* pSession = nullptr;
        {
            std::lock_guard lock(m_slotMutex);
            SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
            if (slot.bInUse && slot.bConnected && slot.pSession && !slot.bUnsharing) {
                pSession = slot.pSession.get();
                eStatus = pSession->Check(pToken, nFamily, CServerSession::Clock::now());
                // The tests run from token to journal, and a new token is issued only after both
                // have passed. A request that is refused therefore leaves the session's current
                // token valid.
                if (eStatus == ResumeStatus_Resumed && !pSession->Completions().CanReplayAfter(ullClientReceived))
                    eStatus = ResumeStatus_NotKept;
                // A new token before anything goes out: the one just used is spent.
                if (eStatus == ResumeStatus_Resumed && !pSession->IssueToken()) eStatus = ResumeStatus_NotKept;
                if (eStatus == ResumeStatus_Resumed) {
                    // The holder of the token takes the attach over, also from a
                    // connection the server has not yet found lost.
                    slot.hClientConn = hConnection;
                    std::memcpy(slot.szPeerName, szPeer, sizeof(szPeer));
                    pSession->Release();
                    // Token and count are copied while m_slotMutex is held, because the answer is
                    // sent after it is released. The count tells the client which of its requests
                    // arrived before the connection was lost.
                    token = pSession->Token();
                    ullRequestsReceived = pSession->Requests().Received();
                }
                bGiveUp = eStatus == ResumeStatus_Expired || eStatus == ResumeStatus_NotKept;
            }
        }
        if (eStatus == ResumeStatus_Resumed) {
            // What the client reports as received need not be kept any longer. If it reports 7,
            // the replay starts with what follows the seventh completion.
            pSession->Completions().Acknowledge(ullClientReceived);
            // The answer goes ahead of the replayed completions, so the client knows the attach is
            // its own again before data for it arrives.
            m_protocol.SendResumeResp(hConnection, uchDeviceId, ResumeStatus_Resumed, ullRequestsReceived,
                                      token.aBytes.data());
            // Replay hands over one packet at a time; they are gathered as pointer and length, and
            // one call sends them all in order. With nothing missed the list is empty and the send
            // is skipped.
            std::vector<URB_PACKET_PIECES> aReplay;
            pSession->Completions().Replay(ullClientReceived, [&](const uint8_t* pPacket, uint32_t ulPacket) {
                aReplay.push_back(URB_PACKET_PIECES{pPacket, ulPacket, nullptr, 0});
            });
            if (!aReplay.empty()) m_protocol.SendUrbRequests(hConnection, uchDeviceId, aReplay.data(), aReplay.size());
            LogMessage(LOG_FRAMEWORK_TRACE,
                       "CServerFramework::HandleResumeRequest device %u resumed: %zu completions sent again",
                       uchDeviceId, aReplay.size());
        } else {
            m_protocol.SendResumeResp(hConnection, uchDeviceId, eStatus, 0, nullptr);
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::HandleResumeRequest device %u refused (status %u)",
                       uchDeviceId, static_cast<unsigned>(eStatus));
        }
    }
    // A session that can never resume is ended now rather than at the end of its hold.
    if (bGiveUp) ExpireHeld(uchDeviceId, true);
    if (eStatus == ResumeStatus_Resumed) NotifyDevStatus();
}

// The acknowledgement counts only when it comes from the connection the slot names. One that
// arrives late from a connection whose attach was taken over is ignored.
void CServerFramework::HandleSessionAck(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    if (!pPayload || ulLength < kAckPayload) return;
    const uint8_t uchDeviceId = pPayload[SESSION_ACK_OFS_DEVICE_ID - PACKET_HEADER_SIZE];
    if (uchDeviceId >= MAX_DEVICES) return;
    std::lock_guard lock(m_slotMutex);
    SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
    if (slot.bInUse && slot.bConnected && slot.hClientConn == hConnection && slot.pSession)
        slot.pSession->Completions().Acknowledge(GetU64(pPayload + SESSION_ACK_OFS_RECEIVED - PACKET_HEADER_SIZE));
}

// pullRemainingMs is optional and is written only when the result is true.
bool CServerFramework::IsDeviceHeld(uint8_t uchDeviceId, uint64_t* pullRemainingMs) {
    if (uchDeviceId >= MAX_DEVICES) return false;
    std::lock_guard lock(m_slotMutex);
    const SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
    if (!slot.bInUse || !slot.bConnected || !slot.pSession || !slot.pSession->IsHeld()) return false;
    if (pullRemainingMs) {
        // The deadline may have passed before the timer ended the hold, which makes the difference
        // negative. It is cut off at 0, since -5 ms cast to unsigned would become a huge number.
        const auto tLeft = slot.pSession->HeldUntil() - CServerSession::Clock::now();
        *pullRemainingMs = static_cast<uint64_t>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(tLeft).count()));
    }
    return true;
}

// Ends a hold and makes the device available again; returns true only if this call did so. With
// bNow the deadline is disregarded. The caller must pass an id below MAX_DEVICES and hold neither
// the slot's send lock nor m_slotMutex.
bool CServerFramework::ExpireHeld(uint8_t uchDeviceId, bool bNow) {
    std::shared_ptr<CLocalDevice> pDevice;
    {
        std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
        std::lock_guard lock(m_slotMutex);
        SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
        // Checked again under the locks: between the timer's scan and this call the client may
        // have resumed, or lost its connection again and received a later deadline.
        if (!slot.bInUse || !slot.bConnected || !slot.pSession || !slot.pSession->IsHeld()) return false;
        if (!bNow && CServerSession::Clock::now() < slot.pSession->HeldUntil()) return false;
        slot.bConnected = 0;
        slot.hClientConn = INVALID_SOCKET;
        slot.pSession.reset();
        // The shared pointer keeps the device alive for the reset, which runs after both locks are
        // released, as do the notifications.
        pDevice = slot.pLocalDevice;
        if (pDevice) pDevice->SetAvailable(1);
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::ExpireHeld device %u: its client did not resume", uchDeviceId);
    // What a lost connection does at once without resuming.
    if (pDevice) ResetDetachedDevice(pDevice);
    SendDeviceStatusMsgToClients(uchDeviceId, DevState_Available, INVALID_SOCKET, nullptr);
    NotifyDevStatus();
    return true;
}

// Sleeps until the earliest deadline among the held slots, or until kicked when there is none. The
// timer mutex is let go during the scan and the expiries, so it is not held while slot locks are
// taken.
void CServerFramework::ResumeTimerThread() {
    std::unique_lock timerLock(m_resumeTimerMutex);
    while (!m_bResumeTimerStop) {
        // Read before the scan so that no hold is missed. If the count was 4 and HoldSessions
        // raises it to 5 after its slot was scanned, fnWake is already true and the thread scans
        // again instead of sleeping.
        const uint64_t ullKicks = m_ullResumeTimerKicks;
        timerLock.unlock();
        std::vector<uint8_t> aDue;
        std::optional<CServerSession::Clock::time_point> tNext;
        {
            const auto tNow = CServerSession::Clock::now();
            std::lock_guard lock(m_slotMutex);
            for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
                const SHARED_DEVICE& slot = m_aSharedDeviceList[i];
                if (!slot.bInUse || !slot.bConnected || !slot.pSession || !slot.pSession->IsHeld()) continue;
                const auto tUntil = slot.pSession->HeldUntil();
                if (tUntil <= tNow)
                    aDue.push_back(static_cast<uint8_t>(i));
                else if (!tNext || tUntil < *tNext)
                    tNext = tUntil;
            }
        }
        for (uint8_t uchDeviceId : aDue) ExpireHeld(uchDeviceId, false);
        timerLock.lock();
        auto fnWake = [&] { return m_bResumeTimerStop || m_ullResumeTimerKicks != ullKicks; };
        // Expiring takes time and other slots may have changed meanwhile, so the slots are scanned
        // afresh rather than waiting on the older tNext.
        if (!aDue.empty()) continue;
        if (tNext)
            m_resumeTimerCv.wait_until(timerLock, *tNext, fnWake);
        else
            m_resumeTimerCv.wait(timerLock, fnWake);
    }
}

// The flag is set under the mutex, so the thread cannot test it and then fall asleep past the
// notification. Join waits for an expiry in progress, so the caller must hold no slot, send or
// timer lock.
void CServerFramework::StopResumeTimer() {
    {
        std::lock_guard lock(m_resumeTimerMutex);
        m_bResumeTimerStop = true;
    }
    m_resumeTimerCv.notify_all();
    m_resumeTimer.Join();
}

}  // namespace orvex
