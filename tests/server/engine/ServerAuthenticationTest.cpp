// The password check over real loopback sockets: wrong passwords are answered
// later each time, per connection and per source address, three close the
// connection, the right one still works, each failure is logged with the
// address and never the password; and a stored password whose protection key
// went is refused until a new one is set.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/platform/DataProtection.h"
#include "common/protocol/Log.h"
#include "server/engine/PasswordSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/RawProtocolClient.h"

namespace orvex::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = sim::SimDeviceKind;

constexpr uint32_t kDelayMs = 40;
constexpr uint32_t kCapMs = 320;
const std::u16string kPassword = u"open sesame";
const std::u16string kGuess = u"hunter2-guess";

SERVER_FRAMEWORK_OPTIONS GuessingOptions() {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.ulAuthDelayMs = kDelayMs;
    options.timings.ulAuthDelayMaxMs = kCapMs;
    return options;
}

// The AUTH_RESP status and how long it took; -1 when none came.
struct ANSWER {
    int nStatus = -1;
    Clock::duration elapsed{};
};

ANSWER Authenticate(CRawProtocolClient& client, const std::u16string& strPassword) {
    ANSWER answer;
    const Clock::time_point tSent = Clock::now();
    if (!client.SendAuth(strPassword)) return answer;
    Packet response;
    if (!client.WaitFor(PType_AuthResp, response)) return answer;
    answer.elapsed = Clock::now() - tSent;
    answer.nStatus = response[AUTH_RESP_OFS_STATUS];
    return answer;
}

size_t CountOf(const std::string& strText, const std::string& strPart) {
    size_t n = 0;
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1)) ++n;
    return n;
}

class ServerAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenLogFileIn(m_logDir.Path());
        ASSERT_TRUE(WritePasswordSetting(m_server.Framework().Profile(), true, kPassword));
    }
    void TearDown() override { CloseLogFile(); }
    std::string Log() { return ReadWholeFile(m_logDir.File(LOG_FILE_NAME)); }

    CTempDir m_logDir;
    CServerUnderTest m_server{{Kind::Loopback}, GuessingOptions()};
};

TEST_F(ServerAuthenticationTest, WrongPasswordsAreAnsweredLaterEachTimeAndTheThirdClosesTheConnection) {
    auto client = m_server.Client();
    // The clients' first, empty question costs nothing.
    const ANSWER probe = Authenticate(*client, u"");
    EXPECT_EQ(probe.nStatus, AuthStatus_WrongPassword);
    uint32_t ulExpectedMs = kDelayMs;
    for (int i = 1; i <= 3; ++i, ulExpectedMs *= 2) {
        const ANSWER answer = Authenticate(*client, kGuess);
        ASSERT_EQ(answer.nStatus, AuthStatus_WrongPassword) << i;
        EXPECT_GE(answer.elapsed, milliseconds(ulExpectedMs)) << i;
    }
    EXPECT_TRUE(client->WaitForClose()) << "three wrong passwords end the connection";
    EXPECT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() == 0; }));

    CloseLogFile();
    const std::string strLog = Log();
    EXPECT_EQ(CountOf(strLog, "Wrong password from 127.0.0.1 ("), 3u) << strLog;
    EXPECT_NE(strLog.find("(3 in a row from there, 3 on this connection): answered after 160 ms"), std::string::npos);
    EXPECT_NE(strLog.find("3 wrong passwords from 127.0.0.1 on one connection: closed"), std::string::npos);
    EXPECT_EQ(strLog.find("hunter2"), std::string::npos) << "no password in the log";
    EXPECT_EQ(strLog.find("sesame"), std::string::npos) << "no password in the log";
}

TEST_F(ServerAuthenticationTest, TheAddressRemembersAcrossConnectionsAndTheRightPasswordStillWorks) {
    {
        auto first = m_server.Client();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Authenticate(*first, kGuess).nStatus, AuthStatus_WrongPassword);
        ASSERT_TRUE(first->WaitForClose());
    }
    ASSERT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() == 0; }));
    auto second = m_server.Client();
    // The fourth failure from 127.0.0.1: 320 ms, though it is this connection's first.
    const ANSWER fourth = Authenticate(*second, kGuess);
    ASSERT_EQ(fourth.nStatus, AuthStatus_WrongPassword);
    EXPECT_GE(fourth.elapsed, milliseconds(kCapMs));
    EXPECT_FALSE(second->IsClosed());

    // Right after a failure: the answer waits for the address's turn, and is yes.
    const ANSWER right = Authenticate(*second, kPassword);
    EXPECT_EQ(right.nStatus, AuthStatus_Accepted);
    ASSERT_TRUE(second->SendGetDeviceList());
    Packet response;
    EXPECT_TRUE(second->WaitFor(PType_DevListResp, response));

    // A success forgets the address's failures.
    auto third = m_server.Client();
    EXPECT_EQ(Authenticate(*third, kGuess).nStatus, AuthStatus_WrongPassword);
    CloseLogFile();
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("(4 in a row from there, 1 on this connection): answered after 320 ms"), std::string::npos)
        << strLog;
    const size_t nAccepted = strLog.find("answered after 320 ms");
    EXPECT_NE(strLog.find("(1 in a row from there, 1 on this connection)", nAccepted), std::string::npos) << strLog;
}

// Failures count per real peer address, of either family: a guesser over IPv6
// is remembered by its own address across connections, and its failures do
// not slow a client of another address down.
TEST_F(ServerAuthenticationTest, FailuresAreCountedByTheRealAddressOfEitherFamily) {
    {
        auto first = m_server.Client(AF_INET6);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Authenticate(*first, kGuess).nStatus, AuthStatus_WrongPassword);
        ASSERT_TRUE(first->WaitForClose());
    }
    ASSERT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() == 0; }));
    auto again = m_server.Client(AF_INET6);
    const ANSWER fourth = Authenticate(*again, kGuess);
    ASSERT_EQ(fourth.nStatus, AuthStatus_WrongPassword);
    EXPECT_GE(fourth.elapsed, milliseconds(kCapMs));
    auto other = m_server.Client(AF_INET);
    ASSERT_EQ(Authenticate(*other, kGuess).nStatus, AuthStatus_WrongPassword);

    CloseLogFile();
    const std::string strLog = Log();
    EXPECT_EQ(CountOf(strLog, "Wrong password from ::1 ("), 4u) << strLog;
    EXPECT_NE(strLog.find("Wrong password from ::1 (4 in a row from there, 1 on this connection)"), std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("Wrong password from 127.0.0.1 (1 in a row from there, 1 on this connection)"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("unknown"), std::string::npos) << strLog;
}

TEST_F(ServerAuthenticationTest, ParallelGuessersFromOneAddressGetOneGuessPerDelayAndOthersAreServedMeanwhile) {
    constexpr int kGuessers = 4;
    std::vector<std::unique_ptr<CRawProtocolClient>> aClients;
    for (int i = 0; i < kGuessers; ++i) aClients.push_back(m_server.Client());
    auto bystander = m_server.Client();

    std::mutex mutex;
    std::vector<Clock::time_point> aAnswers;
    const Clock::time_point tStart = Clock::now();
    std::vector<std::thread> aThreads;
    for (auto& pClient : aClients) {
        aThreads.emplace_back([&, pRaw = pClient.get()] {
            for (int i = 0; i < 3; ++i) {
                if (Authenticate(*pRaw, kGuess).nStatus != AuthStatus_WrongPassword) return;
                std::lock_guard lock(mutex);
                aAnswers.push_back(Clock::now());
            }
        });
    }
    // The guessers' receive threads wait; the others' do not.
    Packet response;
    ASSERT_TRUE(bystander->Send(PType_Ping));
    ASSERT_TRUE(bystander->WaitFor(PType_PingResp, response));
    const Clock::time_point tPinged = Clock::now();
    for (std::thread& thread : aThreads) thread.join();

    ASSERT_EQ(aAnswers.size(), static_cast<size_t>(3 * kGuessers));
    std::sort(aAnswers.begin(), aAnswers.end());
    EXPECT_LT(tPinged, aAnswers.back()) << "a ping was answered while the guessing went on";
    // Twelve failures in a row from one address: at least 40+80+160+320*9 ms.
    uint64_t ullScheduleMs = 0;
    for (uint32_t k = 1; k <= aAnswers.size(); ++k)
        ullScheduleMs += CAuthThrottle::FailureDelayMs(GuessingOptions().timings, k);
    EXPECT_GE(aAnswers.back() - tStart, milliseconds(ullScheduleMs));
    // In units of the first delay (a second in the program): at most one guess each.
    const double dUnits = std::chrono::duration<double, std::milli>(aAnswers.back() - tStart).count() / kDelayMs;
    EXPECT_LE(static_cast<double>(aAnswers.size()), dUnits);
    for (auto& pClient : aClients) EXPECT_TRUE(pClient->WaitForClose());
}

TEST_F(ServerAuthenticationTest, AClientLeavingDuringTheDelayIsUnlisted) {
    auto client = m_server.Client();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Authenticate(*client, kGuess).nStatus, AuthStatus_WrongPassword);
    // The next answer is 160 ms away; the client goes first.
    ASSERT_TRUE(client->SendAuth(kGuess));
    client->Close();
    EXPECT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() == 0; }));
}

// The delay runs beside the connection, not on its receive thread: the
// guesser's own keep-alive is answered meanwhile, and the engine ends at once.
TEST(ServerAuthenticationDelayTest, TheGuessersPingsAreAnsweredDuringItsDelayAndStoppingDoesNotWaitItOut) {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.ulAuthDelayMs = 600000;
    options.timings.ulAuthDelayMaxMs = 600000;
    auto pServer = std::make_unique<CServerUnderTest>(std::vector<Kind>{Kind::Loopback}, options);
    ASSERT_TRUE(WritePasswordSetting(pServer->Framework().Profile(), true, kPassword));
    auto client = pServer->Client();
    ASSERT_TRUE(client->SendAuth(kGuess));
    ASSERT_TRUE(client->SendAuth(kPassword));  // queued behind the first
    ASSERT_TRUE(client->Send(PType_Ping));
    Packet response;
    EXPECT_TRUE(client->WaitFor(PType_PingResp, response));
    EXPECT_TRUE(client->NoneFor(PType_AuthResp, milliseconds(100)));
    const Clock::time_point tStop = Clock::now();
    pServer.reset();
    EXPECT_LT(Clock::now() - tStop, std::chrono::seconds(30));
    EXPECT_TRUE(client->WaitForClose());
}

// ---- A protection key that went missing ------------------------------------------------------

TEST(ServerUnreadablePasswordTest, IsLoggedAtStartRefusedWithoutComparingAndReplacedByANewPassword) {
    CTempDir logDir;
    CSimServer sim;
    sim.Plug(Kind::Loopback);
    CProfile profile(SERVER_PROFILE_TITLE);
    ASSERT_TRUE(WritePasswordSetting(profile, true, kPassword));
    const std::string strStored = profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD);
    ASSERT_TRUE(std::filesystem::remove(GetDataProtectionKeyPath()));

    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.bOpenLog = true;
    options.strLogDirectory = logDir.Path();
    {
        CServerFramework framework(sim.Platform(), options);
        ASSERT_TRUE(framework.Init());
        const int nPort = framework.WaitUntilListening(10000);
        ASSERT_NE(nPort, 0);
        CRawProtocolClient client;
        ASSERT_TRUE(client.Connect(nPort));
        // Neither the password nor the stored text lets anyone in.
        for (const std::u16string& strTry : {kPassword, Utf8ToUtf16(strStored).substr(0, 19), std::u16string()})
            EXPECT_EQ(Authenticate(client, strTry).nStatus, AuthStatus_WrongPassword);
        ASSERT_TRUE(client.SendGetDeviceList());
        EXPECT_TRUE(client.NoneFor(PType_DevListResp, milliseconds(200)));
        EXPECT_FALSE(client.IsClosed()) << "nothing to guess: the refusals do not count";

        // A new password (a new key with it) lets the client in at its next try.
        ASSERT_TRUE(WritePasswordSetting(framework.Profile(), true, u"new one"));
        EXPECT_FALSE(ReadPasswordSetting(framework.Profile()).bUnreadable);
        EXPECT_EQ(Authenticate(client, u"new one").nStatus, AuthStatus_Accepted);
        ASSERT_TRUE(client.SendGetDeviceList());
        Packet response;
        EXPECT_TRUE(client.WaitFor(PType_DevListResp, response));
    }
    const std::string strLog = ReadWholeFile(logDir.File(LOG_FILE_NAME));
    EXPECT_NE(strLog.find("CServerFramework::Init The stored password cannot be read (its protection key is missing "
                          "or was replaced): clients that send a password are refused until a new one is set"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(CountOf(strLog, "The stored password cannot be read: refused 127.0.0.1 until a new one is set"), 3u)
        << strLog;
    EXPECT_EQ(strLog.find("Wrong password from"), std::string::npos);
}

}  // namespace
}  // namespace orvex::test
