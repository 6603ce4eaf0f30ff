/*
 * Drives the client framework against raw servers on loopback and checks its table of server
 * slots: which slot a connection takes, what a refused or failed connect leaves behind, and what a
 * disconnect clears. Each test calls Build, connects through the fixture, and judges the outcome
 * from the slot, the raw server's end of the connection, the log or the queue of posted notices.
 * Other tests let the framework listen and have the server call in, or tear everything down while
 * connections are open. Receive and wait threads run alongside the tests, so some results are
 * polled for instead of being expected at once.
 */
#include "client/engine/ClientFramework.h"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/ClientEngineFixture.h"
#include "tests/support/RawTestServer.h"

namespace orvex::test {
namespace {

class ClientFrameworkTest : public CClientEngineTest {};

// Tells only whether the number is in use, not what is behind it: a closed descriptor whose number
// has been taken again counts as open.
bool FdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Waits for a condition that depends on other threads finishing, not on protocol time.
template <class Fn>
bool Eventually(Fn&& fn, int nTimeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!fn()) {
        // The condition is tried before the clock is looked at, so one that already holds costs no
        // sleep, and one that comes true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(ClientFrameworkTest, ConnectFillsLowestFreeSlotAndDisconnectClearsIt) {
    Build();
    CRawTestServer server;
    SERVER_INFO* p0 = Connect(server.Port());
    SERVER_INFO* p1 = Connect(server.Port());
    ASSERT_EQ(p0, Fw().ServerAt(0));
    ASSERT_EQ(p1, Fw().ServerAt(1));
    EXPECT_EQ(Fw().ServerName(p0), u"127.0.0.1");
    EXPECT_EQ(Fw().ServerPort(p0), server.Port());
    CRawConnection* pConn0 = server.WaitForClient(0);
    ASSERT_NE(pConn0, nullptr);

    // Slot 1 stays connected, so the reconnect at the end tells the two policies apart: the lowest
    // free slot is 0, the next one after the last used would be 2.
    Fw().Disconnect(p0);
    EXPECT_TRUE(pConn0->WaitForClose());
    EXPECT_FALSE(Fw().IsServerInUse(p0));
    // Every field reads zero again.
    EXPECT_EQ(p0->bInUse, 0);
    EXPECT_EQ(p0->hConnHandle, 0);
    EXPECT_EQ(p0->hReadThread, NO_PROTOCOL_THREAD);
    EXPECT_EQ(p0->nPort, 0u);
    EXPECT_EQ(p0->szServerName[0], 0);
    EXPECT_EQ(p0->pLink, nullptr);
    EXPECT_EQ(p0->aDevices[0].bValid, 0);

    EXPECT_EQ(Connect(server.Port()), p0) << "the freed slot is the lowest free one";
    EXPECT_TRUE(Fw().IsServerInUse(p1));
}

TEST_F(ClientFrameworkTest, FailedConnectLeavesSlotFree) {
    Build();
    uint16_t nDeadPort;
    {
        // The server lives only for this block, which leaves a port number that was valid a moment
        // ago but has no listener any more.
        CRawTestServer gone;
        nDeadPort = gone.Port();
    }
    EXPECT_EQ(Connect(nDeadPort), nullptr);
    EXPECT_FALSE(Fw().IsServerInUse(Fw().ServerAt(0)));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectWithServer Connect to server Failed!"));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectWithServer [exit] pServerInfo=0\r\n"));
}

TEST_F(ClientFrameworkTest, ServerNameThatDoesNotFitIsRefused) {
    Build();
    CRawTestServer server;
    EXPECT_EQ(Fw().ConnectWithServer(std::u16string(260, u'a'), server.Port()), nullptr);
    EXPECT_EQ(server.ClientCount(), 0u);
}

TEST_F(ClientFrameworkTest, EleventhServerIsRefusedAndTheTenStayUntouched) {
    Build();
    CRawTestServer server;
    for (uint32_t i = 0; i < MAX_SERVERS; ++i) ASSERT_EQ(Connect(server.Port()), Fw().ServerAt(i));
    // Waiting for the last index makes sure that all ten connections have been accepted; otherwise
    // the client count compared below could still be rising.
    ASSERT_NE(server.WaitForClient(MAX_SERVERS - 1), nullptr);

    EXPECT_EQ(Connect(server.Port()), nullptr);
    EXPECT_TRUE(LogHas("CClientFramework::ConnectWithServer Maximum server count reached. Failed!"));
    EXPECT_EQ(server.ClientCount(), MAX_SERVERS) << "no connection is made";
    for (uint32_t i = 0; i < MAX_SERVERS; ++i) {
        EXPECT_TRUE(Fw().IsServerInUse(Fw().ServerAt(i)));
        EXPECT_FALSE(server.WaitForClient(i)->PeerClosed());
    }

    // A call-back wait gives up before accepting: its port is closed again.
    Fw().WaitForConnection(0);
    const int32_t nPort = WaitListening();
    ASSERT_NE(nPort, 0);
    EXPECT_TRUE(Eventually([&] { return LogHas("CClientFramework::ClientWaitThread Maximum server count reached. Failed!"); }));
    // The log line and the closing of the port are polled separately because the wait's thread
    // does them one after the other. A call that still gets through is dropped at once and tried
    // again 2 ms later.
    EXPECT_TRUE(Eventually([&] { return CRawTestServer::Call(static_cast<uint16_t>(nPort)) == nullptr; }));
}

TEST_F(ClientFrameworkTest, CallBackWaitAcceptsOneServerListedByAddressAndPort4540) {
    Build();
    Fw().WaitForConnection(0);
    const int32_t nPort = WaitListening();
    ASSERT_NE(nPort, 0);
    std::unique_ptr<CRawConnection> pCaller = CRawTestServer::Call(static_cast<uint16_t>(nPort));
    ASSERT_NE(pCaller, nullptr);

    // The owner learns which slot the caller was given only from this notice, as the wait itself
    // runs on another thread.
    std::optional<CPosted> posted = m_posts.Pop();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(posted->bServerConnected);
    SERVER_INFO* pServer = posted->pServerInfo;
    EXPECT_EQ(pServer, Fw().ServerAt(0));
    EXPECT_EQ(Fw().ServerName(pServer), u"127.0.0.1");
    EXPECT_EQ(Fw().ServerPort(pServer), CALLBACK_SERVER_PORT);
    // The listed port is a fixed constant, not the one listened on. If the two happened to be
    // equal, the check above could not tell which of them was stored.
    EXPECT_NE(static_cast<uint32_t>(nPort), CALLBACK_SERVER_PORT);

    // It works like any other server connection...
    DEVICE_LIST_BUFFER buffer;
    EXPECT_TRUE(Fw().GetSharedDeviceList(pServer, buffer));
    // ...and the wait stopped listening: a second server is refused.
    EXPECT_EQ(CRawTestServer::Call(static_cast<uint16_t>(nPort)), nullptr);
    // The refused second call must not have posted a notice either.
    EXPECT_EQ(m_posts.Size(), 0u);
}

// The wait takes a server's call over IPv6 too, and lists it by its address.
TEST_F(ClientFrameworkTest, CallBackWaitTakesAServerCallingOverIPv6) {
    Build();
    Fw().WaitForConnection(0);
    const int32_t nPort = WaitListening();
    ASSERT_NE(nPort, 0);
    std::unique_ptr<CRawConnection> pCaller = CRawTestServer::Call(static_cast<uint16_t>(nPort), {}, AF_INET6);
    ASSERT_NE(pCaller, nullptr);
    std::optional<CPosted> posted = m_posts.Pop();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(posted->bServerConnected);
    // The address is stored bare, without the brackets used when a port follows it.
    EXPECT_EQ(Fw().ServerName(posted->pServerInfo), u"::1");
    EXPECT_EQ(Fw().ServerPort(posted->pServerInfo), CALLBACK_SERVER_PORT);
    DEVICE_LIST_BUFFER buffer;
    EXPECT_TRUE(Fw().GetSharedDeviceList(posted->pServerInfo, buffer));
}

TEST_F(ClientFrameworkTest, ClosedConnectionsNumberIsNeverClosedAgainWhenReused) {
    Build();
    CRawTestServer first;
    CRawTestServer second;  // its listener must not take the number we expect back
    SERVER_INFO* pOld = Connect(first.Port());
    ASSERT_NE(pOld, nullptr);
    // Kept because the whole test turns on this number: it must be closed once, given to another
    // socket, and then left alone although the old slot still holds it.
    const SOCKET hOld = Fw().ServerConnection(pOld);
    first.WaitForClient(0)->Close();  // the server goes away

    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_ServerLost);
    EXPECT_TRUE(Fw().IsServerInUse(pOld)) << "the slot stays until the owner removes the server";
    EXPECT_EQ(Fw().ServerConnection(pOld), hOld);
    // The descriptor goes once its receive thread has ended; the next socket takes its number.
    ASSERT_TRUE(Eventually([&] { return !FdIsOpen(hOld); }));

    // Fill the numbers below it, so that the next socket takes it (the lowest free one).
    std::vector<int> aFillers;
    // Each open returns the lowest free number, so the fillers close the gaps below hOld. With
    // hOld 9 and 5 and 7 free, the fillers take 5 and 7, the third open gets 9 and gives it back,
    // and 9 is then the lowest free number.
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd == hOld) {
            close(fd);
            break;
        }
        aFillers.push_back(fd);
        // A number above hOld means that something else in the process has taken it, and the loop
        // could never reach it.
        ASSERT_LT(fd, hOld);
    }
    SERVER_INFO* pNew = Connect(second.Port());
    // The fillers may go only after the connect, or the new socket would land in one of the gaps.
    for (const int fd : aFillers) close(fd);
    ASSERT_NE(pNew, nullptr);
    ASSERT_EQ(Fw().ServerConnection(pNew), hOld) << "the new connection took the old number";

    // Packets on the new connection reach the new slot, not the stale one...
    DEVICE_LIST_BUFFER buffer;
    EXPECT_TRUE(Fw().GetSharedDeviceList(pNew, buffer));
    // ...and removing the old server closes nothing of the new one.
    Fw().Disconnect(pOld);
    // The old slot still named this number, so a disconnect that closed by number alone would have
    // hit the new connection. An open descriptor does not rule out a shutdown, hence the request
    // and the look from the server's end that follow.
    EXPECT_TRUE(FdIsOpen(hOld));
    EXPECT_TRUE(Fw().GetSharedDeviceList(pNew, buffer));
    EXPECT_FALSE(second.WaitForClient(0)->PeerClosed());
    EXPECT_EQ(m_posts.Size(), 0u) << "one state 7 for the old connection, nothing else";
}

TEST_F(ClientFrameworkTest, ReceiveThreadLeavesASlotAloneOnceDisconnectClearedIt) {
    Build();
    CRawTestServer flooding;
    SERVER_INFO* pServer = Connect(flooding.Port());
    ASSERT_NE(pServer, nullptr);
    CRawConnection* pConn = flooding.WaitForClient();
    // Arrivals keep coming while the owner removes the server.
    std::atomic<bool> bStop{false};
    std::thread flood([&] {
        const DEVICE_DETAILS record = MakeDeviceRecord(3, u"Arriving");
        // Ends by itself once the client has closed the connection and sending fails; bStop covers
        // the case where it does not.
        while (!bStop && pConn->SendStateChange(3, DevState_Shared, &record)) {
        }
    });
    // The first notice proves that the receive thread is already handling arrivals, so the
    // disconnect falls into the middle of the flood.
    ASSERT_NE(m_posts.PopStatus(), nullptr);
    Fw().Disconnect(pServer);

    // The slot is taken again at once, by a server that shares nothing.
    CRawTestServer quiet;
    // Getting the same slot back is what gives the test its force: a late write by the old receive
    // thread would now show up among the new server's devices.
    ASSERT_EQ(Connect(quiet.Port()), pServer);
    DEVICE_LIST_BUFFER buffer;
    ASSERT_TRUE(Fw().GetSharedDeviceList(pServer, buffer));
    EXPECT_TRUE(pConn->WaitForClose());
    bStop = true;
    // Joined before the slots are read, so that no arrival is still being sent while they are
    // checked.
    flood.join();
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        bool bValid = true;
        ASSERT_TRUE(Fw().GetDeviceSlot(pServer, i, &bValid, nullptr));
        EXPECT_FALSE(bValid) << "slot " << i << " got an arrival of the removed server";
    }
}

TEST_F(ClientFrameworkTest, BuiltAndDestroyedRepeatedlyWithConnectionsAndWaitsOpen) {
    CRawTestServer server;
    for (int i = 0; i < 8; ++i) {
        Build();
        SERVER_INFO* pServer = Connect(server.Port());
        ASSERT_NE(pServer, nullptr);
        // The raw server outlives every round and keeps its earlier clients, so the connection of
        // round i has index i.
        CRawConnection* pConn = server.WaitForClient(static_cast<size_t>(i));
        ASSERT_NE(pConn, nullptr);
        EXPECT_TRUE(Fw().StartKeepAlive(pServer));
        Fw().WaitForConnection(0);
        // A notice in flight while the framework goes.
        pConn->SendStateChange(1, DevState_InUse);
        // Nothing is disconnected first: the framework has to end the receive thread, the
        // keep-alive and the call-back wait on its own, with a notice possibly still on its way.
        Destroy();
        EXPECT_TRUE(pConn->WaitForClose()) << "what the owner left connected is closed";
        {
            // The port reported in this round must not be taken for that of the next framework.
            std::lock_guard lock(m_listenMutex);
            m_nListeningPort = 0;
        }
    }
}

}  // namespace
}  // namespace orvex::test
