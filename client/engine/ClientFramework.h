#pragma once
// The client engine: the table of servers this client is connected to (at
// most ten), each with the devices it shares and the virtual devices plugged
// in for them; connections made by name and port or accepted from a server
// that calls back; the requests to servers; and the dispatch of what servers
// send. The owner (a view or the headless client) learns of every change it
// did not cause itself through two posted notifications.
//
// Threads and locks:
//  - m_tableMutex guards the whole server table (every SERVER_INFO field and
//    device slot). It is never held while waiting for a response, while
//    waiting for a reader thread, or while calling the owner.
//  - m_requestMutex keeps requests from overlapping: it is held by each
//    request from the reset of m_hResponseEvent to its last read of the
//    response slot (so by the requests, never by the receive threads).
//  - m_responseMutex guards the response slot and the description of the
//    answer the waiting request expects; StoreResponse fills the slot only for
//    that answer.
//  Lock order: m_requestMutex, then m_tableMutex, then a link's lock;
//  m_responseMutex is taken alone or after m_tableMutex.
//
// One framework at a time per process (the callbacks reach it through one
// process-wide pointer); it may be built and destroyed any number of times.
// The object is large (the table holds 1270 device records): allocate it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/engine/ClientTypes.h"
#include "client/engine/LocalDevice.h"
#include "client/engine/ServerLink.h"
#include "client/engine/ServerTrust.h"
#include "client/platform/VirtualBus.h"
#include "common/platform/Event.h"
#include "common/platform/Thread.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/TlsSession.h"

namespace orvex {

constexpr uint8_t CONNECT_STATUS_NO_ANSWER = 0xFF;

// A connect attempt's default time limit.
constexpr uint32_t CONNECT_TIMEOUT_MS = 10000;

// How AuthenticateWithServer ended, so that a server that did not answer is
// never taken for one that wants a password.
enum class EAuthResult { Accepted, WrongPassword, NoAnswer, ConnectionClosed, Failed };

// The caller's buffer for GetSharedDeviceList: the largest DEVICE_LIST payload.
using DEVICE_LIST_BUFFER = std::array<uint8_t, DEVICE_LIST_MAX_PAYLOAD>;

// VORANEL_SERVER_CONNECTED: a server that called back is connected and in the table.
using PFN_POST_SERVER_CONNECTED = std::function<void(SERVER_INFO* pServerInfo)>;
// VORANEL_DEVSTATUS_MSG: the receiver owns the record.
using PFN_POST_DEVICE_STATUS = std::function<void(SERVER_INFO* pServerInfo, std::unique_ptr<DEV_STATUS> pStatus)>;

struct CLIENT_FRAMEWORK_OPTIONS {
    // The machine the virtual bus is found on; none: no bus, every attach fails.
    IClientPlatform* pPlatform = nullptr;
    // Both notifications are "posted": they run on engine threads (receive,
    // reader, call-back wait, and the request's own thread), must not block and
    // must not call into the framework; the owner queues them to its own thread.
    PFN_POST_SERVER_CONNECTED pfnPostServerConnected;
    PFN_POST_DEVICE_STATUS pfnPostDeviceStatus;
    // Called on a call-back wait's thread once it listens, with the port it is
    // bound to (useful when WaitForConnection was given port 0).
    std::function<void(int32_t nPort)> pfnListening;
    // The programs' timings; tests pass short ones.
    uint32_t ulResponseWaitMs = RESPONSE_WAIT_MS;
    // How long ConnectWithServer may wait for the connect itself (0: no limit).
    uint32_t ulConnectTimeoutMs = CONNECT_TIMEOUT_MS;
    KEEPALIVE_TIMINGS keepAlive;
    // Resume: the longest this client keeps a lost server's attaches waiting
    // (the server's grace period when shorter; 0: never, the plain protocol),
    // the bound on the requests kept per attach, and the reconnect's backoff.
    uint32_t ulResumeGraceMs = 30000;
    uint64_t ullResumeKeepBytes = DEFAULT_RESUME_KEEP_BYTES;
    uint32_t ulReconnectFirstMs = 500;
    uint32_t ulReconnectMaxMs = 5000;
    // The diagnostic log: opened next to the program unless a folder is given;
    // not touched at all when bOpenLog is false.
    bool bOpenLog = true;
    std::string strLogDirectory;
    // Encryption, on servers connected to and on call-backs alike. Off: the
    // plain protocol only. On: TLS when the server offers it, else in the
    // clear. Required: TLS or nothing. A server with a pinned fingerprint is
    // always Required. The connection is refused when pTrust does not trust the
    // server's fingerprint (none: no server is trusted); nothing is sent on it
    // before that check.
    ETlsMode eTlsMode = ETlsMode::Off;
    TLS_TIMINGS tls;
    IServerTrust* pTrust = nullptr;
    // Why a server was refused, for the user (it names the server and the
    // fingerprints); on the connecting or call-back thread.
    std::function<void(const std::string& strMessage)> pfnTlsRefused;
};

class CClientFramework {
public:
    explicit CClientFramework(CLIENT_FRAMEWORK_OPTIONS options);
    // Clears the framework pointer (waiting for callbacks in flight), unplugs
    // what the owner left attached and closes what it left connected, without
    // telling the servers; then closes the bus and the log.
    ~CClientFramework();
    CClientFramework(const CClientFramework&) = delete;
    CClientFramework& operator=(const CClientFramework&) = delete;

    // ---- Connections --------------------------------------------------------
    // Connects, takes the lowest free slot and starts the receive thread; none
    // on failure. Neither authenticates, lists nor starts the keep-alive.
    // Blocks for the connect, at most ulConnectTimeoutMs. A name longer than
    // 259 characters is refused.
    SERVER_INFO* ConnectWithServer(std::u16string_view strName, uint32_t nPort);
    // The same within ulConnectTimeoutMs; setting *pbCancel from another
    // thread ends the connect early. *peResult (when given) says how it ended.
    SERVER_INFO* ConnectWithServer(std::u16string_view strName, uint32_t nPort, const std::atomic<bool>* pbCancel,
                                   EConnectResult* peResult);
    // Ends an attempt on a connected server from another thread: the
    // connection is closed as if it had failed, and a request waiting on it
    // returns at once. The slot stays until Disconnect.
    void CancelAttempt(SERVER_INFO* pServerInfo);
    // Starts a thread that accepts one server on nPort (0: the system picks
    // one, reported through pfnListening); returns at once.
    void WaitForConnection(int32_t nPort);
    // Closes the connection (unless the engine already did) and frees the slot.
    // Callers detach the server's devices first; any left are unplugged here
    // without telling the server.
    void Disconnect(SERVER_INFO* pServerInfo);
    // Starts the connection's keep-alive thread (the owner does so once the
    // server's devices are listed). False when it could not be started.
    bool StartKeepAlive(SERVER_INFO* pServerInfo);

    // ---- Requests (ClientRequests.cpp) ----------------------------------------
    // They block the calling thread for up to the response wait; any thread
    // except the engine's own (a receive thread must never wait for a response).
    bool GetSharedDeviceList(SERVER_INFO* pServerInfo, DEVICE_LIST_BUFFER& buffer);
    bool GetDeviceDetails(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, DEVICE_DETAILS& record);
    // *puchStatus (when given) receives the server's CONNECT_RESP status, or
    // CONNECT_STATUS_NO_ANSWER when there was no valid answer for the device.
    bool ConnectToDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, uint8_t* puchStatus = nullptr);
    bool DisconnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, int32_t bNotifyServer);
    // At most MAX_PASSWORD_CHARS characters; a longer one is refused unsent.
    bool AuthenticateWithServer(SERVER_INFO* pServerInfo, std::u16string_view strPassword,
                                EAuthResult* peResult = nullptr);
    // For a program that is ending: the request waiting now returns at once,
    // and later ones send without waiting, all as if timed out. Any thread.
    void AbortRequests();

    // ---- Callbacks (ClientDispatch.cpp) ----------------------------------------
    static void Protocol_Callback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);
    static void Device_Callback(CServerLink& connection, uint32_t ulSerialNo, uint32_t ulLength,
                                const uint8_t* pData);

    // ---- Lookups and locked reads for the owner ----------------------------------
    SERVER_INFO* FindServerByConnection(SOCKET hConnection);
    int FindDeviceIndex(SERVER_INFO* pServerInfo, uint8_t uchDeviceId);
    // The slot of index 0 to MAX_SERVERS-1 (its address is the server's name).
    SERVER_INFO* ServerAt(uint32_t nIndex) { return nIndex < MAX_SERVERS ? &m_aServers[nIndex] : nullptr; }
    bool IsServerInUse(SERVER_INFO* pServerInfo);
    std::u16string ServerName(SERVER_INFO* pServerInfo);
    uint32_t ServerPort(SERVER_INFO* pServerInfo);
    SOCKET ServerConnection(SERVER_INFO* pServerInfo);
    // The engine has closed the connection (failed or refused); the slot stays
    // in use until the owner removes the server.
    bool IsConnectionClosed(SERVER_INFO* pServerInfo);
    // Whether the server's connection is encrypted, and its certificate's
    // fingerprint (empty when not encrypted).
    bool IsServerEncrypted(SERVER_INFO* pServerInfo, std::string* pstrFingerprint = nullptr);
    // A device slot's flags; false for a free server slot or a bad index.
    bool GetDeviceSlot(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, bool* pbValid, bool* pbConnected);
    // While the server's lost connection is being resumed, the time left
    // before the client gives up (at least 1); 0 when it is not.
    uint32_t ReconnectMsLeft(SERVER_INFO* pServerInfo);
    // The serial number of an attached device's virtual device, 0 when none.
    uint32_t AttachedSerialNo(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);

    const CLIENT_FRAMEWORK_OPTIONS& Options() const { return m_options; }
    CProtocol& Protocol() { return m_protocol; }

private:
    struct CWaitThread {
        CThread thread;
        std::mutex mutex;
        SOCKET hListener = 0;  // the listening socket while it is open
        bool bDone = false;
    };
    // What the waiting request expects, for StoreResponse.
    struct CExpectedAnswer {
        const CServerLink* pLink = nullptr;
        uint32_t ulType = 0;
        uint64_t ullTicket = 0;
    };
    enum class EExchange { SendFailed, TimedOut, Answered };

    // ---- ClientFramework.cpp ----
    static void ClientWaitThread(CClientFramework* pFramework, CWaitThread* pWait);
    void RunClientWait(CWaitThread& wait);
    void ReapWaitThreads();
    int IndexOfServer(const SERVER_INFO* pServerInfo) const;
    // The slot when it is in use (and, when pLink is given, still holds that link). Table lock held.
    bool IsSlotLive(const SERVER_INFO* pServerInfo, const CServerLink* pLink = nullptr) const;
    int LowestFreeSlotLocked() const;
    // Takes a free slot for a new connection and starts its receive thread;
    // none (the connection closed) on failure. Logs the caller's lines.
    // Settles encryption on a new connection before anything else is sent;
    // false (with the owner told why) when it must be closed.
    bool StartTls(SOCKET hConnection, std::u16string_view strName, std::string& strFingerprint);
    SERVER_INFO* AdoptConnection(SOCKET hConnection, std::u16string_view strName, uint32_t nPort,
                                 const char* pszCaller, std::string strFingerprint = {});
    // The live slot of that connection; with bClosedToo, else a slot whose
    // connection the engine has closed (only its own receive thread still
    // names that number: it is not reused while that thread runs).
    SERVER_INFO* FindServerLocked(SOCKET hConnection, bool bClosedToo = false) const;
    int FindDeviceIndexLocked(const SERVER_INFO& server, uint8_t uchDeviceId) const;
    // Empties a device slot; its virtual device, if any, goes to aDetached.
    static void ClearDeviceSlot(REMOTE_DEVICE& device, std::list<std::unique_ptr<client::CLocalDevice>>& aDetached);
    void StoreResponse(CServerLink& link, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);
    void PostDeviceStatus(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, const uint8_t* pPayload);
    void PostEngineState(SERVER_INFO* pServerInfo, uint32_t eDevState);

    // ---- ClientRequests.cpp ----
    // The request pattern: reset, send, wait for the answer of ulAnswerType on
    // this link. m_requestMutex held.
    template <class FnSend>
    EExchange Exchange(const std::shared_ptr<CServerLink>& pLink, uint32_t ulAnswerType, FnSend&& fnSend);
    // Sends a DISCONNECT_REQ whose answer nobody waits for. m_requestMutex held.
    void SendUnawaitedDisconnect(const std::shared_ptr<CServerLink>& pLink, uint8_t uchDeviceId);
    // DisconnectDevice's body; with nExpectedId >= 0 only if the slot still
    // holds that device (the receive thread found the index without the lock).
    bool DisconnectDeviceImpl(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, int32_t bNotifyServer,
                              int nExpectedId, const CServerLink* pLink);

    // ---- ClientResume.cpp ----
    // A lost connection whose attaches may resume: the link is suspended and
    // a reconnect starts. False when the plain handling applies.
    bool HoldForResume(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink);
    void RunReconnect(SERVER_INFO* pServerInfo, std::shared_ptr<CServerLink> pLink,
                      std::chrono::steady_clock::time_point tUntil, SOCKET hLost);
    enum class EResumeTry { Resumed, Retry, GiveUp };
    EResumeTry TryResume(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink, SOCKET hConnection);
    void OnSessionToken(SERVER_INFO* pServerInfo, uint32_t ulLength, const uint8_t* pPayload);
    void OnResumeHelloResp(SERVER_INFO* pServerInfo, uint32_t ulLength, const uint8_t* pPayload);
    // Waits out the backoff; false when the framework is stopping.
    bool WaitBeforeReconnect(uint32_t ulMs);
    void StopReconnects();

    // ---- ClientRequests.cpp (resume) ----
    // One RESUME_REQ and its answer; -1 when none came.
    int ResumeSession(const std::shared_ptr<CServerLink>& pLink, uint8_t uchDeviceId, const SESSION_TOKEN_VALUE& token,
                      uint64_t ullReceived, uint64_t ullSent, uint64_t& ullServerReceived, SESSION_TOKEN_VALUE& next);

    // ---- ClientDispatch.cpp ----
    void OnPacket(SOCKET hConnection, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);
    void OnServerDisconnect(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink, uint32_t ulLength,
                            const uint8_t* pPayload);
    void OnUrb(SERVER_INFO* pServerInfo, CServerLink& link, uint32_t ulLength, const uint8_t* pPayload);
    void HandleNetworkError(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink);
    void HandleConnRejection(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink);
    void HandleDeviceStateChange(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink,
                                 const uint8_t* pPayload);
    // HandleNetworkError's and HandleConnRejection's common steps.
    void CloseForState(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink, uint32_t eDevState);

    const CLIENT_FRAMEWORK_OPTIONS m_options;
    CNetworkManager m_networkManager;
    bool m_bNetworkReady = false;
    // Declared before the table: links in the table close through it.
    CProtocol m_protocol;

    std::mutex m_tableMutex;
    SERVER_INFO m_aServers[MAX_SERVERS];

    std::mutex m_requestMutex;
    std::shared_ptr<CEvent> m_hResponseEvent;
    std::mutex m_responseMutex;
    uint32_t m_ulDataSize = 0;
    std::unique_ptr<uint8_t[]> m_pData;
    bool m_bAwaiting = false;
    bool m_bAnswerLost = false;  // the awaited connection was closed: no answer will come
    bool m_bAborted = false;     // AbortRequests was called
    CExpectedAnswer m_expected;

    std::mutex m_waitMutex;
    bool m_bStopping = false;
    std::list<std::unique_ptr<CWaitThread>> m_listWaits;

    // Reconnects of servers whose connection was lost (ClientResume.cpp).
    std::mutex m_reconnectMutex;
    std::condition_variable m_reconnectCv;
    bool m_bReconnectStop = false;               // under m_reconnectMutex
    std::atomic<bool> m_bReconnectCancel{false};  // ends a connect in progress
    struct CReconnect {
        CThread thread;
        std::atomic<bool> bDone{false};
    };
    std::list<std::unique_ptr<CReconnect>> m_listReconnects;  // under m_reconnectMutex

    bool m_bLogOpened = false;
};

}  // namespace orvex
