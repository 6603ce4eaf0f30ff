/*
 * Runs the command-line client as one event loop. Callbacks from the engine and the simulated host
 * only queue events, and the thread in Run takes them one at a time and prints a line for what
 * changed, so the server and device maps need no lock of their own. Run builds the platform and
 * the engine, connects the servers named by the options or the profile, then loops until a stop, a
 * failure or nothing left to serve. Servers lost on the way can be kept in a second list and are
 * tried again between events. Every path out of the loop detaches devices and disconnects servers
 * before the engine and then the platform are destroyed.
 */
#include "client/cli/CliClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "client/app/core/AutoConnectLists.h"
#include "client/cli/PasswordPrompt.h"
#include "common/platform/Profile.h"
#include "common/platform/Text.h"

namespace orvex::cli {

namespace {

// PrintLine holds this over text, newline and flush, so lines from concurrent callers cannot mix.
// Messages written straight to stderr do not take it.
std::mutex g_outputMutex;

// A description "Flash Disk" with the nickname "Backup" gives "Flash Disk - Backup"; without a
// nickname the description stands alone, with no trailing dash.
std::string DeviceLabel(const DEVICE_DETAILS& record) {
    std::string strLabel = Utf16ToUtf8(GetDetailsText(record, DetailsText::DeviceDesc));
    const std::u16string strNick = GetDetailsText(record, DetailsText::NickName);
    if (!strNick.empty()) strLabel += " - " + Utf16ToUtf8(strNick);
    return strLabel;
}

const char* DriverToken(EHostDriver eDriver) {
    switch (eDriver) {
        case EHostDriver::MassStorage: return "storage";
        case EHostDriver::Loopback: return "loopback";
        case EHostDriver::Keyboard: return "keyboard";
        default: return "none";
    }
}

// Turns spaces into hyphens so that the state stays one word in the space-separated result line: a
// name such as "not ready" becomes "not-ready".
std::string StateToken(EHostDeviceState eState) {
    std::string strState = HostDeviceStateName(eState);
    for (char& ch : strState)
        if (ch == ' ') ch = '-';
    return strState;
}

// Pads to eight digits, so 0x1A prints as 0x0000001A. That is ten characters and the terminator,
// which fit the buffer.
std::string Hex32(uint32_t ulValue) {
    char szText[16];
    std::snprintf(szText, sizeof szText, "0x%08X", ulValue);
    return szText;
}

}  // namespace

// The flush matters when stdout is a pipe: it is then fully buffered, and a reader would otherwise
// see lines long after the event.
void PrintLine(const std::string& strLine) {
    std::lock_guard lock(g_outputMutex);
    std::fputs(strLine.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- Queue -------------------------------------------------------------------------

void CCliEventQueue::Post(CCliEvent event) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken thread does not block at once on the
    // mutex. One wake-up per event is enough, because one taker consumes it.
    m_cv.notify_one();
}

// Blocks without a time limit. The predicate covers spurious wake-ups and events posted before the
// wait began; RequestStop posts an event so that a blocked loop wakes.
CCliEvent CCliEventQueue::Take() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_queue.empty(); });
    CCliEvent event = std::move(m_queue.front());
    m_queue.pop_front();
    return event;
}

// Returns false and leaves the event untouched when ulMs pass with an empty queue. The loop uses
// it while lost servers are waiting for their next try.
bool CCliEventQueue::TakeFor(CCliEvent& event, uint32_t ulMs) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(ulMs), [&] { return !m_queue.empty(); })) return false;
    event = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

bool CCliEventQueue::TryTake(CCliEvent& event) {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return false;
    event = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

// ---- Run -------------------------------------------------------------------------------

CCliClient::CCliClient(CCliOptions options) : m_options(std::move(options)) {
    // Both ends become -1 when no pipe could be made; the write in RequestStop and the close in
    // the destructor test for that. The read end is handed to the password prompt.
    if (::pipe2(m_aStopPipe, O_CLOEXEC) != 0) m_aStopPipe[0] = m_aStopPipe[1] = -1;
}

CCliClient::~CCliClient() {
    {
        // Cleared under the lock, so a RequestStop on another thread can no longer reach the
        // engine that is destroyed next.
        std::lock_guard lock(m_stopMutex);
        m_pAbortable = nullptr;
    }
    // The order is fixed by raw references: the engine was given a plain pointer to the platform,
    // and the keyboard echo was built on the platform's host, so both must go before it.
    m_pFramework.reset();
    m_pKeyboardEcho.reset();
    m_pPlatform.reset();
    m_pVhciPlatform.reset();
    for (int& fd : m_aStopPipe)
        if (fd >= 0) ::close(std::exchange(fd, -1));
}

// May be called repeatedly and from another thread; the exchange lets just the first call act. It
// reaches each place the run can block: the engine's requests, the password prompt through the
// pipe, and the event queue. It locks mutexes, so it belongs on a normal thread, not inside a
// signal handler.
void CCliClient::RequestStop() {
    {
        std::lock_guard lock(m_stopMutex);
        if (m_bStopRequested.exchange(true)) return;
        if (m_pAbortable) m_pAbortable->AbortRequests();
        if (m_aStopPipe[1] >= 0) {
            const char ch = 1;
            // Only the first stop gets here, so the pipe never holds more than this byte and the
            // write cannot block.
            [[maybe_unused]] const ssize_t n = ::write(m_aStopPipe[1], &ch, 1);
        }
    }
    m_queue.Post(CCliEvent{});  // Stop, for the event loop
}

int CCliClient::Run() {
    if (m_options.bSimulate) {
        CHostStackOptions host;
        host.ullMassStorageTestBytes = m_options.ullStorageBytes;
        host.ullMassStorageOffsetBytes = m_options.ullStorageOffset;
        host.ulMassStorageChunkBytes = m_options.ulStorageChunk;
        host.ulLoopbackRounds = m_options.ulLoopbackRounds;
        m_pPlatform = CreateSimClientPlatform(host);
        // Called on a host worker thread: only queued here.
        m_pPlatform->Host().SetResultCallback([this](const CHostDeviceResult& result) {
            CCliEvent event;
            event.eKind = CCliEvent::EKind::HostResult;
            event.result = result;
            m_queue.Post(std::move(event));
        });
        // Exists only with the simulated bus, which is why TryAttach tests the pointer before
        // using it.
        m_pKeyboardEcho = std::make_unique<CKeyboardEcho>(m_pPlatform->Host());
    } else if (m_options.WantsAttach() || m_options.bAuto) {
        // Listing needs no bus, so it needs no root either.
        std::string strProblem;
        // Checked before any server is contacted, so a machine where devices could not be attached
        // ends here with the reason on stderr.
        if (!CheckVhciUsable(*CreateVhciSystem(), &strProblem)) {
            std::fprintf(stderr, "orvex-client-cli: %s\n", strProblem.c_str());
            return kExitAttachFailed;
        }
        m_pVhciPlatform = CreateVhciClientPlatform();
    }
    CLIENT_FRAMEWORK_OPTIONS options;
    // When neither branch above made a platform, this passes null. The pointer is not owned by the
    // engine, so the platform must outlive it.
    if (m_pPlatform)
        options.pPlatform = m_pPlatform.get();
    else
        options.pPlatform = m_pVhciPlatform.get();
    options.ulResponseWaitMs = m_options.ulResponseWaitMs;
    options.keepAlive = m_options.keepAlive;
    options.eTlsMode = m_options.eTlsMode;
    options.tls = m_options.tls;
    m_pProfile = std::make_unique<CProfile>(CLIENT_PROFILE_TITLE);
    // Accepts a fingerprint when first use is trusted or when it equals the one given in the
    // options. The comparison is exact, so letter case and separators count.
    m_pTrust = std::make_unique<CProfileServerTrust>(
        *m_pProfile, [this](std::string_view strServer, const std::string& strFingerprint) {
            if (m_options.bTrustFirstUse || strFingerprint == m_options.strTrust) {
                PrintLine("trusting " + std::string(strServer) + ", certificate " + strFingerprint);
                return true;
            }
            return false;
        });
    options.pTrust = m_pTrust.get();
    // The flag lets AddServer tell a connection refused over its encryption (kExitRefused) from a
    // server that could not be reached (kExitNoConnection).
    options.pfnTlsRefused = [this](const std::string& strMessage) {
        m_bTlsRefused = true;
        PrintLine(strMessage);
    };
    options.ulResumeGraceMs = m_options.ulResumeGraceMs;
    options.ulReconnectFirstMs = m_options.ulReconnectFirstMs;
    options.pfnPostServerConnected = [this](SERVER_INFO* pServerInfo) {
        CCliEvent event;
        event.eKind = CCliEvent::EKind::ServerConnected;
        event.pServerInfo = pServerInfo;
        m_queue.Post(std::move(event));
    };
    // Ownership of the status moves into the event. The server may have been removed by the time
    // the event is taken, so OnDeviceStatus looks the pointer up before using it.
    options.pfnPostDeviceStatus = [this](SERVER_INFO* pServerInfo, std::unique_ptr<DEV_STATUS> pStatus) {
        CCliEvent event;
        event.eKind = CCliEvent::EKind::DeviceStatus;
        event.pServerInfo = pServerInfo;
        event.pStatus = std::move(pStatus);
        m_queue.Post(std::move(event));
    };
    options.pfnListening = [this](int32_t nPort) {
        CCliEvent event;
        event.eKind = CCliEvent::EKind::Listening;
        event.nPort = nPort;
        m_queue.Post(std::move(event));
    };
    m_pFramework = std::make_unique<CClientFramework>(std::move(options));
    {
        // Pairs with RequestStop, which sets its flag under the same lock: either it finds the
        // pointer and aborts the requests itself, or this block sees the flag. Without the lock a
        // stop could fall between the two.
        std::lock_guard lock(m_stopMutex);
        m_pAbortable = m_pFramework.get();
        // A stop that came while the engine was being made.
        if (m_bStopRequested.load()) m_pAbortable->AbortRequests();
    }

    if (m_options.bWait) {
        // Keeps the loop alive while no server is connected yet; the ServerConnected event clears
        // it.
        m_bWaitPending = true;
        Fw().WaitForConnection(m_options.nWaitPort);
    }
    for (const CServerAddress& address : m_options.aServers) {
        if (StopRequested()) break;
        const int nResult = AddServer(address);
        // A strict attach inside AddServer can set m_nExit although AddServer itself returns
        // kExitOk. So a good result does not overwrite m_nExit, and the next line tests it
        // separately. The first failure leaves the remaining servers untried.
        if (nResult != kExitOk) m_nExit = nResult;
        if (m_nExit != kExitOk) break;
    }
    if (m_nExit == kExitOk && m_options.bAuto && !StopRequested()) AutoConnectServers();

    // Plain listing is finished once the servers above were printed, so the loop is skipped.
    // Listing combined with a pending wait still enters it until the calling server has been
    // listed.
    const bool bListOnly = m_options.bList && !m_bWaitPending;
    while (m_nExit == kExitOk && !m_bStop && !StopRequested() && !bListOnly) {
        // The exit code then tells why the last server went: kExitNoConnection after a loss,
        // kExitRefused after a rejection. A lost server still to be tried again keeps the run
        // going.
        if (m_mapServers.empty() && !m_bWaitPending && m_aLost.empty()) {
            // Nothing left to serve.
            m_nExit = m_nLastRemoval;
            break;
        }
        if (m_aLost.empty()) {
            CCliEvent event = m_queue.Take();
            Handle(event);
            continue;
        }
        CCliEvent event;
        // Zero means that no lost server is left, and the loop returns to the blocking Take.
        // Otherwise an event cuts the wait short: with the next try due in 800 ms and an event
        // after 300 ms, the event is handled at once and about 500 ms remain for the next pass.
        const uint32_t ulWaitMs = TryLostServers();
        if (ulWaitMs && m_queue.TakeFor(event, ulWaitMs)) Handle(event);
    }

    // Reached after failures too, so attached devices are detached before the engine goes. The
    // loop below ends because RemoveServer erases the entry it is given.
    PrintLine("stopping");
    while (!m_mapServers.empty()) RemoveServer(m_mapServers.begin()->first);
    {
        std::lock_guard lock(m_stopMutex);
        m_pAbortable = nullptr;
    }
    m_pFramework.reset();
    // Results the last detaches produced.
    CCliEvent event;
    // Other kinds of event are dropped, since their servers are gone. Results can still be printed
    // because m_mapAttached holds its own copy of the server label and device number.
    while (m_queue.TryTake(event))
        if (event.eKind == CCliEvent::EKind::HostResult) PrintResult(event.result);
    m_pKeyboardEcho.reset();
    m_pPlatform.reset();
    m_pVhciPlatform.reset();
    // A stop outranks any failure code. A failed listing counts only when nothing else set a code.
    if (m_bStop || StopRequested()) return kExitOk;
    if (m_nExit == kExitOk && m_bListFailed) return kExitNoConnection;
    return m_nExit;
}

void CCliClient::Handle(CCliEvent& event) {
    switch (event.eKind) {
        case CCliEvent::EKind::Stop:
            m_bStop = true;
            break;
        case CCliEvent::EKind::Listening:
            PrintLine("listening for a server on port " + std::to_string(event.nPort));
            break;
        case CCliEvent::EKind::ServerConnected:
            // One wait brings in one server. From here on the run ends when no connected or lost
            // server remains.
            m_bWaitPending = false;
            OnServerConnected(event.pServerInfo);
            // --list with --wait: the server that called is listed, that is all.
            if (m_options.bList) m_bStop = true;
            break;
        case CCliEvent::EKind::DeviceStatus:
            if (event.pStatus) OnDeviceStatus(event.pServerInfo, *event.pStatus);
            break;
        case CCliEvent::EKind::HostResult:
            PrintResult(event.result);
            break;
    }
}

// Empties the queue without waiting. It can remove servers, so a caller holding a SERVER_INFO
// pointer must look it up again afterwards, as Authenticate does.
void CCliClient::HandleEvents() {
    CCliEvent event;
    while (m_queue.TryTake(event)) Handle(event);
}

// Uses the pointer purely as a key, so a stale one gives null. The returned item stays valid until
// it is erased, because adding entries to a std::map does not move the others.
CCliClient::CServerItem* CCliClient::FindServer(SERVER_INFO* pServerInfo) {
    const auto it = m_mapServers.find(pServerInfo);
    return it == m_mapServers.end() ? nullptr : &it->second;
}

// ---- Servers -----------------------------------------------------------------------------

int CCliClient::AddServer(const CServerAddress& address) {
    const std::string strLabel = address.Label();
    // A stop ends the connect too.
    m_bTlsRefused = false;
    SERVER_INFO* pServerInfo =
        Fw().ConnectWithServer(Utf8ToUtf16(address.strHost), address.nPort, &m_bStopRequested, nullptr);
    // A null result has three causes, tested in this order: a stop, which is no failure; an
    // encryption refusal; and anything else, reported as no connection.
    if (!pServerInfo && StopRequested()) return kExitOk;
    if (!pServerInfo && m_bTlsRefused) {
        PrintLine("connection to " + strLabel + " refused");
        return kExitRefused;
    }
    if (!pServerInfo) {
        PrintLine("connection to " + strLabel + " failed");
        return kExitNoConnection;
    }
    // Entered before authentication, so that Authenticate can detect a loss handled meanwhile, and
    // so that the end of the run disconnects the server if a stop interrupts.
    CServerItem& server = m_mapServers[pServerInfo];
    server.pServerInfo = pServerInfo;
    server.strLabel = strLabel;
    std::string strFingerprint;
    if (Fw().IsServerEncrypted(pServerInfo, &strFingerprint))
        PrintLine("encrypted connection to " + strLabel + ", certificate " + strFingerprint);
    const int nAuth = Authenticate(strLabel, pServerInfo);
    // After a failure Authenticate has already erased the entry, so the server reference must not
    // be used past this point.
    if (nAuth != kExitOk || StopRequested()) return nAuth;
    PrintLine("connected to " + strLabel);
    // As the desktop client: the keep-alive starts once the list is shown.
    if (ListDevices(server) && !m_options.bList) Fw().StartKeepAlive(pServerInfo);
    if (!m_options.bList) AttachListed(server);
    return kExitOk;
}

// Silence counts as a missing connection (kExitNoConnection), unlike a password the server turned
// down (kExitRefused).
int CCliClient::DropSilentServer(const std::string& strLabel, SERVER_INFO* pServerInfo) {
    PrintLine("server " + strLabel + " did not answer");
    Fw().Disconnect(pServerInfo);
    m_mapServers.erase(pServerInfo);
    return kExitNoConnection;
}

// Tries the empty password, then one more taken from the options or the prompt. It returns kExitOk
// both when accepted and when stopped, so callers must also test StopRequested. With any other
// code the server is already gone from m_mapServers.
int CCliClient::Authenticate(const std::string& strLabel, SERVER_INFO* pServerInfo) {
    EAuthResult eResult = EAuthResult::Failed;
    if (Fw().AuthenticateWithServer(pServerInfo, u"", &eResult)) return kExitOk;
    // A stop ended the wait; the run's end removes the server.
    if (StopRequested()) return kExitOk;
    // A refusal of this client, or a lost connection, is already queued.
    HandleEvents();
    // Handling the queued notice removed the server and left its reason in m_nLastRemoval, so no
    // password is asked for a connection that no longer exists.
    if (!FindServer(pServerInfo)) return m_nLastRemoval;
    // Asking again would only wait as long once more.
    if (eResult == EAuthResult::NoAnswer) return DropSilentServer(strLabel, pServerInfo);
    std::optional<std::string> password;
    if (m_options.bHavePassword)
        password = m_options.strPassword;
    else
        password = PromptPassword(strLabel, m_aStopPipe[0]);
    if (StopRequested()) return kExitOk;
    bool bAccepted = false;
    // Stands when nothing is sent below, so a cancelled prompt or an overlong password ends as a
    // refusal and not as a silent server.
    eResult = EAuthResult::WrongPassword;
    // Without a password the code falls through to the refusal. The limit in the next branch
    // counts UTF-16 units, not bytes: "é" counts as one although it takes two bytes in UTF-8, and
    // an emoji outside the basic plane counts as two.
    if (!password) {
    } else if (Utf8ToUtf16(*password).size() > MAX_PASSWORD_CHARS) {
        std::fprintf(stderr, "orvex-client-cli: the password is longer than 19 characters\n");
    } else {
        bAccepted = Fw().AuthenticateWithServer(pServerInfo, Utf8ToUtf16(*password), &eResult);
    }
    if (bAccepted || StopRequested()) return kExitOk;
    HandleEvents();
    if (!FindServer(pServerInfo)) return m_nLastRemoval;
    if (eResult == EAuthResult::NoAnswer) return DropSilentServer(strLabel, pServerInfo);
    PrintLine("authentication with " + strLabel + " failed");
    Fw().Disconnect(pServerInfo);
    m_mapServers.erase(pServerInfo);
    return kExitRefused;
}

bool CCliClient::ListDevices(CServerItem& server) {
    auto pBuffer = std::make_unique<DEVICE_LIST_BUFFER>();
    if (!Fw().GetSharedDeviceList(server.pServerInfo, *pBuffer)) {
        // A stop also makes the request fail; it is neither reported nor recorded as a failed
        // listing.
        if (StopRequested()) return false;
        std::fprintf(stderr, "orvex-client-cli: the device list of %s could not be read\n", server.strLabel.c_str());
        if (m_options.bList) m_bListFailed = true;
        return false;
    }
    // The first element is the number of devices; the records themselves are read from the engine
    // by index.
    const uint32_t nCount = (*pBuffer)[0];
    for (uint32_t i = 0; i < nCount; ++i) {
        DEVICE_DETAILS record;
        // Unreadable slots are skipped, so the map may have gaps: of three slots with the second
        // unreadable, keys 0 and 2 remain. The key stays the engine's index, which later requests
        // and notices use.
        if (!Fw().GetDeviceDetails(server.pServerInfo, i, record)) continue;
        CDeviceItem& device = server.mapDevices[i];
        device.uchDeviceId = record.uchDeviceId;
        device.strLabel = DeviceLabel(record);
        device.strInstanceId = Utf16ToUtf8(GetDetailsText(record, DetailsText::InstanceId));
        PrintLine("device " + server.strLabel + " " + std::to_string(device.uchDeviceId) + " listed (" +
                  (record.bAvailable ? "available" : "in use") + "): " + device.strLabel);
    }
    return true;
}

void CCliClient::AttachListed(CServerItem& server) {
    const CProfile profile(CLIENT_PROFILE_TITLE);
    // TryAttach looks up a key that is already there, so it does not insert into the map being
    // walked. A strict failure sets m_nExit, which ends the walk at the next device.
    for (auto& [nIndex, device] : server.mapDevices) {
        if (m_nExit != kExitOk || StopRequested()) return;
        // The first match wins, so each device is tried at most once. Only a device asked for in
        // the options is strict; failing to restore an earlier attach or to follow the profile
        // does not end the run.
        if (server.setReattach.count(device.strInstanceId))
            TryAttach(server, nIndex, false);
        else if (m_options.WantsDevice(device.uchDeviceId))
            TryAttach(server, nIndex, true);
        else if (server.bProfileDevices && IsDeviceAutoConnect(profile, device.strInstanceId))
            TryAttach(server, nIndex, false);
    }
}

void CCliClient::AutoConnectServers() {
    const CProfile profile(CLIENT_PROFILE_TITLE);
    for (const CAutoConnectServer& entry : ReadAutoConnectServers(profile)) {
        if (StopRequested()) return;
        // The list also contains the entries that are switched off.
        if (!entry.bEnabled) continue;
        CServerAddress address{entry.strName, entry.nPort};
        const std::string strLabel = address.Label();
        // Unreachable servers are skipped without a word, as at the desktop client's start.
        SERVER_INFO* pServerInfo =
            Fw().ConnectWithServer(Utf8ToUtf16(entry.strName), entry.nPort, &m_bStopRequested, nullptr);
        if (!pServerInfo) continue;
        CServerItem& server = m_mapServers[pServerInfo];
        server.pServerInfo = pServerInfo;
        server.strLabel = strLabel;
        // Marks the server as coming from the profile; only for such servers are the profile's
        // auto-connect devices attached, both now and when shared later.
        server.bProfileDevices = true;
        if (Authenticate(strLabel, pServerInfo) != kExitOk || StopRequested()) continue;
        PrintLine("connected to " + strLabel);
        // Start-up connections get no keep-alive, as at the desktop client.
        ListDevices(server);
        if (!m_options.bList) AttachListed(server);
        // Left set by a strict attach, the code would make AttachListed return at once for the
        // next server and keep Run out of its event loop.
        m_nExit = kExitOk;  // an auto-connect failure never ends the run
    }
}

void CCliClient::OnServerConnected(SERVER_INFO* pServerInfo) {
    CServerItem& server = m_mapServers[pServerInfo];
    server.pServerInfo = pServerInfo;
    // This server called in, so there is no typed address; the label is built from the name and
    // port the engine holds.
    server.strLabel = JoinHostPort(Utf16ToUtf8(Fw().ServerName(pServerInfo)), Fw().ServerPort(pServerInfo));
    std::string strFingerprint;
    if (Fw().IsServerEncrypted(pServerInfo, &strFingerprint))
        PrintLine("encrypted connection to " + server.strLabel + ", certificate " + strFingerprint);
    PrintLine("connected to " + server.strLabel);
    // No password: the server made the connection.
    if (ListDevices(server) && !m_options.bList) Fw().StartKeepAlive(pServerInfo);
    if (!m_options.bList) AttachListed(server);
}

// Must run before RemoveServer, which clears the connected marks and erases the item read here.
void CCliClient::RememberLost(CServerItem& server) {
    CLostServer lost;
    lost.address.strHost = Utf16ToUtf8(Fw().ServerName(server.pServerInfo));
    lost.address.nPort = Fw().ServerPort(server.pServerInfo);
    lost.strLabel = server.strLabel;
    // Devices still waiting to become available are remembered as well as the attached ones, by
    // instance ID, since that is what a new device list is matched against.
    for (const auto& [nIndex, device] : server.mapDevices)
        if (device.bConnected || device.bPending) lost.setAttached.insert(device.strInstanceId);
    // One retry per server, however often it is reported lost.
    for (const CLostServer& other : m_aLost)
        if (other.strLabel == lost.strLabel) return;
    lost.tNext = std::chrono::steady_clock::now() + std::chrono::milliseconds(lost.backoff.DelayMs());
    m_aLost.push_back(std::move(lost));
}

// Tries each lost server whose time has come and returns the milliseconds until the next try, or 0
// when the list is empty. It runs on the loop's thread, so events wait while it connects.
uint32_t CCliClient::TryLostServers() {
    const uint32_t kMaxDelayMs = CReconnectBackoff::kMaxMs;
    auto tNow = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_aLost.size() && !StopRequested();) {
        CLostServer& lost = m_aLost[i];
        if (tNow < lost.tNext) {
            ++i;
            continue;
        }
        SERVER_INFO* pServerInfo = Fw().ConnectWithServer(Utf8ToUtf16(lost.address.strHost), lost.address.nPort,
                                                          &m_bStopRequested, nullptr);
        const std::u16string strPassword = m_options.bHavePassword ? Utf8ToUtf16(m_options.strPassword) : u"";
        // A connection that cannot be authenticated counts as a failed try: it is closed and the
        // server stays in the list.
        if (pServerInfo && !Fw().AuthenticateWithServer(pServerInfo, strPassword)) {
            Fw().Disconnect(pServerInfo);
            pServerInfo = nullptr;
        }
        if (!pServerInfo) {
            lost.backoff.Failed();
            // Read again because the attempt may have blocked for a while; the delay then counts
            // from its end and not from its start.
            tNow = std::chrono::steady_clock::now();
            lost.tNext = tNow + std::chrono::milliseconds(lost.backoff.DelayMs());
            ++i;
            continue;
        }
        CServerItem& server = m_mapServers[pServerInfo];
        server.pServerInfo = pServerInfo;
        server.strLabel = lost.strLabel;
        // Everything needed from the lost entry is taken before the erase, which invalidates the
        // reference. The index is not advanced, because the next entry moves into this place.
        server.setReattach = std::move(lost.setAttached);
        m_aLost.erase(m_aLost.begin() + static_cast<std::ptrdiff_t>(i));
        PrintLine("connected to " + server.strLabel);
        // What is shared and free is attached now; the rest once the server says so.
        if (ListDevices(server)) Fw().StartKeepAlive(pServerInfo);
        AttachListed(server);
        tNow = std::chrono::steady_clock::now();
    }
    if (m_aLost.empty()) return 0;
    auto tFirst = m_aLost.front().tNext;
    for (const CLostServer& lost : m_aLost) tFirst = std::min(tFirst, lost.tNext);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tFirst - std::chrono::steady_clock::now()).count();
    // At least 1, because 0 tells the caller that the list is empty: a try overdue by 250 ms gives
    // 1, one due in 3000 ms gives 3000 unless the maximum is lower.
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, kMaxDelayMs));
}

// Does nothing for an unknown server. Devices are detached while the connection entry still
// exists, then the server is disconnected. The pointer is taken by value, so a caller may pass the
// key of the very entry erased here.
void CCliClient::RemoveServer(SERVER_INFO* pServerInfo) {
    CServerItem* pServer = FindServer(pServerInfo);
    if (!pServer) return;
    for (auto& [nIndex, device] : pServer->mapDevices) {
        if (!device.bConnected) continue;
        // Unplug, tell the server, wait for its answer.
        Fw().DisconnectDevice(pServerInfo, nIndex, 1);
        device.bConnected = false;
        PrintLine("device " + pServer->strLabel + " " + std::to_string(device.uchDeviceId) + " detached");
    }
    Fw().Disconnect(pServerInfo);
    m_mapServers.erase(pServerInfo);
}

// ---- Devices ------------------------------------------------------------------------------

void CCliClient::TryAttach(CServerItem& server, uint32_t nIndex, bool bStrict) {
    CDeviceItem& device = server.mapDevices[nIndex];
    const std::string strDevice = "device " + server.strLabel + " " + std::to_string(device.uchDeviceId);
    DEVICE_DETAILS record;
    // An attached device is left alone, so repeated calls do no harm. The record is read afresh
    // because availability may have changed since the listing.
    if (device.bConnected || !Fw().GetDeviceDetails(server.pServerInfo, nIndex, record)) return;
    if (!record.bAvailable) {
        // Another client holds it: attached when the server reports it free.
        if (!device.bPending) PrintLine(strDevice + " waiting until available");
        device.bPending = true;
        return;
    }
    // Starts as no answer, so a status that is never filled in is not mistaken for a device in
    // use.
    uint8_t uchStatus = CONNECT_STATUS_NO_ANSWER;
    const bool bAttached = Fw().ConnectToDevice(server.pServerInfo, nIndex, &uchStatus);
    if (!bAttached && StopRequested()) return;  // the wait was cut short, not refused
    if (bAttached) {
        device.bConnected = true;
        device.bPending = false;
        const uint32_t ulSerialNo = Fw().AttachedSerialNo(server.pServerInfo, nIndex);
        // Results arrive by serial number, possibly after the server was removed, hence the copied
        // label and number. Overwriting an entry clears its printed mark, so a new attach under
        // the same serial gets its own result line.
        m_mapAttached[ulSerialNo] = {server.strLabel, device.uchDeviceId, false};
        PrintLine(strDevice + " attached as serial " + Hex32(ulSerialNo));
        if (m_pKeyboardEcho) m_pKeyboardEcho->Watch(ulSerialNo, strDevice);
        return;
    }
    // Another client took the device between reading the record and asking for it. It is treated
    // like one found busy, and the waiting line is printed only on the first occasion.
    if (uchStatus == ConnectStatus_InUse) {
        if (!device.bPending) PrintLine(strDevice + " waiting until available");
        device.bPending = true;
        return;
    }
    PrintLine(strDevice + " attach failed");
    // A failed attach is not repeated by itself: without the pending mark, a later notice that the
    // device is available is only printed.
    device.bPending = false;
    if (bStrict) m_nExit = kExitAttachFailed;
}

// Handles notices about the whole server first, then a newly shared device, which creates its
// entry; the remaining states apply only to a device already known.
void CCliClient::OnDeviceStatus(SERVER_INFO* pServerInfo, const DEV_STATUS& status) {
    CServerItem* pServer = FindServer(pServerInfo);
    if (!pServer) return;  // a server already removed
    const uint32_t eDevState = status.eDevState;
    const uint32_t nIndex = status.nDeviceIndex;
    if (eDevState == DevState_Reconnecting) {
        pServer->bReconnecting = true;
        PrintLine("server " + pServer->strLabel + " reconnecting");
        return;
    }
    if (eDevState == DevState_Resumed) {
        pServer->bReconnecting = false;
        PrintLine("server " + pServer->strLabel + " resumed");
        return;
    }
    if (eDevState == DevState_ServerLost || eDevState == DevState_Rejected) {
        if (pServer->bReconnecting) PrintLine("server " + pServer->strLabel + " given up");
        PrintLine("server " + pServer->strLabel + (eDevState == DevState_Rejected ? " refused this client" : " lost"));
        // A rejected client is not put on the retry list. RemoveServer then destroys the item
        // pServer points to, so nothing may use it afterwards.
        if (eDevState == DevState_ServerLost && m_options.bReconnect) RememberLost(*pServer);
        m_nLastRemoval = eDevState == DevState_Rejected ? kExitRefused : kExitNoConnection;
        RemoveServer(pServerInfo);
        return;
    }
    if (eDevState == DevState_Shared) {
        CDeviceItem& device = pServer->mapDevices[nIndex];
        // The index may have belonged to another device before, so its old connected and pending
        // marks are cleared before the new identity is filled in.
        device = CDeviceItem{};
        device.uchDeviceId = status.record.uchDeviceId;
        device.strLabel = DeviceLabel(status.record);
        device.strInstanceId = Utf16ToUtf8(GetDetailsText(status.record, DetailsText::InstanceId));
        PrintLine("device " + pServer->strLabel + " " + std::to_string(device.uchDeviceId) + " shared: " + device.strLabel);
        const CProfile profile(CLIENT_PROFILE_TITLE);
        // Not strict, whichever rule matches: a device that appears during the run and cannot be
        // attached does not end it.
        if (m_options.bAttachAll || m_options.WantsDevice(device.uchDeviceId) ||
            pServer->setReattach.count(device.strInstanceId) ||
            (pServer->bProfileDevices && IsDeviceAutoConnect(profile, device.strInstanceId)))
            TryAttach(*pServer, nIndex, false);
        return;
    }
    // A lookup that does not insert, so a notice for an unknown index leaves no empty device
    // behind.
    const auto it = pServer->mapDevices.find(nIndex);
    if (it == pServer->mapDevices.end()) return;
    CDeviceItem& device = it->second;
    const std::string strDevice = "device " + pServer->strLabel + " " + std::to_string(device.uchDeviceId);
    switch (eDevState) {
        case DevState_Available:
            // The same notice has two meanings. For a device attached here it means the attach has
            // ended, and the device stays listed without being attached again. For any other it
            // means the device is free, which fulfils a pending wish.
            if (device.bConnected) {
                // The server let go of it (unshared, timed out, or its own user).
                device.bConnected = false;
                PrintLine(strDevice + " detached by server");
            } else {
                PrintLine(strDevice + " available");
                if (device.bPending) TryAttach(*pServer, nIndex, false);
            }
            break;
        case DevState_InUse:
            // A device attached by this client is not announced as in use.
            if (!device.bConnected) PrintLine(strDevice + " in use");
            break;
        case DevState_Unshared:
            // Passes 0 where RemoveServer passes 1, since here the server itself withdrew the
            // device. The entry is erased last because device refers into it.
            if (device.bConnected) Fw().DisconnectDevice(pServerInfo, nIndex, 0);
            PrintLine(strDevice + " unshared");
            pServer->mapDevices.erase(it);
            break;
        default:
            break;
    }
}

void CCliClient::PrintResult(const CHostDeviceResult& result) {
    const auto it = m_mapAttached.find(result.ulSerialNo);
    // Results for serial numbers not recorded by TryAttach are ignored, and only the first result
    // of each attach is printed.
    if (it == m_mapAttached.end() || it->second.bPrinted) return;
    it->second.bPrinted = true;
    char szFigures[256];
    // Six 64-bit counts take at most 20 digits each, 120 in all, which leaves room for the names
    // and the rate; snprintf cuts anything longer.
    std::snprintf(szFigures, sizeof szFigures,
                  "written=%" PRIu64 " read=%" PRIu64 " verified=%" PRIu64 " mismatches=%" PRIu64 " errors=%" PRIu64
                  " reports=%" PRIu64 " MB/s=%.2f",
                  result.ullBytesWritten, result.ullBytesRead, result.ullBytesVerified, result.ullMismatches,
                  result.ullErrors, result.ullReportsReceived, result.MegabytesPerSecond());
    // A keyboard has nothing to verify: it passes when it read reports without errors.
    const bool bPassed = result.eDriver == EHostDriver::Keyboard
                             ? result.ullErrors == 0 && result.ullReportsReceived > 0
                             : result.Passed();
    // For device 3 of a server labelled "box:4540" the line starts "result box:4540 3 storage:
    // state=", then come the figures, the verdict and, if there is one, the error text in
    // brackets.
    PrintLine("result " + it->second.strServer + " " + std::to_string(it->second.uchDeviceId) + " " +
              DriverToken(result.eDriver) + ": state=" + StateToken(result.eState) + " " + szFigures + " " +
              (bPassed ? "passed" : "FAILED") + (result.strError.empty() ? "" : " (" + result.strError + ")"));
}

}  // namespace orvex::cli
