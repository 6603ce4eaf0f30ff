// orvex-client-cli's encryption against servers on loopback: a TLS server
// that records every byte it gets inside TLS proves what the client sent (the
// password only to the pinned certificate, nothing at all to another), and a
// raw plain server shows the fallback the client allows or refuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Profile.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/TlsSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RawTestServer.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_CLIENT_CLI_PATH
#error "ORVEX_CLIENT_CLI_PATH must name the orvex-client-cli program"
#endif

namespace orvex::test {
namespace {

constexpr int kExitRefused = 3;
constexpr int kWaitMs = 30000;

// Accepts one client, requires TLS with its own certificate and keeps what
// arrives inside; it ends the connection once the second AUTH_REQUEST is in.
class CRecordingTlsServer {
public:
    CRecordingTlsServer() {
        const std::optional<TLS_IDENTITY> identity = MakeTlsIdentity("recording server");
        if (identity) m_pConfig = CTlsServerConfig::Create(*identity);
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fdListen, 4) != 0 ||
            getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
            return;
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CRecordingTlsServer() {
        shutdown(m_fdListen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        close(m_fdListen);
    }
    int Port() const { return m_nPort; }
    std::string Fingerprint() const { return m_pConfig ? m_pConfig->Fingerprint() : std::string(); }
    // Everything received, once the connection has ended.
    std::string Received() {
        if (m_thread.joinable()) m_thread.join();
        return m_strReceived;
    }

private:
    void Serve() {
        const int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        TLS_TIMINGS timings;
        timings.ulHandshakeMs = 5000;
        ExpectTlsClient(fd, m_pConfig, true, timings);
        // The client tries the empty password first: it is turned down, the given one comes next.
        char aBuffer[4096];
        while (m_strReceived.size() < 2 * AUTH_REQUEST_SIZE) {
            const size_t n = CNetworkManager::ReadSome(fd, aBuffer, sizeof aBuffer);
            if (n == 0) break;
            const bool bFirstDone = m_strReceived.size() < AUTH_REQUEST_SIZE;
            m_strReceived.append(aBuffer, n);
            if (bFirstDone && m_strReceived.size() >= AUTH_REQUEST_SIZE) {
                uint8_t aAnswer[AUTH_RESP_SIZE];
                PutU32(aAnswer + PACKET_OFS_SIZE, AUTH_RESP_SIZE);
                PutU32(aAnswer + PACKET_OFS_TYPE, PType_AuthResp);
                aAnswer[AUTH_RESP_OFS_STATUS] = AuthStatus_WrongPassword;
                CNetworkManager::Write(fd, aAnswer, sizeof aAnswer);
            }
        }
        CNetworkManager::Shutdown(fd);
        CNetworkManager::Close(fd);
    }

    std::shared_ptr<CTlsServerConfig> m_pConfig;
    int m_fdListen = -1;
    int m_nPort = 0;
    std::string m_strReceived;
    std::thread m_thread;
};

std::string Utf16Bytes(const std::string& strAscii) {
    std::string strBytes;
    for (const char c : strAscii) {
        strBytes += c;
        strBytes += '\0';
    }
    return strBytes;
}

class CliTlsTest : public ::testing::Test {
protected:
    std::unique_ptr<CChildProcess> StartClient(std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", m_home.File("config")},
                                                        {"XDG_DATA_HOME", m_home.File("data")},
                                                        {"XDG_STATE_HOME", m_home.File("state")},
                                                        {"ORVEX_TEST_RESPONSE_MS", "2000"},
                                                        {"ORVEX_TEST_TLS_ANSWER_MS", "200"},
                                                        {"ORVEX_TEST_TLS_HANDSHAKE_MS", "5000"}};
        return std::make_unique<CChildProcess>(aArgs, env);
    }
    // The client's profile, as this test's process sees it.
    template <class Fn>
    void WithClientProfile(Fn&& fn) {
        const char* pszOld = std::getenv("XDG_CONFIG_HOME");
        const std::string strOld = pszOld ? pszOld : "";
        setenv("XDG_CONFIG_HOME", m_home.File("config").c_str(), 1);
        {
            CProfile profile("Orvex-Client");
            fn(profile);
        }
        if (pszOld)
            setenv("XDG_CONFIG_HOME", strOld.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    std::string Pin() {
        std::string strPin;
        WithClientProfile([&](CProfile& profile) { strPin = profile.GetString("TrustedServers", "127.0.0.1"); });
        return strPin;
    }

    CTempDir m_home;
};

// The password goes only to the certificate pinned for the server; to any
// other the client sends nothing, and says which server and which certificates.
TEST_F(CliTlsTest, ThePasswordReachesOnlyThePinnedCertificate) {
    for (const bool bPinMatches : {true, false}) {
        SCOPED_TRACE(bPinMatches);
        CRecordingTlsServer server;
        ASSERT_NE(server.Port(), 0);
        const std::string strOther = NormaliseFingerprint(std::string(64, 'a'));
        const std::string strPinned = bPinMatches ? server.Fingerprint() : strOther;
        WithClientProfile([&](CProfile& profile) { profile.WriteString("TrustedServers", "127.0.0.1", strPinned); });
        // No --tls: a pinned server is never spoken to in the clear.
        auto pClient = StartClient({"--server=127.0.0.1:" + std::to_string(server.Port()), "--password=s3cretpw",
                                    "--list"});
        const std::optional<int> nExit = pClient->Wait(kWaitMs);
        const std::string strReceived = server.Received();
        if (bPinMatches) {
            EXPECT_TRUE(pClient->WaitForLine("encrypted connection to 127.0.0.1:" + std::to_string(server.Port()) +
                                                 ", certificate " + server.Fingerprint(),
                                             0))
                << pClient->Output();
            EXPECT_NE(strReceived.find(Utf16Bytes("s3cretpw")), std::string::npos) << "the password, inside TLS";
        } else {
            EXPECT_EQ(nExit, std::optional<int>(kExitRefused)) << pClient->Output();
            EXPECT_TRUE(pClient->WaitForLine("The server 127.0.0.1 presented the certificate " + server.Fingerprint() +
                                                 ", but " + strOther + " is the one trusted for it.",
                                             0))
                << pClient->Output();
            EXPECT_EQ(strReceived, "") << "nothing was sent, the password least of all";
            EXPECT_EQ(Pin(), strOther) << "the pin stays";
        }
    }
}

// A server without a pin: trusted on first use, or when it shows the
// fingerprint given; pinned either way, and refused otherwise.
TEST_F(CliTlsTest, AServerWithoutAPinIsTrustedOnlyAsTheCommandLineSays) {
    struct CASE {
        const char* pszHow;  // "first-use", "right", "wrong", "none"
        bool bTrusted;
    };
    for (const CASE& c : {CASE{"first-use", true}, CASE{"right", true}, CASE{"wrong", false}, CASE{"none", false}}) {
        SCOPED_TRACE(c.pszHow);
        WithClientProfile([](CProfile& profile) { profile.DeleteValue("TrustedServers", "127.0.0.1"); });
        CRecordingTlsServer server;
        std::vector<std::string> aArgs = {"--server=127.0.0.1:" + std::to_string(server.Port()), "--password=pw",
                                          "--list"};
        const std::string strHow = c.pszHow;
        if (strHow == "first-use") aArgs.push_back("--trust-first-use");
        if (strHow == "right") aArgs.push_back("--trust=" + server.Fingerprint());
        if (strHow == "wrong") aArgs.push_back("--trust=" + std::string(64, '0'));
        if (strHow == "none") aArgs.push_back("--tls=required");
        auto pClient = StartClient(aArgs);
        const std::optional<int> nExit = pClient->Wait(kWaitMs);
        const std::string strReceived = server.Received();
        if (c.bTrusted) {
            EXPECT_EQ(Pin(), server.Fingerprint()) << pClient->Output();
            EXPECT_NE(strReceived.find(Utf16Bytes("pw")), std::string::npos);
        } else {
            EXPECT_EQ(nExit, std::optional<int>(kExitRefused)) << pClient->Output();
            EXPECT_TRUE(pClient->WaitForLine(server.Fingerprint() + ", which is not trusted", 0)) << pClient->Output();
            EXPECT_EQ(Pin(), "");
            EXPECT_EQ(strReceived, "");
        }
    }
}

// A server that knows nothing of TLS leaves START_TLS unanswered: --tls=on
// goes on in the clear, --tls=required gives up before the password.
TEST_F(CliTlsTest, APlainServerIsUsedInTheClearOnlyWhenEncryptionIsNotRequired) {
    for (const bool bRequired : {false, true}) {
        SCOPED_TRACE(bRequired);
        CRawTestServer server;
        auto pClient = StartClient({"--server=127.0.0.1:" + std::to_string(server.Port()),
                                    bRequired ? "--tls=required" : "--tls=on", "--password=pw", "--list"});
        const std::optional<int> nExit = pClient->Wait(kWaitMs);
        CRawConnection* pConnection = server.WaitForClient();
        ASSERT_NE(pConnection, nullptr);
        EXPECT_EQ(pConnection->CountReceived(PType_StartTls), 1u);
        if (bRequired) {
            EXPECT_EQ(nExit, std::optional<int>(kExitRefused)) << pClient->Output();
            EXPECT_TRUE(pClient->WaitForLine("does not offer encryption", 0)) << pClient->Output();
            EXPECT_EQ(pConnection->CountReceived(PType_AuthRequest), 0u);
        } else {
            EXPECT_EQ(nExit, std::optional<int>(0)) << pClient->Output();
            EXPECT_TRUE(pClient->WaitForLine("connected to 127.0.0.1:", 0)) << pClient->Output();
            EXPECT_FALSE(pClient->WaitForLine("encrypted connection", 0));
            EXPECT_GE(pConnection->CountReceived(PType_AuthRequest), 1u);
        }
    }
}

}  // namespace
}  // namespace orvex::test
