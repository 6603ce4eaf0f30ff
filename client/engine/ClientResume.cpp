// Resuming a lost server's attaches: the devices stay plugged in while the
// client reconnects with backoff, authenticates again and resumes each
// session; when that fails or the grace period runs out, the plain handling
// of a lost connection follows.

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"

namespace orvex {

namespace {
constexpr uint32_t LOG_RESUME_INFO = 0x85;
constexpr uint32_t LOG_RESUME_ERROR = 0x83;
using Clock = std::chrono::steady_clock;

uint32_t MsUntil(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
}
}  // namespace

void CClientFramework::OnResumeHelloResp(SERVER_INFO* pServerInfo, uint32_t ulLength, const uint8_t* pPayload) {
    if (ulLength < RESUME_HELLO_RESP_SIZE - PACKET_HEADER_SIZE) return;
    const uint32_t ulVersion = GetU32(pPayload + RESUME_HELLO_RESP_OFS_VERSION - PACKET_HEADER_SIZE);
    const uint32_t ulGraceMs = GetU32(pPayload + RESUME_HELLO_RESP_OFS_GRACE_MS - PACKET_HEADER_SIZE);
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo)) return;
    pServerInfo->bResumeAgreed = ulVersion >= 1 && ulGraceMs > 0;
    pServerInfo->ulServerGraceMs = ulGraceMs;
}

void CClientFramework::OnSessionToken(SERVER_INFO* pServerInfo, uint32_t ulLength, const uint8_t* pPayload) {
    if (ulLength < SESSION_TOKEN_SIZE - PACKET_HEADER_SIZE) return;
    const uint8_t uchDeviceId = pPayload[SESSION_TOKEN_OFS_DEVICE_ID - PACKET_HEADER_SIZE];
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo)) return;
    const int nIndex = FindDeviceIndexLocked(*pServerInfo, uchDeviceId);
    if (nIndex < 0) return;
    REMOTE_DEVICE& device = pServerInfo->aDevices[nIndex];
    std::copy_n(pPayload + SESSION_TOKEN_OFS_TOKEN - PACKET_HEADER_SIZE, SESSION_TOKEN_BYTES, device.token.aBytes.begin());
    device.completions = CResumeReceipts{};
}

bool CClientFramework::HoldForResume(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink) {
    if (m_options.ulResumeGraceMs == 0) return false;
    Clock::time_point tUntil;
    SOCKET hLost = INVALID_SOCKET;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pLink.get()) || !pServerInfo->bResumeAgreed) return false;
        // A connection that fails while the reconnect tries it: the reconnect sees it.
        if (pServerInfo->bReconnecting) return true;
        hLost = pServerInfo->hConnHandle;
        bool bAny = false;
        for (const REMOTE_DEVICE& device : pServerInfo->aDevices)
            if (device.bValid && device.bConnected && !device.token.IsEmpty() &&
                pLink->HasSession(device.details.uchDeviceId))
                bAny = true;
        if (!bAny || !pLink->Suspend()) return false;
        pServerInfo->bReconnecting = true;
        // The old number is closed now and may go to a newer connection.
        pServerInfo->hConnHandle = INVALID_SOCKET;
        tUntil = Clock::now() + std::chrono::milliseconds(std::min(m_options.ulResumeGraceMs, pServerInfo->ulServerGraceMs));
        pServerInfo->tReconnectUntil = tUntil;
    }
    LogMessage(LOG_RESUME_INFO, "CClientFramework::HoldForResume connection lost: reconnecting");
    {
        // A request waiting on the lost connection would wait in vain.
        std::lock_guard lock(m_responseMutex);
        if (m_bAwaiting && m_expected.pLink == pLink.get()) {
            m_bAwaiting = false;
            m_bAnswerLost = true;
            m_hResponseEvent->Set();
        }
    }
    PostEngineState(pServerInfo, DevState_Reconnecting);
    bool bStarted = false;
    {
        std::lock_guard lock(m_reconnectMutex);
        m_listReconnects.remove_if([](const std::unique_ptr<CReconnect>& p) {
            if (!p->bDone) return false;
            p->thread.Join();
            return true;
        });
        if (!m_bReconnectStop) {
            auto pReconnect = std::make_unique<CReconnect>();
            CReconnect* pRaw = pReconnect.get();
            bStarted = pReconnect->thread.Start([this, pServerInfo, pLink, tUntil, hLost, pRaw] {
                RunReconnect(pServerInfo, pLink, tUntil, hLost);
                pRaw->bDone = true;
            });
            if (bStarted) m_listReconnects.push_back(std::move(pReconnect));
        }
    }
    if (!bStarted) {
        {
            std::lock_guard lock(m_tableMutex);
            if (IsSlotLive(pServerInfo, pLink.get())) {
                pServerInfo->bReconnecting = false;
                pServerInfo->hConnHandle = hLost;
            }
        }
        CloseForState(pServerInfo, pLink, DevState_ServerLost);
    }
    return true;
}

bool CClientFramework::WaitBeforeReconnect(uint32_t ulMs) {
    std::unique_lock lock(m_reconnectMutex);
    return !m_reconnectCv.wait_for(lock, std::chrono::milliseconds(ulMs), [&] { return m_bReconnectStop; });
}

void CClientFramework::RunReconnect(SERVER_INFO* pServerInfo, std::shared_ptr<CServerLink> pLink,
                                    Clock::time_point tUntil, SOCKET hLost) {
    std::u16string strName;
    uint32_t nPort = 0;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pLink.get())) return;
        strName = ReadFixedUtf16(pServerInfo->szServerName, SERVER_NAME_UNITS);
        nPort = pServerInfo->nPort;
    }
    uint32_t ulDelayMs = m_options.ulReconnectFirstMs;
    EResumeTry eResult = EResumeTry::Retry;
    while (eResult == EResumeTry::Retry && MsUntil(tUntil) > 0) {
        if (!WaitBeforeReconnect(std::min(ulDelayMs, MsUntil(tUntil)))) return;  // the framework is ending
        ulDelayMs = std::min(ulDelayMs * 2, m_options.ulReconnectMaxMs);
        const uint32_t ulLeftMs = MsUntil(tUntil);
        if (ulLeftMs == 0) break;
        {
            std::lock_guard lock(m_tableMutex);
            if (!IsSlotLive(pServerInfo, pLink.get())) return;  // the owner removed the server
        }
        const CONNECT_LIMITS limits{m_options.ulConnectTimeoutMs ? std::min(m_options.ulConnectTimeoutMs, ulLeftMs) : ulLeftMs,
                                    &m_bReconnectCancel};
        EConnectResult eConnect = EConnectResult::Failed;
        const SOCKET hConnection = CNetworkManager::CreateConnection(strName.c_str(), static_cast<int32_t>(nPort),
                                                                     limits, &eConnect);
        if (hConnection == INVALID_SOCKET) {
            // Nothing listens there: the server's process is gone, and the
            // attaches it held with it. Waiting out the grace period would only
            // delay the plain handling (and the owner's re-attach).
            if (eConnect == EConnectResult::Refused) eResult = EResumeTry::GiveUp;
            continue;
        }
        // The first connection's rules hold again: nothing, the password and the
        // tokens included, goes to a server whose certificate fails the check.
        std::string strFingerprint;
        if (!StartTls(hConnection, strName, strFingerprint)) {  // it closed the connection
            eResult = EResumeTry::GiveUp;
            continue;
        }
        hLost = hConnection;
        {
            std::lock_guard lock(m_tableMutex);
            if (IsSlotLive(pServerInfo, pLink.get())) {
                pServerInfo->bEncrypted = !strFingerprint.empty();
                pServerInfo->strTlsFingerprint = strFingerprint;
            }
        }
        eResult = TryResume(pServerInfo, pLink, hConnection);
        if (eResult == EResumeTry::Retry) {
            pLink->DropRebound();
            std::lock_guard lock(m_tableMutex);
            if (IsSlotLive(pServerInfo, pLink.get())) pServerInfo->hConnHandle = INVALID_SOCKET;
        }
    }
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pLink.get())) return;
        pServerInfo->bReconnecting = false;
        // Given up: the slot names the connection last tried, as a lost
        // connection's slot does until the owner removes the server.
        if (eResult != EResumeTry::Resumed && pServerInfo->hConnHandle == INVALID_SOCKET)
            pServerInfo->hConnHandle = hLost;
    }
    if (eResult == EResumeTry::Resumed) {
        LogMessage(LOG_RESUME_INFO, "CClientFramework::RunReconnect %s resumed", Utf16ToUtf8(strName).c_str());
        PostEngineState(pServerInfo, DevState_Resumed);
        return;
    }
    LogMessage(LOG_RESUME_ERROR, "CClientFramework::RunReconnect %s not resumed: given up", Utf16ToUtf8(strName).c_str());
    CloseForState(pServerInfo, pLink, DevState_ServerLost);
}

CClientFramework::EResumeTry CClientFramework::TryResume(SERVER_INFO* pServerInfo,
                                                         const std::shared_ptr<CServerLink>& pLink,
                                                         SOCKET hConnection) {
    struct SESSION {
        uint8_t uchDeviceId;
        uint32_t nIndex;
        SESSION_TOKEN_VALUE token;
        uint64_t ullReceived;
    };
    std::vector<SESSION> aSessions;
    std::u16string strPassword;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pLink.get())) {
            m_protocol.CloseConnection(hConnection);
            return EResumeTry::GiveUp;
        }
        pLink->Rebind(hConnection);
        pServerInfo->hConnHandle = hConnection;
        pServerInfo->bResumeAgreed = false;
        pServerInfo->bHelloSent = false;  // the accepted password is followed by the hello
        // Under the table lock, as for a new connection: its first packet finds the slot filled.
        const PROTOCOL_THREAD hReadThread = m_protocol.CreateReadThread(hConnection);
        if (hReadThread == NO_PROTOCOL_THREAD) return EResumeTry::Retry;
        pServerInfo->hReadThread = hReadThread;
        strPassword = pServerInfo->strPassword;
        for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
            const REMOTE_DEVICE& device = pServerInfo->aDevices[i];
            if (device.bValid && device.bConnected && !device.token.IsEmpty())
                aSessions.push_back(SESSION{device.details.uchDeviceId, i, device.token, device.completions.Received()});
        }
    }
    EAuthResult eAuth = EAuthResult::Failed;
    AuthenticateWithServer(pServerInfo, strPassword, &eAuth);
    if (eAuth == EAuthResult::WrongPassword) return EResumeTry::GiveUp;
    if (eAuth != EAuthResult::Accepted) return EResumeTry::Retry;
    std::array<uint64_t, MAX_DEVICES> aullServerReceived{};
    std::array<bool, MAX_DEVICES> abResumed{};
    for (const SESSION& session : aSessions) {
        uint64_t ullServerReceived = 0;
        SESSION_TOKEN_VALUE next;
        const int nStatus = ResumeSession(pLink, session.uchDeviceId, session.token, session.ullReceived,
                                          pLink->SessionSent(session.uchDeviceId), ullServerReceived, next);
        // No answer: the connection failed again (the server answers the
        // hello, sent with the password's answer, before this request).
        if (nStatus < 0) return EResumeTry::Retry;
        if (nStatus != ResumeStatus_Resumed) {
            LogMessage(LOG_RESUME_ERROR, "CClientFramework::TryResume device %u refused (status %d)",
                       session.uchDeviceId, nStatus);
            return EResumeTry::GiveUp;
        }
        if (!pLink->CanResume(session.uchDeviceId, ullServerReceived)) {
            LogMessage(LOG_RESUME_ERROR, "CClientFramework::TryResume device %u: requests no longer kept",
                       session.uchDeviceId);
            return EResumeTry::GiveUp;
        }
        {
            std::lock_guard lock(m_tableMutex);
            REMOTE_DEVICE& device = pServerInfo->aDevices[session.nIndex];
            if (device.details.uchDeviceId == session.uchDeviceId) device.token = next;
        }
        aullServerReceived[session.uchDeviceId] = ullServerReceived;
        abResumed[session.uchDeviceId] = true;
    }
    if (!pLink->ReleaseAfterResume(aullServerReceived, abResumed)) return EResumeTry::Retry;
    StartKeepAlive(pServerInfo);
    return EResumeTry::Resumed;
}

void CClientFramework::StopReconnects() {
    std::list<std::unique_ptr<CReconnect>> listReconnects;
    {
        std::lock_guard lock(m_reconnectMutex);
        m_bReconnectStop = true;
        listReconnects.swap(m_listReconnects);
    }
    m_bReconnectCancel = true;
    m_reconnectCv.notify_all();
    // A reconnect waiting for an answer returns at once.
    AbortRequests();
    for (auto& pReconnect : listReconnects) pReconnect->thread.Join();
}

uint32_t CClientFramework::ReconnectMsLeft(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo) || !pServerInfo->bReconnecting) return 0;
    return std::max<uint32_t>(1, MsUntil(pServerInfo->tReconnectUntil));
}

}  // namespace orvex
