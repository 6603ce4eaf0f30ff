#pragma once
// The server engine's single object: the machine's device lists, the table of
// shared devices, the open client connections, the accept thread and the
// locks that tie the engine's threads together. Packet handling lives in
// ServerDispatch.cpp, the share/unshare/detach operations in
// ServerDeviceOperations.cpp.
//
// Threads that enter it: the owner's thread (Init, ConnectWithClient, the
// device operations, the device-list accessors), the thread an owner runs
// ConnectWithClientAt on, the accept thread, each
// connection's receive and keep-alive threads (Protocol_Callback), each shared
// device's reader (Device_Callback, Timeout_Callback) and the owner's share
// jobs (ShareDevice, one at a time under ShareMutex()).
//
// Locks, in the order they may be nested:
//   a slot's send lock (held while a packet goes to the slot's client, so the
//     connection cannot be closed and its number reused meanwhile)
//   -> m_slotMutex (the fields of every slot; short, never held while calling out)
//   m_hConnListMutex (the connection list; held while broadcasting)
//   m_deviceListMutex (m_aDeviceList and its count)
//   m_authThrottle's lock (innermost: taken alone, or under m_hConnListMutex
//     when a connection closes; never held while waiting)
// A wrong password's delay runs on its connection's own auth worker
// (AuthThrottle.h), never on a receive thread, holding none of these.
// The owner's notification is never called while any of them is held.
//
// The callbacks reach the framework through one process-wide pointer, set at
// construction and cleared at destruction; the destructor then waits for
// every callback in flight. Destroy the framework on the owner's thread, never
// from one of its callbacks, after unsharing the devices.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/Event.h"
#include "common/platform/Profile.h"
#include "common/platform/Thread.h"
#include "common/platform/TimedMutex.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "common/protocol/Protocol.h"
#include "server/engine/AuthThrottle.h"
#include "server/engine/DeviceSettingsCache.h"
#include "server/engine/IPFilter.h"
#include "server/engine/LocalDevice.h"
#include "server/engine/LocalDeviceManager.h"
#include "server/engine/ServerSession.h"
#include "server/engine/ServerSettings.h"
#include "server/platform/ServerPlatform.h"

namespace orvex {

struct SERVER_FRAMEWORK_OPTIONS {
    SERVER_TIMINGS timings;
    int32_t nPort = -1;           // -1: the profile's "Port" (default 4540); 0: a port the system picks
    bool bOpenLog = true;         // open the diagnostic log at construction
    std::string strLogDirectory;  // empty: beside the program (OpenLogFile)
    std::optional<ETlsMode> oTlsMode;  // none: the profile's (TlsSettings.h)
};

// One open client connection.
struct SERVER_CONNECTION {
    SOCKET hConnection = INVALID_SOCKET;
    int32_t bAuthenticated = 0;
    bool bClosed = false;  // CloseConnection was called for it; it awaits CONNECTION_CLOSE
    bool bResume = false;  // the client agreed to resume its attaches (RESUME_HELLO)
};

// One slot of m_aSharedDeviceList; its index is the device's uchDeviceId.
struct SHARED_DEVICE {
    int32_t bInUse = 0;
    int32_t bConnected = 0;
    // Shared with the threads using the device at the moment; the slot's is
    // the owning reference.
    std::shared_ptr<CLocalDevice> pLocalDevice;
    SOCKET hClientConn = INVALID_SOCKET;
    char16_t szPeerName[PEER_ADDRESS_UNITS] = {};
    bool bUnsharing = false;  // UnShareDevice runs: no client may attach any more
    // The attach's resumable session, when its client agreed; while it is
    // held the slot stays connected with no connection (hClientConn invalid).
    std::shared_ptr<CServerSession> pSession;
};

// VORANEL_DEVSTATUS_MSG: some device's connection state changed. Called on
// the engine's thread, which waits for it to return; never with a lock held.
using PFN_DEVSTATUS_NOTIFY = std::function<void()>;
// The connect-to-client dialog: false when the user cancelled, else the
// client's name or address and its port.
using PFN_CONNECT_DIALOG = std::function<bool(std::u16string& strHost, int32_t& nPort)>;

class CServerFramework {
public:
    CServerFramework(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options = {});
    ~CServerFramework();
    CServerFramework(const CServerFramework&) = delete;
    CServerFramework& operator=(const CServerFramework&) = delete;

    // Gives stub-bound devices back, enumerates the devices and starts the
    // accept thread. Once, on the owner's thread.
    bool Init();
    // Calls a client that waits for the server; true also when the dialog was
    // cancelled. AskClientAddress, then ConnectWithClientAt without limits.
    bool ConnectWithClient();
    // The connect dialog's answer; false when it was cancelled (or there is none).
    bool AskClientAddress(std::u16string& strHost, int32_t& nPort);
    // Calls the client within the limits and lists the connection; any thread,
    // so an owner with a window can wait off it. *peResult (when given) says
    // how it ended: a cancel seen after the connect was made closes it again
    // (Cancelled), so a cancelled call leaves nothing listed.
    bool ConnectWithClientAt(const std::u16string& strHost, int32_t nPort, const CONNECT_LIMITS& limits,
                             EConnectResult* peResult);
    // uchDeviceId when it names a shared device, else -1.
    int32_t GetDeviceIndex(uint8_t uchDeviceId);

    // ---- Device operations (ServerDeviceOperations.cpp) ----
    bool ShareDevice(int32_t nDevIndex, uint8_t& uchDeviceId);
    void UnShareDevice(uint8_t uchDeviceId);
    void DisconnectDevice(uint8_t uchDeviceId);
    void RemoveDevice(uint8_t uchDeviceId);
    void HandleNetworkError(SOCKET hConnection);
    // hExclude: INVALID_SOCKET to tell every connection.
    bool SendDeviceStatusMsgToClients(uint8_t uchDeviceId, uint32_t eDevState, SOCKET hExclude,
                                      const DEVICE_DETAILS* pDeviceDetails);
    bool IsDeviceConnected(uint8_t uchDeviceId);
    // False for an invalid id; the name is meaningful only while connected.
    bool GetDevicePeerName(uint8_t uchDeviceId, std::u16string& strPeerName);
    // True while the device is held for a client whose connection was lost
    // and which may resume; *pullRemainingMs (when given) gets the time left.
    bool IsDeviceHeld(uint8_t uchDeviceId, uint64_t* pullRemainingMs = nullptr);

    // ---- Callbacks handed to the protocol engine and the devices ----
    static void Protocol_Callback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);
    static void Device_Callback(uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, uint32_t nPackets);
    static void Timeout_Callback(uint8_t uchDeviceId, int64_t llIdleMinutes);

    // ---- The owner's hooks; set before Init ----
    void SetDevStatusNotify(PFN_DEVSTATUS_NOTIFY pfnNotify);
    void SetConnectDialog(PFN_CONNECT_DIALOG pfnDialog);

    // ---- m_aDeviceList, for the owner's thread and the share jobs ----
    int32_t GetDeviceCount() const;
    bool GetDeviceRecord(int32_t nDevIndex, DEVICE_DETAILS& record) const;
    // The properties dialog's edit of a listed record.
    bool SetDeviceRecord(int32_t nDevIndex, const DEVICE_DETAILS& record);
    void ClearDeviceRecord(int32_t nDevIndex);
    // The manager's arrival and removal detection on the framework's lists.
    bool FindNewlyArrivedDevice(DEVICE_DETAILS& record, int32_t& nDevIndex);
    bool FindRemovedDevice(int32_t& nDevIndex);

    // 1 while a stub binding or re-binding runs anywhere in the engine.
    bool IsDriverBusy() const { return m_nDriverBusy.load() > 0; }
    CTimedMutex& ShareMutex() { return m_hShareMutex; }
    CTimedMutex& PendingMutex() { return m_hPendingMutex; }
    CIPFilterPropertyPage& IPFilterPage() { return m_ipFilterPage; }
    CDeviceSettingsCache& SettingsCache() { return m_settingsCache; }
    CProfile& Profile() { return m_profile; }
    // Fixed by Init. The fingerprint is empty while encryption is off or the
    // identity could not be had (a server requiring encryption then refuses all).
    ETlsMode TlsMode() const { return m_eTlsMode; }
    std::string TlsFingerprint() const { return m_pTlsConfig ? m_pTlsConfig->Fingerprint() : std::string(); }
    IServerPlatform& Platform() { return m_platform; }
    const SERVER_TIMINGS& Timings() const { return m_options.timings; }
    bool IsNetworkReady() const { return m_bNetworkReady != 0; }
    int32_t GetSharedCount();
    size_t GetConnectionCount();
    // The port the accept thread listens on once it does (waiting up to
    // ulTimeoutMs for it to start); 0 when it has no listening socket.
    int32_t WaitUntilListening(uint32_t ulTimeoutMs);
    CAuthThrottle& AuthThrottle() { return m_authThrottle; }

private:
    class CCallRef;
    friend class CCallRef;

    // ---- ServerFramework.cpp ----
    void ServerWaitThread();
    void StopWaitThread();
    void AddConnection(SOCKET hConnection, int32_t bAuthenticated);
    void StartConnectionThreads(SOCKET hConnection);
    void SetUpTls();
    // Before a new connection's threads start: its first read settles encryption.
    void ExpectTls(SOCKET hConnection);
    bool IsAuthenticated(SOCKET hConnection);
    void SetAuthenticated(SOCKET hConnection);
    // Closes a connection once (it stays listed until CONNECTION_CLOSE).
    void CloseConnectionOnce(SOCKET hConnection);
    void RemoveConnection(SOCKET hConnection);
    void NotifyDevStatus();

    // ---- ServerDispatch.cpp ----
    void OnProtocolCallback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);
    void OnDeviceCallback(uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, uint32_t nPackets);
    void OnNetworkError(SOCKET hConnection);
    void HandleGetDeviceList(SOCKET hConnection);
    void HandleConnect(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void HandleDisconnect(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void HandleDisconnectResponse(uint32_t ulLength, const uint8_t* pPayload);
    void HandleUrb(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void HandleDeviceReset(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void AuthenticateClient(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    // Compares once the address's turn has come (claimed): answers a match at
    // once; a failure (to be answered after its delay) otherwise.
    std::optional<CAuthThrottle::FAILURE> CheckPassword(SOCKET hConnection, const std::u16string& strAddress,
                                                        const std::u16string& strReceived);
    // A connection's worker: its queued checks and delayed answers, in order.
    void RunAuthWorker(SOCKET hConnection);
    bool PassesAuthenticationGate(SOCKET hConnection);

    // ---- ServerResume.cpp ----
    void HandleResumeHello(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    bool AgreedToResume(SOCKET hConnection);
    // A session for an attach just made through hConnection; under m_slotMutex.
    std::shared_ptr<CServerSession> NewSessionLocked(SOCKET hConnection);
    // Holds the sessions of hConnection's attaches for the client to resume
    // (before the plain handling of the rest); true when it held any.
    bool HoldSessions(SOCKET hConnection);
    void HandleResumeRequest(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void HandleSessionAck(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload);
    void ResumeTimerThread();
    void StopResumeTimer();
    // Ends a hold the plain way, when its time is up or bNow; false when it
    // was no longer held.
    bool ExpireHeld(uint8_t uchDeviceId, bool bNow);

    // ---- ServerDeviceOperations.cpp ----
    // Detaches the slot when hConnection holds it (INVALID_SOCKET: whoever
    // holds it). bHeld: the slot was attached through hConnection; pDevice: the
    // detached slot's device, to be reset by the caller.
    bool DetachSlot(uint8_t uchDeviceId, SOCKET hConnection, std::shared_ptr<CLocalDevice>& pDevice);
    bool ResetDetachedDevice(const std::shared_ptr<CLocalDevice>& pDevice);
    std::shared_ptr<CLocalDevice> GetSlotDevice(uint8_t uchDeviceId);
    void DestroyRemainingDevices();

    const SERVER_FRAMEWORK_OPTIONS m_options;
    IServerPlatform& m_platform;
    CProfile m_profile;
    ETlsMode m_eTlsMode = ETlsMode::Off;
    std::shared_ptr<CTlsServerConfig> m_pTlsConfig;
    CDeviceSettingsCache m_settingsCache;

    CLocalDeviceManager m_localDevManager;
    CThread m_hServerWaitThread;
    mutable std::mutex m_deviceListMutex;
    int32_t m_nDeviceCount = 0;                      // under m_deviceListMutex
    std::unique_ptr<DEVICE_DETAILS[]> m_aDeviceList;  // MAX_DEVICES; under m_deviceListMutex
    std::atomic<int32_t> m_nDriverBusy{0};           // bindings running now; a count, as they overlap
    CTimedMutex m_hConnListMutex;
    CTimedMutex m_hPendingMutex;
    CTimedMutex m_hShareMutex;
    std::vector<SERVER_CONNECTION> m_aConnections;  // under m_hConnListMutex
    int32_t m_bNetworkReady = 0;

    std::mutex m_slotMutex;
    int32_t m_nSharedCount = 0;                                   // under m_slotMutex
    std::array<SHARED_DEVICE, MAX_DEVICES> m_aSharedDeviceList;   // fields under m_slotMutex
    std::array<std::recursive_mutex, MAX_DEVICES> m_aSlotSendLock;

    std::shared_ptr<CEvent> m_hResponseEvent;
    std::mutex m_responseMutex;
    uint32_t m_ulResponseSize = 0;               // under m_responseMutex
    std::unique_ptr<uint8_t[]> m_pResponseData;  // under m_responseMutex

    CIPFilterPropertyPage m_ipFilterPage;
    CAuthThrottle m_authThrottle;

    std::mutex m_hooksMutex;
    PFN_DEVSTATUS_NOTIFY m_pfnDevStatusNotify;  // under m_hooksMutex
    PFN_CONNECT_DIALOG m_pfnConnectDialog;      // under m_hooksMutex

    // The accept thread's listening socket and its state.
    std::mutex m_listenMutex;
    std::condition_variable m_listenCv;
    bool m_bListenDone = false;            // the thread has its socket or knows it has none
    SOCKET m_hListenSocket = INVALID_SOCKET;  // under m_listenMutex
    int32_t m_nListenPort = 0;               // under m_listenMutex
    std::atomic<bool> m_bStopping{false};

    // The resume timer: ends holds whose grace period is over.
    std::mutex m_resumeTimerMutex;
    std::condition_variable m_resumeTimerCv;
    bool m_bResumeTimerStop = false;      // under m_resumeTimerMutex
    uint64_t m_ullResumeTimerKicks = 0;   // under m_resumeTimerMutex: a hold began
    std::atomic<bool> m_bResumeOff{false};  // the timer could not start
    CThread m_resumeTimer;

    // Declared last, so destroyed first: it joins the connection threads before the rest goes.
    CProtocol m_protocol;
};

}  // namespace orvex
