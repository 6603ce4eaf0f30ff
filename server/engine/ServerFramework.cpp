/*
 * Builds, runs and takes down the server engine's central object. The constructor publishes the
 * object through a process-wide pointer; Init then fills the device list, settles encryption and
 * starts the accept thread. That thread filters each incoming socket, lists it and gives it its
 * protocol threads, and outgoing calls to waiting clients join the same list. A connection leaves
 * in two stages: it may first be marked closed while still listed, and is later erased. The
 * destructor undoes this in a fixed order, so that no callback meets a half-destroyed object.
 */
#include "server/engine/ServerFramework.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "common/platform/Text.h"
#include "common/protocol/Log.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/ServerFrameworkRef.h"
#include "server/engine/TlsSettings.h"

namespace orvex {

namespace {

// The pointer and the count share one mutex: a callback either finds null or is counted before the
// destructor can look at the count.
struct FRAMEWORK_POINTER {
    std::mutex mutex;
    std::condition_variable cvIdle;
    CServerFramework* pFramework = nullptr;
    int nInFlight = 0;
};

// The object is never deleted, so a callback arriving late during process exit still finds a live
// mutex.
FRAMEWORK_POINTER& ProcessFramework() {
    static FRAMEWORK_POINTER* pPointer = new FRAMEWORK_POINTER;  // outlives every static object
    return *pPointer;
}

// Opens a profile of its own because m_options is the first member initialised, when m_profile
// does not exist yet. Taking the options by value leaves the caller's copy unchanged.
SERVER_FRAMEWORK_OPTIONS WithProfileSettings(SERVER_FRAMEWORK_OPTIONS options) {
    options.timings = WithProfileResumeSettings(CProfile(SERVER_PROFILE_TITLE), options.timings);
    return options;
}

// An explicit 0 counts as a choice and is returned as it is; only a negative port falls back to
// the profile and then to the default.
int32_t PortFromOptions(const SERVER_FRAMEWORK_OPTIONS& options, const CProfile& profile) {
    if (options.nPort >= 0) return options.nPort;
    return static_cast<int32_t>(profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, DEFAULT_SERVER_PORT));
}

}  // namespace

// Each value missing from the profile leaves the timing passed in as it was. The marker for a
// missing value is 0xFFFFFFFF, so a stored 0 is still honoured; a grace of 0 keeps Init from
// starting the resume timer.
SERVER_TIMINGS WithProfileResumeSettings(const CProfile& profile, SERVER_TIMINGS timings) {
    constexpr uint32_t kAbsent = 0xFFFFFFFF;
    const uint32_t ulGraceSeconds = profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RESUME_GRACE, kAbsent);
    // Capped at an hour before the conversion to milliseconds: 7200 becomes 3600 and gives
    // 3,600,000. Without the cap, a large number of seconds would wrap the 32-bit product.
    if (ulGraceSeconds != kAbsent) timings.ulResumeGraceMs = std::min<uint32_t>(ulGraceSeconds, 3600) * 1000;
    // Read in kilobytes and raised to at least 17 * 1024 of them: 1000 gives 17,825,792 bytes,
    // while 20480 gives 20,971,520. The arithmetic is 64-bit, so the largest stored value cannot
    // wrap.
    const uint32_t ulKeepKb = profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RESUME_KEEP, kAbsent);
    // At least one large transfer's worth, or no session could ever resume.
    if (ulKeepKb != kAbsent) timings.ullResumeKeepBytes = std::max<uint64_t>(ulKeepKb, 17 * 1024) * 1024;
    return timings;
}

// ---- The process-wide pointer ---------------------------------------------------------

CServerFramework::CCallRef::CCallRef() {
    FRAMEWORK_POINTER& pointer = ProcessFramework();
    // Reading the pointer and raising the count must happen under one hold of the lock. Otherwise
    // the destructor could see a count of 0 between the two and go on while this callback uses the
    // object.
    std::lock_guard lock(pointer.mutex);
    m_pFramework = pointer.pFramework;
    if (m_pFramework) ++pointer.nInFlight;
}

CServerFramework::CCallRef::~CCallRef() {
    // A reference that found no framework was not counted, so it must not lower the count.
    if (!m_pFramework) return;
    FRAMEWORK_POINTER& pointer = ProcessFramework();
    std::lock_guard lock(pointer.mutex);
    if (--pointer.nInFlight == 0) pointer.cvIdle.notify_all();
}

// ---- Construction and destruction -----------------------------------------------------

CServerFramework::CServerFramework(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options)
    : m_options(WithProfileSettings(options)),
      m_platform(platform),
      m_profile(SERVER_PROFILE_TITLE),
      m_settingsCache(m_profile),
      m_localDevManager(platform, m_settingsCache),
      m_aDeviceList(std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES)),
      m_ipFilterPage(m_profile),
      m_authThrottle(options.timings),
      m_protocol(options.timings.keepAlive) {
    const CNetworkManager networkManager(PortFromOptions(options, m_profile));
    // A failed network start does not stop construction; it is kept for the owner to ask through
    // IsNetworkReady.
    m_bNetworkReady = networkManager.IsStarted() ? 1 : 0;
    if (!m_bNetworkReady) LogMessage(0x13, "CProtocol::CProtocol NW Manager Init Failed!");
    {
        FRAMEWORK_POINTER& pointer = ProcessFramework();
        std::lock_guard lock(pointer.mutex);
        pointer.pFramework = this;
    }
    m_hResponseEvent = CEvent::Create(EventReset::Auto, false);
    std::memset(m_aDeviceList.get(), 0, sizeof(DEVICE_DETAILS) * MAX_DEVICES);
    m_ipFilterPage.LoadIPFilter();
    if (options.bOpenLog) {
        if (options.strLogDirectory.empty())
            OpenLogFile();
        else
            OpenLogFileIn(options.strLogDirectory);
    }
}

// The order matters: first cut off new callbacks, then stop the threads that add connections or
// end holds, then close the connections, then wait for the callbacks in flight, and only then
// destroy the devices they may be using.
CServerFramework::~CServerFramework() {
    // No callback starts from here on; those running are waited for below.
    {
        FRAMEWORK_POINTER& pointer = ProcessFramework();
        std::lock_guard lock(pointer.mutex);
        // Cleared only while it still names this object; a framework constructed later has
        // replaced it and must keep its place.
        if (pointer.pFramework == this) pointer.pFramework = nullptr;
    }
    m_protocol.m_pfnCallback.store(nullptr);
    // The accept thread goes before the closing loop, or it could list a new connection that the
    // loop has already missed.
    StopWaitThread();
    StopResumeTimer();
    // Shutting the connections down ends sends that wait for a stalled client,
    // so the callbacks in flight can finish.
    {
        CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
        for (SERVER_CONNECTION& connection : m_aConnections) {
            // An entry already marked was closed earlier; closing its number again could hit a
            // socket opened since.
            if (connection.bClosed) continue;
            connection.bClosed = true;
            m_protocol.CloseConnection(connection.hConnection);
        }
    }
    // The auth workers give up their waits and end (they call into the framework).
    m_authThrottle.Stop();
    {
        FRAMEWORK_POINTER& pointer = ProcessFramework();
        std::unique_lock lock(pointer.mutex);
        // The wait releases the mutex while it sleeps, which lets the finishing callbacks take it
        // to lower the count.
        pointer.cvIdle.wait(lock, [&] { return pointer.nInFlight == 0; });
    }
    DestroyRemainingDevices();
    if (m_options.bOpenLog) CloseLogFile();
}

void CServerFramework::SetDevStatusNotify(PFN_DEVSTATUS_NOTIFY pfnNotify) {
    std::lock_guard lock(m_hooksMutex);
    m_pfnDevStatusNotify = std::move(pfnNotify);
}

void CServerFramework::SetConnectDialog(PFN_CONNECT_DIALOG pfnDialog) {
    std::lock_guard lock(m_hooksMutex);
    m_pfnConnectDialog = std::move(pfnDialog);
}

void CServerFramework::NotifyDevStatus() {
    PFN_DEVSTATUS_NOTIFY pfnNotify;
    {
        // The hook is copied so that it runs without the lock. The owner's function may then call
        // SetDevStatusNotify itself without deadlock, but a hook just replaced may still be called
        // once more.
        std::lock_guard lock(m_hooksMutex);
        pfnNotify = m_pfnDevStatusNotify;
    }
    if (pfnNotify) pfnNotify();
}

// ---- Init and the accept thread ---------------------------------------------------------

bool CServerFramework::Init() {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Init [enter]");
    const PASSWORD_SETTING password = ReadPasswordSetting(m_profile);
    if (password.bEnabled && password.bUnreadable)
        LogMessage(LOG_FRAMEWORK_ERROR,
                   "CServerFramework::Init The stored password cannot be read (its protection key is missing or "
                   "was replaced): clients that send a password are refused until a new one is set");
    bool bRetVal = false;
    // The lambda lets each failing step return early and still reach the exit log line with
    // bRetVal false.
    [&] {
        // Must come before the enumeration, so that the list is built after stub-bound devices
        // have been given back.
        m_localDevManager.LoadOriginalDrivers();
        if (!m_localDevManager.EnumerateDevices()) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Init m_localDevManager.EnumerateDevices Failed!");
            return;
        }
        int32_t nCount = 0;
        const DEVICE_DETAILS* pDevices = nullptr;
        m_localDevManager.GetDeviceList(nCount, pDevices);
        {
            std::lock_guard lock(m_deviceListMutex);
            // Copies all MAX_DEVICES records, not just nCount, so the manager's array must be that
            // long. The records past the count are overwritten too.
            std::memcpy(m_aDeviceList.get(), pDevices, sizeof(DEVICE_DETAILS) * MAX_DEVICES);
            m_nDeviceCount = nCount;
        }
        // An empty machine is no failure: Init goes on, and devices may arrive later.
        if (nCount == 0)
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Init m_localDevManager.GetDeviceList No device present!");
        // Installed before the accept thread starts, since its connections report through this
        // callback.
        m_protocol.m_pfnCallback.store(&CServerFramework::Protocol_Callback);
        // The accept thread reads the mode and the configuration without a lock, so both must be
        // final before it starts.
        SetUpTls();
        // Without it a held attach would never end: clients then cannot resume.
        if (m_options.timings.ulResumeGraceMs != 0 && !m_resumeTimer.Start([this] { ResumeTimerThread(); })) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Init resume timer not started: no resuming");
            m_bResumeOff = true;
        }
        if (!m_hServerWaitThread.Start([this] { ServerWaitThread(); })) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Init CreateThread Failed! %X", 11u);
            return;
        }
        bRetVal = true;
    }();
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Init [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// The accept thread's body: opens the listening socket, announces the outcome, then serves
// connections until m_bStopping is set.
void CServerFramework::ServerWaitThread() {
    const SOCKET hListen = CNetworkManager::WaitForConnection();
    {
        std::lock_guard lock(m_listenMutex);
        // Set on failure as well, or StopWaitThread would wait for ever. The opening call reports
        // failure with 0, whereas a failed accept gives INVALID_SOCKET; on failure the stored port
        // stays 0.
        m_bListenDone = true;
        if (hListen != 0) {
            m_hListenSocket = hListen;
            m_nListenPort = CNetworkManager::GetLocalPort(hListen);
        }
    }
    m_listenCv.notify_all();
    if (hListen == 0) return;

    while (!m_bStopping.load()) {
        const SOCKET hConnection = CNetworkManager::AcceptConnection(hListen);
        // Saved at once, because the calls that follow may change errno before it is logged.
        const int nError = errno;
        // Checked right after the accept returns: the connection may be the one StopWaitThread
        // made to wake this thread, and it must not be listed or served.
        if (m_bStopping.load()) {
            if (hConnection != INVALID_SOCKET) m_protocol.CloseConnection(hConnection);
            break;
        }
        if (hConnection == INVALID_SOCKET)
            LogMessage(LOG_FRAMEWORK_ERROR, "CNetworkManager::WaitForConnection accept Failed! %X",
                       static_cast<unsigned>(nError));
        LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::ServerWaitThread Received New Connection (%X)",
                   static_cast<unsigned>(hConnection));
        if (hConnection == INVALID_SOCKET) {
            // A failing accept (say, out of descriptors) would otherwise spin.
            std::unique_lock lock(m_listenMutex);
            m_listenCv.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_bStopping.load(); });
            continue;
        }
        // The filter runs before encryption is set up and before the socket is listed. A refused
        // client thus has no entry or threads to clean up, and closing the socket here is enough.
        if (!m_ipFilterPage.IsConnectionAllowed(hConnection)) {
            m_protocol.SendRejectIndication(hConnection);
            m_protocol.CloseConnection(hConnection);
            continue;
        }
        // The order is fixed: encryption must be expected before the reader's first read, and the
        // entry must exist before the reader can report anything. For an unlisted socket
        // IsAuthenticated answers false and SetAuthenticated does nothing.
        ExpectTls(hConnection);
        AddConnection(hConnection, 0);
        StartConnectionThreads(hConnection);
    }
    m_protocol.CloseConnection(hListen);
}

// Sets the flag, waits until the thread has settled its socket, then wakes it with a connection to
// its own port and joins it.
void CServerFramework::StopWaitThread() {
    m_bStopping.store(true);
    m_listenCv.notify_all();
    int32_t nPort = 0;
    SOCKET hListen = INVALID_SOCKET;
    {
        std::unique_lock lock(m_listenMutex);
        // A thread still opening its socket would otherwise accept for ever.
        if (m_hServerWaitThread.IsRunning()) m_listenCv.wait(lock, [&] { return m_bListenDone; });
        nPort = m_nListenPort;
        hListen = m_hListenSocket;
    }
    if (hListen != INVALID_SOCKET) {
        // Wakes the blocked accept; the thread then closes its own socket, so
        // nothing else can get its number while it still uses it.
        const SOCKET hWake = CNetworkManager::CreateConnection(u"127.0.0.1", nPort);
        if (hWake == INVALID_SOCKET) m_protocol.CloseConnection(hListen);
        m_hServerWaitThread.Join();
        if (hWake != INVALID_SOCKET) m_protocol.CloseConnection(hWake);
    }
    // Covers a thread that got no listening socket and so skipped the block above.
    m_hServerWaitThread.Join();
}

// Returns early once the thread has its socket or has failed to get one. A timeout also gives 0,
// so the caller cannot tell a slow start from a failed one.
int32_t CServerFramework::WaitUntilListening(uint32_t ulTimeoutMs) {
    std::unique_lock lock(m_listenMutex);
    m_listenCv.wait_for(lock, std::chrono::milliseconds(ulTimeoutMs), [&] { return m_bListenDone; });
    return m_nListenPort;
}

// ---- Connections -------------------------------------------------------------------------

void CServerFramework::SetUpTls() {
    // A mode given in the options overrides the profile's.
    m_eTlsMode = m_options.oTlsMode ? *m_options.oTlsMode : ReadTlsMode(m_profile);
    if (m_eTlsMode == ETlsMode::Off) return;
    const std::optional<TLS_IDENTITY> identity = LoadOrCreateTlsIdentity(TlsIdentityPath(m_profile.FilePath()));
    if (identity) m_pTlsConfig = CTlsServerConfig::Create(*identity);
    // Reached both when no identity could be had and when no configuration could be made from it.
    // m_eTlsMode keeps its value, and ExpectTls acts on the pair.
    if (!m_pTlsConfig) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::SetUpTls No key and certificate! Clients are %s",
                   m_eTlsMode == ETlsMode::Required ? "refused" : "served in the clear");
        return;
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::SetUpTls Encryption %s, certificate %s",
               m_eTlsMode == ETlsMode::Required ? "required" : "on", m_pTlsConfig->Fingerprint().c_str());
}

void CServerFramework::ExpectTls(SOCKET hConnection) {
    if (m_eTlsMode == ETlsMode::Off) return;
    // With encryption merely on, a missing configuration leaves the connection in the clear. When
    // it is required, the call below is still made with a null configuration, so that the client
    // is refused.
    if (!m_pTlsConfig && m_eTlsMode == ETlsMode::On) return;
    ExpectTlsClient(hConnection, m_pTlsConfig, m_eTlsMode == ETlsMode::Required, m_options.timings.tls);
}

void CServerFramework::AddConnection(SOCKET hConnection, int32_t bAuthenticated) {
    CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
    SERVER_CONNECTION connection;
    connection.hConnection = hConnection;
    connection.bAuthenticated = bAuthenticated;
    m_aConnections.push_back(connection);
}

void CServerFramework::StartConnectionThreads(SOCKET hConnection) {
    // The protocol engine logs a thread it cannot start. A connection without
    // a reader would never report its end: it is unlisted and closed at once.
    // Without a keep-alive it is closed too; its reader reports the end.
    if (m_protocol.CreateReadThread(hConnection) == NO_PROTOCOL_THREAD)
        RemoveConnection(hConnection);
    else if (m_protocol.CreatePollingThread(hConnection) == NO_PROTOCOL_THREAD)
        CloseConnectionOnce(hConnection);
}

bool CServerFramework::ConnectWithClient() {
    std::u16string strHost;
    int32_t nPort = 0;
    if (!AskClientAddress(strHost, nPort)) return true;
    return ConnectWithClientAt(strHost, nPort, CONNECT_LIMITS{}, nullptr);
}

bool CServerFramework::AskClientAddress(std::u16string& strHost, int32_t& nPort) {
    // Copied so that the dialog, which may stay open for long, does not hold m_hooksMutex and
    // block NotifyDevStatus.
    PFN_CONNECT_DIALOG pfnDialog;
    {
        std::lock_guard lock(m_hooksMutex);
        pfnDialog = m_pfnConnectDialog;
    }
    return pfnDialog && pfnDialog(strHost, nPort);
}

bool CServerFramework::ConnectWithClientAt(const std::u16string& strHost, int32_t nPort,
                                           const CONNECT_LIMITS& limits, EConnectResult* peResult) {
    // Stands in when the caller wants no result, so the code below can write eResult without
    // testing for null.
    EConnectResult eIgnored;
    EConnectResult& eResult = peResult ? *peResult : eIgnored;
    const SOCKET hConnection = CNetworkManager::CreateConnection(strHost.c_str(), nPort, limits, &eResult);
    if (hConnection == INVALID_SOCKET) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::ConnectWithClient Connect to server Failed!");
        return false;
    }
    // The user gave up while the connect completed: nothing stays.
    if (limits.pbCancel && limits.pbCancel->load()) {
        m_protocol.CloseConnection(hConnection);
        eResult = EConnectResult::Cancelled;
        return false;
    }
    ExpectTls(hConnection);
    // Listed as already authenticated, unlike an accepted connection: here the server itself chose
    // whom to call.
    AddConnection(hConnection, 1);
    StartConnectionThreads(hConnection);
    return true;
}

// Waits only a bounded time for the list. A timeout and an unlisted socket both count as not
// authenticated, so doubt never lets a client in.
bool CServerFramework::IsAuthenticated(SOCKET hConnection) {
    CTimedLock lock(m_hConnListMutex, m_options.timings.ulListLockWaitMs);
    if (!lock.Owns()) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::IsAuthenticated Wait(m_hConnListMutex) Failed!");
        return false;
    }
    for (const SERVER_CONNECTION& connection : m_aConnections)
        if (connection.hConnection == hConnection) return connection.bAuthenticated != 0;
    return false;
}

void CServerFramework::SetAuthenticated(SOCKET hConnection) {
    CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
    for (SERVER_CONNECTION& connection : m_aConnections) {
        if (connection.hConnection != hConnection) continue;
        connection.bAuthenticated = 1;
        return;
    }
}

// Marks the entry and leaves it listed, so a second call does nothing and RemoveConnection knows
// not to close the number again. The test and the close share one hold of the lock, so two threads
// cannot both close it.
void CServerFramework::CloseConnectionOnce(SOCKET hConnection) {
    CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
    for (SERVER_CONNECTION& connection : m_aConnections) {
        if (connection.hConnection != hConnection) continue;
        if (!connection.bClosed) {
            connection.bClosed = true;
            m_protocol.CloseConnection(hConnection);
            m_authThrottle.Cancel(hConnection);
        }
        return;
    }
}

void CServerFramework::RemoveConnection(SOCKET hConnection) {
    // Its auth worker ends first (it may take the list lock), while the socket's number is still this connection's.
    m_authThrottle.Forget(hConnection);
    CTimedLock lock(m_hConnListMutex, m_options.timings.ulListLockWaitMs);
    if (!lock.Owns()) {
        // A stale entry would outlive its socket, whose number the next
        // connection may get: wait on.
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback Wait(m_hConnListMutex) Failed!");
        // Taken by hand, so the guard still reports that it does not own the lock. The last line
        // of this method releases it; an early return added in between would leave the list
        // locked.
        m_hConnListMutex.Lock();
    }
    // Stays true for a socket that is not listed, so that one is closed too. An entry marked
    // bClosed is only erased, while one whose peer hung up first is closed here.
    bool bClose = true;
    for (auto it = m_aConnections.begin(); it != m_aConnections.end(); ++it) {
        if (it->hConnection != hConnection) continue;
        bClose = !it->bClosed;
        m_aConnections.erase(it);
        break;
    }
    // The socket's number is free for reuse only once it is off the list.
    if (bClose) m_protocol.CloseConnection(hConnection);
    if (!lock.Owns()) m_hConnListMutex.Unlock();
}

size_t CServerFramework::GetConnectionCount() {
    // The count includes connections already closed that still wait for their removal.
    CTimedLock lock(m_hConnListMutex, CTimedMutex::kInfinite);
    return m_aConnections.size();
}

// ---- Lists -------------------------------------------------------------------------------

int32_t CServerFramework::GetDeviceIndex(uint8_t uchDeviceId) {
    if (uchDeviceId >= MAX_DEVICES) return -1;
    std::lock_guard lock(m_slotMutex);
    // The answer holds only for the moment: once the lock is released, the slot may be given up.
    return m_aSharedDeviceList[uchDeviceId].bInUse ? uchDeviceId : -1;
}

int32_t CServerFramework::GetSharedCount() {
    std::lock_guard lock(m_slotMutex);
    return m_nSharedCount;
}

int32_t CServerFramework::GetDeviceCount() const {
    std::lock_guard lock(m_deviceListMutex);
    return m_nDeviceCount;
}

bool CServerFramework::GetDeviceRecord(int32_t nDevIndex, DEVICE_DETAILS& record) const {
    std::lock_guard lock(m_deviceListMutex);
    if (nDevIndex < 0 || nDevIndex >= m_nDeviceCount) return false;
    // Copied out under the lock, so the caller holds no reference into an array that other threads
    // change.
    record = m_aDeviceList[nDevIndex];
    return true;
}

bool CServerFramework::SetDeviceRecord(int32_t nDevIndex, const DEVICE_DETAILS& record) {
    std::lock_guard lock(m_deviceListMutex);
    if (nDevIndex < 0 || nDevIndex >= m_nDeviceCount) return false;
    m_aDeviceList[nDevIndex] = record;
    return true;
}

void CServerFramework::ClearDeviceRecord(int32_t nDevIndex) {
    std::lock_guard lock(m_deviceListMutex);
    // Bounded by the array's size, not by the current count. The count stays as it is, so the
    // cleared record leaves a zeroed gap and the indexes of the others do not move.
    if (nDevIndex < 0 || nDevIndex >= static_cast<int32_t>(MAX_DEVICES)) return;
    std::memset(&m_aDeviceList[nDevIndex], 0, sizeof(DEVICE_DETAILS));
}

bool CServerFramework::FindNewlyArrivedDevice(DEVICE_DETAILS& record, int32_t& nDevIndex) {
    // Held across the manager's search because it works on this framework's own array and count,
    // and until the record found has been copied out.
    std::lock_guard lock(m_deviceListMutex);
    DEVICE_DETAILS* pDevice = nullptr;
    if (!m_localDevManager.FindNewlyArrivedDevice(m_aDeviceList.get(), m_nDeviceCount, pDevice, nDevIndex))
        return false;
    record = *pDevice;
    return true;
}

bool CServerFramework::FindRemovedDevice(int32_t& nDevIndex) { return m_localDevManager.FindRemovedDevice(nDevIndex); }

}  // namespace orvex
