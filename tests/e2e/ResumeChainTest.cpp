// A storage transfer through both engines on loopback while the connection
// is cut under it again and again: the client resumes each time, the class
// driver never sees an error and every byte verifies. And what happens when
// resuming cannot work: the plain handling of a lost connection.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/client/HostClassDriver.h"
#include "tests/e2e/SimChainClient.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"

namespace orvex::test {
namespace {

using std::chrono::milliseconds;

int PortOf(int fd, bool bPeer) {
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    const int nResult = bPeer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &nLength)
                              : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength);
    if (nResult != 0) return -1;
    // The server's sockets are dual-stack: IPv4 peers arrive on IPv6 sockets.
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The server's end of the client's connection (both live in this process).
int ServerEndOf(int clientFd) {
    const int nClientPort = PortOf(clientFd, false);
    const int nServerPort = PortOf(clientFd, true);
    for (int fd = 3; fd < 4096; ++fd)
        if (fd != clientFd && PortOf(fd, false) == nServerPort && PortOf(fd, true) == nClientPort) return fd;
    return -1;
}

// The engine's own states the client posts, in order.
class CStatePosts {
public:
    void Add(uint32_t eDevState) {
        std::lock_guard lock(m_mutex);
        m_aStates.push_back(eDevState);
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_aStates.clear();
    }
    size_t Count(uint32_t eDevState) {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_aStates.begin(), m_aStates.end(), eDevState));
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_aStates;
};

SERVER_FRAMEWORK_OPTIONS ServerOptions(uint32_t ulGraceMs) {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.ulResumeGraceMs = ulGraceMs;
    return options;
}

// Trusts the first certificate a server shows and pins it.
class CFirstUseTrust : public IServerTrust {
public:
    std::string PinnedFingerprint(std::string_view) override {
        std::lock_guard lock(m_mutex);
        return m_strPinned;
    }
    bool TrustNewServer(std::string_view, const std::string& strFingerprint) override {
        std::lock_guard lock(m_mutex);
        m_strPinned = strFingerprint;
        return true;
    }

private:
    std::mutex m_mutex;
    std::string m_strPinned;
};

class ResumeChainTest : public ::testing::Test {
protected:
    void Build(uint32_t ulServerGraceMs, uint32_t ulClientGraceMs, uint32_t ulReconnectMs = 20, bool bTls = false) {
        SERVER_FRAMEWORK_OPTIONS serverOptions = ServerOptions(ulServerGraceMs);
        if (bTls) serverOptions.oTlsMode = ETlsMode::Required;
        m_pServer = std::make_unique<CServerUnderTest>(std::vector<sim::SimDeviceKind>{sim::SimDeviceKind::MassStorage},
                                                       serverOptions);
        m_pServer->Share(0);
        m_pClient = std::make_unique<CSimChainClient>([&](CLIENT_FRAMEWORK_OPTIONS& options) {
            if (bTls) {
                options.eTlsMode = ETlsMode::Required;
                options.pTrust = &m_trust;
            }
            options.ulResumeGraceMs = ulClientGraceMs;
            options.ulReconnectFirstMs = ulReconnectMs;
            options.ulReconnectMaxMs = 4 * ulReconnectMs;
            options.pfnPostDeviceStatus = [this](SERVER_INFO*, std::unique_ptr<DEV_STATUS> pStatus) {
                if (pStatus->nDeviceIndex == 0 && pStatus->uchDeviceId == 0) m_posts.Add(pStatus->eDevState);
            };
        });
        ASSERT_TRUE(m_pClient->Connect(m_pServer->Port()));
        m_pDevice = m_pClient->Attach(0, m_enumeration);
        ASSERT_NE(m_pDevice, nullptr);
    }
    int ClientFd() { return static_cast<int>(m_pClient->Framework().ServerConnection(m_pClient->Server())); }

    // Writes and reads back the bytes with the host's mass-storage driver.
    CHostDeviceResult RunStorage(uint64_t ullBytes) {
        CHostStackOptions options;
        options.ullMassStorageTestBytes = ullBytes;
        CHostDeviceResult result;
        for (size_t i = 0; i < m_enumeration.aInterfaces.size(); ++i) {
            const simhost::CSelectedInterface& intf = m_enumeration.aInterfaces[i];
            const simhost::CUsbInterfaceInfo* pDescriptor = m_enumeration.Descriptor(i);
            if (MatchClassDriver(intf) != EHostDriver::MassStorage || !pDescriptor) continue;
            CNoRecorder recorder;
            const CHostDriverContext context{*m_pDevice, intf, *pDescriptor, options, recorder, 0x5EED};
            const EHostDeviceState eState = RunMassStorageDriver(context);
            result = recorder.Result();
            result.eState = eState;
            return result;
        }
        result.strError = "no mass-storage interface";
        return result;
    }

    CStatePosts m_posts;
    CFirstUseTrust m_trust;
    std::unique_ptr<CServerUnderTest> m_pServer;
    std::unique_ptr<CSimChainClient> m_pClient;
    CHostEnumeration m_enumeration;
    std::unique_ptr<CHostUsbDevice> m_pDevice;
};

TEST_F(ResumeChainTest, StorageTransferSurvivesTheConnectionCutUnderEitherEngine) {
    Build(10000, 10000);
    constexpr size_t kCuts = 6;
    std::atomic<bool> bDone{false};
    CHostDeviceResult result;
    std::thread driver([&] {
        result = RunStorage(8ull << 20);
        bDone = true;
    });
    size_t nCuts = 0;
    for (; nCuts < kCuts && !bDone; ++nCuts) {
        std::this_thread::sleep_for(milliseconds(15));
        const int clientFd = ClientFd();
        // Even cuts under the client's engine, odd ones under the server's.
        const int fd = nCuts % 2 == 0 ? clientFd : ServerEndOf(clientFd);
        ASSERT_GE(fd, 0) << "cut " << nCuts;
        shutdown(fd, SHUT_RDWR);
        ASSERT_TRUE(WaitUntil([&] { return m_posts.Count(DevState_Resumed) == nCuts + 1; }, milliseconds(10000)))
            << "cut " << nCuts;
    }
    driver.join();
    EXPECT_GE(nCuts, 3u) << "the transfer ended before most cuts";
    EXPECT_EQ(result.eState, EHostDeviceState::Completed) << result.strError;
    EXPECT_TRUE(result.Passed()) << result.strError;
    EXPECT_EQ(result.ullBytesVerified, 8ull << 20);
    EXPECT_EQ(result.ullMismatches, 0u);
    EXPECT_EQ(m_posts.Count(DevState_Reconnecting), nCuts);
    EXPECT_EQ(m_posts.Count(DevState_ServerLost), 0u);
    bool bValid = false, bConnected = false;
    EXPECT_TRUE(m_pClient->Framework().GetDeviceSlot(m_pClient->Server(), 0, &bValid, &bConnected));
    EXPECT_TRUE(bConnected) << "never unplugged";
    EXPECT_TRUE(m_pServer->Framework().IsDeviceConnected(0));
    // And the device still works afterwards.
    EXPECT_TRUE(RunStorage(1ull << 20).Passed());
}

// An outage longer than the grace period, the server's or the client's: the
// client gives up, the server frees the device, and it is free for a new attach.
TEST_F(ResumeChainTest, OutageLongerThanTheGracePeriodEndsThePlainWay) {
    struct Case {
        const char* pszWhose;
        uint32_t ulServerGraceMs, ulClientGraceMs;
    };
    for (const Case& c : {Case{"server's", 100, 10000}, Case{"client's", 600, 100}}) {
        SCOPED_TRACE(c.pszWhose);
        m_pDevice.reset();
        m_pClient.reset();
        m_pServer.reset();
        m_posts.Clear();
        // The first reconnect comes after both grace periods.
        Build(c.ulServerGraceMs, c.ulClientGraceMs, 400);
        shutdown(ClientFd(), SHUT_RDWR);
        ASSERT_TRUE(WaitUntil([&] { return m_posts.Count(DevState_ServerLost) == 1; }));
        EXPECT_EQ(m_posts.Count(DevState_Reconnecting), 1u);
        EXPECT_EQ(m_posts.Count(DevState_Resumed), 0u);
        EXPECT_TRUE(WaitUntil([&] { return !m_pServer->Framework().IsDeviceConnected(0); }));
    }
}

// A server that holds nothing for the client (resuming off there): the lost
// connection is handled the plain way at once.
TEST_F(ResumeChainTest, ServerThatDoesNotResumeGetsThePlainHandling) {
    Build(0, 10000);
    shutdown(ClientFd(), SHUT_RDWR);
    ASSERT_TRUE(WaitUntil([&] { return m_posts.Count(DevState_ServerLost) == 1; }));
    EXPECT_EQ(m_posts.Count(DevState_Reconnecting), 0u);
    EXPECT_TRUE(WaitUntil([&] { return !m_pServer->Framework().IsDeviceConnected(0); }));
}

// The server's process is gone (here: its listener and the connection shut
// down, so that connects are refused): the client gives up at once instead of
// waiting out the grace period.
TEST_F(ResumeChainTest, ServerGoneDuringTheGracePeriodIsGivenUp) {
    Build(60000, 60000);
    const int clientFd = ClientFd();
    const int nServerPort = PortOf(clientFd, true);
    int listenFd = -1;
    for (int fd = 3; fd < 4096 && listenFd < 0; ++fd)
        if (fd != clientFd && PortOf(fd, false) == nServerPort && PortOf(fd, true) < 0) listenFd = fd;
    ASSERT_GE(listenFd, 0);
    const auto tStart = std::chrono::steady_clock::now();
    shutdown(listenFd, SHUT_RDWR);
    shutdown(ServerEndOf(clientFd), SHUT_RDWR);
    ASSERT_TRUE(WaitUntil([&] { return m_posts.Count(DevState_ServerLost) == 1; }));
    EXPECT_EQ(m_posts.Count(DevState_Reconnecting), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, milliseconds(20000));
    EXPECT_EQ(m_posts.Count(DevState_Resumed), 0u);
}

// A resumed connection passes the same certificate check as the first one did
// and stays encrypted; the transfer across the cuts still verifies.
TEST_F(ResumeChainTest, AnEncryptedConnectionResumesEncryptedWithTheSameCertificate) {
    Build(10000, 10000, 20, true);
    std::string strFirst;
    ASSERT_TRUE(m_pClient->Framework().IsServerEncrypted(m_pClient->Server(), &strFirst));
    std::atomic<bool> bDone{false};
    CHostDeviceResult result;
    std::thread driver([&] {
        result = RunStorage(4ull << 20);
        bDone = true;
    });
    size_t nCuts = 0;
    for (; nCuts < 2 && !bDone; ++nCuts) {
        std::this_thread::sleep_for(milliseconds(15));
        shutdown(ClientFd(), SHUT_RDWR);
        ASSERT_TRUE(WaitUntil([&] { return m_posts.Count(DevState_Resumed) == nCuts + 1; }, milliseconds(10000)));
        std::string strNow;
        EXPECT_TRUE(m_pClient->Framework().IsServerEncrypted(m_pClient->Server(), &strNow));
        EXPECT_EQ(strNow, strFirst);
    }
    driver.join();
    EXPECT_GE(nCuts, 1u) << "the transfer ended before the first cut";
    EXPECT_TRUE(result.Passed()) << result.strError;
    EXPECT_EQ(result.ullMismatches, 0u);
}

}  // namespace
}  // namespace orvex::test
