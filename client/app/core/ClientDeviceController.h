#pragma once
// The engine-side half of the client's device view: it owns the client
// engine, keeps the tree (servers in the order they were listed, each with its
// devices) as plain data, runs every command on servers and devices, turns the
// engine's posted notifications into tree changes, starts the keep-alive where
// a listed server gets one, runs the start-up auto-connect and the
// connect-when-available workers. A Qt view renders the tree from this data
// and the observer's calls; tests drive it the same way on a thread of their
// own.
//
// Threads: every public method, and every observer call, runs on the owner's
// thread (the thread that built the controller). Engine notifications and the
// workers' results are queued inside the controller and handed to the owner
// through the injected Post executor, whose task then runs on the owner's
// thread. A task that runs after the controller is gone does nothing, so the
// executor may outlive it. Commands block the owner for the engine's
// requests (up to its response wait), as the desktop view does.
//
// Texts are UTF-8 throughout (names, labels, instance IDs).

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/app/core/AutoConnectLists.h"
#include "client/app/core/PendingConnectList.h"
#include "client/engine/ClientFramework.h"
#include "client/engine/ReconnectBackoff.h"
#include "common/platform/Profile.h"

namespace orvex {

// Command numbers of menu 128.
enum : uint32_t {
    ID_CLIENT_CONNECT = 32772,
    ID_CLIENT_DISCONNECT = 32773,
    ID_CLIENT_ADD_SERVER = 32775,
    ID_CLIENT_REMOVE_SERVER = 32776,
    ID_CLIENT_HELP = 32781,
    ID_CLIENT_PROPERTIES = 32782,
    ID_CLIENT_CONNECT_WHEN_AVAILABLE = 32783,
    ID_CLIENT_AUTOCONNECT_SERVER = 32784,
    ID_CLIENT_AUTOCONNECT_DEVICE = 32785,
    ID_CLIENT_RUN_AT_STARTUP = 32787,
    ID_CLIENT_MINIMIZE_TO_TRAY = 32788,
    ID_CLIENT_WAIT_FOR_SERVER = 32789,
    ID_CLIENT_RECONNECT_AUTOMATICALLY = 32790,
};

// Tree images, in image-list order.
enum : int {
    TREE_IMAGE_ROOT = 0,       // icon 131
    TREE_IMAGE_SERVER = 1,     // icon 132
    TREE_IMAGE_DEVICE = 2,     // icon 133: available, and the neutral label
    TREE_IMAGE_CONNECTED = 3,  // icon 141: attached by this client
    TREE_IMAGE_HELD = 4,       // icon 143: another client holds it
};
inline constexpr const char* TREE_ROOT_TEXT = "Remote Devices";

// UpdateDeviceItem's kinds; any other value gives the bare label.
enum : uint32_t {
    DEVICE_ITEM_AVAILABLE = 2,
    DEVICE_ITEM_NOT_AVAILABLE = 3,
    DEVICE_ITEM_CONNECTED = 4,
};

// Message boxes the view shows (caption "Orvex").
enum class EClientMessage {
    ServerConnectionFailed,  // "Failed to create connection with the server !"
    AuthenticationFailed,    // "Authentication with server failed"
    DeviceConnectFailed,     // "Failed to connect with the device !"
    PermissionDenied,        // "Permission denied by server"
    NeedsAdministrator,      // "Orvex requires administrative privileges\n\nPlease run as administrator"
};
const char* ClientMessageText(EClientMessage eMessage);
// The message, then (when given) a blank line and the detail: what it was
// about and why, such as "10.0.0.5:4540: the connection was refused.".
std::string ClientMessageText(EClientMessage eMessage, const std::string& strDetail);
// How a server is named to the user: "host:port", the only unambiguous name
// when two servers run on one host.
std::string ServerAddressText(const std::string& strHost, uint32_t nPort);
// The cause of a failed connect, as the end of a sentence.
std::string ConnectFailureText(EConnectResult eResult, uint32_t ulTimeoutMs);

enum class EClientCursor { Arrow, Wait, AppStarting };

// A device item (ITEM_INFO with nType 1) and what it shows.
struct CClientDeviceItem {
    uint32_t nDeviceIndex = 0;
    uint32_t bConnected = 0;
    std::string strText;  // label, or "label [state]"
    int nImage = TREE_IMAGE_DEVICE;
    // The label last read from the device's record: what the item keeps
    // showing once the engine has emptied the slot.
    std::string strLabel;
};

// A server item (ITEM_INFO with nType 0) with its devices in tree order.
struct CClientServerItem {
    SERVER_INFO* pServerInfo = nullptr;
    std::string strName;  // the host as the user typed it (or the caller's address)
    uint32_t nPort = 0;
    std::string strText;  // the item's text: the host, and ":port" when it is not the default
    // The connection was lost: the item stays, greyed and without devices,
    // until the user removes it or adds the server again.
    bool bOffline = false;
    bool bReconnecting = false;  // resuming a lost connection; its devices stay
    // Back after it was lost: the instance IDs of the devices attached from it
    // then, attached again once shared and free.
    std::set<std::string> setReattach;
    std::vector<CClientDeviceItem> aDevices;
};

// What a tree selection names: the commands act on it.
struct CTreeSelection {
    enum class EKind { None, Root, Server, Device };
    EKind eKind = EKind::None;
    SERVER_INFO* pServerInfo = nullptr;
    uint32_t nDeviceIndex = 0;

    static CTreeSelection Root() { return {EKind::Root}; }
    static CTreeSelection Server(SERVER_INFO* p) { return {EKind::Server, p}; }
    static CTreeSelection Device(SERVER_INFO* p, uint32_t n) { return {EKind::Device, p, n}; }
};

// An update handler's verdict. bChange false: leave the command as it is
// (nothing selected).
struct CCommandState {
    bool bChange = false;
    bool bEnabled = false;
    bool bCheckable = false;
    bool bChecked = false;
};

// What the Qt view shows; every call on the owner's thread. Item calls name
// items by server and device index.
class IClientViewObserver {
public:
    virtual ~IClientViewObserver() = default;
    // Appended as the root's last child (the root is then expanded).
    virtual void OnServerAdded(const CClientServerItem& server) = 0;
    // The item and its children are gone.
    virtual void OnServerRemoved(SERVER_INFO* pServerInfo) = 0;
    // Appended as the server's last child (the server is then expanded).
    virtual void OnDeviceAdded(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) = 0;
    virtual void OnDeviceChanged(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) = 0;
    virtual void OnDeviceRemoved(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) = 0;
    // The view selects this item (before acting on it, as the desktop view does).
    virtual void OnSelect(const CTreeSelection& selection) { (void)selection; }
    // A message box (a failure has the warning icon); strDetail, when not
    // empty, names the server and the cause. Returns when it is closed.
    virtual void OnShowMessage(EClientMessage eMessage, const std::string& strDetail) = 0;
    // The server's connection was lost; the item is offline now and its
    // devices are gone from it. aAttached: the labels of the devices this
    // client had attached from it.
    virtual void OnServerLost(const CClientServerItem& server, const std::vector<std::string>& aAttached) {
        (void)server;
        (void)aAttached;
    }
    // The server's connection was lost and the client reconnects to resume
    // its attaches (the devices stay); then it is back (resumed) or, past
    // the grace period, lost (OnServerLost).
    virtual void OnServerReconnecting(const CClientServerItem& server) { (void)server; }
    virtual void OnServerResumed(const CClientServerItem& server) { (void)server; }
    // A server lost for good was tried again and is back: a new item for it
    // has been added (and the offline one removed). aAttached: the labels of
    // the devices attached again at once.
    virtual void OnServerBack(const CClientServerItem& server, const std::vector<std::string>& aAttached) {
        (void)server;
        (void)aAttached;
    }
    // The first status-bar pane ("" clears it).
    virtual void OnStatusText(const std::string& strText) { (void)strText; }
    virtual void OnCursor(EClientCursor eCursor) { (void)eCursor; }
};

struct CLIENT_CONTROLLER_OPTIONS {
    // The engine's options; the controller sets pfnPostServerConnected and
    // pfnPostDeviceStatus itself (pfnListening is passed on as given).
    CLIENT_FRAMEWORK_OPTIONS framework;
    // Runs the task later on the owner's thread (Qt: a queued call to the GUI
    // thread). Called from any thread; must not block or run the task inline.
    std::function<void(std::function<void()>)> pfnPost;
    // The password dialog, on the owner's thread, for a server that refused
    // the empty password (bWrongPassword: it also refused the one typed last):
    // the typed password, or none when cancelled.
    std::function<std::optional<std::string>(const std::string& strServerName, bool bWrongPassword)> pfnAskPassword;
    // Runs a network wait of a command: fnWork on a thread of its own while
    // the owner's thread stays responsive and shows strWaitText; fnCancel
    // (when given) is called on the owner's thread if the user gives up, and
    // makes fnWork end soon. Returns once fnWork has ended: false when it was
    // cancelled. None: fnWork runs inline on the owner's thread.
    std::function<bool(const std::string& strWaitText, const std::function<void()>& fnWork,
                       const std::function<void()>& fnCancel)>
        pfnRunWait;
    // A server without a pinned certificate showed this fingerprint: true to
    // trust it (it is then pinned). Called on an engine or wait thread, it may
    // block while the user decides. None: no such server is trusted.
    std::function<bool(const std::string& strServerName, const std::string& strFingerprint)> pfnTrustServer;
    IClientViewObserver* pObserver = nullptr;  // not owned; outlives the controller
    std::string strProfileTitle = CLIENT_PROFILE_TITLE;
    // The waits between tries at a server lost for good (tests pass short ones).
    uint32_t ulRetryFirstMs = CReconnectBackoff::kFirstMs;
    uint32_t ulRetryMaxMs = CReconnectBackoff::kMaxMs;
};

// "Client Settings"/"Reconnect Automatically": a server lost for good is tried
// again and its devices attached again (on unless the profile says 0).
inline constexpr const char* PROFILE_VALUE_RECONNECT_AUTOMATICALLY = "Reconnect Automatically";

class CClientDeviceController {
public:
    explicit CClientDeviceController(CLIENT_CONTROLLER_OPTIONS options);
    // Shutdown() if it was not called, then the engine is destroyed.
    ~CClientDeviceController();
    CClientDeviceController(const CClientDeviceController&) = delete;
    CClientDeviceController& operator=(const CClientDeviceController&) = delete;

    // ---- Life ----------------------------------------------------------------
    // The view's first update: the start-up auto-connect of the listed servers.
    void OnInitialUpdate();
    // The view's destruction: joins the workers, then removes every server
    // (detaching each attached device and telling the server). No status texts.
    void Shutdown();

    // ---- Commands ------------------------------------------------------------
    // After the add-server dialog's OK (it has written the profile). True when
    // the server was listed.
    bool AddServer(const std::string& strName, uint32_t nPort);
    // The labels of the server's devices this client has attached (the
    // confirmations name them).
    std::vector<std::string> AttachedDeviceLabels(SERVER_INFO* pServerInfo) const;
    // Detaches every attached device of the server, then disconnects it.
    void RemoveServer(SERVER_INFO* pServerInfo);
    bool ConnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    void DisconnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    // After the wait dialog's OK; the server shows up through OnServerAdded.
    void WaitForServerConnection(int32_t nPort);
    // "Auto &Connect on Startup" on a server item.
    void ToggleServerAutoConnect(SERVER_INFO* pServerInfo);
    // "AutoConnect" on a device item.
    void ToggleDeviceAutoConnect(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    // "Connect when &available" on a device item.
    void ToggleConnectWhenAvailable(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    // "Run a&t Startup": without administrator rights shows the message and
    // returns none; else flips "Client Settings"/"Run Client at Startup" and
    // returns the new value (for the main frame's m_bRunAtStartup).
    std::optional<bool> ToggleRunAtStartup(bool bIsAdministrator);
    // "Reconnect automatically": flips the setting; off stops the tries at the
    // servers lost now (their items stay offline).
    void ToggleReconnectAutomatically();
    bool IsReconnectAutomatically() const;
    // A lost server is being tried again.
    bool IsRetrying(SERVER_INFO* pServerInfo) const;

    // The update handlers of the commands above (help, add server, wait,
    // run at startup are always enabled).
    CCommandState CommandState(uint32_t nCommandId, const CTreeSelection& selection) const;

    // ---- Tree and records ----------------------------------------------------
    const std::vector<CClientServerItem>& Servers() const { return m_aServers; }
    const CClientServerItem* FindServer(SERVER_INFO* pServerInfo) const;
    const CClientDeviceItem* FindDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const;
    // The exit question is asked when this is true.
    bool HasServers() const { return !m_aServers.empty(); }
    // A copy of the device's record in the engine's table (the properties dialog).
    bool GetDeviceDetails(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, DEVICE_DETAILS& record);
    // The server's address and whether its connection is encrypted (with the
    // certificate's fingerprint), as lines for its properties.
    std::string ServerPropertiesText(SERVER_INFO* pServerInfo) const;
    const CPendingConnectList& PendingConnect() const { return m_pendingConnect; }
    // Workers still running (tests wait for them through the observer instead).
    size_t WorkerCount() const;
    CClientFramework& Framework() { return *m_pFramework; }

private:
    struct CPosted;
    struct CWorker;
    struct CShared;
    struct CRetry;

    CClientServerItem* FindServerItem(SERVER_INFO* pServerInfo);
    CClientDeviceItem* FindDeviceItem(CClientServerItem& server, uint32_t nDeviceIndex);
    std::string InstanceIdOf(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);

    // The desktop view's steps.
    enum class EAuthOutcome { Accepted, Cancelled, Failed };
    // The empty password, then the user's until it is accepted or the user
    // gives up; a failure other than a cancel has been shown.
    EAuthOutcome Authenticate(SERVER_INFO* pServerInfo, const std::string& strName, uint32_t nPort);
    bool DisplayDeviceOnTree(SERVER_INFO* pServerInfo, const std::string& strName, uint32_t nPort,
                             bool bCalledBack = false);
    // A command's network wait through pfnRunWait (inline while exiting).
    bool RunWait(const std::string& strWaitText, const std::function<void()>& fnWork,
                 const std::function<void()>& fnCancel = {});
    // A DevState_Rejected notice for the server is queued (its IP filter refused us).
    bool IsRejectionQueued(SERVER_INFO* pServerInfo) const;
    // The lost connection's item goes offline (its devices detached and gone).
    void MarkServerOffline(SERVER_INFO* pServerInfo);
    CClientDeviceItem* AddDeviceItem(CClientServerItem& server, uint32_t nDeviceIndex, const DEVICE_DETAILS& record);
    // bNotify false: the item is not shown yet.
    void UpdateDeviceItem(SERVER_INFO* pServerInfo, CClientDeviceItem& device, uint32_t nKind, bool bNotify = true);
    void AutoConnectServers();
    void AutoConnectDevices(SERVER_INFO* pServerInfo);
    void RemoveServerItem(SERVER_INFO* pServerInfo);

    // Posted work, on the owner's thread.
    void DrainPosted();
    void OnServerConnected(SERVER_INFO* pServerInfo);
    void OnDeviceStatus(SERVER_INFO* pServerInfo, const DEV_STATUS& status);
    void StartConnectWhenAvailable(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    void OnWorkerDone(uint64_t ullWorker);
    // Joins the worker and applies its result; false when it is not listed.
    bool FinishWorker(std::list<std::unique_ptr<CWorker>>::iterator it);
    void JoinWorkersOf(SERVER_INFO* pServerInfo);

    // Tries a lost server again on a thread of its own until it is back or stopped.
    void StartRetry(const CClientServerItem& server, std::set<std::string> setReattach);
    // Ends the tries at the lost server (none for null: every one); returns once its thread has ended.
    void StopRetry(SERVER_INFO* pServerInfo);
    void OnServerBack(SERVER_INFO* pLost, SERVER_INFO* pBack);
    // Attaches the device when it is free, else wishes it attached once it is.
    bool Reattach(SERVER_INFO* pServerInfo, CClientDeviceItem& device, const std::string& strInstanceId,
                  bool bAvailable);

    // Posted work waits while a command or handler runs (a modal dialog or
    // message box of the view would otherwise run it in the middle of one).
    class CBusyGuard;
    void SchedulePostedDrain();
    bool IsWorkerRunning(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const;

    void Status(const char* pszText);
    void Cursor(EClientCursor eCursor);
    void Show(EClientMessage eMessage, const std::string& strDetail = {});

    CLIENT_CONTROLLER_OPTIONS m_options;
    CProfile m_profile;
    std::unique_ptr<CProfileServerTrust> m_pTrust;
    // Why the last connect was refused for its encryption; set on the connecting thread.
    mutable std::mutex m_tlsMutex;
    std::string m_strTlsRefusal;
    // Reached by posted tasks; cleared when the controller goes.
    std::shared_ptr<CShared> m_pShared;
    std::unique_ptr<CClientFramework> m_pFramework;

    std::vector<CClientServerItem> m_aServers;
    CPendingConnectList m_pendingConnect;
    std::list<std::unique_ptr<CWorker>> m_listWorkers;
    std::list<std::unique_ptr<CRetry>> m_listRetries;
    // The password each listed server accepted (in memory only): a lost server is tried again with it.
    std::map<SERVER_INFO*, std::u16string> m_mapPasswords;
    uint64_t m_ullNextWorker = 1;
    int m_nBusy = 0;
    bool m_bDrainLater = false;
    EClientCursor m_eCursor = EClientCursor::Arrow;
    bool m_bExiting = false;
    bool m_bShutDown = false;
};

}  // namespace orvex
