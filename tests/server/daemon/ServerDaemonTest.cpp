// orvex-serverd as a process: started on the simulated machine with a
// temporary profile, driven by a raw client, stopped with SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/platform/DataProtection.h"
#include "common/platform/Profile.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "server/engine/PasswordSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/TempDir.h"

// Runs the server program as a child process and checks it from outside, by its printed lines, its
// exit status and what a raw client sees. CDaemonProcess starts it with a profile below a given
// directory, and a reader thread gathers its output into a list of lines that the tests search
// under a lock. A typical test reads the port or a device id out of those lines, talks to the
// daemon, then sends a signal and waits for the exit. Lines stay in the list, so they can still be
// checked afterwards.
extern char** environ;

namespace orvex::test {
namespace {

// The daemon with its stdout read line by line.
class CDaemonProcess {
public:
    // bWithStderr: standard error comes in the lines too.
    CDaemonProcess(const std::vector<std::string>& aArgs, const std::string& strHome, bool bWithStderr = false) {
        int aPipe[2];
        // O_CLOEXEC keeps both pipe ends from leaking into this or a later child; the copies that
        // adddup2 makes on the standard descriptors do not carry the flag and stay open.
        EXPECT_EQ(pipe2(aPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aPipe[1], STDOUT_FILENO);
        if (bWithStderr) posix_spawn_file_actions_adddup2(&actions, aPipe[1], STDERR_FILENO);
        std::vector<std::string> aEnv = {"XDG_CONFIG_HOME=" + strHome + "/config", "XDG_DATA_HOME=" + strHome + "/data",
                                         "XDG_STATE_HOME=" + strHome + "/state", "HOME=" + strHome,
                                         "ORVEX_SIM_KEYBOARD_INTERVAL_MS=0", "ORVEX_TEST_DISCONNECT_WAIT_MS=2000"};
        // The test's own XDG_ and HOME values are left out, so the daemon cannot find a second
        // value beside the temporary ones above; the rest of the environment passes through.
        for (char** p = environ; *p; ++p)
            if (std::strncmp(*p, "XDG_", 4) != 0 && std::strncmp(*p, "HOME=", 5) != 0) aEnv.emplace_back(*p);
        std::vector<std::string> aArgv = {ORVEX_SERVERD_PATH};
        aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> argv, envp;
        // The pointers reach into the strings of aArgv and aEnv, so neither vector may change from
        // here until posix_spawn has returned.
        for (auto& s : aArgv) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : aEnv) envp.push_back(s.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, ORVEX_SERVERD_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or Read would never see the end of the output and
        // the destructor's join would hang.
        close(aPipe[1]);
        m_fdOut = aPipe[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~CDaemonProcess() {
        // A test that ended early leaves the daemon running. It has to die before the join,
        // because the reader ends only when the last write end of the pipe is closed; the
        // descriptor is closed last since the reader still uses it.
        if (m_pid > 0 && m_nStatus < 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_reader.joinable()) m_reader.join();
        close(m_fdOut);
    }

    // Waits for a line that starts with strPrefix and ends with strSuffix; gives it.
    bool WaitLine(const std::string& strPrefix, std::string& strLine, const std::string& strSuffix = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before any waiting, so a timeout of 0 just searches the lines
        // already read. The search starts at the first line each time, so calls need not follow
        // the order of the output.
        return m_cv.wait_for(lock, timeout, [&] {
            for (const std::string& strCandidate : m_lines) {
                // The length check keeps the subtraction below from going under zero and keeps
                // prefix and suffix from sharing characters. An empty suffix fits every line.
                if (strCandidate.rfind(strPrefix, 0) != 0 || strCandidate.size() < strPrefix.size() + strSuffix.size() ||
                    strCandidate.compare(strCandidate.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0)
                    continue;
                strLine = strCandidate;
                return true;
            }
            return false;
        });
    }
    bool WaitLine(const std::string& strWhole) {
        std::string strLine;
        return WaitLine(strWhole, strLine) && strLine == strWhole;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void Signal(int nSignal) { kill(m_pid, nSignal); }
    // The exit status, 128 + the signal for a killed process.
    int Wait() {
        // A child can be reaped only once, so the first result is kept and given again. A daemon
        // ended by SIGKILL (9) gives 137.
        if (m_nStatus >= 0) return m_nStatus;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_nStatus;
    }

private:
    // Runs on the reader thread until the pipe ends. A read may stop in the middle of a line, so
    // strPartial carries the rest over: after "dev" and then "ice 0\nsto" the list gains "device
    // 0" and "sto" waits for more. A last piece without a newline is not listed.
    void Read() {
        std::string strPartial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fdOut, buffer, sizeof(buffer));
            if (n <= 0) break;
            strPartial.append(buffer, static_cast<size_t>(n));
            size_t nEnd;
            while ((nEnd = strPartial.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(strPartial.substr(0, nEnd));
                strPartial.erase(0, nEnd + 1);
                m_cv.notify_all();
            }
        }
    }

    pid_t m_pid = -1;
    int m_nStatus = -1;
    int m_fdOut = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// The number after strPrefix in a line.
int NumberAfter(const std::string& strLine, const std::string& strPrefix) {
    // "listening on port 40123" with "port " gives 40123, as atoi stops at the first character
    // that is no digit. Without the prefix the result is -1, which fails a check for a port above
    // 0.
    const size_t nAt = strLine.find(strPrefix);
    return nAt == std::string::npos ? -1 : std::atoi(strLine.c_str() + nAt + strPrefix.size());
}

// The list index of the device the daemon listed (already) with this description.
std::string ListedIndex(CDaemonProcess& daemon, const std::string& strDescription) {
    // Nothing is waited for here, so the caller must first make sure the device's line has come.
    // The " [" after the description keeps a longer name from matching. Indexes from 16 up are not
    // tried, and "?" means not found.
    for (int i = 0; i < 16; ++i) {
        std::string strLine;
        const std::string strPrefix = "device " + std::to_string(i) + " listed: " + strDescription + " [";
        if (daemon.WaitLine(strPrefix, strLine, "]", std::chrono::milliseconds(0)))
            return std::to_string(i);
    }
    return "?";
}

TEST(ServerDaemonTest, ServesTheStorageDeviceAndUnsharesEverythingOnSigterm) {
    CTempDir home;
    CDaemonProcess daemon({"--simulate=storage,loopback", "--share-all", "--port=0"}, home.Path());
    std::string strLine;
    ASSERT_TRUE(daemon.WaitLine("listening on port ", strLine));
    const int nPort = NumberAfter(strLine, "port ");
    ASSERT_GT(nPort, 0);
    ASSERT_TRUE(daemon.WaitLine("device 1 listed: ", strLine));  // both are listed before any share
    const std::string strStorage = ListedIndex(daemon, "Elmfield Flash Disk");
    const std::string strLoopback = ListedIndex(daemon, "Corvid Loopback Device");
    ASSERT_NE(strStorage, "?");
    ASSERT_NE(strLoopback, "?");
    ASSERT_TRUE(daemon.WaitLine("device " + strStorage + " shared as id ", strLine));
    // The id from this line, not the list index, names the device in the protocol messages below.
    const auto uchStorage = static_cast<uint8_t>(NumberAfter(strLine, " id "));
    ASSERT_TRUE(daemon.WaitLine("device " + strLoopback + " shared as id ", strLine));

    CRawProtocolClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(client.SendGetDeviceList());
    Packet packet;
    ASSERT_TRUE(client.WaitFor(PType_DevListResp, packet));
    EXPECT_EQ(packet[DEVLIST_OFS_COUNT], 2);
    EXPECT_EQ(CServerUnderTest::Attach(client, uchStorage), ConnectStatus_Attached);
    EXPECT_TRUE(daemon.WaitLine("device " + strStorage + " attached by 127.0.0.1"));

    ASSERT_TRUE(client.SendUrb(uchStorage, DescriptorRequest(true, 1, 1, 18)));
    ASSERT_TRUE(client.WaitFor(PType_Urb, packet));
    const Bytes device = UrbDataOf(true, Bytes(packet.begin() + URB_REQ_OFS_URB, packet.end()));
    // A USB device descriptor is 18 bytes long, with the vendor id in bytes 8 and 9, low byte
    // first.
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(GetU16(device.data() + 8), 0x0E91);
    ASSERT_TRUE(client.SendUrb(uchStorage, DescriptorRequest(true, 2, 2, 255)));
    ASSERT_TRUE(client.WaitFor(PType_Urb, packet));
    const Bytes config = UrbDataOf(true, Bytes(packet.begin() + URB_REQ_OFS_URB, packet.end()));
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(config[1], 2);

    daemon.Signal(SIGTERM);
    // The client never detaches, so the shutdown has to take an attached device back. Everything
    // checked after Wait was printed or sent before the process ended.
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_TRUE(daemon.WaitLine("stopping"));
    EXPECT_TRUE(daemon.WaitLine("device " + strStorage + " unshared"));
    EXPECT_TRUE(daemon.WaitLine("device " + strLoopback + " unshared"));
    EXPECT_TRUE(client.WaitFor(PType_Disconnect, packet));
    EXPECT_TRUE(client.WaitForState(uchStorage, DevState_Unshared));
    EXPECT_TRUE(client.WaitForClose());
}

// The protection key went: the daemon says so at start and lets no client in
// by any password until a new one is set (here through the shared profile).
TEST(ServerDaemonTest, AStoredPasswordThatCannotBeReadIsReportedAndRefused) {
    CTempXdgHome xdg;  // this process and the daemon share the profile and the key's place
    CProfile profile(SERVER_PROFILE_TITLE);
    ASSERT_TRUE(WritePasswordSetting(profile, true, u"s3cret"));
    // The unlink succeeds only if there is a key file to remove. The saved value stays in the
    // profile, so the daemon meets a password it cannot decode.
    ASSERT_EQ(::unlink(GetDataProtectionKeyPath().c_str()), 0);

    CDaemonProcess daemon({"--simulate=keyboard", "--share-all", "--port=0"}, xdg.Dir().Path());
    ASSERT_TRUE(daemon.WaitLine("stored password unreadable: clients that send a password are refused until a new one is set"));
    std::string strLine;
    ASSERT_TRUE(daemon.WaitLine("listening on port ", strLine));
    const int nPort = NumberAfter(strLine, "port ");
    CRawProtocolClient client;
    ASSERT_TRUE(client.Connect(nPort));
    Packet packet;
    ASSERT_TRUE(client.SendAuth(u"s3cret"));
    ASSERT_TRUE(client.WaitFor(PType_AuthResp, packet));
    EXPECT_EQ(packet[AUTH_RESP_OFS_STATUS], AuthStatus_WrongPassword);

    // The daemon keeps running and the client stays connected: a refused attempt does not end the
    // connection, and the new password counts without a restart.
    ASSERT_TRUE(WritePasswordSetting(profile, true, u"n3w"));
    ASSERT_TRUE(client.SendAuth(u"n3w"));
    ASSERT_TRUE(client.WaitFor(PType_AuthResp, packet));
    EXPECT_EQ(packet[AUTH_RESP_OFS_STATUS], AuthStatus_Accepted);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

TEST(ServerDaemonTest, SigintStopsAnIdleServer) {
    CTempDir home;
    CDaemonProcess daemon({"--simulate=keyboard", "--port=0"}, home.Path());
    std::string strLine;
    ASSERT_TRUE(daemon.WaitLine("listening on port ", strLine));
    ASSERT_TRUE(daemon.WaitLine("device 0 listed: Dunmore Compact Keyboard [", strLine, "]"));
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(), 0);
    for (const std::string& strLine : daemon.Lines()) EXPECT_EQ(strLine.find("shared as"), std::string::npos);
}

TEST(ServerDaemonTest, CallsAWaitingClient) {
    CTempDir home;
    CRawProtocolClient waiting;
    // The roles are swapped here: the client must be listening before the daemon starts, as its
    // port goes into the --connect argument.
    const int nPort = waiting.Listen();
    ASSERT_NE(nPort, 0);
    const std::string strTarget = "127.0.0.1:" + std::to_string(nPort);
    CDaemonProcess daemon({"--simulate=loopback", "--share-all", "--port=0", "--connect=" + strTarget}, home.Path());
    ASSERT_TRUE(waiting.AcceptOne(std::chrono::seconds(20)));
    EXPECT_TRUE(daemon.WaitLine("connected to client " + strTarget));
    ASSERT_TRUE(waiting.SendGetDeviceList());
    Packet list;
    ASSERT_TRUE(waiting.WaitFor(PType_DevListResp, list));
    EXPECT_EQ(list[DEVLIST_OFS_COUNT], 1);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

TEST(ServerDaemonTest, TheMachinesOwnDevicesNeedRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "runs as root: it would share this machine's devices";
    CTempDir home;
    // Without --simulate the daemon goes for the real machine. No signal is sent, so it has to
    // give up by itself; standard error is read too, so the message is found on either stream.
    CDaemonProcess daemon({"--share-all", "--port=0"}, home.Path(), true);
    EXPECT_NE(daemon.Wait(), 0);
    EXPECT_TRUE(daemon.WaitLine("Orvex requires administrative privileges"));
    EXPECT_TRUE(daemon.WaitLine("Please run as administrator"));
    for (const std::string& strLine : daemon.Lines()) EXPECT_EQ(strLine.find("listening"), std::string::npos);
}

TEST(ServerDaemonTest, DevicesLimitShareAllToTheirIds) {
    CTempDir home;
    const sim::UsbDeviceIdentity keyboard = sim::SimDeviceIdentity(sim::SimDeviceKind::Keyboard);
    char szIds[16];
    std::snprintf(szIds, sizeof(szIds), "%04x:%04x", keyboard.usVendorId, keyboard.usProductId);
    CDaemonProcess daemon({"--simulate=storage,keyboard,loopback", "--share-all", "--port=0", std::string("--devices=ffff:0001,") + szIds},
                          home.Path());
    std::string strLine;
    ASSERT_TRUE(daemon.WaitLine("device ", strLine, "listed: Dunmore Compact Keyboard [" +
                                                        Utf16ToUtf8(sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(sim::SimDeviceKind::Keyboard))) + "]"));
    // "device " is 7 characters long, so the index starts at 7 and runs to the next space: "device
    // 2 listed: ..." gives "2".
    const std::string strKeyboard = strLine.substr(7, strLine.find(' ', 7) - 7);
    ASSERT_TRUE(daemon.WaitLine("device " + strKeyboard + " shared as id ", strLine));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    int nShared = 0;
    // Each match adds 1. The count stays at 1 only if ffff:0001 brought in neither of the other
    // two devices.
    for (const std::string& strOne : daemon.Lines()) nShared += strOne.find(" shared as id ") != std::string::npos;
    EXPECT_EQ(nShared, 1) << "only the keyboard";
}

TEST(ServerDaemonTest, CommandLine) {
    CTempDir home;
    struct Case {
        std::vector<std::string> args;
        bool bZeroExit;
    };
    // The --devices rows have a missing product id, a third part and a vendor id of more than four
    // hex digits; 99999 is above the highest port, 65535. Each row must make the daemon end by
    // itself, since Wait has no time limit.
    const Case cases[] = {
        {{"--help"}, true},
        {{"--simulate=storage", "--devices=46f4"}, false},
        {{"--simulate=storage", "--devices=46f4:1:2"}, false},
        {{"--simulate=storage", "--devices=12345:0001"}, false},
        {{"--simulate=storage,floppy"}, false},
        {{"--simulate=storage", "--port=99999"}, false},
        {{"--bogus"}, false},
        {{"--simulate=storage", "--connect=nohost"}, false},
        {{"--simulate=storage", "--connect=::1"}, false},    // a bare IPv6 address has no port
        {{"--simulate=storage", "--connect=[::1]"}, false},
        {{"--simulate=storage", "--connect=[::1]:0"}, false},
    };
    for (const Case& c : cases) {
        CDaemonProcess daemon(c.args, home.Path());
        const int nStatus = daemon.Wait();
        EXPECT_EQ(nStatus == 0, c.bZeroExit) << (c.args.empty() ? "(none)" : c.args[0]);
    }
    CDaemonProcess help({"--help"}, home.Path());
    help.Wait();
    std::string strLine;
    EXPECT_TRUE(help.WaitLine("Usage: orvex-serverd ", strLine));
    EXPECT_TRUE(help.WaitLine("  device <i> attached by <address>"));
    EXPECT_TRUE(help.WaitLine("  --devices=VID:PID,...", strLine));
}

}  // namespace
}  // namespace orvex::test
