#include "common/protocol/NetworkManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Text.h"
#include "common/protocol/NameResolver.h"
#include "tests/support/Loopback.h"
#include "tests/support/SilentListeners.h"

namespace orvex {
namespace {

using test::CountOpenFds;

class NetworkManagerTest : public ::testing::Test {
protected:
    // The port is static and would otherwise carry over from one test to the next.
    void SetUp() override { m_nSavedPort = CNetworkManager::m_nPort; }
    void TearDown() override {
        CNetworkManager::m_nPort = m_nSavedPort;
        // One test clears this flag, and the tests after it could neither listen nor connect if it
        // stayed 0.
        CNetworkManager::m_bInitialized = 1;
    }

    // A listener on a port the system chose.
    SOCKET Listen() {
        CNetworkManager manager(0);
        const SOCKET listener = CNetworkManager::WaitForConnection();
        // A non-fatal check, because GoogleTest's ASSERT macros work only in functions that return
        // void. Callers that depend on the listener check it themselves.
        EXPECT_NE(listener, 0);
        return listener;
    }

    int32_t m_nSavedPort = 0;
};

// Connected and accepted ends, closed at the end of the test.
struct Connection {
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    ~Connection() {
        if (client != INVALID_SOCKET) close(client);
        if (server != INVALID_SOCKET) close(server);
    }
};

// Fills the caller's object step by step, so its destructor closes the client end even if
// accepting fails. Connecting before accepting works on one thread because the kernel completes
// the handshake for a listening socket by itself. A failed ASSERT leaves only this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE.
void Connect(SOCKET listener, const char16_t* pszHost, Connection& c) {
    c.client = CNetworkManager::CreateConnection(pszHost, CNetworkManager::GetLocalPort(listener));
    ASSERT_NE(c.client, INVALID_SOCKET);
    c.server = CNetworkManager::AcceptConnection(listener);
    ASSERT_NE(c.server, INVALID_SOCKET);
}

TEST_F(NetworkManagerTest, ConnectsByDottedAddressAndByNameAndKnowsThePeer) {
    const SOCKET listener = Listen();
    ASSERT_NE(listener, 0);
    for (const char16_t* pszHost : {u"127.0.0.1", u"localhost"}) {
        SCOPED_TRACE(std::string(pszHost[0] == u'l' ? "localhost" : "127.0.0.1"));
        Connection c;
        ASSERT_NO_FATAL_FAILURE(Connect(listener, pszHost, c));

        char16_t szAddress[PEER_ADDRESS_UNITS];
        // Leaves no zero in the buffer, so the comparison depends on the call writing its own
        // terminator.
        std::memset(szAddress, 0xFF, sizeof szAddress);
        ASSERT_TRUE(CNetworkManager::GetPeerAddress(c.server, szAddress));
        EXPECT_EQ(std::u16string(szAddress), u"127.0.0.1");

        const uint8_t out[5] = {1, 2, 3, 4, 5};
        uint8_t in[5] = {};
        ASSERT_TRUE(CNetworkManager::Write(c.client, out, sizeof out));
        ASSERT_TRUE(CNetworkManager::Read(c.server, in, sizeof in));
        EXPECT_EQ(std::memcmp(in, out, sizeof out), 0);
    }
    close(listener);
}

TEST_F(NetworkManagerTest, SocketsAreCloseOnExec) {
    const SOCKET listener = Listen();
    Connection c;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, u"127.0.0.1", c));
    // Without this flag a program started by this process would inherit the sockets and could keep
    // the port or a connection open.
    for (const SOCKET s : {listener, c.client, c.server}) EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    close(listener);
}

TEST_F(NetworkManagerTest, PortHeldByAnotherSocketFailsWithoutLeaking) {
    for (const bool bListening : {true, false}) {
        SCOPED_TRACE(bListening ? "held by a listener" : "held by a bound socket");
        test::CBoundSocket holder(bListening);
        // Asks for exactly the port that the holder occupies; the holder is created before the
        // descriptors are counted, so it does not disturb the comparison.
        CNetworkManager manager(holder.Port());
        const int nFdsBefore = CountOpenFds();
        EXPECT_EQ(CNetworkManager::WaitForConnection(), 0);
        EXPECT_EQ(CountOpenFds(), nFdsBefore);
    }
}

TEST_F(NetworkManagerTest, RestartedListenerGetsItsPortBackDespiteTimeWait) {
    SOCKET listener = Listen();
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    {
        Connection c;
        ASSERT_NO_FATAL_FAILURE(Connect(listener, u"127.0.0.1", c));
        // The listening side closes first, so its end of the connection stays in TIME_WAIT.
        close(c.server);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another descriptor.
        c.server = INVALID_SOCKET;
        // The client has to see the close first. Its own close at the end of the scope then
        // completes the shutdown.
        ASSERT_TRUE(test::PeerClosed(c.client));
    }
    close(listener);

    // Linux refuses an ordinary bind to a port with a connection in TIME_WAIT, so a restarted
    // server could be locked out of its port for a while.
    CNetworkManager manager(nPort);
    listener = CNetworkManager::WaitForConnection();
    ASSERT_NE(listener, 0);
    EXPECT_EQ(CNetworkManager::GetLocalPort(listener), nPort);
    close(listener);
}

TEST_F(NetworkManagerTest, ListenerIsNeverDescriptorZeroWhichMeansFailure) {
    // A program started with its standard input closed hands out 0 first.
    const int fdSavedInput = dup(0);
    ASSERT_GE(fdSavedInput, 0);
    // A new descriptor gets the lowest free number, so the next socket would be 0, the value that
    // stands for failure here.
    close(0);
    CNetworkManager manager(0);
    const SOCKET listener = CNetworkManager::WaitForConnection();
    // Has to be sampled before dup2 puts the saved input back on 0.
    const bool bZeroFree = !test::IsFdOpen(0);
    // Standard input is restored before any check, so a failing check cannot leave the test
    // program without it.
    dup2(fdSavedInput, 0);
    close(fdSavedInput);
    EXPECT_NE(listener, 0);
    EXPECT_NE(CNetworkManager::GetLocalPort(listener), 0);
    EXPECT_TRUE(bZeroFree) << "the socket must not stay on 0 either";
    // If the listener had been 0, dup2 would already have closed it, and closing 0 here would hit
    // the restored input.
    if (listener != 0) close(listener);
}

TEST_F(NetworkManagerTest, NothingListeningGivesInvalidSocketAndLeavesNoneOpen) {
    const int nPort = test::UnusedPort();
    CNetworkManager manager(0);
    // Counted after the setup, so the difference covers the failed connection attempt alone.
    const int nFdsBefore = CountOpenFds();
    EXPECT_EQ(CNetworkManager::CreateConnection(u"127.0.0.1", nPort), INVALID_SOCKET);
    EXPECT_EQ(CountOpenFds(), nFdsBefore);
}

TEST_F(NetworkManagerTest, UninitialisedManagerRefusesToListenOrConnect) {
    // The listener is opened while the manager still works, so the connection below has a real
    // target and can fail only because of the flag.
    const SOCKET listener = Listen();
    CNetworkManager::m_bInitialized = 0;
    const int nFdsBefore = CountOpenFds();
    EXPECT_EQ(CNetworkManager::WaitForConnection(), 0);
    EXPECT_EQ(CNetworkManager::CreateConnection(u"127.0.0.1", CNetworkManager::GetLocalPort(listener)),
              INVALID_SOCKET);
    EXPECT_EQ(CountOpenFds(), nFdsBefore);
    close(listener);
}

TEST_F(NetworkManagerTest, ReadAssemblesBytesArrivingInPieces) {
    test::CLoopbackPair pair;
    std::thread writer([&] {
        const uint8_t first[2] = {0xA1, 0xB2};
        const uint8_t second[2] = {0xC3, 0xD4};
        test::WriteAll(pair.Far(), first, 2);
        // The pause makes it likely that the first receive returns just two bytes, so Read has to
        // go on until all four are there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        test::WriteAll(pair.Far(), second, 2);
    });
    uint8_t in[4] = {};
    const bool bRead = CNetworkManager::Read(pair.Near(), in, sizeof in);
    // Joined before the first ASSERT, because leaving the test with a joinable std::thread would
    // end the program.
    writer.join();
    ASSERT_TRUE(bRead);
    const uint8_t expected[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(std::memcmp(in, expected, 4), 0);
}

TEST_F(NetworkManagerTest, ReadFailsWhenThePeerClosesCleanly) {
    // With 0 bytes the end comes at once; with 3 it comes in the middle of a four-byte read. A
    // partial result must count as failure too.
    for (const size_t nSentFirst : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE("bytes before the close: " + std::to_string(nSentFirst));
        test::CLoopbackPair pair;
        const uint8_t part[3] = {1, 2, 3};
        ASSERT_TRUE(test::WriteAll(pair.Far(), part, nSentFirst));
        pair.CloseFar();
        uint8_t in[4];
        EXPECT_FALSE(CNetworkManager::Read(pair.Near(), in, sizeof in));
    }
}

TEST_F(NetworkManagerTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    test::CLoopbackPair pair;
    pair.CloseFar();
    const std::vector<uint8_t> block(64 * 1024, 0x5A);
    // The first writes may still be taken by the system; a reset peer fails the next.
    bool bFailed = false;
    // Up to 100 blocks of 64 KiB, 6.25 MiB in all, leave ample time for the reset to arrive.
    // SIGPIPE would by default end the whole test program, so reaching the check is part of the
    // result.
    for (int i = 0; i < 100 && !bFailed; ++i) bFailed = !CNetworkManager::Write(pair.Near(), block.data(), block.size());
    EXPECT_TRUE(bFailed);
}

// Empty but necessary: SIGUSR1 would end the process by default, and an ignored signal would not
// interrupt a blocked send.
void OnSignal(int) {}

TEST_F(NetworkManagerTest, WriteInterruptedBySignalsStillSendsEveryByteInOrder) {
    // Without SA_RESTART a signal cuts a blocked send short, as it may on Linux
    // whatever the flags; the rest must follow, or the peer loses the framing.
    struct sigaction action{}, previous{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::vector<uint8_t> data(8 * 1024 * 1024);
    // The product alone repeats every 256 bytes, so a lost or doubled block of 4096 would go
    // unnoticed. The shift adds 1 per 4096 bytes: byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    const struct {
        const char* pszName;
        // The 13-byte head will usually go out in one send, so interruptions fall in the body. The
        // head of 5 MiB and one byte is itself cut, so resuming inside the first piece is covered
        // as well.
        size_t nHead;  // 0: one buffer; else the first nHead bytes as a separate piece
    } cases[] = {{"one buffer", 0}, {"head and body", 13}, {"large head", 5 * 1024 * 1024 + 1}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        test::CLoopbackPair pair;
        // Small buffers cannot take in 8 MiB, so the writer blocks again and again and the signals
        // find it inside a send.
        const int nSmall = 64 * 1024;
        setsockopt(pair.Near(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
        setsockopt(pair.Far(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);

        std::atomic<bool> bDone{false};
        bool bWritten = false;
        std::thread writer([&] {
            bWritten = c.nHead == 0 ? CNetworkManager::Write(pair.Near(), data.data(), data.size())
                                    : CNetworkManager::Write(pair.Near(), data.data(), c.nHead,
                                                             data.data() + c.nHead, data.size() - c.nHead);
            bDone = true;
            shutdown(pair.Near(), SHUT_WR);  // a writer that gave up must not leave the reader waiting
        });
        const pthread_t writerHandle = writer.native_handle();
        std::thread interrupter([&] {
            while (!bDone) {
                // Aimed at the writer's thread, because a signal sent to the whole process could
                // be delivered to any thread that does not block it.
                pthread_kill(writerHandle, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

        std::vector<uint8_t> received(data.size());
        size_t nReceived = 0;
        while (nReceived < received.size()) {
            const size_t nChunk = std::min<size_t>(3000, received.size() - nReceived);
            // A short stream ends the loop instead of the test, so both threads are still joined
            // before the counts are compared.
            if (!test::ReadAll(pair.Far(), received.data() + nReceived, nChunk)) break;
            nReceived += nChunk;
        }
        interrupter.join();  // stops once the writer is done, before its handle goes
        writer.join();

        EXPECT_TRUE(bWritten);
        ASSERT_EQ(nReceived, data.size());
        EXPECT_TRUE(received == data);
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(NetworkManagerTest, PeerAddressOfASocketWithoutPeerFails) {
    const SOCKET listener = Listen();
    char16_t szAddress[PEER_ADDRESS_UNITS] = {};
    // A listening socket has no peer, so the system has no address to give and the call must
    // report that.
    EXPECT_FALSE(CNetworkManager::GetPeerAddress(listener, szAddress));
    close(listener);
}

}  // namespace
}  // namespace orvex

// ---- Connect limits ------------------------------------------------------------------------

namespace orvex {
namespace {

TEST_F(NetworkManagerTest, LimitedConnectTellsHowItEnded) {
    CNetworkManager manager(0);
    const SOCKET listener = Listen();
    // A listener that drops the SYN gives no answer at all, so the attempt neither succeeds nor is
    // refused and stays open until a limit ends it.
    test::CDroppingListener dropping;
    ASSERT_TRUE(dropping.IsFull());
    const int nUnused = test::UnusedPort();
    struct Case {
        const char* pszName;
        const char16_t* pszHost;
        int nPort;
        EConnectResult eExpected;
    };
    const Case aCases[] = {
        {"listening", u"127.0.0.1", CNetworkManager::GetLocalPort(listener), EConnectResult::Connected},
        {"nothing listening", u"127.0.0.1", nUnused, EConnectResult::Refused},
        {"no such name", u"no-such-host.invalid", 4540, EConnectResult::NoSuchHost},
        {"SYN dropped", u"127.0.0.1", dropping.Port(), EConnectResult::TimedOut},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const int nFdsBefore = CountOpenFds();
        // No case expects Failed, so a call that forgot to report its result would be noticed.
        EConnectResult eResult = EConnectResult::Failed;
        // 150 milliseconds and no cancel flag: the limit is what ends the attempt whose SYN is
        // dropped, while the other cases end by themselves.
        const SOCKET s = CNetworkManager::CreateConnection(c.pszHost, c.nPort, CONNECT_LIMITS{150, nullptr}, &eResult);
        EXPECT_EQ(eResult, c.eExpected);
        EXPECT_EQ(s != INVALID_SOCKET, c.eExpected == EConnectResult::Connected);
        if (s != INVALID_SOCKET) {
            // Blocking again, as every socket handed out is.
            EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
            close(s);
        }
        // A connected socket was closed just above, so the count must match for success and
        // failure alike.
        EXPECT_EQ(CountOpenFds(), nFdsBefore);
    }
    close(listener);
}

TEST_F(NetworkManagerTest, ConnectHangingOnADroppedSynEndsSoonAfterTheFlagIsSet) {
    CNetworkManager manager(0);
    test::CDroppingListener dropping;
    ASSERT_TRUE(dropping.IsFull());
    std::atomic<bool> bCancel{false};
    const int nFdsBefore = CountOpenFds();
    EConnectResult eResult = EConnectResult::Failed;
    // No time limit: only the flag can end it.
    std::thread setter([&] {
        // Lets the attempt get under way first, so the flag has to interrupt a wait in progress
        // and not just be seen at the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bCancel = true;
    });
    const SOCKET s = CNetworkManager::CreateConnection(u"127.0.0.1", dropping.Port(), CONNECT_LIMITS{0, &bCancel},
                                                       &eResult);
    // Comes before the checks, since the setter uses bCancel by reference and must have finished
    // before the test ends.
    setter.join();
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(eResult, EConnectResult::Cancelled);
    EXPECT_EQ(CountOpenFds(), nFdsBefore);
}

}  // namespace
}  // namespace orvex

// ---- Both address families -------------------------------------------------------------------

namespace orvex {
namespace {

std::string PeerOf(SOCKET s) {
    char16_t szAddress[PEER_ADDRESS_UNITS] = {};
    if (!CNetworkManager::GetPeerAddress(s, szAddress)) return "(none)";
    return Utf16ToUtf8(szAddress);
}

TEST_F(NetworkManagerTest, OneListenerTakesBothFamiliesAndKnowsEachPeerByItsRealAddress) {
    const SOCKET listener = Listen();
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    ASSERT_NE(nPort, 0);
    struct Case {
        const char16_t* pszHost;
        const char* pszServerSees;  // the client's address, as the server names it
        const char* pszClientSees;
    };
    const Case aCases[] = {
        {u"127.0.0.1", "127.0.0.1", "127.0.0.1"},  // arrives mapped into IPv6, shown as IPv4
        {u"::1", "::1", "::1"},
        {u"[::1]", "::1", "::1"},
        {u"0:0:0:0:0:0:0:1", "::1", "::1"},
        {u"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {u"localhost", "127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : aCases) {
        for (const bool bLimited : {false, true}) {
            SCOPED_TRACE(Utf16ToUtf8(c.pszHost) + (bLimited ? " limited" : ""));
            EConnectResult eResult = EConnectResult::Failed;
            const SOCKET client = bLimited ? CNetworkManager::CreateConnection(c.pszHost, nPort,
                                                                               CONNECT_LIMITS{2000, nullptr}, &eResult)
                                           : CNetworkManager::CreateConnection(c.pszHost, nPort);
            ASSERT_NE(client, INVALID_SOCKET);
            const SOCKET server = CNetworkManager::AcceptConnection(listener);
            ASSERT_NE(server, INVALID_SOCKET);
            EXPECT_EQ(PeerOf(server), c.pszServerSees);
            EXPECT_EQ(PeerOf(client), c.pszClientSees);
            if (bLimited) EXPECT_EQ(eResult, EConnectResult::Connected);
            const char chSent = 'x';
            char chReceived = 0;
            EXPECT_TRUE(CNetworkManager::Write(client, &chSent, 1));
            EXPECT_TRUE(CNetworkManager::Read(server, &chReceived, 1));
            EXPECT_EQ(chReceived, chSent);
            close(server);
            close(client);
        }
    }
    close(listener);
}

// A lookup that tests control: fixed answers, and one name whose lookup
// hangs until the test opens the gate.
struct FAKE_LOOKUP {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool bGateOpen = false;  // under mutex, as is the count
    static inline int nRunning = 0;

    static RESOLVED_ADDRESS Address(const char* pszLiteral, uint16_t nPort) {
        RESOLVED_ADDRESS address;
        if (std::strchr(pszLiteral, ':')) {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(nPort);
            inet_pton(AF_INET6, pszLiteral, &v6.sin6_addr);
            std::memcpy(&address.address, &v6, sizeof v6);
            address.nLength = sizeof v6;
        } else {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(nPort);
            inet_pton(AF_INET, pszLiteral, &v4.sin_addr);
            std::memcpy(&address.address, &v4, sizeof v4);
            address.nLength = sizeof v4;
        }
        return address;
    }

    static int Lookup(const std::string& strHost, uint16_t nPort, std::vector<RESOLVED_ADDRESS>& out) {
        if (strHost == "both.test") {
            out = {Address("::1", nPort), Address("127.0.0.1", nPort)};
        } else if (strHost == "both-ipv4-first.test") {
            out = {Address("127.0.0.1", nPort), Address("::1", nPort)};
        } else if (strHost == "slow.test") {
            std::unique_lock lock(mutex);
            ++nRunning;
            cv.wait(lock, [] { return bGateOpen; });
            --nRunning;
            cv.notify_all();
            out = {Address("127.0.0.1", nPort)};
        } else {
            return EAI_NONAME;
        }
        return 0;
    }
};

class DualStackTest : public NetworkManagerTest {
protected:
    void SetUp() override {
        NetworkManagerTest::SetUp();
        m_pfnSaved = SetHostLookup(&FAKE_LOOKUP::Lookup);
    }
    void TearDown() override {
        {
            // Lookups that were abandoned end before the next test.
            std::unique_lock lock(FAKE_LOOKUP::mutex);
            FAKE_LOOKUP::bGateOpen = true;
            FAKE_LOOKUP::cv.notify_all();
            FAKE_LOOKUP::cv.wait(lock, [] { return FAKE_LOOKUP::nRunning == 0; });
            FAKE_LOOKUP::bGateOpen = false;
        }
        SetHostLookup(m_pfnSaved);
        NetworkManagerTest::TearDown();
    }
    PFN_HOST_LOOKUP m_pfnSaved = nullptr;
};

TEST_F(DualStackTest, NameWithAddressesOfBothFamiliesReachesTheFirstThatAnswers) {
    CNetworkManager manager(0);
    // Every case: one port, with the IPv4 and the IPv6 loopback each listening,
    // silent (SYNs dropped) or closed.
    enum class E { Listening, Dropping, Closed };
    struct Case {
        const char* pszName;
        const char16_t* pszHost;
        E eIPv4, eIPv6;
        EConnectResult eExpected;
        const char* pszServerSees;
    };
    const Case aCases[] = {
        {"IPv6 first", u"both.test", E::Listening, E::Listening, EConnectResult::Connected, "::1"},
        {"order kept", u"both-ipv4-first.test", E::Listening, E::Listening, EConnectResult::Connected, "127.0.0.1"},
        {"IPv6 refused", u"both.test", E::Listening, E::Closed, EConnectResult::Connected, "127.0.0.1"},
        {"IPv6 silent", u"both.test", E::Listening, E::Dropping, EConnectResult::Connected, "127.0.0.1"},
        {"IPv4 silent", u"both-ipv4-first.test", E::Dropping, E::Listening, EConnectResult::Connected, "::1"},
        {"both refused", u"both.test", E::Closed, E::Closed, EConnectResult::Refused, nullptr},
        {"both silent", u"both.test", E::Dropping, E::Dropping, EConnectResult::TimedOut, nullptr},
        {"unknown name", u"neither.test", E::Listening, E::Listening, EConnectResult::NoSuchHost, nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // The IPv4 side picks the port; the IPv6 side takes the same one.
        std::unique_ptr<test::CLoopbackListener> pIPv4 = c.eIPv4 == E::Dropping
                                                            ? std::make_unique<test::CDroppingListener>(AF_INET)
                                                            : std::make_unique<test::CLoopbackListener>(8, AF_INET);
        const int nPort = pIPv4->Port();
        ASSERT_NE(nPort, 0);
        std::unique_ptr<test::CLoopbackListener> pIPv6;
        if (c.eIPv6 == E::Dropping) pIPv6 = std::make_unique<test::CDroppingListener>(AF_INET6, nPort);
        if (c.eIPv6 == E::Listening) pIPv6 = std::make_unique<test::CLoopbackListener>(8, AF_INET6, nPort);
        if (pIPv6) ASSERT_EQ(pIPv6->Port(), nPort);
        if (c.eIPv4 == E::Closed) pIPv4.reset();

        const int nFdsBefore = CountOpenFds();
        EConnectResult eResult = EConnectResult::Failed;
        // Long enough for the second attempt's start; short where nothing can answer.
        const uint32_t ulLimitMs = c.eExpected == EConnectResult::TimedOut ? 300 : 5000;
        const SOCKET s = CNetworkManager::CreateConnection(c.pszHost, nPort, CONNECT_LIMITS{ulLimitMs, nullptr}, &eResult);
        EXPECT_EQ(eResult, c.eExpected);
        if (c.pszServerSees) {
            ASSERT_NE(s, INVALID_SOCKET);
            // The connection is the only descriptor left: the other attempt is gone.
            EXPECT_EQ(CountOpenFds(), nFdsBefore + 1);
            EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
            char16_t szLocal[PEER_ADDRESS_UNITS] = {};
            EXPECT_TRUE(CNetworkManager::GetPeerAddress(s, szLocal));
            EXPECT_EQ(Utf16ToUtf8(szLocal), c.pszServerSees);  // loopback: the server's address is the client's
            close(s);
        } else {
            EXPECT_EQ(s, INVALID_SOCKET);
            EXPECT_EQ(CountOpenFds(), nFdsBefore);
        }
    }
}

TEST_F(DualStackTest, SlowNameLookupEndsAtTheTimeLimitOrTheCancelFlag) {
    CNetworkManager manager(0);
    const SOCKET listener = Listen();
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    struct Case {
        const char* pszName;
        uint32_t ulTimeoutMs;
        bool bCancel;
        EConnectResult eExpected;
    };
    const Case aCases[] = {
        {"time limit", 100, false, EConnectResult::TimedOut},
        {"cancelled, no time limit", 0, true, EConnectResult::Cancelled},
        {"cancelled within a long time limit", 60000, true, EConnectResult::Cancelled},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        std::atomic<bool> bCancel{false};
        std::thread setter;
        if (c.bCancel)
            setter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                bCancel = true;
            });
        const int nFdsBefore = CountOpenFds();
        EConnectResult eResult = EConnectResult::Failed;
        // The lookup never ends by itself: only the limits can end the call.
        const SOCKET s = CNetworkManager::CreateConnection(u"slow.test", nPort,
                                                           CONNECT_LIMITS{c.ulTimeoutMs, &bCancel}, &eResult);
        if (setter.joinable()) setter.join();
        EXPECT_EQ(s, INVALID_SOCKET);
        EXPECT_EQ(eResult, c.eExpected);
        EXPECT_EQ(CountOpenFds(), nFdsBefore);
    }
    // A lookup that ends in time is used.
    {
        std::lock_guard lock(FAKE_LOOKUP::mutex);
        FAKE_LOOKUP::bGateOpen = true;
    }
    FAKE_LOOKUP::cv.notify_all();
    EConnectResult eResult = EConnectResult::Failed;
    const SOCKET s = CNetworkManager::CreateConnection(u"slow.test", nPort, CONNECT_LIMITS{5000, nullptr}, &eResult);
    EXPECT_EQ(eResult, EConnectResult::Connected);
    ASSERT_NE(s, INVALID_SOCKET);
    close(s);
    close(listener);
}

}  // namespace
}  // namespace orvex
