#include "client/app/core/ClientDeviceController.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "client/app/core/AutoConnectLists.h"
#include "common/desktop/ConnectText.h"
#include "common/platform/Text.h"
#include "common/protocol/Log.h"

namespace orvex {

namespace {

constexpr uint32_t LOG_VIEW_INFO = LOG_VIEW | LOG_INFO;
constexpr size_t MAX_LABEL_UNITS = 259;

std::string DetailsUtf8(const DEVICE_DETAILS& record, DetailsText field) {
    return Utf16ToUtf8(GetDetailsText(record, field));
}

// The description, " - " and the nick name when there is one; at most 259 units.
std::string DeviceLabel(const DEVICE_DETAILS& record) {
    std::u16string strLabel = GetDetailsText(record, DetailsText::DeviceDesc);
    const std::u16string strNick = GetDetailsText(record, DetailsText::NickName);
    if (!strNick.empty()) strLabel += u" - " + strNick;
    if (strLabel.size() > MAX_LABEL_UNITS) {
        // A label of 300 units is cut to 259. If the last unit kept is 0xD83D, masking gives
        // 0xD800, a high surrogate whose partner was cut off, so it is dropped and 258 units
        // remain.
        strLabel.resize(MAX_LABEL_UNITS);
        // Never leave half a surrogate pair behind.
        if ((strLabel.back() & 0xFC00) == 0xD800) strLabel.pop_back();
    }
    return Utf16ToUtf8(strLabel);
}

}  // namespace

const char* ClientMessageText(EClientMessage eMessage) {
    switch (eMessage) {
        case EClientMessage::ServerConnectionFailed: return "Failed to create connection with the server !";
        case EClientMessage::AuthenticationFailed: return "Authentication with server failed";
        case EClientMessage::DeviceConnectFailed: return "Failed to connect with the device !";
        case EClientMessage::PermissionDenied: return "Permission denied by server";
        case EClientMessage::NeedsAdministrator:
            return "Orvex requires administrative privileges\n\nPlease run as administrator";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new message lacks its text.
    return "";
}

// Without a detail the text is just the fixed message; otherwise the detail follows after a blank
// line.
std::string ClientMessageText(EClientMessage eMessage, const std::string& strDetail) {
    std::string strText = ClientMessageText(eMessage);
    if (!strDetail.empty()) strText += "\n\n" + strDetail;
    return strText;
}

std::string ServerAddressText(const std::string& strHost, uint32_t nPort) { return HostPortText(strHost, nPort); }

std::string ConnectFailureText(EConnectResult eResult, uint32_t ulTimeoutMs) {
    return ConnectFailureText(eResult, ulTimeoutMs, "server");
}

// ---- Posted work ---------------------------------------------------------------------------

struct CClientDeviceController::CPosted {
    enum class EKind { ServerConnected, DeviceStatus, WorkerDone, ServerBack };
    EKind eKind = EKind::DeviceStatus;
    SERVER_INFO* pServerInfo = nullptr;
    SERVER_INFO* pBack = nullptr;  // ServerBack: the new connection to the lost pServerInfo's server
    // Owned by the record, so a notice that is never handled is freed with it.
    std::unique_ptr<DEV_STATUS> pStatus;
    uint64_t ullWorker = 0;
};

// What engine threads and workers reach: the queue, and the way to the owner.
struct CClientDeviceController::CShared {
    // Guards the queue only. The other members are set in the controller's constructor before the
    // framework exists.
    std::mutex mutex;
    std::deque<CPosted> queue;
    std::function<void(std::function<void()>)> pfnPost;
    // Weak, since a shared pointer to itself would keep the object alive for good. The posted
    // calls hold a copy, so one that runs after the controller has gone finds nothing and returns.
    std::weak_ptr<CShared> pSelf;
    // Owner's thread only: null once the controller is going.
    CClientDeviceController* pController = nullptr;

    // May be called from any thread. The lock is released before pfnPost runs, because the call it
    // delivers ends in DrainPosted(), which takes the same mutex.
    void Push(CPosted posted) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(posted));
        }
        pfnPost([pWeak = pSelf] {
            if (const std::shared_ptr<CShared> pShared = pWeak.lock(); pShared && pShared->pController)
                pShared->pController->DrainPosted();
        });
    }
};

// One attach attempt on its own thread. The list holds it by unique_ptr, so the address given to
// the thread stays valid while the list changes.
struct CClientDeviceController::CWorker {
    uint64_t ullId = 0;
    SERVER_INFO* pServerInfo = nullptr;
    uint32_t nDeviceIndex = 0;
    bool bResult = false;  // read after the join
    std::thread thread;
};

struct CClientDeviceController::CRetry {
    SERVER_INFO* pLost = nullptr;
    std::set<std::string> setReattach;
    std::mutex mutex;
    std::condition_variable cv;
    bool bStop = false;  // under mutex
    std::atomic<bool> bCancel{false};
    std::thread thread;
};

// Marks an operation in progress on the owner's thread. Guards nest: RemoveServer() called from
// AddServer() raises the count to 2, and only the outermost destructor brings it to 0 and asks for
// the drain that was put off.
class CClientDeviceController::CBusyGuard {
public:
    explicit CBusyGuard(CClientDeviceController& controller) : m_controller(controller) { ++m_controller.m_nBusy; }
    ~CBusyGuard() {
        if (--m_controller.m_nBusy == 0 && m_controller.m_bDrainLater) {
            m_controller.m_bDrainLater = false;
            // Goes through pfnPost instead of draining here, so that notices are not handled from
            // within a destructor.
            m_controller.SchedulePostedDrain();
        }
    }
    CBusyGuard(const CBusyGuard&) = delete;
    CBusyGuard& operator=(const CBusyGuard&) = delete;

private:
    CClientDeviceController& m_controller;
};

// ---- Life ------------------------------------------------------------------------------------

CClientDeviceController::CClientDeviceController(CLIENT_CONTROLLER_OPTIONS options)
    : m_options(std::move(options)), m_profile(m_options.strProfileTitle), m_pShared(std::make_shared<CShared>()) {
    m_pShared->pfnPost = m_options.pfnPost;
    m_pShared->pSelf = m_pShared;
    m_pShared->pController = this;
    CLIENT_FRAMEWORK_OPTIONS framework = m_options.framework;
    CShared* pShared = m_pShared.get();
    // Encryption: the profile's mode; a server with a pinned certificate is always encrypted.
    const uint32_t ulTlsMode = m_profile.GetInt(PROFILE_SECTION_CLIENT_TLS, PROFILE_VALUE_TLS_MODE, 0);
    framework.eTlsMode = ulTlsMode == 2 ? ETlsMode::Required : ulTlsMode == 1 ? ETlsMode::On : ETlsMode::Off;
    m_pTrust = std::make_unique<CProfileServerTrust>(
        m_profile, [this](std::string_view strServer, const std::string& strFingerprint) {
            return m_options.pfnTrustServer && m_options.pfnTrustServer(std::string(strServer), strFingerprint);
        });
    framework.pTrust = m_pTrust.get();
    framework.pfnTlsRefused = [this](const std::string& strMessage) {
        std::lock_guard lock(m_tlsMutex);
        m_strTlsRefusal = strMessage;
    };
    framework.pfnPostServerConnected = [pShared](SERVER_INFO* pServerInfo) {
        CPosted posted;
        posted.eKind = CPosted::EKind::ServerConnected;
        posted.pServerInfo = pServerInfo;
        pShared->Push(std::move(posted));
    };
    framework.pfnPostDeviceStatus = [pShared](SERVER_INFO* pServerInfo, std::unique_ptr<DEV_STATUS> pStatus) {
        CPosted posted;
        posted.eKind = CPosted::EKind::DeviceStatus;
        posted.pServerInfo = pServerInfo;
        posted.pStatus = std::move(pStatus);
        pShared->Push(std::move(posted));
    };
    m_pFramework = std::make_unique<CClientFramework>(std::move(framework));
}

// Shutdown() comes first because it still needs the framework. Clearing pController then turns
// calls already posted into no-ops, and the queue is emptied only when the framework can no longer
// add to it.
CClientDeviceController::~CClientDeviceController() {
    Shutdown();
    m_pShared->pController = nullptr;
    // No engine thread posts after this; what is still queued is freed with it.
    m_pFramework.reset();
    std::lock_guard lock(m_pShared->mutex);
    m_pShared->queue.clear();
}

// The guard covers the whole round of auto-connects, so notices that arrive meanwhile wait until
// the lists are complete.
void CClientDeviceController::OnInitialUpdate() {
    CBusyGuard busy(*this);
    AutoConnectServers();
}

void CClientDeviceController::Shutdown() {
    if (m_bShutDown) return;
    CBusyGuard busy(*this);
    m_bExiting = true;
    StopRetry(nullptr);
    while (!m_listWorkers.empty()) FinishWorker(m_listWorkers.begin());
    while (!m_aServers.empty()) {
        SERVER_INFO* pServerInfo = m_aServers.front().pServerInfo;
        if (m_options.pObserver) m_options.pObserver->OnSelect(CTreeSelection::Server(pServerInfo));
        RemoveServer(pServerInfo);
    }
    m_bShutDown = true;
}

// The counterpart of Push() for work that is already queued. It does nothing when there is no
// pfnPost.
void CClientDeviceController::SchedulePostedDrain() {
    if (!m_options.pfnPost) return;
    m_options.pfnPost([pWeak = std::weak_ptr<CShared>(m_pShared)] {
        if (const std::shared_ptr<CShared> pShared = pWeak.lock(); pShared && pShared->pController)
            pShared->pController->DrainPosted();
    });
}

void CClientDeviceController::DrainPosted() {
    if (m_nBusy > 0) {
        m_bDrainLater = true;
        return;
    }
    CBusyGuard busy(*this);
    for (;;) {
        CPosted posted;
        {
            std::lock_guard lock(m_pShared->mutex);
            if (m_pShared->queue.empty()) return;
            posted = std::move(m_pShared->queue.front());
            m_pShared->queue.pop_front();
        }
        if (m_bShutDown) continue;  // the record is freed with posted
        switch (posted.eKind) {
            case CPosted::EKind::ServerConnected: OnServerConnected(posted.pServerInfo); break;
            case CPosted::EKind::DeviceStatus:
                if (posted.pStatus) OnDeviceStatus(posted.pServerInfo, *posted.pStatus);
                break;
            case CPosted::EKind::WorkerDone: OnWorkerDone(posted.ullWorker); break;
            case CPosted::EKind::ServerBack: OnServerBack(posted.pServerInfo, posted.pBack); break;
        }
    }
}

// ---- Lookups ---------------------------------------------------------------------------------

CClientServerItem* CClientDeviceController::FindServerItem(SERVER_INFO* pServerInfo) {
    // The result points into m_aServers, so it is good only until a server is added or erased.
    for (CClientServerItem& server : m_aServers)
        if (server.pServerInfo == pServerInfo) return &server;
    return nullptr;
}

// Points into the server's device vector: adding or erasing a device makes it invalid. Null when
// no item has this slot number.
CClientDeviceItem* CClientDeviceController::FindDeviceItem(CClientServerItem& server, uint32_t nDeviceIndex) {
    for (CClientDeviceItem& device : server.aDevices)
        if (device.nDeviceIndex == nDeviceIndex) return &device;
    return nullptr;
}

std::string CClientDeviceController::ServerPropertiesText(SERVER_INFO* pServerInfo) const {
    const CClientServerItem* pServer = FindServer(pServerInfo);
    if (!pServer) return {};
    std::string strText = "Server: " + ServerAddressText(pServer->strName, pServer->nPort) + "\n";
    std::string strFingerprint;
    if (pServer->bOffline)
        strText += "Connection: none (offline)";
    else if (m_pFramework->IsServerEncrypted(pServerInfo, &strFingerprint))
        strText += "Connection: encrypted (TLS 1.3)\nCertificate: " + strFingerprint;
    else
        strText += "Connection: not encrypted";
    return strText;
}

// The cast only reuses the non-const search; nothing is changed, and the result is const again.
const CClientServerItem* CClientDeviceController::FindServer(SERVER_INFO* pServerInfo) const {
    return const_cast<CClientDeviceController*>(this)->FindServerItem(pServerInfo);
}

const CClientDeviceItem* CClientDeviceController::FindDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const {
    auto* pSelf = const_cast<CClientDeviceController*>(this);
    CClientServerItem* pServer = pSelf->FindServerItem(pServerInfo);
    return pServer ? pSelf->FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
}

bool CClientDeviceController::GetDeviceDetails(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex,
                                               DEVICE_DETAILS& record) {
    return m_pFramework->GetDeviceDetails(pServerInfo, nDeviceIndex, record);
}

// Empty when the framework has no record for the slot.
std::string CClientDeviceController::InstanceIdOf(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    DEVICE_DETAILS record;
    if (!m_pFramework->GetDeviceDetails(pServerInfo, nDeviceIndex, record)) return {};
    return DetailsUtf8(record, DetailsText::InstanceId);
}

size_t CClientDeviceController::WorkerCount() const { return m_listWorkers.size(); }

void CClientDeviceController::Status(const char* pszText) {
    if (m_options.pObserver) m_options.pObserver->OnStatusText(pszText);
}

// The shape is remembered even without an observer, so that DisplayDeviceOnTree() can put back the
// one that was set before it.
void CClientDeviceController::Cursor(EClientCursor eCursor) {
    m_eCursor = eCursor;
    if (m_options.pObserver) m_options.pObserver->OnCursor(eCursor);
}

void CClientDeviceController::Show(EClientMessage eMessage, const std::string& strDetail) {
    if (m_options.pObserver) m_options.pObserver->OnShowMessage(eMessage, strDetail);
}

// Runs fnWork, behind a wait dialog if there is one, and returns false when the user gave up.
// Callers pass lambdas that capture their locals by reference, so pfnRunWait must not return
// before fnWork has ended.
bool CClientDeviceController::RunWait(const std::string& strWaitText, const std::function<void()>& fnWork,
                                      const std::function<void()>& fnCancel) {
    // While exiting the window may be going: no dialog then.
    if (!m_options.pfnRunWait || m_bExiting) {
        // Without a dialog nobody can cancel, so fnCancel is not used and the result is true.
        fnWork();
        return true;
    }
    return m_options.pfnRunWait(strWaitText, fnWork, fnCancel);
}

// Looks for a refusal without taking it out. Authenticate() needs this because the busy guard of
// its caller keeps the queue undrained. When the record is handled later, the server was never
// listed, so OnDeviceStatus() finds no item and drops it.
bool CClientDeviceController::IsRejectionQueued(SERVER_INFO* pServerInfo) const {
    std::lock_guard lock(m_pShared->mutex);
    return std::any_of(m_pShared->queue.begin(), m_pShared->queue.end(), [&](const CPosted& posted) {
        return posted.eKind == CPosted::EKind::DeviceStatus && posted.pServerInfo == pServerInfo && posted.pStatus &&
               posted.pStatus->eDevState == DevState_Rejected;
    });
}

// Uses strLabel, not strText, so the names come without "[Connected]". An unknown server gives an
// empty list.
std::vector<std::string> CClientDeviceController::AttachedDeviceLabels(SERVER_INFO* pServerInfo) const {
    std::vector<std::string> aLabels;
    if (const CClientServerItem* pServer = FindServer(pServerInfo))
        for (const CClientDeviceItem& device : pServer->aDevices)
            if (device.bConnected == 1) aLabels.push_back(device.strLabel);
    return aLabels;
}

// ---- Tree --------------------------------------------------------------------------------------

void CClientDeviceController::UpdateDeviceItem(SERVER_INFO* pServerInfo, CClientDeviceItem& device, uint32_t nKind,
                                               bool bNotify) {
    DEVICE_DETAILS record;
    // Without a record the item keeps its old text and picture, and the observer is not told.
    if (!m_pFramework->GetDeviceDetails(pServerInfo, device.nDeviceIndex, record)) return;
    // Notices are handled after the engine has moved on: a device unshared
    // meanwhile has an empty slot (a record of zeros), and its state 2 would
    // otherwise show "[Available]" without a name until its removal arrives.
    bool bValid = false;
    if (m_pFramework->GetDeviceSlot(pServerInfo, device.nDeviceIndex, &bValid, nullptr) && bValid)
        device.strLabel = DeviceLabel(record);
    const std::string& strLabel = device.strLabel;
    // nKind sets only the text and the picture. bConnected is a separate field that callers must
    // set themselves, and the commands are enabled by that field.
    switch (nKind) {
        case DEVICE_ITEM_AVAILABLE:
            device.strText = strLabel + " [Available]";
            device.nImage = TREE_IMAGE_DEVICE;
            break;
        case DEVICE_ITEM_NOT_AVAILABLE:
            device.strText = strLabel + " [Not Available]";
            device.nImage = TREE_IMAGE_HELD;
            break;
        case DEVICE_ITEM_CONNECTED:
            device.strText = strLabel + " [Connected]";
            device.nImage = TREE_IMAGE_CONNECTED;
            break;
        default:
            device.strText = strLabel;
            device.nImage = TREE_IMAGE_DEVICE;
            break;
    }
    // AddDeviceItem() passes false, because the observer has not been told of the item yet.
    if (bNotify && m_options.pObserver) m_options.pObserver->OnDeviceChanged(pServerInfo, device);
}

// Puts a slot into the server's list and returns the new item, which is valid until the list
// changes. Both the first listing and later DevState_Shared notices come through here, so a slot
// may be listed already.
CClientDeviceItem* CClientDeviceController::AddDeviceItem(CClientServerItem& server, uint32_t nDeviceIndex,
                                                          const DEVICE_DETAILS& record) {
    // A slot the tree still shows is being reused: the old item goes first, so
    // that an index names one item.
    const auto itOld = std::find_if(server.aDevices.begin(), server.aDevices.end(),
                                    [&](const CClientDeviceItem& d) { return d.nDeviceIndex == nDeviceIndex; });
    // Worked out before the erase, which invalidates itOld.
    const bool bReplacing = itOld != server.aDevices.end();
    if (bReplacing) {
        server.aDevices.erase(itOld);
        if (m_options.pObserver) m_options.pObserver->OnDeviceRemoved(server.pServerInfo, nDeviceIndex);
    }
    CClientDeviceItem device;
    device.nDeviceIndex = nDeviceIndex;
    // A starting text only; UpdateDeviceItem() replaces it unless the framework has no record for
    // the slot.
    device.strText = DetailsUtf8(record, DetailsText::DeviceDesc);
    device.strLabel = DeviceLabel(record);
    device.nImage = TREE_IMAGE_DEVICE;
    // A notice that overtook the list names a slot this client may have
    // attached since: the attach stays shown, and can be undone.
    bool bValid = false;
    bool bAttached = false;
    if (bReplacing && m_pFramework->GetDeviceSlot(server.pServerInfo, nDeviceIndex, &bValid, &bAttached) && bValid &&
        bAttached)
        device.bConnected = 1;
    const uint32_t bAvailable = record.bAvailable;
    // An attach by this client comes first: with bConnected 1 and bAvailable 0 the device shows as
    // connected, not as held by someone else.
    const uint32_t nKind = device.bConnected == 1 ? DEVICE_ITEM_CONNECTED
                           : bAvailable == 1      ? DEVICE_ITEM_AVAILABLE
                                                  : DEVICE_ITEM_NOT_AVAILABLE;
    // No notification here, since OnDeviceAdded() below delivers the item with its final text.
    UpdateDeviceItem(server.pServerInfo, device, nKind, false);
    server.aDevices.push_back(std::move(device));
    if (m_options.pObserver) m_options.pObserver->OnDeviceAdded(server.pServerInfo, server.aDevices.back());
    return &server.aDevices.back();
}

// Adds the server and then its devices. The result says only whether the device list could be
// read; the server item stays in the tree either way.
bool CClientDeviceController::DisplayDeviceOnTree(SERVER_INFO* pServerInfo, const std::string& strName,
                                                  uint32_t nPort, bool bCalledBack) {
    CClientServerItem item;
    item.pServerInfo = pServerInfo;
    item.strName = strName;
    item.nPort = nPort;
    // A server that called back is named by its address alone (its port is its own affair).
    item.strText = bCalledBack || nPort == CLIENT_PROFILE_DEFAULT_PORT ? strName : ServerAddressText(strName, nPort);
    m_aServers.push_back(std::move(item));
    if (m_options.pObserver) m_options.pObserver->OnServerAdded(m_aServers.back());

    // AddServer() comes here with the wait cursor set, so the earlier shape is put back at the end
    // rather than a fixed one.
    const EClientCursor eSaved = m_eCursor;
    Cursor(EClientCursor::AppStarting);
    auto pBuffer = std::make_unique<DEVICE_LIST_BUFFER>();
    bool bListed = false;
    RunWait("Reading the devices of " + ServerAddressText(strName, nPort) + "\u2026",
            [&] { bListed = m_pFramework->GetSharedDeviceList(pServerInfo, *pBuffer); });
    if (bListed) {
        // The first element is the number of devices. It is limited to MAX_DEVICES, so a larger
        // count cannot lead past the slots.
        const uint32_t nCount = std::min<uint32_t>((*pBuffer)[0], MAX_DEVICES);
        for (uint32_t i = 0; i < nCount; ++i) {
            DEVICE_DETAILS record;
            // The slot number is the device's index, so skipping one leaves a gap: if slot 1 of
            // three has no record, the tree holds 0 and 2.
            if (!m_pFramework->GetDeviceDetails(pServerInfo, i, record)) continue;
            LogMessage(LOG_VIEW_INFO, "COrvexClientView::DisplayDeviceOnTree [info] DeviceDesc=[%s] HW ID=[%s] Compat ID=[%s]",
                       DetailsUtf8(record, DetailsText::DeviceDesc).c_str(),
                       DetailsUtf8(record, DetailsText::HardwareId).c_str(),
                       DetailsUtf8(record, DetailsText::CompatibleId).c_str());
            CClientServerItem* pServer = FindServerItem(pServerInfo);
            if (pServer) AddDeviceItem(*pServer, i, record);
        }
    }
    Cursor(eSaved);
    return bListed;
}

void CClientDeviceController::MarkServerOffline(SERVER_INFO* pServerInfo) {
    JoinWorkersOf(pServerInfo);
    CClientServerItem* pServer = FindServerItem(pServerInfo);
    if (!pServer || pServer->bOffline) return;
    std::vector<std::string> aAttached;
    std::set<std::string> setReattach;
    for (const CClientDeviceItem& device : pServer->aDevices) {
        if (device.bConnected != 1) continue;
        aAttached.push_back(device.strLabel);
        if (std::string strId = InstanceIdOf(pServerInfo, device.nDeviceIndex); !strId.empty())
            setReattach.insert(std::move(strId));
        // The server is gone: unplug here without telling it.
        m_pFramework->DisconnectDevice(pServerInfo, device.nDeviceIndex, 0);
    }
    while (!pServer->aDevices.empty()) {
        const uint32_t nDeviceIndex = pServer->aDevices.back().nDeviceIndex;
        pServer->aDevices.pop_back();
        if (m_options.pObserver) m_options.pObserver->OnDeviceRemoved(pServerInfo, nDeviceIndex);
    }
    pServer->bOffline = true;
    if (IsReconnectAutomatically() && !m_bExiting) StartRetry(*pServer, std::move(setReattach));
    if (m_options.pObserver) m_options.pObserver->OnServerLost(*pServer, aAttached);
}

void CClientDeviceController::RemoveServerItem(SERVER_INFO* pServerInfo) {
    const auto it = std::find_if(m_aServers.begin(), m_aServers.end(),
                                 [&](const CClientServerItem& s) { return s.pServerInfo == pServerInfo; });
    if (it == m_aServers.end()) return;
    m_aServers.erase(it);
    m_mapPasswords.erase(pServerInfo);
    if (m_options.pObserver) m_options.pObserver->OnServerRemoved(pServerInfo);
}

// ---- Servers -------------------------------------------------------------------------------------

CClientDeviceController::EAuthOutcome CClientDeviceController::Authenticate(SERVER_INFO* pServerInfo,
                                                                            const std::string& strName,
                                                                            uint32_t nPort) {
    const std::string strWhere = ServerAddressText(strName, nPort);
    std::u16string strPassword;
    bool bTyped = false;
    for (;;) {
        EAuthResult eResult = EAuthResult::Failed;
        const bool bDone = RunWait(
            (bTyped ? "Checking the password with " : "Waiting for ") + strWhere + (bTyped ? "\u2026" : " to answer\u2026"),
            [&] { m_pFramework->AuthenticateWithServer(pServerInfo, strPassword, &eResult); },
            [this, pServerInfo] { m_pFramework->CancelAttempt(pServerInfo); });
        if (!bDone) return EAuthOutcome::Cancelled;
        if (eResult == EAuthResult::Accepted) {
            m_mapPasswords[pServerInfo] = strPassword;
            return EAuthOutcome::Accepted;
        }
        if (eResult == EAuthResult::WrongPassword && m_options.pfnAskPassword) {
            const std::optional<std::string> password = m_options.pfnAskPassword(strName, bTyped);
            if (!password) return EAuthOutcome::Cancelled;
            strPassword = Utf8ToUtf16(*password);
            bTyped = true;
            continue;
        }
        // The server's refusal is queued before its connection is closed.
        if (IsRejectionQueued(pServerInfo))
            Show(EClientMessage::PermissionDenied, strWhere + ": refused by the server's IP filter.");
        else if (eResult == EAuthResult::NoAnswer)
            Show(EClientMessage::ServerConnectionFailed,
                 strWhere + ": no answer (the server accepted the connection but did not answer within " +
                     std::to_string((m_options.framework.ulResponseWaitMs + 999) / 1000) + " s).");
        else if (eResult == EAuthResult::ConnectionClosed)
            Show(EClientMessage::ServerConnectionFailed, strWhere + ": the server closed the connection.");
        else if (eResult == EAuthResult::WrongPassword)
            Show(EClientMessage::AuthenticationFailed, strWhere + ": wrong password.");
        else
            Show(EClientMessage::AuthenticationFailed, strWhere + ".");
        return EAuthOutcome::Failed;
    }
}

bool CClientDeviceController::AddServer(const std::string& strName, uint32_t nPort) {
    CBusyGuard busy(*this);
    Status("Connecting..");
    Cursor(EClientCursor::Wait);
    const std::string strWhere = ServerAddressText(strName, nPort);
    // The same server listed offline gives way to the new connection.
    for (const CClientServerItem& server : m_aServers) {
        if (server.bOffline && server.strName == strName && server.nPort == nPort) {
            RemoveServer(server.pServerInfo);
            break;
        }
    }
    bool bListed = false;
    std::atomic<bool> bCancel{false};
    EConnectResult eResult = EConnectResult::Failed;
    SERVER_INFO* pServerInfo = nullptr;
    {
        std::lock_guard lock(m_tlsMutex);
        m_strTlsRefusal.clear();
    }
    const bool bDone = RunWait(
        "Connecting to " + strWhere + "\u2026",
        [&] { pServerInfo = m_pFramework->ConnectWithServer(Utf8ToUtf16(strName), nPort, &bCancel, &eResult); },
        [&] { bCancel = true; });
    std::string strTlsRefusal;
    {
        std::lock_guard lock(m_tlsMutex);
        strTlsRefusal = m_strTlsRefusal;
    }
    if (!pServerInfo) {
        if (bDone && !strTlsRefusal.empty())
            Show(EClientMessage::PermissionDenied, strWhere + ": " + strTlsRefusal);
        else if (bDone && eResult != EConnectResult::Cancelled)
            Show(EClientMessage::ServerConnectionFailed,
                 strWhere + ": " + ConnectFailureText(eResult, m_options.framework.ulConnectTimeoutMs));
    } else if (!bDone) {
        // Connected in the moment the user gave up: nothing stays.
        m_pFramework->Disconnect(pServerInfo);
    } else if (Authenticate(pServerInfo, strName, nPort) != EAuthOutcome::Accepted) {
        m_pFramework->Disconnect(pServerInfo);
    } else if (DisplayDeviceOnTree(pServerInfo, strName, nPort)) {
        bListed = true;
        AutoConnectDevices(pServerInfo);
        m_pFramework->StartKeepAlive(pServerInfo);
    }
    Status("");
    Cursor(EClientCursor::Arrow);
    return bListed;
}

void CClientDeviceController::RemoveServer(SERVER_INFO* pServerInfo) {
    CBusyGuard busy(*this);
    if (!m_bExiting) Status("Removing Server..");
    StopRetry(pServerInfo);
    if (FindServerItem(pServerInfo)) {
        // A worker's attach must be known before the devices are detached.
        JoinWorkersOf(pServerInfo);
        CClientServerItem* pServer = FindServerItem(pServerInfo);
        std::vector<uint32_t> aAttached;
        for (CClientDeviceItem& device : pServer->aDevices)
            if (device.bConnected == 1) aAttached.push_back(device.nDeviceIndex);
        RunWait("Disconnecting from " + ServerAddressText(pServer->strName, pServer->nPort) + "\u2026", [&] {
            for (const uint32_t nDeviceIndex : aAttached) m_pFramework->DisconnectDevice(pServerInfo, nDeviceIndex, 1);
            m_pFramework->Disconnect(pServerInfo);
        });
        RemoveServerItem(pServerInfo);
    }
    if (!m_bExiting) Status("");
}

void CClientDeviceController::WaitForServerConnection(int32_t nPort) {
    CBusyGuard busy(*this);
    m_pFramework->WaitForConnection(nPort);
}

void CClientDeviceController::OnServerConnected(SERVER_INFO* pServerInfo) {
    // No password: the server made the connection. No device auto-connect.
    if (DisplayDeviceOnTree(pServerInfo, Utf16ToUtf8(m_pFramework->ServerName(pServerInfo)),
                            m_pFramework->ServerPort(pServerInfo), true))
        m_pFramework->StartKeepAlive(pServerInfo);
}

// ---- Devices ---------------------------------------------------------------------------------------

bool CClientDeviceController::ConnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    CBusyGuard busy(*this);
    Status("Connecting to Device..");
    bool bConnected = false;
    CClientServerItem* pServer = FindServerItem(pServerInfo);
    // The pointer is used again after RunWait(). That holds because the guard above keeps
    // DrainPosted() from changing the lists in the meantime.
    CClientDeviceItem* pDevice = pServer ? FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
    if (pDevice) {
        bool bAttached = false;
        // Starts as "no answer", so if the framework sets no status the message does not claim a
        // refusal.
        uint8_t uchStatus = CONNECT_STATUS_NO_ANSWER;
        const std::string strLabel = pDevice->strLabel;
        RunWait("Connecting to " + strLabel + "\u2026",
                [&] { bAttached = m_pFramework->ConnectToDevice(pServerInfo, nDeviceIndex, &uchStatus); });
        if (bAttached) {
            bConnected = true;
            // Set before the update, so the observer already sees the device as connected when it
            // is notified.
            pDevice->bConnected = 1;
            UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_CONNECTED);
        } else {
            const std::string strWhere = strLabel + " on " + ServerAddressText(pServer->strName, pServer->nPort);
            Show(EClientMessage::DeviceConnectFailed,
                 uchStatus == CONNECT_STATUS_NO_ANSWER
                     ? strWhere + ": the server did not answer."
                     : strWhere + ": the server refused it (status " + std::to_string(uchStatus) + ").");
        }
    }
    Status("");
    return bConnected;
}

void CClientDeviceController::DisconnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    CBusyGuard busy(*this);
    Status("Disconnecting Device..");
    CClientServerItem* pServer = FindServerItem(pServerInfo);
    CClientDeviceItem* pDevice = pServer ? FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
    if (pDevice && pDevice->bConnected == 1) {
        // Cleared before the wait, so CommandState() no longer offers Disconnect while the detach
        // is under way.
        pDevice->bConnected = 0;
        RunWait("Disconnecting " + pDevice->strLabel + "\u2026",
                [&] { m_pFramework->DisconnectDevice(pServerInfo, nDeviceIndex, 1); });
        // Shown as available at once, without waiting for a notice from the server.
        UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_AVAILABLE);
    }
    Status("");
}

void CClientDeviceController::OnDeviceStatus(SERVER_INFO* pServerInfo, const DEV_STATUS& status) {
    // Packed fields: copied, never bound.
    const uint32_t eDevState = status.eDevState;
    const uint32_t nDeviceIndex = status.nDeviceIndex;
    CClientServerItem* pServer = FindServerItem(pServerInfo);
    if (!pServer) return;

    if (eDevState == DevState_Reconnecting || eDevState == DevState_Resumed) {
        pServer->bReconnecting = eDevState == DevState_Reconnecting;
        if (m_options.pObserver) {
            if (pServer->bReconnecting)
                m_options.pObserver->OnServerReconnecting(*pServer);
            else
                m_options.pObserver->OnServerResumed(*pServer);
        }
        return;
    }
    if (eDevState == DevState_ServerLost) {
        pServer->bReconnecting = false;
        MarkServerOffline(pServerInfo);
        return;
    }
    if (eDevState == DevState_Rejected) {
        const std::string strWhere = ServerAddressText(pServer->strName, pServer->nPort);
        if (m_options.pObserver) m_options.pObserver->OnSelect(CTreeSelection::Server(pServerInfo));
        RemoveServer(pServerInfo);
        Show(EClientMessage::PermissionDenied, strWhere + ": refused by the server's IP filter.");
        return;
    }
    if (eDevState == DevState_Shared) {
        // A notice that overtook the list names an item the list already
        // showed, and the listing already ran the auto-connect for it: a
        // second run would attach twice or take the wish back.
        const bool bShown = FindDeviceItem(*pServer, nDeviceIndex) != nullptr;
        CClientDeviceItem* pDevice = AddDeviceItem(*pServer, nDeviceIndex, status.record);
        const std::string strInstanceId = DetailsUtf8(status.record, DetailsText::InstanceId);
        // A device attached from the server before it was lost comes back as it was.
        if (pDevice && pServer->setReattach.erase(strInstanceId) > 0) {
            Reattach(pServerInfo, *pDevice, strInstanceId, status.record.bAvailable == 1);
            return;
        }
        if (!pDevice || bShown || !IsDeviceAutoConnect(m_profile, strInstanceId)) return;
        const uint32_t bAvailable = status.record.bAvailable;
        if (bAvailable == 1) {
            if (m_pFramework->ConnectToDevice(pServerInfo, nDeviceIndex)) {
                pDevice->bConnected = 1;
                UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_CONNECTED);
            }
        } else {
            if (m_options.pObserver)
                m_options.pObserver->OnSelect(CTreeSelection::Device(pServerInfo, nDeviceIndex));
            m_pendingConnect.ToggleConnectWhenAvailable(strInstanceId);
        }
        return;
    }
    CClientDeviceItem* pDevice = FindDeviceItem(*pServer, nDeviceIndex);
    if (!pDevice) return;
    switch (eDevState) {
        case DevState_Available:
            UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_AVAILABLE);
            pDevice->bConnected = 0;
            if (m_pendingConnect.IsConnectWhenAvailable(InstanceIdOf(pServerInfo, nDeviceIndex)))
                StartConnectWhenAvailable(pServerInfo, nDeviceIndex);
            break;
        case DevState_InUse:
            if (pDevice->bConnected != 1) UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_NOT_AVAILABLE);
            break;
        case DevState_Unshared: {
            // A worker attaching it must finish before the item goes.
            JoinWorkersOf(pServerInfo);
            pServer = FindServerItem(pServerInfo);
            pDevice = pServer ? FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
            if (!pDevice) return;
            if (pDevice->bConnected == 1) m_pFramework->DisconnectDevice(pServerInfo, nDeviceIndex, 0);
            pServer->aDevices.erase(pServer->aDevices.begin() + (pDevice - pServer->aDevices.data()));
            if (m_options.pObserver) m_options.pObserver->OnDeviceRemoved(pServerInfo, nDeviceIndex);
            break;
        }
        default:
            break;
    }
}

// ---- Connect-when-available workers ------------------------------------------------------------------

bool CClientDeviceController::IsWorkerRunning(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const {
    // Counts a worker until FinishWorker() removes it, so also one whose thread has ended but
    // whose notice is still queued.
    return std::any_of(m_listWorkers.begin(), m_listWorkers.end(), [&](const std::unique_ptr<CWorker>& p) {
        return p->pServerInfo == pServerInfo && p->nDeviceIndex == nDeviceIndex;
    });
}

void CClientDeviceController::StartConnectWhenAvailable(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    // A second state 2 while one worker tries changes nothing.
    if (IsWorkerRunning(pServerInfo, nDeviceIndex)) return;
    auto pWorker = std::make_unique<CWorker>();
    pWorker->ullId = m_ullNextWorker++;
    pWorker->pServerInfo = pServerInfo;
    pWorker->nDeviceIndex = nDeviceIndex;
    // The thread works with raw pointers. They stay valid because the worker is destroyed only
    // after its join, and Shutdown() joins every worker before the destructor lets the framework
    // and the queue go.
    CWorker* pRaw = pWorker.get();
    CClientFramework* pFramework = m_pFramework.get();
    CShared* pShared = m_pShared.get();
    // The 10-second wait must not block the owner's thread.
    pRaw->thread = std::thread([pRaw, pFramework, pShared] {
        // Written before the notice is pushed, and read only after the join, so it needs no lock.
        pRaw->bResult = pFramework->ConnectToDevice(pRaw->pServerInfo, pRaw->nDeviceIndex);
        CPosted posted;
        posted.eKind = CPosted::EKind::WorkerDone;
        posted.ullWorker = pRaw->ullId;
        pShared->Push(std::move(posted));
    });
    // The thread may already have pushed its notice, but this runs inside DrainPosted() on the
    // owner's thread, so the entry is in the list before the notice is handled.
    m_listWorkers.push_back(std::move(pWorker));
}

// The worker is named by number, not by pointer, because JoinWorkersOf() may have finished it
// while its notice was still queued. The search then finds nothing and the notice is ignored.
void CClientDeviceController::OnWorkerDone(uint64_t ullWorker) {
    const auto it = std::find_if(m_listWorkers.begin(), m_listWorkers.end(),
                                 [&](const std::unique_ptr<CWorker>& p) { return p->ullId == ullWorker; });
    if (it != m_listWorkers.end()) FinishWorker(it);
}

// Takes a worker off the list, waits for its thread and applies the result. The join blocks the
// owner until ConnectToDevice() returns. The iterator passed in is invalid afterwards.
bool CClientDeviceController::FinishWorker(std::list<std::unique_ptr<CWorker>>::iterator it) {
    std::unique_ptr<CWorker> pWorker = std::move(*it);
    m_listWorkers.erase(it);
    pWorker->thread.join();
    // A failed attempt leaves the wish in place, so the next DevState_Available tries again.
    if (!pWorker->bResult) return true;
    CClientServerItem* pServer = FindServerItem(pWorker->pServerInfo);
    CClientDeviceItem* pDevice = pServer ? FindDeviceItem(*pServer, pWorker->nDeviceIndex) : nullptr;
    if (!pDevice) {
        // Nothing shows it any more: give it back rather than keep it plugged in unseen.
        m_pFramework->DisconnectDevice(pWorker->pServerInfo, pWorker->nDeviceIndex, 1);
        return true;
    }
    pDevice->bConnected = 1;
    UpdateDeviceItem(pWorker->pServerInfo, *pDevice, DEVICE_ITEM_CONNECTED);
    // The wish is fulfilled once.
    m_pendingConnect.Remove(InstanceIdOf(pWorker->pServerInfo, pWorker->nDeviceIndex));
    return true;
}

void CClientDeviceController::JoinWorkersOf(SERVER_INFO* pServerInfo) {
    for (auto it = m_listWorkers.begin(); it != m_listWorkers.end();) {
        if ((*it)->pServerInfo == pServerInfo) {
            // Taken before FinishWorker() erases the element; in a std::list the other iterators
            // stay valid.
            auto itNext = std::next(it);
            FinishWorker(it);
            it = itNext;
        } else {
            ++it;
        }
    }
}

// ---- Auto-connect ------------------------------------------------------------------------------------------

void CClientDeviceController::AutoConnectServers() {
    // The entries are read once, before the first connection, so changes to the profile during the
    // round do not affect it.
    for (const CAutoConnectServer& entry : ReadAutoConnectServers(m_profile)) {
        if (entry.bEnabled == 0) continue;
        // Unreachable servers are skipped without a word; so is one the user gave up on.
        std::atomic<bool> bCancel{false};
        SERVER_INFO* pServerInfo = nullptr;
        const bool bDone = RunWait(
            "Connecting to " + ServerAddressText(entry.strName, entry.nPort) + "\u2026",
            [&] { pServerInfo = m_pFramework->ConnectWithServer(Utf8ToUtf16(entry.strName), entry.nPort, &bCancel, nullptr); },
            [&] { bCancel = true; });
        if (pServerInfo && !bDone) m_pFramework->Disconnect(pServerInfo);
        if (!pServerInfo || !bDone) continue;
        // Unlike a failed connection, a failed authentication is reported, because Authenticate()
        // shows its own message.
        if (Authenticate(pServerInfo, entry.strName, entry.nPort) != EAuthOutcome::Accepted) {
            m_pFramework->Disconnect(pServerInfo);
            continue;
        }
        // The result is not needed: if the list could not be read there are no items, and the next
        // call has nothing to do.
        DisplayDeviceOnTree(pServerInfo, entry.strName, entry.nPort);
        AutoConnectDevices(pServerInfo);
        // These connections get no keep-alive.
    }
}

void CClientDeviceController::AutoConnectDevices(SERVER_INFO* pServerInfo) {
    CClientServerItem* pServer = FindServerItem(pServerInfo);
    if (!pServer) return;
    // The slots are copied and the items looked up again later, so no pointer is kept across the
    // attach.
    std::vector<uint32_t> aIndices;
    for (const CClientDeviceItem& device : pServer->aDevices) aIndices.push_back(device.nDeviceIndex);
    for (const uint32_t nDeviceIndex : aIndices) {
        DEVICE_DETAILS record;
        if (!m_pFramework->GetDeviceDetails(pServerInfo, nDeviceIndex, record)) continue;
        const std::string strInstanceId = DetailsUtf8(record, DetailsText::InstanceId);
        if (!IsDeviceAutoConnect(m_profile, strInstanceId)) continue;
        const uint32_t bAvailable = record.bAvailable;
        if (bAvailable == 1) {
            // A failed attach is passed over without a message, and the loop goes on to the next
            // device.
            if (!m_pFramework->ConnectToDevice(pServerInfo, nDeviceIndex)) continue;
            pServer = FindServerItem(pServerInfo);
            CClientDeviceItem* pDevice = pServer ? FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
            if (!pDevice) continue;
            pDevice->bConnected = 1;
            UpdateDeviceItem(pServerInfo, *pDevice, DEVICE_ITEM_CONNECTED);
        } else {
            if (m_options.pObserver)
                m_options.pObserver->OnSelect(CTreeSelection::Device(pServerInfo, nDeviceIndex));
            // Held by someone else: noted as a wish, which OnDeviceStatus() acts on when the
            // device becomes available.
            m_pendingConnect.ToggleConnectWhenAvailable(strInstanceId);
        }
    }
}

// The name comes from the framework, the same source CommandState() uses, so the check mark and
// the entry refer to the same text. Without an entry the flag becomes 1, an enabled entry goes to
// 0 and a disabled one back to 1.
void CClientDeviceController::ToggleServerAutoConnect(SERVER_INFO* pServerInfo) {
    CBusyGuard busy(*this);
    if (!FindServerItem(pServerInfo)) return;
    const std::string strName = Utf16ToUtf8(m_pFramework->ServerName(pServerInfo));
    const int nEntry = FindAutoConnectServer(m_profile, strName);
    const uint32_t bEnable = nEntry < 0 ? 1 : (IsServerAutoConnectEnabled(m_profile, nEntry) ? 0 : 1);
    SetServerAutoConnect(m_profile, strName, m_pFramework->ServerPort(pServerInfo), bEnable);
}

void CClientDeviceController::ToggleDeviceAutoConnect(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    CBusyGuard busy(*this);
    if (!FindDevice(pServerInfo, nDeviceIndex)) return;
    DEVICE_DETAILS record;
    if (!m_pFramework->GetDeviceDetails(pServerInfo, nDeviceIndex, record)) return;
    // Qualified, because the member of the same name hides the free function.
    orvex::ToggleDeviceAutoConnect(m_profile, DetailsUtf8(record, DetailsText::InstanceId));
}

// Changes m_pendingConnect and writes nothing to the profile. If the device is available already,
// no attach starts here; only a later notice does that.
void CClientDeviceController::ToggleConnectWhenAvailable(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    CBusyGuard busy(*this);
    if (!FindDevice(pServerInfo, nDeviceIndex)) return;
    DEVICE_DETAILS record;
    if (!m_pFramework->GetDeviceDetails(pServerInfo, nDeviceIndex, record)) return;
    m_pendingConnect.ToggleConnectWhenAvailable(DetailsUtf8(record, DetailsText::InstanceId));
}

void CClientDeviceController::ToggleReconnectAutomatically() {
    CBusyGuard busy(*this);
    const bool bNew = !IsReconnectAutomatically();
    m_profile.WriteInt("Client Settings", PROFILE_VALUE_RECONNECT_AUTOMATICALLY, bNew ? 1 : 0);
    if (!bNew) {
        StopRetry(nullptr);
        return;
    }
    // On again: the servers offline now are tried too (what they had attached is not known any more).
    for (const CClientServerItem& server : m_aServers)
        if (server.bOffline && !IsRetrying(server.pServerInfo)) StartRetry(server, {});
}

bool CClientDeviceController::IsReconnectAutomatically() const {
    return m_profile.GetInt("Client Settings", PROFILE_VALUE_RECONNECT_AUTOMATICALLY, 1) != 0;
}

// Returns the new setting, or nothing if it was not changed. Only the profile is written:
// CMainFrame registers the start at logon from its own m_bRunAtStartup, so that copy has to follow
// the returned value.
std::optional<bool> CClientDeviceController::ToggleRunAtStartup(bool bIsAdministrator) {
    CBusyGuard busy(*this);
    if (!bIsAdministrator) {
        Show(EClientMessage::NeedsAdministrator);
        return std::nullopt;
    }
    const bool bNew = m_profile.GetInt("Client Settings", "Run Client at Startup", 0) == 0;
    m_profile.WriteInt("Client Settings", "Run Client at Startup", bNew ? 1 : 0);
    return bNew;
}

// ---- Update handlers ------------------------------------------------------------------------------------

CCommandState CClientDeviceController::CommandState(uint32_t nCommandId, const CTreeSelection& selection) const {
    using EKind = CTreeSelection::EKind;
    CCommandState state;
    switch (nCommandId) {
        case ID_CLIENT_ADD_SERVER:
        case ID_CLIENT_WAIT_FOR_SERVER:
        case ID_CLIENT_HELP:
            return {true, true, false, false};
        case ID_CLIENT_RUN_AT_STARTUP:
            return {true, true, true, m_profile.GetInt("Client Settings", "Run Client at Startup", 0) != 0};
        case ID_CLIENT_RECONNECT_AUTOMATICALLY:
            return {true, true, true, IsReconnectAutomatically()};
        default:
            break;
    }
    if (selection.eKind == EKind::None) return state;  // left as it is
    state.bChange = true;
    const CClientServerItem* pServerItem =
        selection.eKind == EKind::Server ? FindServer(selection.pServerInfo) : nullptr;
    const bool bServer = pServerItem != nullptr;
    const CClientDeviceItem* pDevice =
        selection.eKind == EKind::Device ? FindDevice(selection.pServerInfo, selection.nDeviceIndex) : nullptr;
    DEVICE_DETAILS record{};
    const bool bRecord = pDevice && m_pFramework->GetDeviceDetails(selection.pServerInfo, selection.nDeviceIndex, record);
    const uint32_t bAvailable = record.bAvailable;
    const std::string strInstanceId = bRecord ? DetailsUtf8(record, DetailsText::InstanceId) : std::string();
    switch (nCommandId) {
        case ID_CLIENT_REMOVE_SERVER:
            state.bEnabled = bServer;
            break;
        case ID_CLIENT_AUTOCONNECT_SERVER:
            state.bCheckable = true;
            state.bEnabled = bServer;
            if (bServer) {
                const int nEntry =
                    FindAutoConnectServer(m_profile, Utf16ToUtf8(m_pFramework->ServerName(selection.pServerInfo)));
                state.bChecked = nEntry >= 0 && IsServerAutoConnectEnabled(m_profile, nEntry) == 1;
            }
            break;
        case ID_CLIENT_CONNECT:
            state.bEnabled = bRecord && bAvailable == 1 && pDevice->bConnected == 0;
            break;
        case ID_CLIENT_DISCONNECT:
            state.bEnabled = pDevice && pDevice->bConnected == 1;
            break;
        case ID_CLIENT_AUTOCONNECT_DEVICE:
            state.bCheckable = true;
            state.bEnabled = pDevice != nullptr;
            state.bChecked = bRecord && IsDeviceAutoConnect(m_profile, strInstanceId) != 0;
            break;
        case ID_CLIENT_CONNECT_WHEN_AVAILABLE:
            state.bCheckable = true;
            state.bEnabled = bRecord && bAvailable == 0 && pDevice->bConnected == 0;
            state.bChecked = bRecord && m_pendingConnect.IsConnectWhenAvailable(strInstanceId);
            break;
        case ID_CLIENT_PROPERTIES:
            state.bEnabled = pDevice != nullptr || bServer;
            break;
        default:
            state.bChange = false;
            break;
    }
    return state;
}

}  // namespace orvex

namespace orvex {

// ---- Tries at lost servers ---------------------------------------------------------------------------------

bool CClientDeviceController::IsRetrying(SERVER_INFO* pServerInfo) const {
    return std::any_of(m_listRetries.begin(), m_listRetries.end(),
                       [&](const std::unique_ptr<CRetry>& p) { return p->pLost == pServerInfo; });
}

void CClientDeviceController::StartRetry(const CClientServerItem& server, std::set<std::string> setReattach) {
    auto pRetry = std::make_unique<CRetry>();
    pRetry->pLost = server.pServerInfo;
    pRetry->setReattach = std::move(setReattach);
    CRetry* pRaw = pRetry.get();
    CClientFramework* pFramework = m_pFramework.get();
    CShared* pShared = m_pShared.get();
    const auto itPassword = m_mapPasswords.find(server.pServerInfo);
    std::u16string strPassword = itPassword == m_mapPasswords.end() ? std::u16string() : itPassword->second;
    // A connect to a host that is gone can take the whole connect timeout: not on the owner's thread.
    pRaw->thread = std::thread([pRaw, pFramework, pShared, strName = Utf8ToUtf16(server.strName), nPort = server.nPort,
                                strPassword = std::move(strPassword),
                                backoff = CReconnectBackoff(m_options.ulRetryFirstMs, m_options.ulRetryMaxMs)]() mutable {
        for (;;) {
            {
                std::unique_lock lock(pRaw->mutex);
                if (pRaw->cv.wait_for(lock, std::chrono::milliseconds(backoff.DelayMs()), [&] { return pRaw->bStop; }))
                    return;
            }
            SERVER_INFO* pBack = pFramework->ConnectWithServer(strName, nPort, &pRaw->bCancel, nullptr);
            // The password it accepted last; a changed one is not asked for unprompted.
            if (pBack && !pFramework->AuthenticateWithServer(pBack, strPassword)) {
                pFramework->Disconnect(pBack);
                pBack = nullptr;
            }
            if (pBack) {
                CPosted posted;
                posted.eKind = CPosted::EKind::ServerBack;
                posted.pServerInfo = pRaw->pLost;
                posted.pBack = pBack;
                pShared->Push(std::move(posted));
                return;
            }
            if (pRaw->bCancel.load()) return;
            backoff.Failed();
        }
    });
    m_listRetries.push_back(std::move(pRetry));
}

void CClientDeviceController::StopRetry(SERVER_INFO* pServerInfo) {
    for (auto it = m_listRetries.begin(); it != m_listRetries.end();) {
        CRetry& retry = **it;
        if (pServerInfo && retry.pLost != pServerInfo) {
            ++it;
            continue;
        }
        {
            std::lock_guard lock(retry.mutex);
            retry.bStop = true;
        }
        retry.bCancel = true;
        retry.cv.notify_all();
        retry.thread.join();
        it = m_listRetries.erase(it);
    }
}

void CClientDeviceController::OnServerBack(SERVER_INFO* pLost, SERVER_INFO* pBack) {
    const auto it = std::find_if(m_listRetries.begin(), m_listRetries.end(),
                                 [&](const std::unique_ptr<CRetry>& p) { return p->pLost == pLost; });
    CClientServerItem* pServer = FindServerItem(pLost);
    if (it == m_listRetries.end() || !pServer || !pServer->bOffline) {
        // Removed (or added again by hand) while the try was under way.
        if (it != m_listRetries.end()) StopRetry(pLost);
        m_pFramework->Disconnect(pBack);
        return;
    }
    (*it)->thread.join();
    std::set<std::string> setReattach = std::move((*it)->setReattach);
    m_listRetries.erase(it);
    const std::string strName = pServer->strName;
    const uint32_t nPort = pServer->nPort;
    const auto itPassword = m_mapPasswords.find(pLost);
    if (itPassword != m_mapPasswords.end()) m_mapPasswords[pBack] = itPassword->second;
    // The offline item gives way to the new connection's, as when the user adds it again.
    RemoveServerItem(pLost);
    m_pFramework->Disconnect(pLost);
    if (!DisplayDeviceOnTree(pBack, strName, nPort)) {
        MarkServerOffline(pBack);
        return;
    }
    m_pFramework->StartKeepAlive(pBack);
    pServer = FindServerItem(pBack);
    if (!pServer) return;
    std::vector<std::string> aAttached;
    std::vector<uint32_t> aIndices;
    for (const CClientDeviceItem& device : pServer->aDevices) aIndices.push_back(device.nDeviceIndex);
    for (const uint32_t nDeviceIndex : aIndices) {
        DEVICE_DETAILS record;
        if (!m_pFramework->GetDeviceDetails(pBack, nDeviceIndex, record)) continue;
        const std::string strInstanceId = DetailsUtf8(record, DetailsText::InstanceId);
        if (setReattach.erase(strInstanceId) == 0) continue;
        pServer = FindServerItem(pBack);
        CClientDeviceItem* pDevice = pServer ? FindDeviceItem(*pServer, nDeviceIndex) : nullptr;
        if (pDevice && Reattach(pBack, *pDevice, strInstanceId, record.bAvailable == 1))
            aAttached.push_back(pDevice->strLabel);
    }
    // The rest are attached once the server shares them again.
    pServer = FindServerItem(pBack);
    if (!pServer) return;
    pServer->setReattach = std::move(setReattach);
    if (m_options.pObserver) m_options.pObserver->OnServerBack(*pServer, aAttached);
}

bool CClientDeviceController::Reattach(SERVER_INFO* pServerInfo, CClientDeviceItem& device,
                                       const std::string& strInstanceId, bool bAvailable) {
    if (bAvailable && m_pFramework->ConnectToDevice(pServerInfo, device.nDeviceIndex)) {
        device.bConnected = 1;
        UpdateDeviceItem(pServerInfo, device, DEVICE_ITEM_CONNECTED);
        return true;
    }
    // Held by another client (or just taken): attached when the server reports it free.
    if (!m_pendingConnect.IsConnectWhenAvailable(strInstanceId)) m_pendingConnect.ToggleConnectWhenAvailable(strInstanceId);
    return false;
}

}  // namespace orvex
