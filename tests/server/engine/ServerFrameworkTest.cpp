#include "server/engine/ServerFramework.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Text.h"
#include "server/engine/IPFilter.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/SilentListeners.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

TEST(ServerFrameworkTest, InitListsThePresentDevicesWithoutHubs) {
    CServerUnderTest server({Kind::Generic, Kind::Hub, Kind::Loopback, Kind::Keyboard, Kind::MassStorage});
    ASSERT_EQ(server.Framework().GetDeviceCount(), 4);
    std::vector<std::string> descriptions;
    DEVICE_DETAILS record;
    for (int32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(server.Framework().GetDeviceRecord(i, record));
        descriptions.push_back(Text(record, DetailsText::DeviceDesc));
    }
    EXPECT_EQ(std::count(descriptions.begin(), descriptions.end(), "Brightline USB 2.0 Hub"), 0);
    EXPECT_FALSE(server.Framework().GetDeviceRecord(4, record));
}

TEST(ServerFrameworkTest, NoDevicesStillListens) {
    CServerUnderTest server({});
    EXPECT_EQ(server.Framework().GetDeviceCount(), 0);
    auto client = server.Client();
    ASSERT_TRUE(client->SendGetDeviceList());
    Packet list;
    ASSERT_TRUE(client->WaitFor(PType_DevListResp, list));
    EXPECT_EQ(list[DEVLIST_OFS_COUNT], 0);
}

TEST(ServerFrameworkTest, PortInUseLeavesTheDevicesAndCallBacksWorking) {
    CBoundSocket taken(true);
    CSimServer server;
    server.Plug(Kind::Loopback);
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.nPort = taken.Port();
    CServerFramework framework(server.Platform(), options);
    ASSERT_TRUE(framework.Init());
    EXPECT_EQ(framework.WaitUntilListening(10000), 0);
    EXPECT_EQ(framework.GetDeviceCount(), 1);
    uint8_t uchDeviceId = 0;
    ASSERT_TRUE(framework.ShareDevice(0, uchDeviceId));

    CRawProtocolClient waiting;
    const int nPort = waiting.Listen();
    framework.SetConnectDialog([&](std::u16string& strHost, int32_t& nDialogPort) {
        strHost = u"localhost";
        nDialogPort = nPort;
        return true;
    });
    ASSERT_TRUE(framework.ConnectWithClient());
    ASSERT_TRUE(waiting.AcceptOne());
    EXPECT_EQ(CServerUnderTest::Attach(waiting, uchDeviceId), ConnectStatus_Attached);
    framework.UnShareDevice(uchDeviceId);
}

// The call-back an owner runs off its window's thread: within its limits,
// saying how it ended, and listing the connection only when it was made.
TEST(ServerFrameworkTest, ConnectWithClientAtEndsWithinItsLimitsAndListsOnlyAMadeConnection) {
    CServerUnderTest server({});
    CServerFramework& framework = server.Framework();
    CRawProtocolClient waiting;
    const int nWaitingPort = waiting.Listen();
    ASSERT_GT(nWaitingPort, 0);
    CDroppingListener dropping;
    ASSERT_TRUE(dropping.IsFull());
    struct Case {
        const char* pszName;
        int nPort;
        uint32_t ulTimeoutMs;
        int nCancelAfterMs;  // -1: never; 0: before the call
        EConnectResult eExpected;
    };
    const Case aCases[] = {
        {"a waiting client", nWaitingPort, 2000, -1, EConnectResult::Connected},
        {"nothing listening", UnusedPort(), 2000, -1, EConnectResult::Refused},
        {"SYN dropped, time limit", dropping.Port(), 150, -1, EConnectResult::TimedOut},
        {"SYN dropped, cancelled", dropping.Port(), 0, 50, EConnectResult::Cancelled},
        {"a waiting client, cancelled first", nWaitingPort, 2000, 0, EConnectResult::Cancelled},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const size_t nBefore = framework.GetConnectionCount();
        std::atomic<bool> bCancel{c.nCancelAfterMs == 0};
        std::thread canceller([&] {
            if (c.nCancelAfterMs <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.nCancelAfterMs));
            bCancel = true;
        });
        EConnectResult eResult = EConnectResult::Failed;
        const bool bConnected =
            framework.ConnectWithClientAt(u"127.0.0.1", c.nPort, CONNECT_LIMITS{c.ulTimeoutMs, &bCancel}, &eResult);
        canceller.join();
        EXPECT_EQ(eResult, c.eExpected);
        EXPECT_EQ(bConnected, c.eExpected == EConnectResult::Connected);
        if (c.eExpected == EConnectResult::Connected) {
            EXPECT_EQ(framework.GetConnectionCount(), nBefore + 1);
            // A working connection: the called client is answered.
            ASSERT_TRUE(waiting.AcceptOne());
            ASSERT_TRUE(waiting.SendGetDeviceList());
            Packet list;
            EXPECT_TRUE(waiting.WaitFor(PType_DevListResp, list));
        } else {
            EXPECT_EQ(framework.GetConnectionCount(), nBefore) << "nothing listed";
        }
    }
}

// The call-back reaches a client that waits on the IPv6 loopback only, by
// literal and by bracketed literal, and the client is named by that address.
TEST(ServerFrameworkTest, ConnectWithClientAtReachesAClientWaitingOverIPv6) {
    CServerUnderTest server({Kind::Loopback, Kind::Keyboard});
    CServerFramework& framework = server.Framework();
    const uint8_t aDeviceIds[] = {server.Share(0), server.Share(1)};
    const char16_t* const aHosts[] = {u"::1", u"[::1]"};
    std::vector<std::unique_ptr<CRawProtocolClient>> aWaiting;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(Utf16ToUtf8(aHosts[i]));
        auto& waiting = *aWaiting.emplace_back(std::make_unique<CRawProtocolClient>());
        const int nPort = waiting.Listen(AF_INET6);
        ASSERT_GT(nPort, 0);
        EConnectResult eResult = EConnectResult::Failed;
        ASSERT_TRUE(framework.ConnectWithClientAt(aHosts[i], nPort, CONNECT_LIMITS{5000, nullptr}, &eResult));
        EXPECT_EQ(eResult, EConnectResult::Connected);
        ASSERT_TRUE(waiting.AcceptOne());
        EXPECT_EQ(CServerUnderTest::Attach(waiting, aDeviceIds[i]), ConnectStatus_Attached);
        std::u16string strPeer;
        EXPECT_TRUE(WaitUntil([&] { return framework.GetDevicePeerName(aDeviceIds[i], strPeer) && strPeer == u"::1"; }))
            << Utf16ToUtf8(strPeer);
    }
    // A client waiting on IPv4 only is not reached over IPv6.
    CRawProtocolClient waiting4;
    const int nPort4 = waiting4.Listen(AF_INET);
    EConnectResult eResult = EConnectResult::Failed;
    EXPECT_FALSE(framework.ConnectWithClientAt(u"::1", nPort4, CONNECT_LIMITS{5000, nullptr}, &eResult));
    EXPECT_EQ(eResult, EConnectResult::Refused);
}

TEST(ServerFrameworkTest, PortComesFromTheProfile) {
    CSimServer server;
    const int nPort = UnusedPort();
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, static_cast<uint32_t>(nPort));
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.nPort = -1;
    CServerFramework framework(server.Platform(), options);
    ASSERT_TRUE(framework.Init());
    EXPECT_EQ(framework.WaitUntilListening(10000), nPort);
}

TEST(ServerFrameworkTest, ClientRefusedByTheFilterIsRejectedAndNeverListed) {
    CSimServer server;
    CProfile profile(SERVER_PROFILE_TITLE);
    profile.WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_BLOCK);
    profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST,
                        CIPFilterPropertyPage::BuildListBlock({u"127.0.0.1"}));
    CServerFramework framework(server.Platform(), FastServerOptions());  // loads the filter
    ASSERT_TRUE(framework.Init());
    const int nPort = framework.WaitUntilListening(10000);
    CRawProtocolClient refused;
    ASSERT_TRUE(refused.Connect(nPort));
    Packet reject;
    ASSERT_TRUE(refused.WaitFor(PType_ConnReject, reject));
    EXPECT_EQ(reject.size(), CONNECT_REJECT_IND_SIZE);
    EXPECT_TRUE(refused.WaitForClose());
    EXPECT_EQ(framework.GetConnectionCount(), 0u);

    // The live filter object: a change applies to the next connection.
    framework.IPFilterPage().SetFilterMode(IPFILTER_DISABLED);
    CRawProtocolClient admitted;
    ASSERT_TRUE(admitted.Connect(nPort));
    ASSERT_TRUE(admitted.Send(PType_Ping));
    EXPECT_TRUE(admitted.WaitFor(PType_PingResp, reject));
}

TEST(ServerFrameworkTest, ConnectionsLeaveTheListWhenTheyClose) {
    CServerUnderTest server({});
    {
        auto first = server.Client();
        auto second = server.Client();
        EXPECT_EQ(server.Framework().GetConnectionCount(), 2u);
        first->Close();
        EXPECT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 1; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 0; }));
}

// A peer that floods requests and never reads its answers: once the sockets'
// buffers are full the server's send to it makes no progress. That send is
// bounded, the peer is dropped, and meanwhile a broadcast (a device shared)
// and a new client's listing go through.
TEST(ServerFrameworkTest, APeerThatStopsReadingIsDroppedAndHoldsUpNoOneElse) {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.keepAlive.ulSendTimeoutMs = 300;
    CServerUnderTest server({Kind::Loopback, Kind::Keyboard}, options);
    server.Share(0);

    const int fdStalled = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fdStalled, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    ASSERT_TRUE(connect(fdStalled, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                errno == EINPROGRESS);
    ASSERT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 1; }));
    // GET_DEVLIST requests until the server stops taking them: its answers
    // (a device record each) then fill everything between it and us.
    const uint8_t aRequest[8] = {8, 0, 0, 0, PType_GetDevList, 0, 0, 0};
    const auto floodUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t nSent = 0;
    while (std::chrono::steady_clock::now() < floodUntil) {
        const ssize_t n = send(fdStalled, aRequest, sizeof aRequest, MSG_NOSIGNAL);
        if (n == sizeof aRequest) {
            ++nSent;
            continue;
        }
        // Our side is full, or the server has dropped us already.
        if (n < 0 && (errno == EAGAIN || errno == ECONNRESET || errno == EPIPE)) break;
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof aRequest)) << "errno " << errno;
    }
    ASSERT_GT(nSent, 1000u);

    // A broadcast to every client, the stalled one included, returns.
    const auto shareStart = std::chrono::steady_clock::now();
    server.Share(1);
    auto client = server.Client();
    ASSERT_TRUE(client->SendGetDeviceList());
    Packet list;
    // Without the send bound this waits forever; with it, well within this
    // even on a slow sanitizer build.
    EXPECT_TRUE(client->WaitFor(PType_DevListResp, list, std::chrono::seconds(15)));
    EXPECT_LT(std::chrono::steady_clock::now() - shareStart, std::chrono::seconds(15));

    // The stalled peer goes; the other client stays.
    EXPECT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 1; }));
    EXPECT_FALSE(client->IsClosed());
    close(fdStalled);
}

// In a child whose address space leaves no room for another thread's stack:
// every connection the server accepts then cannot get its threads. Each must
// be closed and unlisted, not kept without a reader. 0 on success.
int AcceptWithoutRoomForThreads() {
    CServerUnderTest server({});
    long lVmKb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string strLine; std::getline(status, strLine);)
        if (strLine.rfind("VmSize:", 0) == 0) lVmKb = std::stol(strLine.substr(7));
    if (lVmKb <= 0) return 10;
    // Room for small allocations, none for an 8 MiB stack.
    const rlimit limited{static_cast<rlim_t>(lVmKb + 2048) * 1024, RLIM_INFINITY};
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limited) != 0) return 11;
    std::vector<int> aClients;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server.Port()));
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 12;
        aClients.push_back(fd);
    }
    int nResult = 0;
    for (const int fd : aClients) {
        // The server's close reaches us as the end of the stream.
        pollfd pfd{fd, POLLIN, 0};
        char c;
        if (poll(&pfd, 1, 5000) != 1 || recv(fd, &c, 1, 0) != 0) nResult = 13;
        close(fd);
    }
    if (server.Framework().GetConnectionCount() != 0) nResult = 14;
    setrlimit(RLIMIT_AS, &unlimited);
    return nResult;
}

TEST(ServerFrameworkTest, AConnectionWhoseThreadsCannotStartIsClosedAndUnlisted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(AcceptWithoutRoomForThreads());
    int nStatus = 0;
    ASSERT_EQ(waitpid(child, &nStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(nStatus));
    // 13: a connection was left open; 14: one stayed listed.
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
#endif
}

TEST(ServerFrameworkTest, BuiltAndDestroyedManyTimesWithTrafficInFlight) {
    CSimServer server;
    server.Plug(Kind::Loopback);
    server.Plug(Kind::MassStorage);
    const int nFdsBefore = CountOpenFds();
    for (int nRun = 0; nRun < 8; ++nRun) {
        auto client = std::make_unique<CRawProtocolClient>();
        {
            CServerFramework framework(server.Platform(), FastServerOptions());
            ASSERT_TRUE(framework.Init());
            uint8_t uchDeviceId = 0;
            ASSERT_TRUE(framework.ShareDevice(1, uchDeviceId));
            ASSERT_TRUE(client->Connect(framework.WaitUntilListening(10000)));
            ASSERT_EQ(CServerUnderTest::Attach(*client, uchDeviceId), ConnectStatus_Attached);
            for (uint32_t i = 0; i < 20; ++i) client->SendUrb(uchDeviceId, DescriptorRequest(true, i, 1, 18));
            if (nRun % 2 == 0) framework.UnShareDevice(uchDeviceId);
            else {
                // Left shared: the destructor closes it without touching its driver;
                // give it back here so that the next run starts from the same state.
                framework.RemoveDevice(uchDeviceId);
                CLocalDevice::ReScanDevices(server.Platform().DeviceTree());
            }
        }
        EXPECT_TRUE(client->WaitForClose());
        server.Machine().WaitForNotifications();
    }
    EXPECT_EQ(CountOpenFds(), nFdsBefore);
}

}  // namespace
}  // namespace orvex::test
