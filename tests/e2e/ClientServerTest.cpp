// The main job end to end: orvex-serverd and orvex-client-cli as separate
// processes on loopback, each in a temporary home, with short protocol
// timings. Some cases use a client engine inside the test as one more
// client, where a request's exact answer matters.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "common/platform/Profile.h"
#include "server/engine/IPFilter.h"
#include "server/engine/PasswordSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ServerdProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_SERVERD_PATH
#error "ORVEX_SERVERD_PATH must name the orvex-serverd program"
#endif
#ifndef ORVEX_CLIENT_CLI_PATH
#error "ORVEX_CLIENT_CLI_PATH must name the orvex-client-cli program"
#endif

namespace orvex::test {
namespace {

// Generous for sanitizer builds; a passing run waits only for what it expects.
constexpr int kLineWaitMs = 30000;
// Kept as text because it goes straight into the environment, where it serves as both the
// keep-alive interval and the wait for an answer.
const char* const kKeepAliveMs = "200";

std::map<std::string, std::string> HomeEnvironment(const CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")},
            {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},
            {"ORVEX_TEST_KEEPALIVE_MS", kKeepAliveMs},
            {"ORVEX_TEST_KEEPALIVE_WAIT_MS", kKeepAliveMs},
            {"ORVEX_TEST_DISCONNECT_WAIT_MS", "2000"},
            {"ORVEX_TEST_RESPONSE_MS", "5000"},
            {"ORVEX_TEST_RESUME_GRACE_MS", "1000"},
            {"ORVEX_TEST_RECONNECT_MS", "50"},
            {"ORVEX_SIM_KEYBOARD_INTERVAL_MS", "20"}};
}

// Runs fn with this process's XDG folders pointing into home (for writing a profile).
template <class Fn>
void InHome(const CTempDir& home, Fn&& fn) {
    const char* aNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
    std::string aSaved[3];
    bool aHad[3];
    const std::map<std::string, std::string> env = HomeEnvironment(home);
    for (int i = 0; i < 3; ++i) {
        const char* pszOld = std::getenv(aNames[i]);
        aHad[i] = pszOld != nullptr;
        // Copied at once, since the setenv() below may invalidate the pointer getenv() returned.
        if (pszOld) aSaved[i] = pszOld;
        setenv(aNames[i], env.at(aNames[i]).c_str(), 1);
    }
    // A failed ASSERT inside fn leaves only the lambda, so the old values are still put back and
    // the test goes on.
    fn();
    for (int i = 0; i < 3; ++i) {
        // A variable that was unset is removed again, because set but empty is not the same as
        // unset.
        if (aHad[i])
            setenv(aNames[i], aSaved[i].c_str(), 1);
        else
            unsetenv(aNames[i]);
    }
}

// Holds one server and the homes of both sides. A test starts the server first, since the port in
// ServerArg() and ServerLabel() is known only then, and afterwards follows the programs through
// their output lines and exit codes. Clients are locals of the test body, so they are gone before
// the fixture removes the homes.
class ClientServerTest : public ::testing::Test {
protected:
    // Starts orvex-serverd on a free port; the devices are listed in this order (ids 0, 1, 2...).
    bool StartServer(const std::string& strKinds, const std::vector<std::string>& aExtra = {}) {
        // Sets m_pServer and m_nPort. Tests wrap the call in ASSERT_TRUE because nothing after it
        // makes sense without a port.
        return StartSharingServerd(m_pServer, ORVEX_SERVERD_PATH, strKinds, HomeEnvironment(m_serverHome), kLineWaitMs,
                                   m_nPort, aExtra);
    }
    std::string ServerArg() const { return "--server=127.0.0.1:" + std::to_string(m_nPort); }
    std::string ServerLabel() const { return "127.0.0.1:" + std::to_string(m_nPort); }

    std::unique_ptr<CChildProcess> StartClient(std::vector<std::string> aArgs, const CTempDir& home) {
        // The first element is the program to run, so the path goes in front of the caller's
        // options.
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        return std::make_unique<CChildProcess>(aArgs, HomeEnvironment(home));
    }
    // Clients started this way share m_clientHome. A test that runs two at once gives one of them
    // its own home through the other overload.
    std::unique_ptr<CChildProcess> StartClient(std::vector<std::string> aArgs) { return StartClient(aArgs, m_clientHome); }

    // Ends the server with SIGTERM and demands exit code 0, so a clean stop is part of each test
    // that calls it. m_pServer is kept, so its output can still be read.
    void StopServer() {
        if (!m_pServer) return;
        m_pServer->Signal(SIGTERM);
        EXPECT_EQ(m_pServer->Wait(kLineWaitMs), 0) << m_pServer->Output();
    }

    // Both homes are declared before m_pServer: members are destroyed in reverse order, so the
    // process object goes before the folders it works in.
    CTempDir m_serverHome;
    CTempDir m_clientHome;
    std::unique_ptr<CChildProcess> m_pServer;
    int m_nPort = 0;
};

TEST_F(ClientServerTest, ListsEveryDeviceAndExits) {
    ASSERT_TRUE(StartServer("storage,loopback,keyboard"));
    auto pClient = StartClient({ServerArg(), "--list"});
    ASSERT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("connected to " + ServerLabel()), 1u);
    EXPECT_EQ(pClient->CountLines(" listed (available): "), 3u) << pClient->Output();
    // The client has already exited, so its output is complete and a wait of 0 is enough.
    EXPECT_TRUE(pClient->WaitForLine("Flash Disk", 0));
    EXPECT_TRUE(pClient->WaitForLine("Loopback", 0));
    EXPECT_TRUE(pClient->WaitForLine("Keyboard", 0));
    StopServer();
}

// Storage commands of 1 MiB (as a slow link's test uses) verify too; a size
// the driver cannot issue is refused on the command line.
TEST_F(ClientServerTest, StorageCommandsOfAnotherSizeVerifyAndABadSizeIsRefused) {
    ASSERT_TRUE(StartServer("storage"));
    // 8388608 bytes in commands of 1048576 make 8 commands each way.
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all", "--storage-bytes=8388608",
                                "--storage-chunk=1048576"});
    ASSERT_TRUE(pClient->WaitForLine("storage: state=completed", kLineWaitMs)) << pClient->Output();
    // The totals must be there once completion is reported, hence the wait of 0.
    EXPECT_TRUE(pClient->WaitForLine("written=8388608 read=8388608 verified=8388608 mismatches=0", 0)) << pClient->Output();
    pClient->Signal(SIGTERM);
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    for (const char* pszChunk : {"--storage-chunk=0", "--storage-chunk=1000", "--storage-chunk=33554432"}) {
        auto pBad = StartClient({ServerArg(), "--simulate", pszChunk});
        // Exit code 1 means the command line itself was refused. Elsewhere in these tests 0 is a
        // clean end, 2 a server that was lost or could not be connected, and 3 a server that
        // turned the client away.
        EXPECT_EQ(pBad->Wait(kLineWaitMs), 1) << pszChunk << ": " << pBad->Output();
    }
}

TEST_F(ClientServerTest, DataIsVerifiedThroughEverySimulatedDeviceAndBothStopCleanly) {
    ASSERT_TRUE(StartServer("storage,loopback,keyboard"));
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all", "--storage-bytes=8388608"});
    ASSERT_TRUE(pClient->WaitForLine("storage: state=completed", kLineWaitMs)) << pClient->Output();
    ASSERT_TRUE(pClient->WaitForLine("loopback: state=completed", kLineWaitMs)) << pClient->Output();
    EXPECT_EQ(pClient->CountLines(" attached as serial "), 3u);
    // Two, not three: storage and loopback have finished, while the keyboard gives its result only
    // when it is removed, which is checked after the detach below.
    EXPECT_EQ(pClient->CountLines("passed"), 2u) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("written=8388608 read=8388608 verified=8388608 mismatches=0", 0)) << pClient->Output();
    EXPECT_EQ(m_pServer->CountLines(" attached by 127.0.0.1"), 3u);
    // The server's keyboard types "orvex" and Enter by itself.
    EXPECT_TRUE(pClient->WaitForLine(" typed: orvex", kLineWaitMs)) << pClient->Output();

    // Detach from the client's side: every device is given back, the server sees it free.
    pClient->Signal(SIGTERM);
    // Waiting for the exit first makes the counts below final.
    ASSERT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    EXPECT_EQ(pClient->CountLines(" detached"), 3u);
    const std::optional<std::string> keyboard = pClient->WaitForLine("keyboard: state=removed", 0);
    ASSERT_TRUE(keyboard) << pClient->Output();
    EXPECT_NE(keyboard->find("passed"), std::string::npos) << "the server's keyboard typed, the driver read reports";
    // The server may notice the released devices after the client has gone, so these lines get the
    // full wait.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(m_pServer->WaitForLine("device " + std::to_string(i) + " available", kLineWaitMs)) << m_pServer->Output();
    StopServer();
}

// One server, a client over each family at once: the storage job over IPv6
// verifies, and the server names each client by its own address.
TEST_F(ClientServerTest, StorageTransferOverIPv6VerifiesBesideAnIPv4Client) {
    ASSERT_TRUE(StartServer("storage,loopback"));
    const std::string strPort = std::to_string(m_nPort);
    auto pClient6 = StartClient({"--server=[::1]:" + strPort, "--simulate", "--attach=all", "--storage-bytes=8388608"});
    ASSERT_TRUE(pClient6->WaitForLine("storage: state=completed", kLineWaitMs)) << pClient6->Output();
    EXPECT_TRUE(pClient6->WaitForLine("written=8388608 read=8388608 verified=8388608 mismatches=0", 0))
        << pClient6->Output();
    EXPECT_EQ(pClient6->CountLines("connected to [::1]:" + strPort), 1u) << pClient6->Output();
    EXPECT_TRUE(m_pServer->WaitForLine("device 1 attached by ::1", kLineWaitMs)) << m_pServer->Output();
    EXPECT_EQ(m_pServer->CountLines(" attached by ::1"), 2u) << m_pServer->Output();

    // Meanwhile a client over IPv4 sees both devices taken.
    CTempDir otherHome;
    auto pClient4 = StartClient({ServerArg(), "--list"}, otherHome);
    EXPECT_EQ(pClient4->Wait(kLineWaitMs), 0) << pClient4->Output();
    EXPECT_EQ(pClient4->CountLines("connected to " + ServerLabel()), 1u) << pClient4->Output();
    EXPECT_EQ(pClient4->CountLines(" listed (in use): "), 2u) << pClient4->Output();
    pClient6->Signal(SIGTERM);
    EXPECT_EQ(pClient6->Wait(kLineWaitMs), 0) << pClient6->Output();
    StopServer();
}

// The filter judges each client by the address it really comes from.
TEST_F(ClientServerTest, IpFilterHoldsForBothFamilies) {
    struct Case {
        const char* pszName;
        int32_t nMode;
        std::u16string strEntry;
        bool bIPv4Listed, bIPv6Listed;
    };
    const Case aCases[] = {
        {"allow only IPv4 loopback", IPFILTER_ALLOW_ONLY, u"127.0.0.1", true, false},
        {"block IPv6 loopback", IPFILTER_BLOCK, u"0::1", true, false},
        {"block IPv4 loopback as mapped", IPFILTER_BLOCK, u"::ffff:127.0.0.1", false, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        InHome(m_serverHome, [&] {
            CProfile profile("Orvex-Server");
            CIPFilterPropertyPage filter(profile);
            filter.SetFilterMode(c.nMode);
            filter.SetBlockedList(c.nMode == IPFILTER_BLOCK ? std::vector<std::u16string>{c.strEntry}
                                                            : std::vector<std::u16string>{});
            filter.SetAllowedList(c.nMode == IPFILTER_ALLOW_ONLY ? std::vector<std::u16string>{c.strEntry}
                                                                 : std::vector<std::u16string>{});
            filter.SaveIPFilter();
        });
        ASSERT_TRUE(StartServer("loopback"));
        const std::string strPort = std::to_string(m_nPort);
        for (const bool bIPv6 : {false, true}) {
            const std::string strLabel = bIPv6 ? "[::1]:" + strPort : ServerLabel();
            auto pClient = StartClient({"--server=" + strLabel, "--list"});
            const bool bListed = bIPv6 ? c.bIPv6Listed : c.bIPv4Listed;
            EXPECT_EQ(pClient->Wait(kLineWaitMs), bListed ? 0 : 3) << pClient->Output();
            EXPECT_EQ(pClient->CountLines("server " + strLabel + " refused this client"), bListed ? 0u : 1u)
                << pClient->Output();
        }
        StopServer();
        m_pServer.reset();
    }
}

TEST_F(ClientServerTest, ServerStoppingUnsharesAttachedDevicesAndTheClientUnplugsThem) {
    ASSERT_TRUE(StartServer("keyboard"));
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all"});
    ASSERT_TRUE(pClient->WaitForLine(" attached as serial ", kLineWaitMs)) << pClient->Output();
    // The typing is awaited before the server stops, so the keyboard has done its work when it is
    // pulled.
    ASSERT_TRUE(pClient->WaitForLine(" typed: orvex", kLineWaitMs)) << pClient->Output();
    ASSERT_TRUE(m_pServer->WaitForLine(" attached by ", kLineWaitMs));
    // Stopped in the middle of the test, with the device still attached: the server must end with
    // code 0 even so.
    StopServer();
    // State 2 first, then 6; the virtual device's host side ends (its result comes at eject).
    ASSERT_TRUE(pClient->WaitForLine("device " + ServerLabel() + " 0 detached by server", kLineWaitMs)) << pClient->Output();
    ASSERT_TRUE(pClient->WaitForLine("device " + ServerLabel() + " 0 unshared", kLineWaitMs)) << pClient->Output();
    // Finding both lines does not prove their order, so their positions are compared.
    EXPECT_LT(pClient->IndexOf("0 detached by server"), pClient->IndexOf("0 unshared"));
    EXPECT_TRUE(pClient->WaitForLine("keyboard: state=removed", kLineWaitMs)) << pClient->Output();
    // With its only server gone the client has nothing left to do.
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " lost", kLineWaitMs)) << pClient->Output();
    // The client ends by itself here; no signal was sent to it.
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 2);
}

// Three clients meet at one keyboard: A holds it, B waits for it, and C, an engine inside this
// test, sees the state changes and the exact refusal. Each step is awaited before the next,
// because the outcome depends on who asks first.
TEST_F(ClientServerTest, DeviceHeldByAnotherClientIsAttachedWhenFreed) {
    ASSERT_TRUE(StartServer("loopback,keyboard"));
    // Client C, inside the test, is connected before the device is taken.
    CTempDir engineLog;
    CLIENT_FRAMEWORK_OPTIONS options;
    options.bOpenLog = false;
    options.ulResponseWaitMs = 5000;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> aStates;
    // Captures the mutex, cv and aStates by reference. pFramework is declared after them and so is
    // destroyed first, also when an ASSERT leaves the test early; keep that order, or a late
    // callback could touch dead locals.
    options.pfnPostDeviceStatus = [&](SERVER_INFO*, std::unique_ptr<DEV_STATUS> pStatus) {
        std::lock_guard lock(mutex);
        const uint32_t eDevState = pStatus->eDevState;  // a packed field: copied, never bound
        aStates.push_back(eDevState);
        cv.notify_all();
    };
    // Searches all states heard so far, not just the latest, so one that arrived before the call
    // is not missed. For the same reason a state once heard also satisfies any later wait for it.
    auto waitState = [&](uint32_t eState) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kLineWaitMs),
                           [&] { return std::find(aStates.begin(), aStates.end(), eState) != aStates.end(); });
    };
    auto pFramework = std::make_unique<CClientFramework>(std::move(options));
    // Connect, authenticate, then fetch the list, each step needing the one before. The password
    // is empty because this server has none set.
    SERVER_INFO* pServer = pFramework->ConnectWithServer(u"127.0.0.1", static_cast<uint32_t>(m_nPort));
    ASSERT_NE(pServer, nullptr);
    ASSERT_TRUE(pFramework->AuthenticateWithServer(pServer, u""));
    auto pList = std::make_unique<DEVICE_LIST_BUFFER>();
    ASSERT_TRUE(pFramework->GetSharedDeviceList(pServer, *pList));

    // Client A takes the keyboard (id 1).
    CTempDir homeA;
    auto pClientA = StartClient({ServerArg(), "--simulate", "--attach=1"}, homeA);
    ASSERT_TRUE(pClientA->WaitForLine(" 1 attached as serial ", kLineWaitMs)) << pClientA->Output();
    EXPECT_TRUE(waitState(DevState_InUse)) << "the others hear state 3";
    // Starts at 0 so that the check below sees what the refused request filled in: the call
    // returns false and the status says why.
    uint8_t uchStatus = 0;
    EXPECT_FALSE(pFramework->ConnectToDevice(pServer, 1, &uchStatus));
    EXPECT_EQ(uchStatus, ConnectStatus_InUse);

    // Client B wants it too and waits.
    auto pClientB = StartClient({ServerArg(), "--simulate", "--attach=1"});
    ASSERT_TRUE(pClientB->WaitForLine(" 1 listed (in use)", kLineWaitMs)) << pClientB->Output();
    // A may let go only after this line; otherwise B could find the keyboard free and the waiting
    // would go untested.
    ASSERT_TRUE(pClientB->WaitForLine(" 1 waiting until available", kLineWaitMs)) << pClientB->Output();

    // A lets go: C hears state 2, B attaches.
    pClientA->Signal(SIGTERM);
    EXPECT_EQ(pClientA->Wait(kLineWaitMs), 0);
    EXPECT_TRUE(waitState(DevState_Available));
    EXPECT_TRUE(pClientB->WaitForLine(" 1 available", kLineWaitMs)) << pClientB->Output();
    EXPECT_TRUE(pClientB->WaitForLine(" 1 attached as serial ", kLineWaitMs)) << pClientB->Output();

    pFramework->Disconnect(pServer);
    // Destroys the engine, and with it the source of the callbacks, before the remaining processes
    // are stopped.
    pFramework.reset();
    pClientB->Signal(SIGTERM);
    EXPECT_EQ(pClientB->Wait(kLineWaitMs), 0);
    StopServer();
}

TEST_F(ClientServerTest, ServerKilledIsReportedLostAndItsDevicesUnplugged) {
    ASSERT_TRUE(StartServer("keyboard"));
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all"});
    ASSERT_TRUE(pClient->WaitForLine(" attached as serial ", kLineWaitMs)) << pClient->Output();
    ASSERT_TRUE(pClient->WaitForLine(" typed: orvex", kLineWaitMs)) << pClient->Output();
    // SIGKILL cannot be caught, so the server says no goodbye and the client has to learn of the
    // loss from the broken connection.
    m_pServer->Signal(SIGKILL);
    // The result is not checked, since a killed process has no clean exit code. That is also why
    // StopServer() is not used here.
    m_pServer->Wait(kLineWaitMs);
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " lost", kLineWaitMs)) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("keyboard: state=removed", kLineWaitMs)) << pClient->Output();
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 2);
}

// --reconnect: the server's process is gone (nothing to resume), so the
// client tries it again and, once it is back, attaches the device it had.
TEST_F(ClientServerTest, ServerStartedAgainIsReconnectedAndItsDeviceAttachedAgain) {
    ASSERT_TRUE(StartServer("keyboard"));
    const int nPort = m_nPort;
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all", "--reconnect"});
    ASSERT_TRUE(pClient->WaitForLine(" attached as serial ", kLineWaitMs)) << pClient->Output();
    m_pServer->Signal(SIGKILL);
    m_pServer->Wait(kLineWaitMs);
    ASSERT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " lost", kLineWaitMs)) << pClient->Output();
    // It tried to resume first, and gave up at once: nothing listened any more.
    EXPECT_EQ(pClient->CountLines("server " + ServerLabel() + " reconnecting"), 1u) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("server " + ServerLabel() + " given up"), 1u) << pClient->Output();
    EXPECT_EQ(pClient->CountLines(" resumed"), 0u);
    ASSERT_TRUE(StartServer("keyboard", {"--port=" + std::to_string(nPort)}));
    ASSERT_EQ(m_nPort, nPort);
    EXPECT_TRUE(WaitUntil([&] { return pClient->CountLines(" attached as serial ") == 2; }, std::chrono::milliseconds(kLineWaitMs)))
        << pClient->Output();
    EXPECT_EQ(pClient->CountLines("connected to " + ServerLabel()), 2u) << pClient->Output();
    pClient->Signal(SIGTERM);
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    StopServer();
}

TEST_F(ClientServerTest, FrozenServerIsFoundDeadByTheKeepAlive) {
    ASSERT_TRUE(StartServer("keyboard"));
    auto pClient = StartClient({ServerArg(), "--simulate", "--attach=all"});
    ASSERT_TRUE(pClient->WaitForLine(" attached as serial ", kLineWaitMs)) << pClient->Output();
    ASSERT_TRUE(pClient->WaitForLine(" typed: orvex", kLineWaitMs)) << pClient->Output();
    // The connection stays open; only the keep-alive can tell (200 ms rounds, three misses).
    m_pServer->Signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    // The attach waits to resume, within the grace period, and is then given up.
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " reconnecting", kLineWaitMs)) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " given up", kLineWaitMs)) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " lost", kLineWaitMs)) << pClient->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(pClient->WaitForLine("keyboard: state=removed", kLineWaitMs)) << pClient->Output();
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 2);
    m_pServer->Signal(SIGKILL);
}

TEST_F(ClientServerTest, WrongPasswordIsRefusedTheRightOneAccepted) {
    // Written before the server starts, so the password is in place for the first client.
    InHome(m_serverHome, [] {
        CProfile profile("Orvex-Server");
        ASSERT_TRUE(WritePasswordSetting(profile, true, u"open sesame"));
    });
    ASSERT_TRUE(StartServer("loopback"));
    auto pWrong = StartClient({ServerArg(), "--password=guess", "--list"});
    EXPECT_EQ(pWrong->Wait(kLineWaitMs), 3) << pWrong->Output();
    EXPECT_TRUE(pWrong->WaitForLine("authentication with " + ServerLabel() + " failed", 0));
    // A client that fails authentication must not learn of any device.
    EXPECT_EQ(pWrong->CountLines(" listed "), 0u);

    auto pNone = StartClient({ServerArg(), "--list"});  // no terminal to ask on
    EXPECT_EQ(pNone->Wait(kLineWaitMs), 3) << pNone->Output();

    auto pRight = StartClient({ServerArg(), "--password=open sesame", "--list"});
    EXPECT_EQ(pRight->Wait(kLineWaitMs), 0) << pRight->Output();
    EXPECT_EQ(pRight->CountLines(" listed (available): "), 1u) << pRight->Output();

    // This password has 20 characters, which is too long. The client refuses it itself with code
    // 1, unlike the 3 that follows a server's refusal.
    auto pLong = StartClient({ServerArg(), "--password=twenty characters!!!", "--list"});
    EXPECT_EQ(pLong->Wait(kLineWaitMs), 1) << "stopped before anything is sent";
    StopServer();
}

TEST_F(ClientServerTest, ClientTheIpFilterBlocksIsRefused) {
    InHome(m_serverHome, [] {
        CProfile profile("Orvex-Server");
        CIPFilterPropertyPage filter(profile);
        filter.SetFilterMode(IPFILTER_BLOCK);
        // The clients of these tests come from loopback, so blocking this one address shuts out
        // the client below.
        filter.SetBlockedList({u"127.0.0.1"});
        filter.SaveIPFilter();
    });
    ASSERT_TRUE(StartServer("loopback"));
    auto pClient = StartClient({ServerArg(), "--list"});
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 3) << pClient->Output();
    // The message differs from a failed password although the exit code is 3 in both cases.
    EXPECT_TRUE(pClient->WaitForLine("server " + ServerLabel() + " refused this client", 0)) << pClient->Output();
    EXPECT_EQ(pClient->CountLines(" listed "), 0u);
    StopServer();
}

TEST_F(ClientServerTest, ServerCallsAWaitingClientBack) {
    {
        // Probes the help text first: a server without the option makes the test skip instead of
        // fail.
        CChildProcess help({ORVEX_SERVERD_PATH, "--help"});
        help.Wait(kLineWaitMs);
        if (!help.WaitForLine("--connect=", 0)) GTEST_SKIP() << "orvex-serverd has no --connect=HOST:PORT option yet";
    }
    // The usual order is reversed: the client starts first because the server has to be told its
    // port. With 0 the client picks the port and prints it.
    auto pClient = StartClient({"--wait=0", "--list"});
    const std::optional<std::string> listening = pClient->WaitForLine("listening for a server on port ", kLineWaitMs);
    ASSERT_TRUE(listening) << pClient->Output();
    // The port is what follows the last blank: "... on port 41234" gives "41234".
    const std::string strPort = listening->substr(listening->rfind(' ') + 1);
    ASSERT_TRUE(StartServer("loopback,keyboard", {"--connect=127.0.0.1:" + strPort}));
    // Listed under the caller's address and port 4540, whatever port the client listened on.
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("connected to 127.0.0.1:4540", 0)) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("device 127.0.0.1:4540 "), 2u) << pClient->Output();
    StopServer();
}

TEST_F(ClientServerTest, ServerCallsAWaitingClientBackOverIPv6) {
    auto pClient = StartClient({"--wait=0", "--list"});
    const std::optional<std::string> listening = pClient->WaitForLine("listening for a server on port ", kLineWaitMs);
    ASSERT_TRUE(listening) << pClient->Output();
    const std::string strPort = listening->substr(listening->rfind(' ') + 1);
    ASSERT_TRUE(StartServer("loopback,keyboard", {"--connect=[::1]:" + strPort}));
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("connected to [::1]:4540", 0)) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("device [::1]:4540 "), 2u) << pClient->Output();
    EXPECT_TRUE(m_pServer->WaitForLine("connected to client [::1]:" + strPort, kLineWaitMs)) << m_pServer->Output();
    StopServer();
}

TEST_F(ClientServerTest, AutoConnectFollowsTheProfilesLists) {
    ASSERT_TRUE(StartServer("loopback,keyboard"));
    // The instance ID of device 0 as the server lists it: "... [<instance id>]".
    const std::optional<std::string> listed = m_pServer->WaitForLine("device 0 listed: ", 0);
    ASSERT_TRUE(listed);
    // Takes what stands between the last '[' and the closing ']'. For "x [ab]" the size is 6 and
    // '[' is at 2, so 6 - 2 - 2 = 2 characters from position 3 give "ab".
    const std::string strInstanceId = listed->substr(listed->rfind('[') + 1, listed->size() - listed->rfind('[') - 2);
    InHome(m_clientHome, [&] {
        CProfile profile("Orvex-Client");
        // An entry switched off comes first: it is skipped.
        profile.WriteInt("Server AutoConnect List", "AutoConn List Size", 2);
        profile.WriteString("Server#0", "Name", "127.0.0.1");
        // A port other than the server's: were the entry not skipped, the client would try a
        // connection that has no part in this test.
        profile.WriteInt("Server#0", "Port", 1);
        profile.WriteInt("Server#0", "AutoConnect Enabled", 0);
        profile.WriteString("Server#1", "Name", "127.0.0.1");
        // The real port is known only once the server runs, so the profile is written after
        // StartServer().
        profile.WriteInt("Server#1", "Port", static_cast<uint32_t>(m_nPort));
        profile.WriteInt("Server#1", "AutoConnect Enabled", 1);
        profile.WriteInt("Device AutoConnect List", "AutoConn DeviceList Size", 1);
        profile.WriteString("Device#0", "Device HardwareId", strInstanceId);
        profile.WriteInt("Device#0", "Device AutoConnect Enabled", 1);
    });
    // Names no server or device; both come from the profile in m_clientHome, the home this
    // overload uses.
    auto pClient = StartClient({"--auto", "--simulate"});
    // Server device 0 is the loopback device; its id at the server may differ.
    ASSERT_TRUE(pClient->WaitForLine(" attached as serial ", kLineWaitMs)) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine(" loopback: state=completed", kLineWaitMs)) << pClient->Output();
    pClient->Signal(SIGTERM);
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0);
    // Counted after the exit, so a late second connection or attachment would show.
    EXPECT_EQ(pClient->CountLines("connected to "), 1u) << pClient->Output();
    EXPECT_EQ(pClient->CountLines(" attached as serial "), 1u) << "only the listed device";
    StopServer();
}

// The profile's server list names servers by IPv6 literal too.
TEST_F(ClientServerTest, AutoConnectListReachesAServerNamedByItsIPv6Address) {
    ASSERT_TRUE(StartServer("loopback,keyboard"));
    InHome(m_clientHome, [&] {
        CProfile profile("Orvex-Client");
        profile.WriteInt("Server AutoConnect List", "AutoConn List Size", 1);
        profile.WriteString("Server#0", "Name", "::1");
        profile.WriteInt("Server#0", "Port", static_cast<uint32_t>(m_nPort));
        profile.WriteInt("Server#0", "AutoConnect Enabled", 1);
    });
    auto pClient = StartClient({"--auto", "--list", "--simulate"});
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();
    const std::string strLabel = "[::1]:" + std::to_string(m_nPort);
    EXPECT_EQ(pClient->CountLines("connected to " + strLabel), 1u) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("device " + strLabel + " "), 2u) << pClient->Output();
    StopServer();
}

TEST_F(ClientServerTest, EleventhServerConnectionIsRefusedByTheClient) {
    ASSERT_TRUE(StartServer("loopback"));
    std::vector<std::string> aArgs;
    // The same server eleven times: repeated arguments are not merged, so each one asks for a
    // connection of its own.
    for (int i = 0; i < 11; ++i) aArgs.push_back(ServerArg());
    aArgs.push_back("--list");
    auto pClient = StartClient(aArgs);
    // One failed connection is enough for code 2, although the other ten succeeded.
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 2) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("connected to "), 10u) << pClient->Output();
    EXPECT_EQ(pClient->CountLines("connection to " + ServerLabel() + " failed"), 1u);
    StopServer();
}

}  // namespace
}  // namespace orvex::test
