#pragma once
// One run of orvex-client-cli: the client engine, the servers it connects to
// and the devices it attaches, driven on the main thread from a queue that
// the engine's posted notifications, the host stack's results and the
// signal watcher feed.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/cli/CliOptions.h"
#include "client/cli/KeyboardEcho.h"
#include "client/engine/ClientFramework.h"
#include "client/engine/ReconnectBackoff.h"
#include "client/platform/linux/VhciVirtualBus.h"
#include "sim/client/SimClientPlatform.h"

namespace orvex::cli {

enum : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNoConnection = 2,
    kExitRefused = 3,
    kExitAttachFailed = 4,
};

struct CCliEvent {
    enum class EKind { DeviceStatus, ServerConnected, HostResult, Listening, Stop };
    EKind eKind = EKind::Stop;
    SERVER_INFO* pServerInfo = nullptr;
    std::unique_ptr<DEV_STATUS> pStatus;
    CHostDeviceResult result;
    int32_t nPort = 0;
};

class CCliEventQueue {
public:
    void Post(CCliEvent event);
    CCliEvent Take();
    bool TryTake(CCliEvent& event);
    // Take, waiting at most ulMs; false when nothing came.
    bool TakeFor(CCliEvent& event, uint32_t ulMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<CCliEvent> m_queue;
};

class CCliClient {
public:
    explicit CCliClient(CCliOptions options);
    ~CCliClient();
    // SIGINT and SIGTERM must be blocked in every thread before this runs (the
    // queue's Stop comes from a thread that waits for them).
    int Run();
    CCliEventQueue& Queue() { return m_queue; }
    // SIGINT or SIGTERM, from the signal watcher's thread: every wait ends at
    // once (the engine's requests, the password question) and the run stops.
    void RequestStop();

private:
    struct CDeviceItem {
        uint8_t uchDeviceId = 0;
        std::string strLabel;
        std::string strInstanceId;
        bool bConnected = false;
        bool bPending = false;  // attach as soon as the server reports it free
    };
    struct CServerItem {
        SERVER_INFO* pServerInfo = nullptr;
        std::string strLabel;
        bool bProfileDevices = false;  // attach what the profile's device list names
        bool bReconnecting = false;    // the connection was lost; its attaches wait to resume
        std::set<std::string> setReattach;  // --reconnect: instance ids attached before the loss
        std::map<uint32_t, CDeviceItem> mapDevices;  // by slot index
    };
    struct CAttached {
        std::string strServer;
        uint8_t uchDeviceId = 0;
        bool bPrinted = false;
    };

    // --reconnect: a server lost for good, tried again with backoff.
    struct CLostServer {
        CServerAddress address;
        std::string strLabel;
        std::set<std::string> setAttached;  // instance ids of the devices attached from it
        CReconnectBackoff backoff;
        std::chrono::steady_clock::time_point tNext;
    };
    void RememberLost(CServerItem& server);
    // Tries the lost servers whose time has come; the wait until the next, 0 when none is left.
    uint32_t TryLostServers();

    CClientFramework& Fw() { return *m_pFramework; }
    bool StopRequested() const { return m_bStopRequested.load(); }
    // A server that gave no answer: reported, dropped, kExitNoConnection.
    int DropSilentServer(const std::string& strLabel, SERVER_INFO* pServerInfo);
    CServerItem* FindServer(SERVER_INFO* pServerInfo);

    int AddServer(const CServerAddress& address);
    void AutoConnectServers();
    // Empty password first, then the given or typed one; a code on refusal.
    int Authenticate(const std::string& strLabel, SERVER_INFO* pServerInfo);
    bool ListDevices(CServerItem& server);
    void AttachListed(CServerItem& server);
    // bStrict: a failure (other than the device being held) ends the run with kExitAttachFailed.
    void TryAttach(CServerItem& server, uint32_t nIndex, bool bStrict);
    void RemoveServer(SERVER_INFO* pServerInfo);

    void Handle(CCliEvent& event);
    void HandleEvents();  // whatever is queued, without waiting
    void OnServerConnected(SERVER_INFO* pServerInfo);
    void OnDeviceStatus(SERVER_INFO* pServerInfo, const DEV_STATUS& status);
    void PrintResult(const CHostDeviceResult& result);

    const CCliOptions m_options;
    CCliEventQueue m_queue;
    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<CVhciClientPlatform> m_pVhciPlatform;  // without --simulate, when devices may be attached
    std::unique_ptr<CKeyboardEcho> m_pKeyboardEcho;  // with --simulate
    std::unique_ptr<CProfile> m_pProfile;  // the pinned certificates
    std::unique_ptr<CProfileServerTrust> m_pTrust;
    std::atomic<bool> m_bTlsRefused{false};  // the last connect was refused for its encryption
    std::unique_ptr<CClientFramework> m_pFramework;
    std::map<SERVER_INFO*, CServerItem> m_mapServers;
    std::vector<CLostServer> m_aLost;  // --reconnect
    std::map<uint32_t, CAttached> m_mapAttached;  // by serial number
    bool m_bWaitPending = false;
    bool m_bListFailed = false;  // some server's device list could not be read
    std::atomic<bool> m_bStopRequested{false};
    std::mutex m_stopMutex;
    CClientFramework* m_pAbortable = nullptr;  // m_pFramework while it exists; under m_stopMutex
    int m_aStopPipe[2] = {-1, -1};              // written once on a stop; read end wakes the password question
    bool m_bStop = false;
    int m_nExit = kExitOk;
    int m_nLastRemoval = kExitNoConnection;  // the code when the last server went
};

// Prints one line to standard output at once (lines never interleave).
void PrintLine(const std::string& strLine);

}  // namespace orvex::cli
