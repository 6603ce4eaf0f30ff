// orvex-client-cli's exit codes and waits against raw servers on loopback
// that answer only what each case lets them: a server that never answers is
// "could not connect" after one wait, a stop ends any wait at once, and a
// device list that never comes fails --list.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/RawTestServer.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_CLIENT_CLI_PATH
#error "ORVEX_CLIENT_CLI_PATH must name the orvex-client-cli program"
#endif

namespace orvex::test {
namespace {

// Runs the command-line client as a child process and checks its exit code, its output and the
// packets that reach a raw server inside the test. A CRawBehaviour chooses which request that
// server leaves unanswered, and so which wait the client ends up in. Tests that stop the client
// first wait for that request to arrive, so the signal falls inside the intended wait. Exit code 0
// stands for success and for a requested stop, 2 for a server that gave no answer and 3 for a
// refused password.
constexpr int kExitNoConnection = 2;
constexpr int kExitRefused = 3;
// Generous for sanitizer builds; a passing run waits only for what it expects.
constexpr int kWaitMs = 30000;

class CliClientTest : public ::testing::Test {
protected:
    // ulResponseMs: the client's wait for each answer.
    std::unique_ptr<CChildProcess> StartClient(std::vector<std::string> aArgs, uint32_t ulResponseMs) {
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", m_home.File("config")},
                                                        {"XDG_DATA_HOME", m_home.File("data")},
                                                        {"XDG_STATE_HOME", m_home.File("state")},
                                                        {"ORVEX_TEST_RESPONSE_MS", std::to_string(ulResponseMs)}};
        return std::make_unique<CChildProcess>(aArgs, env);
    }
    static std::string Arg(const CRawTestServer& server) { return "--server=" + Label(server); }
    // The client prints servers in this same form, so the expected output lines are built from it
    // too.
    static std::string Label(const CRawTestServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

    CTempDir m_home;
};

// With authStatus empty the raw server accepts the connection but leaves the authentication
// request unanswered.
CRawBehaviour Silent() {
    CRawBehaviour behaviour;
    behaviour.authStatus.reset();
    return behaviour;
}

TEST_F(CliClientTest, AServerThatNeverAnswersIsCouldNotConnectAfterOneWait) {
    // The second set matters most: a client with a password has another attempt it could make, and
    // silence must not lead to it.
    const std::vector<std::vector<std::string>> aExtraArgs = {{"--list"}, {"--password=p4ss", "--list"}};
    for (const std::vector<std::string>& aExtra : aExtraArgs) {
        CRawTestServer server(Silent());
        std::vector<std::string> aArgs = {Arg(server)};
        aArgs.insert(aArgs.end(), aExtra.begin(), aExtra.end());
        auto pClient = StartClient(aArgs, 300);
        EXPECT_EQ(pClient->Wait(kWaitMs), kExitNoConnection) << pClient->Output();
        // The process has ended by now, so a zero time-out is enough to search its whole output.
        EXPECT_TRUE(pClient->WaitForLine("server " + Label(server) + " did not answer", 0)) << pClient->Output();
        EXPECT_FALSE(pClient->WaitForLine("authentication with", 0)) << pClient->Output();
        CRawConnection* pConnection = server.WaitForClient();
        ASSERT_NE(pConnection, nullptr);
        EXPECT_EQ(pConnection->CountReceived(PType_AuthRequest), 1u) << "the password is not tried after no answer";
    }
}

TEST_F(CliClientTest, AWrongPasswordIsStillRefused) {
    CRawBehaviour behaviour;
    behaviour.authStatus = AuthStatus_WrongPassword;
    CRawTestServer server(behaviour);
    auto pClient = StartClient({Arg(server), "--password=p4ss", "--list"}, 5000);
    EXPECT_EQ(pClient->Wait(kWaitMs), kExitRefused) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("authentication with " + Label(server) + " failed", 0)) << pClient->Output();
    CRawConnection* pConnection = server.WaitForClient();
    ASSERT_NE(pConnection, nullptr);
    EXPECT_TRUE(pConnection->WaitFor(PType_AuthRequest, 2)) << "the empty password, then the given one";
}

// Each wait for an answer, cut short by SIGTERM or SIGINT: the run ends as any
// stopped run does, at once, though the wait is two minutes.
TEST_F(CliClientTest, SigtermAndSigintEndEveryWaitAtOnce) {
    // One wait to interrupt: fnBehaviour silences a single answer, ulRequestType is the packet
    // that shows the client has reached that wait, and pszWait names the case in failure messages.
    struct CASE {
        const char* pszWait;
        std::vector<std::string> aArgs;
        std::function<void(CRawBehaviour&)> fnBehaviour;
        uint32_t ulRequestType;
        int nSignal;
    };
    const std::vector<CASE> aCases = {
        {"authentication", {"--list"}, [](CRawBehaviour& b) { b.authStatus.reset(); }, PType_AuthRequest, SIGTERM},
        {"authentication", {"--list"}, [](CRawBehaviour& b) { b.authStatus.reset(); }, PType_AuthRequest, SIGINT},
        {"device list", {"--list"}, [](CRawBehaviour& b) { b.bAnswerDevList = false; }, PType_GetDevList, SIGTERM},
        {"attach", {"--simulate", "--attach=0"},
         [](CRawBehaviour& b) {
             // The attach case needs a listed device with index 0, or the client would have
             // nothing to request.
             b.aDevices = {MakeDeviceRecord(0, u"Raw Device")};
             b.bAnswerConnect = false;
         },
         PType_Connect, SIGTERM},
    };
    for (const CASE& c : aCases) {
        CRawBehaviour behaviour;
        c.fnBehaviour(behaviour);
        CRawTestServer server(behaviour);
        std::vector<std::string> aArgs = {Arg(server)};
        aArgs.insert(aArgs.end(), c.aArgs.begin(), c.aArgs.end());
        auto pClient = StartClient(aArgs, 120000);
        CRawConnection* pConnection = server.WaitForClient(0, kWaitMs);
        ASSERT_NE(pConnection, nullptr) << c.pszWait;
        // A signal sent before this request arrived would test start-up or an earlier wait
        // instead.
        ASSERT_TRUE(pConnection->WaitFor(c.ulRequestType, 1, kWaitMs)) << c.pszWait;
        const auto tSignal = std::chrono::steady_clock::now();
        pClient->Signal(c.nSignal);
        EXPECT_EQ(pClient->Wait(kWaitMs), 0) << c.pszWait << "\n" << pClient->Output();
        // Twenty seconds leaves room for slow builds, yet a client that sat out its 120-second
        // wait would still fail.
        EXPECT_LT(std::chrono::steady_clock::now() - tSignal, std::chrono::seconds(20))
            << c.pszWait << ": far less than the two-minute wait";
        EXPECT_TRUE(pClient->WaitForLine("stopping", 0)) << c.pszWait << "\n" << pClient->Output();
        EXPECT_FALSE(pClient->WaitForLine("did not answer", 0)) << c.pszWait << ": a stop is not a silent server";
        EXPECT_FALSE(pClient->WaitForLine("attach failed", 0)) << c.pszWait;
        EXPECT_TRUE(pConnection->WaitForClose(kWaitMs)) << c.pszWait;
    }
}

TEST_F(CliClientTest, ListFailsWhenAnyServersListCouldNotBeRead) {
    CRawBehaviour answering;
    answering.aDevices = {MakeDeviceRecord(0, u"Raw Device")};
    // Both servers serve several runs: this one the first and third, the silent one the second and
    // third.
    CRawTestServer good(answering);
    CRawBehaviour noList;
    noList.bAnswerDevList = false;
    CRawTestServer silent(noList);

    // In the last case the silent server comes first, so the client must go on to the next one and
    // still remember the failure: a list read later does not turn the exit code back to 0.
    const std::vector<std::pair<std::vector<std::string>, int>> aCases = {
        {{Arg(good), "--list"}, 0},
        {{Arg(silent), "--list"}, kExitNoConnection},
        {{Arg(silent), Arg(good), "--list"}, kExitNoConnection},
    };
    for (const auto& [aArgs, nExit] : aCases) {
        auto pClient = StartClient(aArgs, 300);
        EXPECT_EQ(pClient->Wait(kWaitMs), nExit) << pClient->Output();
        // Picks out the last case: the second also starts with the silent server but has only two
        // arguments.
        if (aArgs[0] == Arg(silent) && aArgs.size() == 3) {
            // The other server is still listed.
            EXPECT_TRUE(pClient->WaitForLine("device " + Label(good) + " 0 listed (available): Raw Device", 0))
                << pClient->Output();
        }
    }
}

}  // namespace
}  // namespace orvex::test
