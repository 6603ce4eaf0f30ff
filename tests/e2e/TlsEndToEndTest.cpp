// Encrypted connections end to end: orvex-serverd and orvex-client-cli as
// processes on loopback, each in a temporary home. Storage data verifies
// through TLS, the server's key is stored protected, a server requiring
// encryption refuses a plain client and one merely offering it serves it,
// and a call-back connection is encrypted the same way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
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

// Drives both programs from outside, through arguments, output lines, signals and exit codes. The
// server and the client each get a home that lasts for the whole test, so a server restarted
// within a test finds what the one before it stored. StartServer fills in the port that ServerArg
// passes on, so it has to run before a client that connects by itself; in the call-back test the
// client listens first. The certificate each side prints is cut out with Rest and compared as
// text.
constexpr int kLineWaitMs = 30000;

std::map<std::string, std::string> HomeEnvironment(const CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")},
            {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},
            // Longer than the plain tests' rounds: a sanitizer build's TLS
            // bulk transfer answers pings later than that.
            {"ORVEX_TEST_KEEPALIVE_MS", "1000"},
            {"ORVEX_TEST_KEEPALIVE_WAIT_MS", "1000"},
            {"ORVEX_TEST_RESPONSE_MS", "5000"},
            {"ORVEX_TEST_TLS_ANSWER_MS", "300"}};
}

// The text behind the marker: "..., certificate SHA256:1f" with ", certificate " gives
// "SHA256:1f". A missing line and a missing marker both give an empty string, so a caller cannot
// tell them apart.
std::string Rest(const std::optional<std::string>& line, const std::string& strAfter) {
    if (!line) return {};
    const size_t nAt = line->find(strAfter);
    return nAt == std::string::npos ? std::string() : line->substr(nAt + strAfter.size());
}

class TlsEndToEndTest : public ::testing::Test {
protected:
    bool StartServer(const std::string& strKinds, const std::vector<std::string>& aExtra) {
        return StartSharingServerd(m_pServer, ORVEX_SERVERD_PATH, strKinds, HomeEnvironment(m_serverHome), kLineWaitMs,
                                   m_nPort, aExtra);
    }
    std::string ServerArg() const { return "--server=127.0.0.1:" + std::to_string(m_nPort); }
    // Takes the arguments by value because the program's path is put in front of them.
    std::unique_ptr<CChildProcess> StartClient(std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        return std::make_unique<CChildProcess>(aArgs, HomeEnvironment(m_clientHome));
    }
    // The wait is 0, so the line must already be in the output when StartServer returns.
    std::string ServerCertificate() { return Rest(m_pServer->WaitForLine(", certificate ", 0), ", certificate "); }
    // Needs a started server. The exit code counts too: a server that ends with an error after
    // SIGTERM fails the test.
    void StopServer() {
        m_pServer->Signal(SIGTERM);
        EXPECT_EQ(m_pServer->Wait(kLineWaitMs), 0) << m_pServer->Output();
    }

    CTempDir m_serverHome;
    CTempDir m_clientHome;
    std::unique_ptr<CChildProcess> m_pServer;
    int m_nPort = 0;
};

TEST_F(TlsEndToEndTest, StorageDataVerifiesThroughTlsAndTheServersKeyIsStoredProtected) {
    ASSERT_TRUE(StartServer("storage", {"--tls=required"}));
    const std::string strCertificate = ServerCertificate();
    // Checked before the certificate is compared with anything: two lines that were not found
    // would both give an empty string and compare equal.
    ASSERT_EQ(strCertificate.substr(0, 7), "SHA256:") << m_pServer->Output();
    auto pClient = StartClient({ServerArg(), "--trust-first-use", "--simulate", "--attach=all",
                                "--storage-bytes=8388608"});
    // Only this line gets the long wait; the checks after it look at output that must be there
    // once the storage run of 8388608 bytes (8 MiB) has completed.
    ASSERT_TRUE(pClient->WaitForLine("storage: state=completed", kLineWaitMs)) << pClient->Output();
    EXPECT_TRUE(pClient->WaitForLine("written=8388608 read=8388608 verified=8388608 mismatches=0", 0)) << pClient->Output();
    EXPECT_EQ(Rest(pClient->WaitForLine("encrypted connection to ", 0), ", certificate "), strCertificate)
        << pClient->Output();
    pClient->Signal(SIGTERM);
    EXPECT_EQ(pClient->Wait(kLineWaitMs), 0) << pClient->Output();

    // The same certificate after a restart; the key file is the user's alone, its key not in the clear.
    StopServer();
    ASSERT_TRUE(StartServer("storage", {"--tls=on"}));
    EXPECT_EQ(ServerCertificate(), strCertificate);
    const std::string strPath = m_serverHome.File("config") + "/Pellmarch/Orvex-Server.tls";
    struct stat info{};
    ASSERT_EQ(stat(strPath.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(strPath);
    std::stringstream text;
    text << file.rdbuf();
    // These words end the PEM header of a plain key whatever its kind. Finding the certificate as
    // well shows that the file was really read, since an empty text would pass the first check
    // alone.
    EXPECT_EQ(text.str().find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.str().find("BEGIN CERTIFICATE"), std::string::npos);
    StopServer();
}

TEST_F(TlsEndToEndTest, APlainClientIsRefusedWhereEncryptionIsRequiredAndServedWhereItIsOffered) {
    for (const bool bRequired : {true, false}) {
        SCOPED_TRACE(bRequired);
        ASSERT_TRUE(StartServer("loopback", {bRequired ? "--tls=required" : "--tls=on"}));
        auto pClient = StartClient({ServerArg(), "--list"});
        // Empty if the client has not ended in time, which equals neither expected exit code.
        const std::optional<int> nExit = pClient->Wait(kLineWaitMs);
        if (bRequired) {
            EXPECT_EQ(nExit, std::optional<int>(3)) << pClient->Output();
            EXPECT_TRUE(pClient->WaitForLine(" refused this client", 0)) << pClient->Output();
        } else {
            EXPECT_EQ(nExit, std::optional<int>(0)) << pClient->Output();
            EXPECT_EQ(pClient->CountLines(" listed (available): "), 1u) << pClient->Output();
        }
        StopServer();
    }
}

TEST_F(TlsEndToEndTest, ACallBackConnectionIsEncryptedToo) {
    auto pClient = StartClient({"--wait=0", "--tls=required", "--trust-first-use", "--list"});
    const std::optional<std::string> listening = pClient->WaitForLine("listening for a server on port ", kLineWaitMs);
    ASSERT_TRUE(listening) << pClient->Output();
    // The port is the last word of the line: "... on port 40123" gives "40123".
    const std::string strPort = listening->substr(listening->rfind(' ') + 1);
    ASSERT_TRUE(StartServer("loopback", {"--tls=on", "--connect=127.0.0.1:" + strPort}));
    // The client ends by itself after listing, without a signal; its output is searched only after
    // that, so no further waiting is needed.
    EXPECT_EQ(pClient->Wait(kLineWaitMs), std::optional<int>(0)) << pClient->Output();
    EXPECT_EQ(Rest(pClient->WaitForLine("encrypted connection to 127.0.0.1:4540", 0), ", certificate "),
              ServerCertificate())
        << pClient->Output();
    EXPECT_EQ(pClient->CountLines("device 127.0.0.1:4540 "), 1u) << pClient->Output();
    StopServer();
}

}  // namespace
}  // namespace orvex::test
