#include "client/engine/ClientFramework.h"

#include <cstring>
#include <new>

#include "client/engine/FrameworkPointer.h"
#include "common/platform/Profile.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"

namespace orvex {

namespace {
constexpr uint32_t LOG_FW_INFO = 0x85;
constexpr uint32_t LOG_FW_ERROR = 0x83;
constexpr uint32_t LOG_FW_TRACE = 0x84;

// Called from the constructor's initializer list, because the network manager needs the port when
// it is built.
int32_t ProfileServerPort() {
    const CProfile profile("Orvex-Client");
    return static_cast<int32_t>(profile.GetInt("ServerSetting", "Port", CLIENT_PROFILE_DEFAULT_PORT));
}

unsigned long SlotAddress(const SERVER_INFO* pServerInfo) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pServerInfo));
}

void ResetServerSlot(SERVER_INFO& server) {
    server.bInUse = 0;
    server.hConnHandle = 0;
    server.hReadThread = NO_PROTOCOL_THREAD;
    std::memset(server.szServerName, 0, sizeof server.szServerName);
    server.nPort = 0;
    server.pLink.reset();
    server.bEncrypted = false;
    server.strTlsFingerprint.clear();
    server.bResumeAgreed = false;
    server.ulServerGraceMs = 0;
    server.strPassword.clear();
    server.bReconnecting = false;
    server.bHelloSent = false;
}
}  // namespace

// ---- Construction and destruction ---------------------------------------------------

CClientFramework::CClientFramework(CLIENT_FRAMEWORK_OPTIONS options)
    : m_options(std::move(options)), m_networkManager(ProfileServerPort()), m_protocol(m_options.keepAlive) {
    // A failed network start does not stop the construction; it is logged and kept in this flag.
    m_bNetworkReady = m_networkManager.IsStarted();
    if (!m_bNetworkReady) LogMessage(0x13, "CProtocol::CProtocol NW Manager Init Failed!");
    // The keep-alive response events are CProtocol's, one per connection.
    m_ulDataSize = 0;
    m_pData.reset();
    // Published before the callback is installed, because Protocol_Callback finds the object
    // through this pointer.
    SetFrameworkPointer(this);
    // An auto-reset event: a wait that it ends also resets it, so one answer does not satisfy the
    // next request too.
    m_hResponseEvent = CEvent::Create(EventReset::Auto);
    LogMessage(LOG_FW_INFO, "CClientFramework::Init [enter]");
    m_protocol.m_pfnCallback = &CClientFramework::Protocol_Callback;
    LogMessage(LOG_FW_INFO, "CClientFramework::Init [exit]");
    if (m_options.pPlatform) client::CLocalDevice::OpenVirtualBus(*m_options.pPlatform);
    if (m_options.bOpenLog) {
        if (m_options.strLogDirectory.empty())
            OpenLogFile();
        else
            OpenLogFileIn(m_options.strLogDirectory);
        // Remembered so that the destructor closes only a log that this object opened.
        m_bLogOpened = true;
    }
}

CClientFramework::~CClientFramework() {
    // First, so that nothing below races with a callback.
    ClearFrameworkPointer();
    m_protocol.m_pfnCallback = nullptr;

    std::list<std::unique_ptr<CWaitThread>> listWaits;
    {
        std::lock_guard lock(m_waitMutex);
        m_bStopping = true;
        for (auto& pWait : m_listWaits) {
            std::lock_guard waitLock(pWait->mutex);
            // Wakes the blocked accept; the wait thread closes the socket itself.
            if (pWait->hListener > 0) CNetworkManager::Shutdown(pWait->hListener);
        }
        listWaits.swap(m_listWaits);
    }
    for (auto& pWait : listWaits) pWait->thread.Join();
    StopReconnects();

    // What the owner left behind: unplugged and closed, the servers are not told.
    std::list<std::unique_ptr<client::CLocalDevice>> aDetached;
    std::list<std::shared_ptr<CServerLink>> aLinks;
    {
        std::lock_guard lock(m_tableMutex);
        for (SERVER_INFO& server : m_aServers) {
            for (REMOTE_DEVICE& device : server.aDevices) ClearDeviceSlot(device, aDetached);
            if (server.pLink) aLinks.push_back(std::move(server.pLink));
            ResetServerSlot(server);
        }
    }
    for (auto& pLink : aLinks) pLink->Close();
    aDetached.clear();
    aLinks.clear();

    m_pData.reset();
    m_ulDataSize = 0;
    client::CLocalDevice::CloseVirtualBus();
    if (m_bLogOpened) CloseLogFile();
    // m_protocol's destructor then waits for its receive and keep-alive threads.
}

// ---- Slots ---------------------------------------------------------------------------

int CClientFramework::IndexOfServer(const SERVER_INFO* pServerInfo) const {
    // Compares addresses without reading through the pointer, so null, foreign or outdated values
    // are fine and give -1.
    for (uint32_t i = 0; i < MAX_SERVERS; ++i)
        if (pServerInfo == &m_aServers[i]) return static_cast<int>(i);
    return -1;
}

// Needs m_tableMutex. The address is checked before bInUse is read. The link tells two users of
// one slot apart: if slot 2 is freed and refilled, an old pointer to it looks in use again, but
// its link differs. A slot whose connection has closed still counts as live until it is removed.
bool CClientFramework::IsSlotLive(const SERVER_INFO* pServerInfo, const CServerLink* pLink) const {
    if (!pServerInfo || IndexOfServer(pServerInfo) < 0 || !pServerInfo->bInUse) return false;
    return !pLink || pServerInfo->pLink.get() == pLink;
}

// The result holds only while the caller keeps the lock.
int CClientFramework::LowestFreeSlotLocked() const {
    for (uint32_t i = 0; i < MAX_SERVERS; ++i)
        if (!m_aServers[i].bInUse) return static_cast<int>(i);
    return -1;
}

void CClientFramework::ClearDeviceSlot(REMOTE_DEVICE& device, std::list<std::unique_ptr<client::CLocalDevice>>& aDetached) {
    if (device.pLocalDevice) aDetached.push_back(std::move(device.pLocalDevice));
    device.bValid = 0;
    std::memset(&device.details, 0, sizeof device.details);
    device.pLocalDevice.reset();
    device.bConnected = 0;
    device.token = SESSION_TOKEN_VALUE{};
    device.completions = CResumeReceipts{};
}

bool CClientFramework::StartTls(SOCKET hConnection, std::u16string_view strName, std::string& strFingerprint) {
    const std::string strServer = Utf16ToUtf8(strName);
    IServerTrust* pTrust = m_options.pTrust;
    const std::string strPinned = pTrust ? pTrust->PinnedFingerprint(strServer) : std::string();
    // A pinned server is never spoken to in the clear, whatever the setting:
    // otherwise anyone on the path could pose as it by not offering TLS.
    if (m_options.eTlsMode == ETlsMode::Off && strPinned.empty()) return true;
    std::string strMessage;
    // Once a server spoke TLS with us, it must always do so.
    const auto allowPlain = [&] { return m_options.eTlsMode == ETlsMode::On && strPinned.empty(); };
    const auto trust = [&](const std::string& strOffered) {
        if (!strPinned.empty()) {
            if (strOffered == strPinned) return true;
            strMessage = "The server " + strServer + " presented the certificate " + strOffered + ", but " +
                         strPinned + " is the one trusted for it. The connection was refused.";
            return false;
        }
        if (pTrust && pTrust->TrustNewServer(strServer, strOffered)) return true;
        strMessage = "The server " + strServer + " presented the certificate " + strOffered +
                     ", which is not trusted. The connection was refused.";
        return false;
    };
    const TLS_CLIENT_RESULT result = StartTlsClient(hConnection, m_options.tls, allowPlain, trust);
    switch (result.eOutcome) {
        case ETlsClientOutcome::Encrypted: strFingerprint = result.strFingerprint; return true;
        case ETlsClientOutcome::Plain: return true;
        case ETlsClientOutcome::NoTls:
            strMessage = "The server " + strServer + " does not offer encryption, which " +
                         (strPinned.empty() ? "is required" : "it offered before") + ". The connection was refused.";
            break;
        case ETlsClientOutcome::Untrusted: break;
        case ETlsClientOutcome::Failed:
            strMessage = "The encrypted connection to the server " + strServer + " could not be set up.";
            break;
    }
    LogMessage(LOG_FW_ERROR, "CClientFramework::StartTls %s", strMessage.c_str());
    if (m_options.pfnTlsRefused) m_options.pfnTlsRefused(strMessage);
    CNetworkManager::Close(hConnection);
    return false;
}

bool CClientFramework::IsServerEncrypted(SERVER_INFO* pServerInfo, std::string* pstrFingerprint) {
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo)) return false;
    if (pstrFingerprint) *pstrFingerprint = pServerInfo->strTlsFingerprint;
    return pServerInfo->bEncrypted;
}

SERVER_INFO* CClientFramework::AdoptConnection(SOCKET hConnection, std::u16string_view strName, uint32_t nPort,
                                               const char* pszCaller, std::string strFingerprint) {
    std::unique_lock lock(m_tableMutex);
    const int nSlot = LowestFreeSlotLocked();
    if (nSlot < 0) {
        LogMessage(LOG_FW_ERROR, "CClientFramework::%s Maximum server count reached. Failed!", pszCaller);
        lock.unlock();
        m_protocol.CloseConnection(hConnection);
        return nullptr;
    }
    auto pLink = std::make_shared<CServerLink>(m_protocol, hConnection, m_options.ullResumeKeepBytes);
    // Under the table lock: the receive thread's first packet waits until the slot is filled.
    const PROTOCOL_THREAD hReadThread = m_protocol.CreateReadThread(hConnection);
    if (hReadThread == NO_PROTOCOL_THREAD) {
        LogMessage(LOG_FW_ERROR, "CClientFramework::%s Spawning protocol read thread Failed!", pszCaller);
        lock.unlock();
        pLink->Close();
        return nullptr;
    }
    SERVER_INFO& server = m_aServers[nSlot];
    server.hConnHandle = hConnection;
    server.hReadThread = hReadThread;
    server.bEncrypted = !strFingerprint.empty();
    server.strTlsFingerprint = std::move(strFingerprint);
    server.bInUse = 1;
    WriteFixedUtf16(server.szServerName, SERVER_NAME_UNITS, strName);
    server.nPort = nPort;
    server.pLink = std::move(pLink);
    return &server;
}

// ---- Connections -----------------------------------------------------------------------

SERVER_INFO* CClientFramework::ConnectWithServer(std::u16string_view strName, uint32_t nPort) {
    return ConnectWithServer(strName, nPort, nullptr, nullptr);
}

SERVER_INFO* CClientFramework::ConnectWithServer(std::u16string_view strName, uint32_t nPort,
                                                 const std::atomic<bool>* pbCancel, EConnectResult* peResult) {
    EConnectResult eIgnored;
    EConnectResult& eResult = peResult ? *peResult : eIgnored;
    eResult = EConnectResult::Failed;
    const std::string strNameUtf8 = Utf16ToUtf8(strName);
    LogMessage(LOG_FW_INFO, "CClientFramework::ConnectWithServer [enter] %s, %d", strNameUtf8.c_str(),
               static_cast<int>(nPort));
    SERVER_INFO* pServerInfo = nullptr;
    bool bHaveSlot;
    {
        std::lock_guard lock(m_tableMutex);
        bHaveSlot = LowestFreeSlotLocked() >= 0;
    }
    if (!bHaveSlot) {
        LogMessage(LOG_FW_ERROR, "CClientFramework::ConnectWithServer Maximum server count reached. Failed!");
    } else if (strName.size() >= SERVER_NAME_UNITS) {
        // Cutting it would list the server under a name it was not reached by.
        LogMessage(LOG_FW_ERROR, "CClientFramework::ConnectWithServer Server name too long! Failed!");
    } else {
        const std::u16string strHost(strName);
        const CONNECT_LIMITS limits{m_options.ulConnectTimeoutMs, pbCancel};
        const SOCKET hConnection =
            CNetworkManager::CreateConnection(strHost.c_str(), static_cast<int32_t>(nPort), limits, &eResult);
        if (hConnection == INVALID_SOCKET) {
            LogMessage(LOG_FW_ERROR, "CClientFramework::ConnectWithServer Connect to server Failed!");
        } else if (std::string strFingerprint; !StartTls(hConnection, strName, strFingerprint)) {
            eResult = EConnectResult::Failed;
        } else {
            pServerInfo = AdoptConnection(hConnection, strName, nPort, "ConnectWithServer", std::move(strFingerprint));
            if (!pServerInfo) eResult = EConnectResult::Failed;
        }
    }
    LogMessage(LOG_FW_INFO, "CClientFramework::ConnectWithServer [exit] pServerInfo=%lX", SlotAddress(pServerInfo));
    return pServerInfo;
}

// Ends the attempt as if the connection had been lost: the owner gets the ServerLost notice, a
// waiting request is released, and the slot stays until Disconnect. The lock is released first
// because CloseForState takes it again.
void CClientFramework::CancelAttempt(SERVER_INFO* pServerInfo) {
    std::shared_ptr<CServerLink> pLink;
    {
        std::lock_guard lock(m_tableMutex);
        if (IsSlotLive(pServerInfo)) pLink = pServerInfo->pLink;
    }
    if (pLink) HandleNetworkError(pServerInfo, pLink);
}

void CClientFramework::WaitForConnection(int32_t nPort) {
    CNetworkManager::m_nPort = nPort;
    LogMessage(LOG_FW_INFO, "CClientFramework::WaitForConnection [enter]");
    std::lock_guard lock(m_waitMutex);
    // Finished waits are joined here, on the next call, so they do not pile up in the list.
    ReapWaitThreads();
    if (!m_bStopping) {
        // Allocated on its own, so the raw pointer given to the thread stays valid when the owner
        // moves into the list. The thread cannot publish a listener before that move, because it
        // needs m_waitMutex, which is held here.
        auto pWait = std::make_unique<CWaitThread>();
        CWaitThread* pRaw = pWait.get();
        // A failure to start is not reported.
        if (pWait->thread.Start([this, pRaw] { ClientWaitThread(this, pRaw); })) m_listWaits.push_back(std::move(pWait));
    }
    LogMessage(LOG_FW_INFO, "CClientFramework::WaitForConnection [exit]");
}

// Needs m_waitMutex. Joining under it cannot deadlock, since a thread sets bDone as its last step,
// when it no longer needs that lock.
void CClientFramework::ReapWaitThreads() {
    for (auto it = m_listWaits.begin(); it != m_listWaits.end();) {
        bool bDone;
        {
            // Copied out so that the mutex is released before the erase below destroys it.
            std::lock_guard waitLock((*it)->mutex);
            bDone = (*it)->bDone;
        }
        if (bDone) {
            (*it)->thread.Join();
            it = m_listWaits.erase(it);
        } else {
            ++it;
        }
    }
}

void CClientFramework::ClientWaitThread(CClientFramework* pFramework, CWaitThread* pWait) {
    pFramework->RunClientWait(*pWait);
    std::lock_guard lock(pWait->mutex);
    pWait->bDone = true;
}

void CClientFramework::RunClientWait(CWaitThread& wait) {
    const SOCKET hListener = CNetworkManager::WaitForConnection();
    if (hListener == 0) return;
    auto closeListener = [&] {
        std::lock_guard lock(wait.mutex);
        wait.hListener = 0;
        m_protocol.CloseConnection(hListener);
    };
    {
        std::lock_guard stopLock(m_waitMutex);
        std::lock_guard lock(wait.mutex);
        if (m_bStopping) {
            m_protocol.CloseConnection(hListener);
            return;
        }
        wait.hListener = hListener;
    }
    if (m_options.pfnListening) m_options.pfnListening(CNetworkManager::GetLocalPort(hListener));

    bool bHaveSlot;
    {
        std::lock_guard lock(m_tableMutex);
        bHaveSlot = LowestFreeSlotLocked() >= 0;
    }
    if (!bHaveSlot) {
        LogMessage(LOG_FW_ERROR, "CClientFramework::ClientWaitThread Maximum server count reached. Failed!");
        closeListener();
        return;
    }
    const SOCKET hConnection = CNetworkManager::AcceptConnection(hListener);
    LogMessage(LOG_FW_INFO, "CClientFramework::ClientWaitThread Received New Connection (%X)",
               static_cast<unsigned>(hConnection));
    // One server per wait: stop listening at once, so a second caller is refused.
    closeListener();
    if (hConnection == INVALID_SOCKET) return;

    char16_t szPeer[PEER_ADDRESS_UNITS] = {};
    if (!CNetworkManager::GetPeerAddress(hConnection, szPeer)) szPeer[0] = 0;
    const std::u16string strPeer = ReadFixedUtf16(szPeer, PEER_ADDRESS_UNITS);
    std::string strFingerprint;
    if (!StartTls(hConnection, strPeer, strFingerprint)) return;
    SERVER_INFO* pServerInfo =
        AdoptConnection(hConnection, strPeer, CALLBACK_SERVER_PORT, "ClientWaitThread", std::move(strFingerprint));
    if (pServerInfo && m_options.pfnPostServerConnected) m_options.pfnPostServerConnected(pServerInfo);
}

// The slot is emptied under the lock and can be reused at once; closing and destroying follow
// outside it. For a slot already free, nothing happens but the two log lines.
void CClientFramework::Disconnect(SERVER_INFO* pServerInfo) {
    LogMessage(LOG_FW_INFO, "CClientFramework::Disconnect [enter]");
    std::shared_ptr<CServerLink> pLink;
    std::list<std::unique_ptr<client::CLocalDevice>> aDetached;
    {
        std::lock_guard lock(m_tableMutex);
        if (IsSlotLive(pServerInfo)) {
            pLink = std::move(pServerInfo->pLink);
            for (REMOTE_DEVICE& device : pServerInfo->aDevices) ClearDeviceSlot(device, aDetached);
            ResetServerSlot(*pServerInfo);
        }
    }
    // A connection the engine already closed is not closed again.
    if (pLink) pLink->Close();
    // Destroyed after the close, while pLink still holds the link that the devices' readers send
    // through.
    aDetached.clear();
    LogMessage(LOG_FW_INFO, "CClientFramework::Disconnect [exit]");
}

bool CClientFramework::StartKeepAlive(SERVER_INFO* pServerInfo) {
    std::shared_ptr<CServerLink> pLink;
    {
        std::lock_guard lock(m_tableMutex);
        if (IsSlotLive(pServerInfo)) pLink = pServerInfo->pLink;
    }
    // Started inside Send, so that no polling begins on a link already closed.
    return pLink && pLink->Send([](CProtocol& protocol, SOCKET s) {
        return protocol.CreatePollingThread(s) != NO_PROTOCOL_THREAD;
    });
}

// ---- Response hand-off and notifications ---------------------------------------------------

void CClientFramework::StoreResponse(CServerLink& link, uint32_t ulType, uint32_t ulLength,
                                     const uint8_t* pPayload) {
    // Counted even if the answer is then dropped, to stay in step with the requests' tickets. Say
    // request 1 gave up and request 2 waits with ticket 2: the late answer counts as 1 and is
    // dropped, the next counts as 2 and is taken.
    const uint64_t ullAnswer = link.CountAnswer(ulType);
    std::lock_guard lock(m_responseMutex);
    if (!m_bAwaiting || m_expected.pLink != &link || m_expected.ulType != ulType || m_expected.ullTicket != ullAnswer) {
        // The answer to a request that gave up, or to one nobody waits for.
        LogMessage(LOG_FW_TRACE, "CClientFramework::StoreResponse Unawaited %s dropped (%X)", PacketTypeName(ulType),
                   static_cast<unsigned>(link.Socket()));
        return;
    }
    m_pData.reset();
    m_ulDataSize = 0;
    if (ulLength != 0) {
        try {
            m_pData = std::make_unique_for_overwrite<uint8_t[]>(ulLength);
            std::memcpy(m_pData.get(), pPayload, ulLength);
            m_ulDataSize = ulLength;
        } catch (const std::bad_alloc&) {
            // The slot stays empty; the request reports invalid response data.
        }
    }
    // From here on a further answer is dropped until a new request waits. The event is set for an
    // empty answer too, so the request does not wait on.
    m_bAwaiting = false;
    m_hResponseEvent->Set();
}

// Builds a notice from a state change payload and hands it to the owner's callback, which takes
// ownership; with no callback it is freed here. A null payload stands for device 0, available.
void CClientFramework::PostDeviceStatus(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, const uint8_t* pPayload) {
    std::unique_ptr<DEV_STATUS> pStatus;
    try {
        pStatus = std::make_unique<DEV_STATUS>();
    } catch (const std::bad_alloc&) {
        return;  // this one notification is lost
    }
    pStatus->nDeviceIndex = nDeviceIndex;
    if (!pPayload) {
        pStatus->uchDeviceId = 0;
        pStatus->eDevState = DevState_Available;
    } else {
        pStatus->uchDeviceId = pPayload[0];
        // Reads bytes 1 to 4, and the whole record for Shared, without a length check; the caller
        // must have made it.
        pStatus->eDevState = GetU32(pPayload + 1);
        if (pStatus->eDevState == DevState_Shared)
            std::memcpy(&pStatus->record, pPayload + (STATE_CHANGE_OFS_RECORD - PACKET_OFS_PAYLOAD), DEVICE_DETAILS_SIZE);
    }
    if (m_options.pfnPostDeviceStatus) m_options.pfnPostDeviceStatus(pServerInfo, std::move(pStatus));
}

// For states of the whole connection, such as ServerLost. Index and identifier are 0 and name no
// device, so the receiver must look at eDevState first.
void CClientFramework::PostEngineState(SERVER_INFO* pServerInfo, uint32_t eDevState) {
    std::unique_ptr<DEV_STATUS> pStatus;
    try {
        pStatus = std::make_unique<DEV_STATUS>();
    } catch (const std::bad_alloc&) {
        return;
    }
    pStatus->nDeviceIndex = 0;
    pStatus->uchDeviceId = 0;
    pStatus->eDevState = eDevState;
    if (m_options.pfnPostDeviceStatus) m_options.pfnPostDeviceStatus(pServerInfo, std::move(pStatus));
}

// ---- Lookups ------------------------------------------------------------------------------------

SERVER_INFO* CClientFramework::FindServerLocked(SOCKET hConnection, bool bClosedToo) const {
    // A live connection first: a closed one's number may already belong to a newer one.
    for (const SERVER_INFO& server : m_aServers)
        if (server.bInUse && server.pLink && server.hConnHandle == hConnection && !server.pLink->IsClosed())
            return const_cast<SERVER_INFO*>(&server);
    // If slot 0 is closed and slot 3 live, both with number 12, the first pass has already
    // returned slot 3. This pass finds slot 0 when no live connection has the number.
    if (bClosedToo)
        for (const SERVER_INFO& server : m_aServers)
            if (server.bInUse && server.pLink && server.hConnHandle == hConnection) return const_cast<SERVER_INFO*>(&server);
    return nullptr;
}

SERVER_INFO* CClientFramework::FindServerByConnection(SOCKET hConnection) {
    std::lock_guard lock(m_tableMutex);
    return FindServerLocked(hConnection);
}

// The validity test matters because a cleared slot has identifier 0 and would otherwise match a
// search for device 0.
int CClientFramework::FindDeviceIndexLocked(const SERVER_INFO& server, uint8_t uchDeviceId) const {
    for (uint32_t i = 0; i < MAX_DEVICES; ++i)
        if (server.aDevices[i].bValid && server.aDevices[i].details.uchDeviceId == uchDeviceId) return static_cast<int>(i);
    return -1;
}

// A freed slot is not refused, but its devices were cleared with it, so the search gives -1. The
// index may be outdated once the lock is released.
int CClientFramework::FindDeviceIndex(SERVER_INFO* pServerInfo, uint8_t uchDeviceId) {
    std::lock_guard lock(m_tableMutex);
    if (!pServerInfo || IndexOfServer(pServerInfo) < 0) return -1;
    return FindDeviceIndexLocked(*pServerInfo, uchDeviceId);
}

bool CClientFramework::IsServerInUse(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    return IsSlotLive(pServerInfo);
}

// Returns a copy, so the caller needs no lock to use it. Both a foreign pointer and a freed slot
// give an empty name.
std::u16string CClientFramework::ServerName(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    if (!pServerInfo || IndexOfServer(pServerInfo) < 0) return {};
    return ReadFixedUtf16(pServerInfo->szServerName, SERVER_NAME_UNITS);
}

uint32_t CClientFramework::ServerPort(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    return pServerInfo && IndexOfServer(pServerInfo) >= 0 ? pServerInfo->nPort : 0;
}

// The number stays in the slot after the link is closed and may by then belong to another
// connection, so it does not show that this one is open.
SOCKET CClientFramework::ServerConnection(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    return pServerInfo && IndexOfServer(pServerInfo) >= 0 ? pServerInfo->hConnHandle : 0;
}

// True only for a connection that has ended but whose server is still listed; a freed slot gives
// false.
bool CClientFramework::IsConnectionClosed(SERVER_INFO* pServerInfo) {
    std::lock_guard lock(m_tableMutex);
    return IsSlotLive(pServerInfo) && pServerInfo->pLink && pServerInfo->pLink->IsClosed();
}

// Either output may be null. On false, for a dead slot or an index from MAX_DEVICES up, neither is
// written.
bool CClientFramework::GetDeviceSlot(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, bool* pbValid,
                                     bool* pbConnected) {
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo) || nDeviceIndex >= MAX_DEVICES) return false;
    const REMOTE_DEVICE& device = pServerInfo->aDevices[nDeviceIndex];
    if (pbValid) *pbValid = device.bValid != 0;
    if (pbConnected) *pbConnected = device.bConnected != 0;
    return true;
}

// Gives 0 unless the device is both marked connected and has its local device.
uint32_t CClientFramework::AttachedSerialNo(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    std::lock_guard lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo) || nDeviceIndex >= MAX_DEVICES) return 0;
    const REMOTE_DEVICE& device = pServerInfo->aDevices[nDeviceIndex];
    return device.bConnected && device.pLocalDevice ? device.pLocalDevice->SerialNo() : 0;
}

}  // namespace orvex
