// What the client does with each packet and event a server connection brings,
// and with the URBs of its virtual devices.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "common/protocol/ByteOrder.h"
#include "sim/devices/SimDeviceFactory.h"
#include "tests/support/ClientEngineFixture.h"
#include "tests/support/RawTestServer.h"
#include "tests/support/StubUrbPeer.h"

namespace orvex::test {
namespace {

class ClientDispatchTest : public CClientEngineTest {
protected:
    // Ids 4, 5 and 6 are set before Connect, and the list request at the end puts them in slots 0,
    // 1 and 2 in that order. The tests depend on this mapping: they attach by slot, for example
    // ConnectToDevice(m_pServer, 1), while the packets name the same device by id 5.
    void SetUpServer(CHostStackOptions host = {}) {
        m_pPlatform = CreateSimClientPlatform(host);
        Build();
        CRawBehaviour behaviour;
        behaviour.aDevices = {MakeDeviceRecord(4, u"Four"), MakeDeviceRecord(5, u"Five"), MakeDeviceRecord(6, u"Six")};
        m_server.SetBehaviour(behaviour);
        m_pServer = Connect(m_server.Port());
        ASSERT_NE(m_pServer, nullptr);
        m_pConn = m_server.WaitForClient();
        ASSERT_NE(m_pConn, nullptr);
        DEVICE_LIST_BUFFER buffer;
        ASSERT_TRUE(Fw().GetSharedDeviceList(m_pServer, buffer));
    }
    // False means either that the slot is empty or that the call refused the index. GetDeviceSlot
    // accepts null for the flag a caller does not want, which is why this and Connected each pass
    // one pointer.
    bool Valid(uint32_t nIndex) {
        bool bValid = false;
        return Fw().GetDeviceSlot(m_pServer, nIndex, &bValid, nullptr) && bValid;
    }
    bool Connected(uint32_t nIndex) {
        bool bConnected = false;
        return Fw().GetDeviceSlot(m_pServer, nIndex, nullptr, &bConnected) && bConnected;
    }
    // The server closes with a reset, as a killed process's socket does.
    void ResetConnection() {
        // Lingering is on with a time of zero seconds, so closing drops unsent data and sends a
        // reset. A plain close would show the client an orderly end of stream instead of a read
        // error.
        const linger abortive{1, 0};
        setsockopt(m_pConn->Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        m_pConn->Close();
    }

    // The two pointers below are borrowed and never deleted here: m_pServer is a slot handed out
    // by the framework, and m_pConn is m_server's end of the same connection. Both stay null until
    // SetUpServer has run.
    CRawTestServer m_server;
    SERVER_INFO* m_pServer = nullptr;
    CRawConnection* m_pConn = nullptr;
};

TEST_F(ClientDispatchTest, PingIsAnsweredOnItsConnection) {
    SetUpServer();
    m_pConn->Send(PType_Ping);
    ASSERT_TRUE(m_pConn->WaitFor(PType_PingResp));
    // A ping is handled inside the engine, so the owner's queue of posts stays empty.
    EXPECT_EQ(m_posts.Size(), 0u);
}

TEST_F(ClientDispatchTest, KeepAliveAnsweredKeepsTheConnectionSilentOneIsLostOnce) {
    SetUpServer();
    ASSERT_TRUE(Fw().StartKeepAlive(m_pServer));
    // Several rounds answered: nothing happens.
    ASSERT_TRUE(m_pConn->WaitFor(PType_Ping, 4));
    EXPECT_EQ(m_posts.Size(), 0u);

    // Then the server stops answering: one state 7 after the misses, and the connection is closed.
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerPing = false; });
    // The wait is long because the loss is declared only after several unanswered rounds, not
    // after the first one.
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus(10000);
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_ServerLost);
    // The notice is about the whole server, so index and id are both zero. Index 0 is also a real
    // slot, so a receiver has to look at the state before it reads the index as a device.
    EXPECT_EQ(+pStatus->nDeviceIndex, 0u);
    EXPECT_EQ(+pStatus->uchDeviceId, 0);
    EXPECT_TRUE(m_pConn->WaitForClose());
    // Closing the connection and freeing the slot are two steps. The loss does the first, and the
    // slot remains in use until the owner calls Disconnect.
    EXPECT_TRUE(Fw().IsConnectionClosed(m_pServer));
    EXPECT_TRUE(Fw().IsServerInUse(m_pServer)) << "the owner removes the server";
    EXPECT_EQ(m_posts.PopStatus(300), nullptr) << "the receive thread's report of the same end posts nothing";
    EXPECT_TRUE(LogHas("CClientFramework::Protocol_Callback Received UNKNOWN_CMD"));
}

TEST_F(ClientDispatchTest, ServerDisconnectOfAnUnknownDeviceIsStillAnswered) {
    SetUpServer();
    // The list holds ids 4, 5 and 6 only, so 77 matches no slot. The answer still repeats the id,
    // followed by a zero status, giving the payload {77, 0}.
    m_pConn->SendDisconnectReq(77);
    const std::optional<CRawPacket> answer = m_pConn->WaitFor(PType_DisconnectResp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, (std::vector<uint8_t>{77, 0}));
    EXPECT_TRUE(LogHas("CClientFramework::Protocol_Callback PType_Disconnect Invalid Device Index!"));

    m_pConn->Send(PType_Disconnect);  // no payload at all
    // Answers already received are counted too, so the second one has to be asked for by number.
    // With no id in the request, the answer carries id 0.
    const std::optional<CRawPacket> second = m_pConn->WaitFor(PType_DisconnectResp, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(LogHas("CClientFramework::Protocol_Callback PType_Disconnect Invalid DisconnectData!"));
    EXPECT_EQ(m_posts.Size(), 0u);
}

TEST_F(ClientDispatchTest, ServerDisconnectOfAnAttachedDeviceUnplugsItAndPostsStateTwoOnce) {
    SetUpServer();
    // Slot 1 holds id 5, the id the server names in its disconnect request below.
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 1));
    ASSERT_EQ(m_pPlatform->Bus().PluggedSerials().size(), 1u);
    // The count is taken after the attach, so the connect request lies before it and the loop
    // below looks only at what the disconnect caused.
    const size_t nSentBefore = m_pConn->Received().size();

    m_pConn->SendDisconnectReq(5);
    ASSERT_TRUE(m_pConn->WaitFor(PType_DisconnectResp));
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_Available);
    EXPECT_EQ(+pStatus->nDeviceIndex, 1u);
    // A second notice would come from another thread, so the test gives it 200 ms to turn up
    // instead of looking at the queue once.
    EXPECT_EQ(m_posts.PopStatus(200), nullptr);
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
    EXPECT_FALSE(Connected(1));
    // Only the answer went to the server (URBs of the host stack aside).
    for (size_t i = nSentBefore; i < m_pConn->Received().size(); ++i) {
        // URBs have to be allowed because the attached device's host stack sends them on its own,
        // and some may leave before the unplug takes effect.
        const uint32_t ulType = m_pConn->Received()[i].ulType;
        EXPECT_TRUE(ulType == PType_DisconnectResp || ulType == PType_Urb) << ulType;
    }
    // The server began this detach. A disconnect request from the client would ask it to release a
    // device it has already released.
    EXPECT_EQ(m_pConn->CountReceived(PType_Disconnect), 0u);
}

// One URB packet that has to be dropped: the raw payload to send and the log line that shows which
// check refused it.
struct CUrbCase {
    const char* pszName;
    std::vector<uint8_t> payload;
    const char* pszLine;
};

class ClientUrbDropTest : public ClientDispatchTest, public ::testing::WithParamInterface<CUrbCase> {};

TEST_P(ClientUrbDropTest, MalformedOrMisdirectedUrbIsDropped) {
    SetUpServer();
    m_pConn->Send(PType_Urb, GetParam().payload);
    // The ping serves as a marker. Once its answer is back, the URB before it has been dealt with
    // and its log line can be checked without a delay. The answer also shows that the bad packet
    // did not end the connection.
    m_pConn->Send(PType_Ping);
    ASSERT_TRUE(m_pConn->WaitFor(PType_PingResp)) << "handled in order, so the URB was handled first";
    EXPECT_TRUE(LogHas(GetParam().pszLine)) << LogText();
}

// Builds a URB packet: one byte of device id, four bytes of claimed size, then zero bytes as the
// body. The claimed and the present size are separate so that they can disagree: UrbPayload(5, 61,
// 60) is 65 bytes long and claims 61 bytes of body where 60 follow.
std::vector<uint8_t> UrbPayload(uint8_t uchId, uint32_t ulClaimed, uint32_t ulPresent) {
    std::vector<uint8_t> payload(5 + ulPresent, 0);
    payload[0] = uchId;
    PutU32(payload.data() + 1, ulClaimed);
    return payload;
}

// The first two cases are well formed and fail on the device: id 5 is listed but not attached, and
// id 99 is not listed. The last two fail on size: one claims a byte more than it holds, and the
// other has 4 bytes where the id and size alone need 5.
INSTANTIATE_TEST_SUITE_P(
    Urbs, ClientUrbDropTest,
    ::testing::Values(
        CUrbCase{"ListedNotAttached", UrbPayload(5, 60, 60),
                 "CClientFramework::Protocol_Callback PType_Urb pLocalDevice Not Instantiated!"},
        CUrbCase{"UnknownDevice", UrbPayload(99, 60, 60), "CClientFramework::Protocol_Callback PType_Urb Invalid Device Index!"},
        CUrbCase{"SizeBeyondPayload", UrbPayload(5, 61, 60), "CClientFramework::Protocol_Callback PType_Urb Invalid Data!"},
        CUrbCase{"ShorterThanItsHeader", {5, 0, 0, 0}, "CClientFramework::Protocol_Callback PType_Urb Invalid Data!"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ClientDispatchTest, UnshareOfAnAttachedDevicePostsTwoThenSixAndUnplugs) {
    SetUpServer();
    // Slot 2 holds id 6, so the device being unshared below is the attached one.
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 2));
    m_pConn->SendStateChange(6, DevState_Unshared);
    // The order of the two notices matters: the owner first learns that the device is detached and
    // then that it is gone. Both are taken off the queue before either is checked.
    std::unique_ptr<DEV_STATUS> pFirst = m_posts.PopStatus();
    std::unique_ptr<DEV_STATUS> pSecond = m_posts.PopStatus();
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(+pFirst->eDevState, DevState_Available);
    EXPECT_EQ(+pFirst->nDeviceIndex, 2u);
    EXPECT_EQ(+pSecond->eDevState, DevState_Unshared);
    EXPECT_EQ(+pSecond->nDeviceIndex, 2u);
    EXPECT_EQ(+pSecond->uchDeviceId, 6);
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
    // Unsharing empties the slot itself, while a disconnect only ends the attachment and leaves
    // the device listed.
    EXPECT_FALSE(Valid(2));
    EXPECT_EQ(m_pConn->CountReceived(PType_Disconnect), 0u) << "the server already let it go";
}

TEST_F(ClientDispatchTest, NewlySharedDeviceTakesTheLowestFreeSlotAndCarriesItsRecord) {
    SetUpServer();
    // Ids 4 and 6 still hold slots 0 and 2, so the arrival below must land in slot 1 and not in
    // slot 3 behind them.
    m_pConn->SendStateChange(5, DevState_Unshared);  // slot 1 empties
    // This notice has to be taken off the queue, or the next PopStatus would return it in place of
    // the arrival.
    ASSERT_NE(m_posts.PopStatus(), nullptr);
    const DEVICE_DETAILS record = MakeDeviceRecord(40, u"Arrived");
    m_pConn->SendStateChange(40, DevState_Shared, &record);
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_Shared);
    EXPECT_EQ(+pStatus->nDeviceIndex, 1u);
    EXPECT_EQ(+pStatus->uchDeviceId, 40);
    // The owner receives the whole record with the notice, byte for byte as the server sent it.
    EXPECT_EQ(0, std::memcmp(&pStatus->record, &record, DEVICE_DETAILS_SIZE));
    EXPECT_EQ(Fw().FindDeviceIndex(m_pServer, 40), 1);

    // Any other state ends after the state: no record.
    m_pConn->SendStateChange(40, DevState_InUse);
    std::unique_ptr<DEV_STATUS> pInUse = m_posts.PopStatus();
    ASSERT_NE(pInUse, nullptr);
    // With no record in the packet, the record in the notice must be all zero and not left over
    // from the arrival before it.
    const DEVICE_DETAILS zero{};
    EXPECT_EQ(0, std::memcmp(&pInUse->record, &zero, DEVICE_DETAILS_SIZE));
    DEVICE_DETAILS details;
    ASSERT_TRUE(Fw().GetDeviceDetails(m_pServer, 1, details));
    // A device in use keeps its slot and its record, and only the availability flag drops to 0.
    // The later return to Available sets it to 1 again, which needs a fresh GetDeviceDetails call
    // because details was filled before the change.
    EXPECT_EQ(+details.bAvailable, 0u);
    m_pConn->SendStateChange(40, DevState_Available);
    ASSERT_NE(m_posts.PopStatus(), nullptr);
    ASSERT_TRUE(Fw().GetDeviceDetails(m_pServer, 1, details));
    EXPECT_EQ(+details.bAvailable, 1u);
}

TEST_F(ClientDispatchTest, ShortStateChangesAndUnknownDevicesChangeNothing) {
    SetUpServer();
    // Id and state take 1 + 4 = 5 bytes, and this payload has 4. The next one has exactly 5, which
    // would do for other states, but a newly shared device must bring its record as well.
    m_pConn->Send(PType_DeviceStateChange, {4, 2, 0, 0});                 // shorter than its fields
    m_pConn->Send(PType_DeviceStateChange, {4, DevState_Shared, 0, 0, 0});  // state 5 without its record
    // Both packets are well formed but name an id that is not listed. They take different paths, a
    // state change and a removal, and each path logs its own line.
    m_pConn->SendStateChange(99, DevState_InUse);
    m_pConn->SendStateChange(99, DevState_Unshared);
    m_pConn->Send(PType_Ping);
    ASSERT_TRUE(m_pConn->WaitFor(PType_PingResp));
    // The two malformed packets share the log line that bad URBs use, so the count of 2 shows that
    // each of them was refused.
    EXPECT_EQ(LogCount("CClientFramework::Protocol_Callback PType_Urb Invalid Data!"), 2u);
    EXPECT_TRUE(LogHas("CClientFramework::HandleDeviceStateChange (DevStateChange) Invalid Device Index!"));
    EXPECT_TRUE(LogHas("CClientFramework::HandleDeviceStateChange (Removal) Invalid Device Index!"));
    EXPECT_EQ(m_posts.Size(), 0u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Valid(i));
}

TEST_F(ClientDispatchTest, RejectionPostsStateEightAndClosesTheConnectionOnce) {
    SetUpServer();
    m_pConn->Send(PType_ConnReject);
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_Rejected);
    EXPECT_TRUE(m_pConn->WaitForClose());
    EXPECT_EQ(m_posts.PopStatus(300), nullptr) << "the read failure that follows posts no state 7";
    DEVICE_LIST_BUFFER buffer;
    // The slot is still in use here, so the request fails on the closed connection and not on an
    // unknown server.
    EXPECT_FALSE(Fw().GetSharedDeviceList(m_pServer, buffer)) << "nothing is sent on a closed connection";
    EXPECT_TRUE(LogHas("CClientFramework::GetSharedDeviceList SendGetDeviceListRequest Failed!"));
    // Rejection leaves the slot to the owner just as a loss does, and Disconnect still has to
    // clear it.
    Fw().Disconnect(m_pServer);
    EXPECT_FALSE(Fw().IsServerInUse(m_pServer));
}

TEST_F(ClientDispatchTest, ServerResetWithADeviceAttachedIsReportedOnceAndDetachStillWorks) {
    SetUpServer();
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 0));
    // Without this wait the reset could arrive before the device has any traffic, and the test
    // would not cover a loss during use.
    ASSERT_TRUE(m_pConn->WaitFor(PType_Urb)) << "the host stack's first request went out";
    ResetConnection();
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_ServerLost);
    EXPECT_EQ(m_posts.PopStatus(300), nullptr);
    // The devices stay attached until the owner removes the server, which then works.
    EXPECT_TRUE(Connected(0));
    // The last argument asks for the server to be told, which is no longer possible. The detach
    // must succeed all the same, because the local unplug does not depend on the server.
    EXPECT_TRUE(Fw().DisconnectDevice(m_pServer, 0, 1));
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
    Fw().Disconnect(m_pServer);
    EXPECT_FALSE(Fw().IsServerInUse(m_pServer));
}

// The whole client half of the chain: host stack, bus, engine, TCP, and a
// stub device object on the far side.
struct CRoundTripCase {
    const char* pszName;
    sim::SimDeviceKind eKind;
    const char16_t* pszCompatibleId;
};

class ClientRoundTripTest : public ClientDispatchTest, public ::testing::WithParamInterface<CRoundTripCase> {};

// A request runs from the host stack through the engine and TCP to fnOnUrb, which writes it to the
// peer. The completion comes back through the peer's callback and SendUrb, and the engine hands it
// to the host stack. The result therefore covers both directions.
TEST_P(ClientRoundTripTest, ClassDriverPassesThroughTheEngine) {
    const CRoundTripCase& c = GetParam();
    CHostStackOptions host;
    // The storage run covers 1 << 20 = 1048576 bytes. The loopback sizes go from a single byte to
    // 65536, so both very short and large transfers pass through the engine.
    host.ullMassStorageTestBytes = 1 << 20;
    host.aLoopbackSizes = {1, 512, 4096, 65536};
    SetUpServer(host);

    CRawConnection* pConn = m_pConn;
    CStubUrbPeer peer(sim::CreateSimDevice(c.eKind),
                      [pConn](std::vector<uint8_t> completion) { pConn->SendUrb(9, completion); });
    ASSERT_TRUE(peer.IsOpen());
    const DEVICE_DETAILS record = MakeDeviceRecord(9, u"Simulated", u"USB\\VID_1209&PID_00FF&REV_0100", c.pszCompatibleId);
    // SetUpServer has already listed three other devices, so the new behaviour needs a second list
    // request to reach the slots. After it, slot 0 holds id 9.
    m_pConn->ChangeBehaviour([&](CRawBehaviour& b) {
        b.aDevices = {record};
        b.fnOnUrb = [&peer](uint8_t, std::vector<uint8_t> urb) { peer.Write(urb); };
    });
    DEVICE_LIST_BUFFER buffer;
    ASSERT_TRUE(Fw().GetSharedDeviceList(m_pServer, buffer));
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 0));
    // The host side knows the device by its serial number on the bus, not by its slot, so the
    // number is read after the attach and used for the wait.
    const uint32_t ulSerialNo = Fw().AttachedSerialNo(m_pServer, 0);

    CHostDeviceResult result;
    ASSERT_TRUE(m_pPlatform->Host().WaitUntilFinished(ulSerialNo, 60000, &result));
    EXPECT_TRUE(result.Passed()) << result.strError;
    // A run that moved no data could also end without an error, so the number of verified bytes
    // has to be above zero.
    EXPECT_GT(result.ullBytesVerified, 0u);
    EXPECT_TRUE(Fw().DisconnectDevice(m_pServer, 0, 1));
}

INSTANTIATE_TEST_SUITE_P(Devices, ClientRoundTripTest,
                         ::testing::Values(CRoundTripCase{"Loopback", sim::SimDeviceKind::Loopback, u"USB\\Class_FF"},
                                           CRoundTripCase{"Storage", sim::SimDeviceKind::MassStorage,
                                                          u"USB\\Class_08&SubClass_06&Prot_50"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace orvex::test
