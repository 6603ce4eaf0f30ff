// orvex-serverd: the server without a desktop, on the same engine, profile
// (Pellmarch/Orvex-Server) and log as the desktop server. Without --simulate
// it shares the machine's own USB devices (the linux backend), as root.
//
// It starts the engine as the device view does (Init, then the automatic
// shares), follows arrivals and removals, and on SIGINT or SIGTERM unshares
// every device, as the view's destruction does, and exits 0.
//
// Standard output: one line per event, flushed at once. The formats are fixed
// (tests and scripts parse them); <i> is the device's list index, <id> its
// shared-device id:
//   listening on port <port>
//   not listening on port <port>
//   device <i> listed: <description> [<instance id>]
//   device <i> shared as id <id>
//   device <i> share failed
//   device <i> share denied
//   device <i> attached by <address>
//   device <i> available
//   device <i> unshared
//   device <i> removed
//   connected to client <host>:<port>
//   connect to client <host>:<port> failed
//   stored password unreadable: clients that send a password are refused until a new one is set
//   stopping
//
// Test timings (environment, milliseconds; unset means the program's values):
//   ORVEX_TEST_KEEPALIVE_MS        interval between keep-alive rounds (20000)
//   ORVEX_TEST_KEEPALIVE_WAIT_MS   wait for each PING_RESP (10000)
//   ORVEX_TEST_DISCONNECT_WAIT_MS  wait for a client's DISCONNECT_RESP (10000)
//   ORVEX_TEST_MINUTE_MS           one minute of the inactivity time-out (60000)
//   ORVEX_TEST_AUTH_DELAY_MS       delay before answering the first wrong password (1000)
//   ORVEX_TEST_AUTH_DELAY_MAX_MS   the cap that delay doubles up to (8000)
//   ORVEX_TEST_RESUME_GRACE_MS     how long a lost client's attaches are held (30000)
//   ORVEX_SIM_KEYBOARD_INTERVAL_MS how often a simulated keyboard types a key (250; 0: never)
//   ORVEX_SIM_DISK_MIB             size of a simulated storage device's disk in MiB (8)

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/desktop/Administrator.h"
#include "common/platform/Environment.h"
#include "common/platform/ProgramPath.h"
#include "common/platform/StopSignals.h"
#include "common/platform/Text.h"
#include "common/platform/Thread.h"
#include "common/protocol/AddressText.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/ServerDeviceController.h"
#include "server/platform/linux/LinuxServerPlatform.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "sim/server/SimServerPlatform.h"

namespace {

using namespace orvex;

// Exit codes: 1 for missing rights, 2 for a bad command line, 4 when the platform or the engine
// does not start; a normal end gives 0.
constexpr int kExitNotAdministrator = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 4;

// What the desktop server says when it lacks the rights the machine's drivers need.
constexpr const char* kAdministratorRequired = "Orvex requires administrative privileges\n\nPlease run as administrator";

// Goes to standard output for --help and to standard error after a bad option. The list of output
// lines repeats what the PrintLine calls below produce, so change both together.
const char* const kHelp =
    "Usage: orvex-serverd [--simulate=KINDS] [--share-all] [--devices=VID:PID,...] [--port=N]\n"
    "                     [--connect=HOST:PORT] [--tls=off|on|required]\n"
    "\n"
    "Shares this machine's USB devices with Orvex clients, without a desktop.\n"
    "\n"
    "  --simulate=KINDS  run on a simulated machine with these devices, a comma\n"
    "                    list of: storage, loopback, keyboard, generic, hub\n"
    "                    (a kind may repeat). Without it the program runs on the\n"
    "                    machine's own USB devices, which needs root.\n"
    "  --share-all       share every listed device at start\n"
    "  --devices=VID:PID,...  with --share-all, share only the devices with these\n"
    "                    vendor and product IDs (hexadecimal, e.g. 46f4:0001)\n"
    "  --port=N          listen on port N for this run (default: the profile's\n"
    "                    ServerSetting/Port, 4540); 0 picks a free port\n"
    "  --connect=HOST:PORT  call a client that waits for the server there, once\n"
    "                    the devices are shared (as \"Connect to Client\" does);\n"
    "                    an IPv6 address as [2001:db8::1]:PORT\n"
    "  --tls=off|on|required  encryption for this run (default: the profile's\n"
    "                    \"Encrypt connections\" and \"Require encryption\"); on\n"
    "                    offers TLS and still serves plain clients, required\n"
    "                    refuses them\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "SIGINT or SIGTERM unshares every device and ends the program with 0.\n"
    "\n"
    "Output, one line per event:\n"
    "  listening on port <port>\n"
    "  not listening on port <port>\n"
    "  device <i> listed: <description> [<instance id>]\n"
    "  device <i> shared as id <id>\n"
    "  device <i> share failed\n"
    "  device <i> share denied\n"
    "  device <i> attached by <address>\n"
    "  device <i> available\n"
    "  device <i> unshared\n"
    "  device <i> removed\n"
    "  connected to client <host>:<port>\n"
    "  connect to client <host>:<port> failed\n"
    "  stored password unreadable: clients that send a password are refused until a new one is set\n"
    "  stopping\n"
    "where <i> is the device's list index, <id> its shared-device id and <address>\n"
    "the client's address (a.b.c.d, or IPv6 such as 2001:db8::1).\n"
    "\n"
    "Test timings, from the environment in milliseconds: ORVEX_TEST_KEEPALIVE_MS,\n"
    "ORVEX_TEST_KEEPALIVE_WAIT_MS, ORVEX_TEST_DISCONNECT_WAIT_MS, ORVEX_TEST_MINUTE_MS,\n"
    "ORVEX_TEST_AUTH_DELAY_MS, ORVEX_TEST_AUTH_DELAY_MAX_MS (a wrong password's delay);\n"
    "ORVEX_SIM_KEYBOARD_INTERVAL_MS: how often a simulated keyboard types (250, 0 never);\n"
    "ORVEX_SIM_DISK_MIB: the size of a simulated storage device's disk (8).\n";

// Guards standard output, since lines may come from the observer's callbacks as well as from the
// main thread.
std::mutex g_outputMutex;

// Text, newline and flush happen under one lock, so two threads cannot mix their lines and a
// reader on a pipe gets each line complete.
void PrintLine(const std::string& strLine) {
    std::lock_guard lock(g_outputMutex);
    std::fputs(strLine.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Accepts decimal digits only, to the end of the text: an empty text, "-1", "80x" and 4294967296
// all fail. A failed call may still have changed ulValue ("80x" leaves 80), so use it only after
// true.
bool ParseNumber(std::string_view text, uint32_t& ulValue) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ulValue);
    return ec == std::errc() && end == text.data() + text.size();
}

// Events the owner's thread handles, in order.
enum class EEvent { Arrival, Removal, Stop };

// Carries events from the signal watcher and the device notifications to the main thread, so that
// their callbacks only post and never call the controller themselves.
class CEventQueue {
public:
    void Post(EEvent eEvent) {
        {
            std::lock_guard lock(m_mutex);
            m_dqEvents.push_back(eEvent);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        m_cv.notify_one();
    }
    EEvent Take() {
        std::unique_lock lock(m_mutex);
        // Waits without a time limit. The predicate covers spurious wake-ups and events posted
        // before Take was called, such as a device plugged in while the engine was still starting.
        m_cv.wait(lock, [&] { return !m_dqEvents.empty(); });
        const EEvent eEvent = m_dqEvents.front();
        m_dqEvents.pop_front();
        return eEvent;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<EEvent> m_dqEvents;
};

// Turns the controller's callbacks into output lines. It remembers each device's last state
// because the shared state alone does not tell a new share from a client that has just left.
class CPrintingObserver final : public IServerDeviceObserver {
public:
    void OnDeviceInserted(int32_t nDevIndex, const DEVICE_DETAILS& record) override {
        PrintLine("device " + std::to_string(nDevIndex) +
                  " listed: " + Utf16ToUtf8(GetDetailsText(record, DetailsText::DeviceDesc)) + " [" +
                  Utf16ToUtf8(GetDetailsText(record, DetailsText::InstanceId)) + "]");
    }
    void OnDeviceRemoved(int32_t nDevIndex) override { PrintLine("device " + std::to_string(nDevIndex) + " removed"); }
    // One device's usual course prints "shared as id", "attached by" when a client takes it,
    // "available" when that client leaves, and "unshared" at the end. The third differs from the
    // first only by the state before it.
    void OnItemStateChanged(int32_t nDevIndex, int32_t nState, uint8_t uchDeviceId,
                            const std::u16string& strPeer) override {
        const std::string strDevice = "device " + std::to_string(nDevIndex);
        // Held across the printing too, so lines come out in the order the states are recorded.
        // PrintLine takes g_outputMutex inside it; keep that order and never take them the other
        // way round.
        std::lock_guard lock(m_mutex);
        // The remainder keeps the index inside the array whatever number arrives, even a negative
        // one, which becomes a large size_t first.
        int32_t& nLast = m_aLastState[static_cast<size_t>(nDevIndex) % MAX_DEVICES];
        if (nState == DEVICE_ITEM_NOT_SHARED)
            PrintLine(strDevice + " unshared");
        else if (nState == DEVICE_ITEM_SHARED_CONNECTED)
            PrintLine(strDevice + " attached by " + Utf16ToUtf8(strPeer));
        else if (nLast == DEVICE_ITEM_SHARED_CONNECTED)
            PrintLine(strDevice + " available");
        else
            PrintLine(strDevice + " shared as id " + std::to_string(uchDeviceId));
        // Updated last, since the branches above need the previous state.
        nLast = nState;
    }
    void OnShareFailed(int32_t nDevIndex, bool) override {
        PrintLine("device " + std::to_string(nDevIndex) + " share failed");
    }
    void OnShareDenied(int32_t nDevIndex) override {
        PrintLine("device " + std::to_string(nDevIndex) + " share denied");
    }
    void OnProgress(uint32_t) override {}

private:
    std::mutex m_mutex;
    int32_t m_aLastState[MAX_DEVICES] = {};
};

// The parsed command line; the defaults mean "not given".
struct OPTIONS {
    bool bHelp = false;
    bool bShareAll = false;
    bool bSimulate = false;
    // -1 means no --port, which leaves 0 free to ask for a free port.
    int32_t nPort = -1;
    std::vector<sim::SimDeviceKind> aKinds;
    // Narrows --share-all; an empty list lets every device through.
    std::vector<std::pair<uint16_t, uint16_t>> aDevices;  // --devices: VID, PID
    std::string strConnectHost;
    int32_t nConnectPort = 0;
    // Empty unless --tls was given, so that an explicit "off" differs from saying nothing.
    std::optional<ETlsMode> oTlsMode;
};

// Takes one to four hexadecimal digits in either case, without a prefix: "46f4" gives 0x46F4 and
// "1" gives 1, but "0x1" fails because parsing stops at the x.
bool ParseHex16(std::string_view text, uint16_t& usValue) {
    if (text.empty() || text.size() > 4) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), usValue, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits "46f4:0001,1234:2" into (0x46F4, 0x0001) and (0x1234, 0x0002). A comma at the end is
// tolerated, while an empty item elsewhere has no colon and fails. Pairs read before a bad item
// stay in aDevices, so the caller must give up on false.
bool ParseDeviceList(std::string_view list, std::vector<std::pair<uint16_t, uint16_t>>& aDevices) {
    if (list.empty()) return false;
    while (!list.empty()) {
        const size_t nComma = list.find(',');
        // Without a comma nComma is npos, and substr then takes the whole rest.
        const std::string_view item = list.substr(0, nComma);
        const size_t nColon = item.find(':');
        uint16_t usVid = 0, usPid = 0;
        if (nColon == std::string_view::npos || !ParseHex16(item.substr(0, nColon), usVid) ||
            !ParseHex16(item.substr(nColon + 1), usPid))
            return false;
        aDevices.emplace_back(usVid, usPid);
        list = nComma == std::string_view::npos ? std::string_view() : list.substr(nComma + 1);
    }
    return true;
}

// The VID and PID of a record's first hardware ID ("USB\VID_xxxx&PID_xxxx...").
bool RecordIds(const DEVICE_DETAILS& record, uint16_t& usVid, uint16_t& usPid) {
    const std::string strId = Utf16ToUtf8(GetDetailsText(record, DetailsText::HardwareId));
    const size_t nVid = strId.find("VID_"), nPid = strId.find("PID_");
    // Both positions are tested first, because npos + 4 would wrap round to 3 and read unrelated
    // text. "VID_46F4&PID_0001" yields 0x46F4 and 0x0001.
    return nVid != std::string::npos && nPid != std::string::npos && ParseHex16(std::string_view(strId).substr(nVid + 4, 4), usVid) &&
           ParseHex16(std::string_view(strId).substr(nPid + 4, 4), usPid);
}

// Stops at the first bad argument with its reason in strError. When an option is repeated, the
// last --port, --tls or --connect wins, whereas --devices and --simulate add to their lists.
bool ParseOptions(int argc, char** argv, OPTIONS& options, std::string& strError) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Only noted here, so a bad option elsewhere on the line is still reported as an
            // error.
            options.bHelp = true;
        } else if (arg == "--share-all") {
            options.bShareAll = true;
        } else if (arg.substr(0, 7) == "--port=") {
            uint32_t ulPort = 0;
            // 65535 passes and 65536 does not; the limit also makes the cast to int32_t below
            // exact.
            if (!ParseNumber(arg.substr(7), ulPort) || ulPort > 65535) {
                strError = "bad port: " + std::string(arg.substr(7));
                return false;
            }
            options.nPort = static_cast<int32_t>(ulPort);
        } else if (arg.substr(0, 10) == "--devices=") {
            if (!ParseDeviceList(arg.substr(10), options.aDevices)) {
                strError = "bad device list: " + std::string(arg.substr(10));
                return false;
            }
        } else if (arg.substr(0, 6) == "--tls=") {
            // An empty result stands for an unknown word and ends the parsing, so a misspelt mode
            // cannot fall back to the profile's setting unnoticed.
            options.oTlsMode = ParseTlsMode(arg.substr(6));
            if (!options.oTlsMode) {
                strError = "--tls takes off, on or required";
                return false;
            }
        } else if (arg.substr(0, 10) == "--connect=") {
            const std::string_view target = arg.substr(10);
            // The port is required: a bare IPv6 literal has none, so it is refused here.
            uint32_t ulPort = 0;
            std::string strHost;
            // Port 0 cannot be called, so it is refused together with text that does not split.
            if (!SplitHostPort(target, strHost, &ulPort) || ulPort == 0) {
                strError = "bad client address: " + std::string(target);
                return false;
            }
            options.strConnectHost = strHost;
            options.nConnectPort = static_cast<int32_t>(ulPort);
        } else if (arg.substr(0, 11) == "--simulate=") {
            // Set before the list is read: "--simulate=" with nothing after it gives a simulated
            // machine without devices, just as "--simulate" does.
            options.bSimulate = true;
            std::string_view list = arg.substr(11);
            while (!list.empty()) {
                const size_t nComma = list.find(',');
                const std::string_view name = list.substr(0, nComma);
                sim::SimDeviceKind eKind;
                if (!sim::ParseSimDeviceKind(name, eKind)) {
                    strError = "unknown device kind: " + std::string(name);
                    return false;
                }
                options.aKinds.push_back(eKind);
                list = nComma == std::string_view::npos ? std::string_view() : list.substr(nComma + 1);
            }
        } else if (arg == "--simulate") {
            options.bSimulate = true;
        } else {
            strError = "unknown option: " + std::string(arg);
            return false;
        }
    }
    return true;
}

// Plugs the devices; a kind given twice gets its own serial number and the next free port.
std::vector<std::shared_ptr<sim::CSimKeyboardDevice>> PlugDevices(sim::CSimServerMachine& machine,
                                                                 const std::vector<sim::SimDeviceKind>& aKinds) {
    std::vector<std::shared_ptr<sim::CSimKeyboardDevice>> aKeyboards;
    std::vector<uint8_t> aUsedPorts;
    // Counts how often each kind has come up, indexed by the kind's value modulo 8.
    int nSame[8] = {};
    for (sim::SimDeviceKind eKind : aKinds) {
        sim::SimDeviceOptions options;
        // The disk size goes through whole MiB so that the environment can replace it: 8388608
        // bytes become 8 and are shifted back afterwards.
        uint32_t ulDiskMiB = static_cast<uint32_t>(options.ullDiskBytes >> 20);
        ApplyEnvironmentMs("ORVEX_SIM_DISK_MIB", ulDiskMiB);
        // Widened before the shift, since 4096 MiB is already 2^32 bytes and would become 0 in 32
        // bits.
        options.ullDiskBytes = static_cast<uint64_t>(ulDiskMiB) << 20;
        // The old count is used, so the first device of a kind gets 0 and the second gets 1.
        const int nCopy = nSame[static_cast<int>(eKind) % 8]++;
        const sim::UsbDeviceIdentity identity = sim::SimDeviceIdentity(eKind);
        // The first copy leaves the option untouched; of two storage devices, the second has the
        // usual serial number with "-1" added, so the two can be told apart.
        if (nCopy > 0) options.strSerialNumber = identity.strSerialNumber + Utf8ToUtf16("-" + std::to_string(nCopy));
        uint8_t uchPort = identity.uchDefaultPort;
        auto isUsed = [&](uint8_t p) { return std::find(aUsedPorts.begin(), aUsedPorts.end(), p) != aUsedPorts.end(); };
        while (isUsed(uchPort) && uchPort <= sim::SIM_ROOT_HUB_PORTS) ++uchPort;
        // Reached with a port above the range only when the search upwards from the default port
        // found nothing; it then starts again at port 1. The test on uchPort in the loop's
        // condition ends it at the first free port.
        for (uint8_t p = 1; uchPort > sim::SIM_ROOT_HUB_PORTS && p <= sim::SIM_ROOT_HUB_PORTS; ++p)
            if (!isUsed(p)) uchPort = p;
        options.uchPort = uchPort;
        auto device = sim::CreateSimDevice(eKind, options);
        // A device that cannot be made or plugged is reported on standard error and skipped. Its
        // port is not marked as used, and the remaining devices are still plugged.
        if (!device || !machine.Plug(device, uchPort)) {
            std::fprintf(stderr, "orvex-serverd: cannot plug a simulated %s device\n", sim::SimDeviceKindName(eKind));
            continue;
        }
        aUsedPorts.push_back(uchPort);
        // Keyboards are also returned to the caller, which shares ownership of them with the
        // typing thread.
        if (auto keyboard = std::dynamic_pointer_cast<sim::CSimKeyboardDevice>(device)) aKeyboards.push_back(keyboard);
    }
    return aKeyboards;
}

// Lets the simulated keyboards type "orvex" and Enter over and over, so that
// a client's keyboard driver has reports to read; never more than a few
// reports wait for a reader.
class CKeyboardTypist {
public:
    // No thread is started without keyboards or with an interval of 0. The destructor calls Join
    // in that case too, so CThread has to accept a Join without a Start.
    CKeyboardTypist(std::vector<std::shared_ptr<sim::CSimKeyboardDevice>> aKeyboards, uint32_t ulIntervalMs)
        : m_aKeyboards(std::move(aKeyboards)), m_ulIntervalMs(ulIntervalMs) {
        if (!m_aKeyboards.empty() && m_ulIntervalMs != 0) m_thread.Start([this] { Run(); });
    }
    // The flag is set under the lock, so Run cannot miss it between testing and going to sleep.
    // Join then waits until the thread has stopped using the members.
    ~CKeyboardTypist() {
        {
            std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.Join();
    }

private:
    void Run() {
        static constexpr uint8_t kKeys[] = {0x12, 0x15, 0x19, 0x08, 0x1B, sim::HID_KEY_ENTER};  // o r v e x Enter
        size_t nNext = 0;
        std::unique_lock lock(m_mutex);
        // wait_for returns the predicate's value: false after a full interval, which types one
        // key, and true once stopping, which ends the loop without waiting out the interval. At
        // 250 ms the six keys take 1.5 seconds.
        while (!m_cv.wait_for(lock, std::chrono::milliseconds(m_ulIntervalMs), [&] { return m_bStop; })) {
            // Every keyboard is offered the same key in a round. One with 16 reports waiting
            // misses that key, since nNext moves on regardless, so a slow reader sees gaps in the
            // word.
            for (const auto& keyboard : m_aKeyboards)
                if (keyboard->QueuedReports() < 16) keyboard->InjectKeyPress(kKeys[nNext % sizeof(kKeys)]);
            ++nNext;
        }
    }

    std::vector<std::shared_ptr<sim::CSimKeyboardDevice>> m_aKeyboards;
    const uint32_t m_ulIntervalMs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    // Declared last, so the members the thread uses are constructed before it and destroyed after
    // it.
    CThread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before the first output, because a stream's buffering may only be set before it is
    // used.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Accepted only as the sole argument; beside others, ParseOptions rejects it as unknown.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts("orvex-serverd " ORVEX_VERSION);
        return 0;
    }
    OPTIONS options;
    std::string strError;
    if (!ParseOptions(argc, argv, options, strError)) {
        std::fprintf(stderr, "orvex-serverd: %s\n\n%s", strError.c_str(), kHelp);
        return kExitUsage;
    }
    // Comes before the check of rights, so that any user can read the help.
    if (options.bHelp) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The rights are those the machine's drivers need; a simulated machine needs none.
    if (!options.bSimulate && !IsAdministrator()) {
        std::fprintf(stderr, "%s\n", kAdministratorRequired);
        return kExitNotAdministrator;
    }

    // Before any thread starts, so that only the watcher receives them.
    BlockStopSignals();

    // A port of -1 and an empty TLS mode are passed on as they are and leave the choice to the
    // profile.
    SERVER_FRAMEWORK_OPTIONS frameworkOptions;
    frameworkOptions.nPort = options.nPort;
    frameworkOptions.oTlsMode = options.oTlsMode;
    // Each call gets the field itself, so a variable that is not set leaves the engine's own
    // default in place.
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_MS", frameworkOptions.timings.keepAlive.ulIntervalMs);
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_WAIT_MS", frameworkOptions.timings.keepAlive.ulResponseWaitMs);
    ApplyEnvironmentMs("ORVEX_TEST_DISCONNECT_WAIT_MS", frameworkOptions.timings.ulDisconnectWaitMs);
    ApplyEnvironmentMs("ORVEX_TEST_MINUTE_MS", frameworkOptions.timings.ulMinuteMs);
    ApplyEnvironmentMs("ORVEX_TEST_AUTH_DELAY_MS", frameworkOptions.timings.ulAuthDelayMs);
    ApplyEnvironmentMs("ORVEX_TEST_AUTH_DELAY_MAX_MS", frameworkOptions.timings.ulAuthDelayMaxMs);
    ApplyEnvironmentMs("ORVEX_TEST_TLS_HANDSHAKE_MS", frameworkOptions.timings.tls.ulHandshakeMs);
    ApplyEnvironmentMs("ORVEX_TEST_RESUME_GRACE_MS", frameworkOptions.timings.ulResumeGraceMs);
    uint32_t ulKeyboardIntervalMs = 250;
    ApplyEnvironmentMs("ORVEX_SIM_KEYBOARD_INTERVAL_MS", ulKeyboardIntervalMs);

    // Stays empty on a real machine, and the typist below then starts no thread.
    std::vector<std::shared_ptr<sim::CSimKeyboardDevice>> aKeyboards;
    std::unique_ptr<IServerPlatform> platform;
    if (options.bSimulate) {
        auto machine = std::make_shared<sim::CSimServerMachine>();
        aKeyboards = PlugDevices(*machine, options.aKinds);
        platform = sim::CreateSimServerPlatform(machine, GetProgramFilePath());
        machine->WaitForNotifications();
    } else {
        std::string strWhy;
        // A null platform comes with its reason in strWhy. Nothing has been shared yet, so
        // returning directly leaves nothing to undo.
        platform = CreateLinuxServerPlatform(GetProgramFilePath(), strWhy);
        if (!platform) {
            std::fprintf(stderr, "orvex-serverd: the machine's USB devices cannot be reached: %s\n", strWhy.c_str());
            return kExitStartFailed;
        }
    }

    // The queue and the observer are declared outside the block below because the watcher, the
    // notification and the controller hold references to them and must be gone first.
    CEventQueue queue;
    CPrintingObserver observer;
    int nExit = 0;
    {
        // Stop queues behind events already waiting, so those are handled first, and a signal
        // during start-up takes effect once the loop below is reached.
        CStopSignalWatcher signalWatcher([&queue] { queue.Post(EEvent::Stop); });
        // Registered before the controller starts, so a device that comes or goes during Init
        // still leaves an event for the loop.
        std::unique_ptr<IDeviceNotification> notification =
            platform->DeviceTree().RegisterDeviceNotification([&queue](const DeviceChangeEvent& event) {
                // Whatever is not an arrival is queued as a removal.
                queue.Post(event.eChange == DeviceChange::Arrival ? EEvent::Arrival : EEvent::Removal);
            });
        // Lives outside the controller's block, so the keyboards go on typing until every device
        // has been unshared.
        CKeyboardTypist typist(std::move(aKeyboards), ulKeyboardIntervalMs);
        {
            CServerDeviceController controller(*platform, observer, frameworkOptions);
            if (!controller.Init()) {
                std::fprintf(stderr, "orvex-serverd: the server engine did not start\n");
                // Recorded instead of returned, so a failed start leaves through the same clean-up
                // as a normal end.
                nExit = kExitStartFailed;
            } else {
                const PASSWORD_SETTING password = ReadPasswordSetting(controller.Framework().Profile());
                if (password.bEnabled && password.bUnreadable)
                    PrintLine("stored password unreadable: clients that send a password are refused until a new one is set");
                // With encryption off nothing is printed. Otherwise the line shows the
                // certificate's fingerprint for comparison on the client, or says that there is
                // none.
                const ETlsMode eTls = controller.Framework().TlsMode();
                const std::string strPrint = controller.Framework().TlsFingerprint();
                if (eTls != ETlsMode::Off && strPrint.empty())
                    PrintLine("encryption: no key and certificate");
                else if (eTls != ETlsMode::Off)
                    PrintLine(std::string(eTls == ETlsMode::Required ? "encryption required" : "encryption on") +
                              ", certificate " + strPrint);
                // The returned port is the one printed, so --port=0 shows the port that was
                // picked. A result of 0 does not end the program: the shares and --connect below
                // go ahead without a listener.
                const int32_t nPort = controller.Framework().WaitUntilListening(10000);
                if (nPort != 0)
                    PrintLine("listening on port " + std::to_string(nPort));
                else
                    PrintLine("not listening on port " +
                              std::to_string(options.nPort >= 0 ? options.nPort
                                                                : static_cast<int32_t>(controller.Framework().Profile().GetInt(
                                                                      PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT,
                                                                      DEFAULT_SERVER_PORT))));
                if (options.bShareAll) {
                    // Automatic shares may still be running after Init. Waiting for them brings
                    // bShared up to date, so the loop does not share a device a second time.
                    controller.WaitForShareJobs();
                    for (const DEV_INFO& item : controller.Items()) {
                        if (item.bShared) continue;
                        DEVICE_DETAILS record;
                        uint16_t usVid = 0, usPid = 0;
                        // Without --devices every unshared item is wanted. With it, the item's
                        // record must be found, give both IDs and match a pair; a device whose IDs
                        // cannot be read is left out.
                        const bool bWanted =
                            options.aDevices.empty() ||
                            (controller.Framework().GetDeviceRecord(item.nDevIndex, record) && RecordIds(record, usVid, usPid) &&
                             std::find(options.aDevices.begin(), options.aDevices.end(), std::make_pair(usVid, usPid)) !=
                                 options.aDevices.end());
                        if (bWanted) controller.Share(item.nDevIndex);
                    }
                }
                if (!options.strConnectHost.empty()) {
                    // The shares started above must finish first, so that the client finds the
                    // devices when it is called.
                    controller.WaitForShareJobs();
                    // Takes the place of the desktop's dialog: it fills in the host and port from
                    // the command line and answers true, as OK would. It refers to options, which
                    // outlives the controller.
                    controller.Framework().SetConnectDialog([&](std::u16string& strHost, int32_t& nPort) {
                        strHost = Utf8ToUtf16(options.strConnectHost);
                        nPort = options.nConnectPort;
                        return true;
                    });
                    const std::string strTarget =
                        JoinHostPort(options.strConnectHost, static_cast<uint32_t>(options.nConnectPort));
                    // Called once without a retry; after a failure the program keeps serving.
                    PrintLine(controller.ConnectToClient() ? "connected to client " + strTarget
                                                           : "connect to client " + strTarget + " failed");
                }
                // Device changes are handled one at a time on the main thread, the same thread
                // that created the controller and will shut it down.
                for (;;) {
                    const EEvent eEvent = queue.Take();
                    if (eEvent == EEvent::Stop) break;
                    if (eEvent == EEvent::Arrival)
                        controller.OnDeviceArrival();
                    else
                        controller.OnDeviceRemoval();
                }
                // Printed before the unsharing, so the "unshared" lines that follow belong to the
                // shutdown.
                PrintLine("stopping");
                // A share still in progress would not yet show as shared in Items and would be
                // passed over by the loop below.
                controller.WaitForShareJobs();
                for (const DEV_INFO& item : controller.Items())
                    if (item.bShared) controller.StopSharing(item.nDevIndex);
            }
        }
        // Ended only after the controller is gone. Events that arrive in between go no further
        // than the queue, which nobody reads any more.
        notification.reset();
    }
    return nExit;
}
