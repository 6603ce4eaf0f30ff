// Dispatch over real loopback sockets, driven by a raw client that sends
// hand-built packets.

#include <gtest/gtest.h>

#include <thread>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "server/engine/PasswordSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"

namespace orvex::test {
namespace {

// Passed to each NoneFor check as the time to listen for a packet that must not come. It has to
// outlast the server's own delays: FastServerOptions caps the delay after a wrong password at 80
// ms, well inside these 200.
constexpr auto kShort = std::chrono::milliseconds(200);

using Kind = sim::SimDeviceKind;

// The storage device at index 0 and the loopback at 1 (the machine lists by port).
class ServerDispatchTest : public ::testing::Test {
protected:
    // Share takes a position in the server's device list and returns the device id used on the
    // wire. The tests address devices by these returned ids and assume nothing about their values.
    void SetUp() override {
        m_uchLoopback = m_server.Share(0);
        m_uchStorage = m_server.Share(1);
    }

    // Constructing this member plugs in both devices and starts the framework, so the server is
    // already listening when SetUp shares them. Each test gets a fresh fixture, and its destructor
    // unshares whatever is still shared.
    CServerUnderTest m_server{{Kind::Loopback, Kind::MassStorage}};
    uint8_t m_uchLoopback = 0xFF;
    uint8_t m_uchStorage = 0xFF;
};

// One client sends every payload in turn, so the test also shows that a refused request leaves the
// connection open for the next one. Each answer must repeat the requested id, or 0 when the
// payload held none.
TEST_F(ServerDispatchTest, ConnectResponseStatuses) {
    auto client = m_server.Client();
    struct Case {
        std::vector<uint8_t> payload;
        uint8_t uchExpectedId;
        uint8_t uchStatus;
    };
    // A CONNECT payload is one id byte and a four-byte platform value, low byte first. This one
    // has the full five bytes, so it is refused for the value 2 and not for its length.
    std::vector<uint8_t> platform2 = {m_uchStorage, 2, 0, 0, 0};
    // The order matters at the end: the last two requests are identical, and the first of them
    // attaches the device, which makes the second one answer InUse. The ids 127, 200 and 9 name no
    // shared device.
    const Case cases[] = {
        {{m_uchStorage, 1, 0, 0}, m_uchStorage, ConnectStatus_InvalidRequest},  // 4 bytes
        {{}, 0, ConnectStatus_InvalidRequest},                                  // nothing at all
        {platform2, m_uchStorage, ConnectStatus_InvalidRequest},                // a layout nobody sends
        {{127, 1, 0, 0, 0}, 127, ConnectStatus_NoDevice},
        {{200, 1, 0, 0, 0}, 200, ConnectStatus_NoDevice},
        {{9, 1, 0, 0, 0}, 9, ConnectStatus_NoDevice},                            // a free slot
        {{m_uchStorage, 1, 0, 0, 0}, m_uchStorage, ConnectStatus_Attached},
        {{m_uchStorage, 1, 0, 0, 0}, m_uchStorage, ConnectStatus_InUse},         // held already, by itself
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client->Send(PType_Connect, c.payload));
        Packet response;
        ASSERT_TRUE(client->WaitFor(PType_ConnectResp, response));
        // Stops the test on a wrong size, because the next lines index into the packet.
        ASSERT_EQ(response.size(), CONNECT_RESP_SIZE);
        EXPECT_EQ(response[CONNECT_RESP_OFS_DEVICE_ID], c.uchExpectedId);
        EXPECT_EQ(response[CONNECT_RESP_OFS_STATUS], c.uchStatus) << "payload of " << c.payload.size();
    }
    // A second client asking for the attached device: status 2, and the first keeps it.
    auto other = m_server.Client();
    // The refusal must have no side effect on the holder. The descriptor request below checks that
    // from the wire, since IsDeviceConnected alone would not tell which client has the device.
    EXPECT_EQ(CServerUnderTest::Attach(*other, m_uchStorage), ConnectStatus_InUse);
    EXPECT_TRUE(m_server.Framework().IsDeviceConnected(m_uchStorage));
    ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, 1, 1, 18)));
    Packet urb;
    EXPECT_TRUE(client->WaitFor(PType_Urb, urb));
}

TEST_F(ServerDispatchTest, AttachAndDetachAreAnnouncedToTheOthers) {
    auto holder = m_server.Client();
    auto watcher = m_server.Client();
    // Taken after SetUp and both connections, so that callbacks from sharing the devices do not
    // count. From here the attach must add one and the detach another.
    const int nBefore = m_server.Notifications();
    ASSERT_EQ(CServerUnderTest::Attach(*holder, m_uchLoopback), ConnectStatus_Attached);
    EXPECT_TRUE(watcher->WaitForState(m_uchLoopback, DevState_InUse));
    std::u16string strPeer;
    ASSERT_TRUE(m_server.Framework().GetDevicePeerName(m_uchLoopback, strPeer));
    EXPECT_EQ(strPeer, u"127.0.0.1");
    // The callback is not tied to the packets the clients receive, so the count is waited for and
    // not read once. It has to equal nBefore + 1 at some moment, and a jump past that value fails.
    EXPECT_TRUE(WaitUntil([&] { return m_server.Notifications() == nBefore + 1; }));

    // The holder gets a direct answer with status 0, while the watcher learns of the same change
    // through a state packet. Both paths are checked, then the framework's own view.
    ASSERT_TRUE(holder->SendDisconnect(m_uchLoopback));
    Packet response;
    ASSERT_TRUE(holder->WaitFor(PType_DisconnectResp, response));
    EXPECT_EQ(response[DISCONNECT_RESP_OFS_DEVICE_ID], m_uchLoopback);
    EXPECT_EQ(response[DISCONNECT_RESP_OFS_STATUS], 0);
    EXPECT_TRUE(watcher->WaitForState(m_uchLoopback, DevState_Available));
    EXPECT_FALSE(m_server.Framework().IsDeviceConnected(m_uchLoopback));
    // Two in total: one callback for the attach and one for the detach.
    EXPECT_TRUE(WaitUntil([&] { return m_server.Notifications() == nBefore + 2; }));
    // The client that acted is not told its own change.
    EXPECT_TRUE(holder->NoneFor(PType_DeviceStateChange, kShort));
    // The device was bound afresh and can be attached again.
    EXPECT_EQ(CServerUnderTest::Attach(*watcher, m_uchLoopback), ConnectStatus_Attached);
}

TEST_F(ServerDispatchTest, DeviceListCarriesTheSharedRecords) {
    auto holder = m_server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*holder, m_uchStorage), ConnectStatus_Attached);
    // This client connects after the attach, so it has seen no state change and can learn that the
    // storage device is taken from the list alone.
    auto client = m_server.Client();
    ASSERT_TRUE(client->SendGetDeviceList());
    Packet list;
    ASSERT_TRUE(client->WaitFor(PType_DevListResp, list));
    // The size is checked for exactly two records before the count and the records are read, which
    // keeps the copies below inside the packet.
    ASSERT_EQ(list.size(), DevListRespSize(2));
    ASSERT_EQ(list[DEVLIST_OFS_COUNT], 2);
    for (int i = 0; i < 2; ++i) {
        DEVICE_DETAILS record;
        // Record i starts at DEVLIST_OFS_RECORDS + i * DEVICE_DETAILS_SIZE. It is copied into a
        // local struct because a position inside a byte buffer need not be aligned for
        // DEVICE_DETAILS.
        std::memcpy(&record, list.data() + DEVLIST_OFS_RECORDS + i * DEVICE_DETAILS_SIZE, DEVICE_DETAILS_SIZE);
        // Records are told apart by id, so the test does not depend on their order in the list.
        if (record.uchDeviceId == m_uchStorage) {
            EXPECT_EQ(record.bAvailable, 0u);
            EXPECT_EQ(Text(record, DetailsText::DeviceDesc), "Elmfield Flash Disk");
        } else {
            EXPECT_EQ(record.uchDeviceId, m_uchLoopback);
            EXPECT_EQ(record.bAvailable, 1u);
        }
    }
}

TEST_F(ServerDispatchTest, PasswordGateBeforeAndAfterAuthentication) {
    // Written while the framework is already running but before the client connects, so the server
    // has to honour a setting that was not there when it started.
    WritePasswordSetting(m_server.Framework().Profile(), true, u"open sesame");
    auto client = m_server.Client();
    // Before authentication the server answers neither request. It stays silent instead of sending
    // a refusal, which is why both checks wait for the absence of a response.
    ASSERT_TRUE(client->SendGetDeviceList());
    ASSERT_TRUE(client->SendConnect(m_uchStorage));
    EXPECT_TRUE(client->NoneFor(PType_DevListResp, kShort));
    EXPECT_TRUE(client->NoneFor(PType_ConnectResp, kShort));

    // Differs from the stored password in one capital letter, so the comparison must be
    // case-sensitive. The list request after it shows that a failed attempt does not open the
    // gate.
    ASSERT_TRUE(client->SendAuth(u"open Sesame"));
    Packet response;
    ASSERT_TRUE(client->WaitFor(PType_AuthResp, response));
    EXPECT_EQ(response[AUTH_RESP_OFS_STATUS], AuthStatus_WrongPassword);
    ASSERT_TRUE(client->SendGetDeviceList());
    EXPECT_TRUE(client->NoneFor(PType_DevListResp, kShort));

    // Same connection as the failed attempt: a wrong password neither closes it nor bars another
    // try. From here on the list and the attach are both answered.
    ASSERT_TRUE(client->SendAuth(u"open sesame"));
    ASSERT_TRUE(client->WaitFor(PType_AuthResp, response));
    EXPECT_EQ(response[AUTH_RESP_OFS_STATUS], AuthStatus_Accepted);
    ASSERT_TRUE(client->SendGetDeviceList());
    EXPECT_TRUE(client->WaitFor(PType_DevListResp, response));
    EXPECT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);

    // Authentication is per connection.
    auto other = m_server.Client();
    // The first client is still connected and authenticated at this point, yet the new one gets no
    // list.
    ASSERT_TRUE(other->SendGetDeviceList());
    EXPECT_TRUE(other->NoneFor(PType_DevListResp, kShort));
}

TEST_F(ServerDispatchTest, WithProtectionOffAnyPasswordIsAccepted) {
    // The first write turns protection on and the second turns it off again, so the test covers a
    // profile where protection was in use before and not just one that never had it.
    WritePasswordSetting(m_server.Framework().Profile(), true, u"stored");
    WritePasswordSetting(m_server.Framework().Profile(), false, u"");
    auto client = m_server.Client();
    ASSERT_TRUE(client->SendAuth(u"wrong"));
    Packet response;
    ASSERT_TRUE(client->WaitFor(PType_AuthResp, response));
    EXPECT_EQ(response[AUTH_RESP_OFS_STATUS], AuthStatus_Accepted);
}

TEST_F(ServerDispatchTest, PasswordOfTwentyUnitsWithoutTerminatorIsReadWithinThePayload) {
    // Twenty letters, a to t, make 40 bytes in UTF-16. With no terminator in the payload, the
    // reader must take its end from the payload length.
    WritePasswordSetting(m_server.Framework().Profile(), true, u"abcdefghijklmnopqrst");
    auto client = m_server.Client();
    std::vector<uint8_t> payload;
    // Writes each unit low byte first with a zero high byte. That is correct for these ASCII
    // letters; a character above 0xFF would lose its upper half in the cast.
    for (char16_t c : std::u16string(u"abcdefghijklmnopqrst")) payload.insert(payload.end(), {uint8_t(c), 0});
    ASSERT_TRUE(client->Send(PType_AuthRequest, payload));  // 40 bytes, no terminator
    Packet response;
    ASSERT_TRUE(client->WaitFor(PType_AuthResp, response));
    EXPECT_EQ(response[AUTH_RESP_OFS_STATUS], AuthStatus_Accepted);
    // Three bytes hold one whole unit and half of another. The server still answers, and it judges
    // the attempt as wrong although this connection was accepted a moment ago.
    ASSERT_TRUE(client->Send(PType_AuthRequest, {'a', 0, 'b'}));  // odd length, cut short
    ASSERT_TRUE(client->WaitFor(PType_AuthResp, response));
    EXPECT_EQ(response[AUTH_RESP_OFS_STATUS], AuthStatus_WrongPassword);
    ASSERT_TRUE(client->Send(PType_AuthRequest));  // nothing: no answer
    EXPECT_TRUE(client->NoneFor(PType_AuthResp, kShort));
}

// Here the server dials out to a waiting client. Protection is on and the client sends no
// password, yet both the list and the attach are served.
TEST_F(ServerDispatchTest, CallBackConnectionIsServedWithoutAuthentication) {
    WritePasswordSetting(m_server.Framework().Profile(), true, u"secret");
    CRawProtocolClient waiting;
    // Listening has to start before ConnectWithClient, since the dialog callback below hands out
    // this port. A result of 0 means that no port was obtained.
    const int nPort = waiting.Listen();
    ASSERT_NE(nPort, 0);
    // Stands in for the user's dialog: it fills in host and port and returns true to confirm. It
    // captures nPort by reference, so it must be called while this test body is still running.
    m_server.Framework().SetConnectDialog([&](std::u16string& strHost, int32_t& nDialogPort) {
        strHost = u"127.0.0.1";
        nDialogPort = nPort;
        return true;
    });
    ASSERT_TRUE(m_server.Framework().ConnectWithClient());
    // No second thread is needed, because the system completes a TCP connection to a listening
    // socket before anyone accepts it.
    ASSERT_TRUE(waiting.AcceptOne());
    ASSERT_TRUE(waiting.SendGetDeviceList());
    Packet list;
    ASSERT_TRUE(waiting.WaitFor(PType_DevListResp, list));
    EXPECT_EQ(list[DEVLIST_OFS_COUNT], 2);
    EXPECT_EQ(CServerUnderTest::Attach(waiting, m_uchLoopback), ConnectStatus_Attached);
}

TEST_F(ServerDispatchTest, ConnectToClientCancelledOrUnreachable) {
    // Returning false means that the dialog was cancelled. ConnectWithClient reports true for
    // that, and false is kept for a confirmed address that could not be reached, as in the second
    // half.
    m_server.Framework().SetConnectDialog([](std::u16string&, int32_t&) { return false; });
    const size_t nBefore = m_server.Framework().GetConnectionCount();
    EXPECT_TRUE(m_server.Framework().ConnectWithClient());
    const int nUnused = UnusedPort();
    m_server.Framework().SetConnectDialog([&](std::u16string& strHost, int32_t& nPort) {
        strHost = u"127.0.0.1";
        nPort = nUnused;
        return true;
    });
    EXPECT_FALSE(m_server.Framework().ConnectWithClient());
    // Neither the cancelled nor the failed attempt may leave an entry in the connection list.
    EXPECT_EQ(m_server.Framework().GetConnectionCount(), nBefore);
}

TEST_F(ServerDispatchTest, UnknownTypesAndMalformedRequestsAreIgnored) {
    CTempDir logDir;
    // FastServerOptions leaves the log off, so this test opens one in its own folder in order to
    // check the messages at the end.
    OpenLogFileIn(logDir.Path());
    auto client = m_server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);
    // Types the engine uses for its own events must not close or detach from the wire.
    ASSERT_TRUE(client->Send(PType_ConnectionClose));
    ASSERT_TRUE(client->Send(PType_NetworkError));
    ASSERT_TRUE(client->Send(PType_ConnReject));
    // A type with no handler. It carries a payload so that the server must skip its bytes as well
    // to stay in step with the stream.
    ASSERT_TRUE(client->Send(17, {1, 2, 3}));
    ASSERT_TRUE(client->Send(PType_ConnectResp, {0, 0}));  // an answer nobody asked for
    ASSERT_TRUE(client->Send(PType_DeviceStateChange, {0}));
    // URB_REQ claiming more than it carries, or nothing at all, or for devices it does not hold.
    std::vector<uint8_t> overlong = {m_uchStorage, 0xFF, 0, 0, 0, 1, 2, 3};
    // The size field reads 255, but only 3 bytes follow it.
    ASSERT_TRUE(client->Send(PType_Urb, overlong));
    ASSERT_TRUE(client->Send(PType_Urb));
    std::vector<uint8_t> notHeld = {m_uchLoopback, 1, 0, 0, 0, 0};
    // The size is correct here, 1 byte announced and 1 sent, so the refusal must come from the
    // device not being attached to this client.
    ASSERT_TRUE(client->Send(PType_Urb, notHeld));
    ASSERT_TRUE(client->Send(PType_DeviceReset));
    // The id names a shared device, but this client does not hold it. The empty packet before it
    // takes a different path, and each of them leaves its own log line.
    ASSERT_TRUE(client->Send(PType_DeviceReset, {m_uchLoopback}));
    ASSERT_TRUE(client->Send(PType_Disconnect));  // no payload: nothing names a device
    ASSERT_TRUE(client->Send(PType_Disconnect, {m_uchLoopback, 0, 0, 0, 0}));
    Packet response;
    // The first disconnect answer must name the loopback, which shows that the empty request
    // before it was not answered.
    ASSERT_TRUE(client->WaitFor(PType_DisconnectResp, response));  // answered, nothing changes
    EXPECT_EQ(response[DISCONNECT_RESP_OFS_DEVICE_ID], m_uchLoopback);
    // Two bytes where a full request has five. The id can be read, so an answer comes back, but
    // the device stays attached, as the checks below show.
    ASSERT_TRUE(client->Send(PType_Disconnect, {m_uchStorage, 0}));  // too short, still answered
    ASSERT_TRUE(client->WaitFor(PType_DisconnectResp, response));
    EXPECT_EQ(response[DISCONNECT_RESP_OFS_DEVICE_ID], m_uchStorage);

    // Still attached and served.
    EXPECT_TRUE(m_server.Framework().IsDeviceConnected(m_uchStorage));
    ASSERT_TRUE(client->Send(PType_Ping));
    EXPECT_TRUE(client->WaitFor(PType_PingResp, response));
    ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, 3, 1, 18)));
    EXPECT_TRUE(client->WaitFor(PType_Urb, response));
    EXPECT_FALSE(client->IsClosed());
    // The history holds what the client received over the whole test. Two disconnect answers match
    // the two requests that named a device, and the single connect answer is the one from Attach.
    const std::vector<uint32_t> history = client->History();
    EXPECT_EQ(std::count(history.begin(), history.end(), PType_DisconnectResp), 2);
    EXPECT_EQ(std::count(history.begin(), history.end(), PType_ConnectResp), 1);

    // The log is closed before it is read, so that its contents are complete in the file.
    CloseLogFile();
    const std::string strLog = ReadWholeFile(logDir.File(LOG_FILE_NAME));
    for (const char* pszLine : {"CServerFramework::Protocol_Callback Received UNKNOWN_CMD (",
                                "CServerFramework::Protocol_Callback PType_Urb Invalid Data!",
                                "CServerFramework::Protocol_Callback PType_Urb Device Not Connected!",
                                "CServerFramework::Protocol_Callback PType_DeviceReset Invalid Data!",
                                "CServerFramework::Protocol_Callback PType_DeviceReset Invalid Device Index!",
                                "CServerFramework::Protocol_Callback PType_Disconnect Invalid Device Index!",
                                "CServerFramework::Protocol_Callback PType_Disconnect Invalid Data!"})
        EXPECT_NE(strLog.find(pszLine), std::string::npos) << pszLine;
    // The close type sent over the wire must not reach the handler for the engine's own close
    // event, which would have logged this text.
    EXPECT_EQ(strLog.find("Received CONNECTION_CLOSE"), std::string::npos);
}

TEST_F(ServerDispatchTest, UrbRelayReadsTheStorageDevicesDescriptors) {
    auto client = m_server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);
    // 0x1234 is an arbitrary request id that must come back unchanged in the completion, since it
    // is what pairs a completion with its request.
    ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, 0x1234, 1, 18)));
    Packet urb;
    ASSERT_TRUE(client->WaitFor(PType_Urb, urb));
    EXPECT_EQ(urb[URB_REQ_OFS_DEVICE_ID], m_uchStorage);
    // Cuts off the relay header with device id and size. What remains is the URB packet, and the
    // size field in the header must equal its length.
    const Bytes completion(urb.begin() + URB_REQ_OFS_URB, urb.end());
    ASSERT_EQ(CRawProtocolClient::U32At(urb, URB_REQ_OFS_URB_SIZE), completion.size());
    EXPECT_EQ(GetU64(completion.data() + urb64::RequestId), 0x1234u);
    EXPECT_EQ(GetU32(completion.data() + urb64::WordA), URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(UrbStatusOf(true, completion), USBD_STATUS_SUCCESS);
    const Bytes descriptor = UrbDataOf(true, completion);
    ASSERT_EQ(descriptor.size(), 18u);
    // Bytes 8 and 10 of a USB device descriptor hold the vendor and product id, low byte first.
    EXPECT_EQ(GetU16(descriptor.data() + 8), 0x0E91);
    EXPECT_EQ(GetU16(descriptor.data() + 10), 0x5005);

    // Asks for 255 bytes, more than the configuration has, so the device returns all of it. That
    // is why wTotalLength can be compared with the number of bytes received.
    ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, 2, 2, 255)));
    ASSERT_TRUE(client->WaitFor(PType_Urb, urb));
    const Bytes config = UrbDataOf(true, Bytes(urb.begin() + URB_REQ_OFS_URB, urb.end()));
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(config[1], 2);
    EXPECT_EQ(GetU16(config.data() + 2), config.size());  // wTotalLength
}

// A 32-bit client: its requests are widened, the completions it gets are
// narrowed, and the pipe handles it learnt in 32 bits reach the device whole.
TEST_F(ServerDispatchTest, ThirtyTwoBitClientDrivesTheLoopbackDevice) {
    auto client = m_server.Client();
    // The platform passed here makes the server convert for this client. Every packet built or
    // read below therefore uses the 32-bit layout, by passing false for b64.
    ASSERT_EQ(CServerUnderTest::Attach(*client, m_uchLoopback, CLIENT_PLATFORM_32), ConnectStatus_Attached);
    Packet urb;
    // Waits for the completion with the given request id, passing over other URB packets. The size
    // test comes first so that the id is not read beyond a short packet. Returns a copy, so a
    // later call does not change an earlier result.
    auto next = [&](uint32_t ulRequestId) {
        EXPECT_TRUE(client->WaitFor(PType_Urb, urb, CRawProtocolClient::kDefaultWait, [&](const Packet& p) {
            return p.size() >= URB_REQ_OFS_URB + urb32::MinPacketSize &&
                   GetU32(p.data() + URB_REQ_OFS_URB + urb32::RequestId) == ulRequestId;
        }));
        const Bytes completion(urb.begin() + URB_REQ_OFS_URB, urb.end());
        // The first four bytes of a URB packet hold its own length, which must be correct again
        // after narrowing.
        EXPECT_EQ(GetU32(completion.data()), completion.size());
        return completion;
    };

    ASSERT_TRUE(client->SendUrb(m_uchLoopback, DescriptorRequest(false, 1, 1, 18)));
    Bytes completion = next(1);
    EXPECT_EQ(UrbStatusOf(false, completion), USBD_STATUS_SUCCESS);
    EXPECT_EQ(GetU16(UrbDataOf(false, completion).data() + 8), 0x0C7D);

    ASSERT_TRUE(client->SendUrb(m_uchLoopback, DescriptorRequest(false, 2, 2, 255)));
    const Bytes config = UrbDataOf(false, next(2));
    ASSERT_GE(config.size(), 9u);

    // Selecting the configuration makes the device open its pipes. The request carries the
    // descriptor just read and room for two pipes, and the completion returns their handles.
    ASSERT_TRUE(client->SendUrb(m_uchLoopback, SelectConfigurationRequest(false, 3, config, 2)));
    completion = next(3);
    ASSERT_EQ(UrbStatusOf(false, completion), USBD_STATUS_SUCCESS);
    // The pipes as the 32-bit client sees them: endpoint address and a narrowed handle.
    uint32_t ulOutPipe = 0;
    uint32_t ulInPipe = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        // Pipe records follow the interface header one after another, so record 1 starts one
        // PipeInfoSize after record 0.
        const size_t nPipe = urb32::FirstInterface + urb32::InterfaceHeaderSize + i * urb32::PipeInfoSize;
        // Bit 7 of an endpoint address gives the direction: 0x81 would be an IN endpoint and 0x01
        // an OUT endpoint.
        const uint8_t uchAddress = completion.at(nPipe + urb32::PipeEndpointAddress);
        const auto ulHandle = static_cast<uint32_t>(PipeHandleOf(false, completion, i));
        EXPECT_NE(ulHandle, 0u);
        (uchAddress & 0x80 ? ulInPipe : ulOutPipe) = ulHandle;
    }
    ASSERT_NE(ulOutPipe, 0u);
    ASSERT_NE(ulInPipe, 0u);

    const Bytes message = {'o', 'r', 'v', 'e', 'x', '-', '3', '2'};
    ASSERT_TRUE(client->SendUrb(m_uchLoopback, BulkRequest(false, 4, ulOutPipe, false, message)));
    EXPECT_EQ(UrbStatusOf(false, next(4)), USBD_STATUS_SUCCESS);
    // Offers 64 bytes for the 8 that were written. The completion must hold just those 8, so this
    // covers a short transfer as well as the echoed content.
    ASSERT_TRUE(client->SendUrb(m_uchLoopback, BulkRequest(false, 5, ulInPipe, true, {}, 64)));
    completion = next(5);
    EXPECT_EQ(UrbStatusOf(false, completion), USBD_STATUS_SUCCESS);
    EXPECT_EQ(UrbDataOf(false, completion), message);
}

TEST_F(ServerDispatchTest, TwoClientsRacingForOneDeviceOneWins) {
    // Six clients compete in each round. Repeating the round gives different interleavings of
    // their requests a chance to occur.
    constexpr int kClients = 6;
    for (int nRound = 0; nRound < 10; ++nRound) {
        std::vector<std::unique_ptr<CRawProtocolClient>> clients;
        // All connections are made before the first thread starts, so the threads race on the
        // CONNECT request and not on connecting.
        for (int i = 0; i < kClients; ++i) clients.push_back(m_server.Client());
        std::vector<std::thread> threads;
        // The captured reference points into the vector, which does not grow any more, and the
        // threads are joined before it goes away.
        for (auto& client : clients) threads.emplace_back([&client, this] { client->SendConnect(m_uchLoopback); });
        for (auto& thread : threads) thread.join();
        int nWinners = 0;
        CRawProtocolClient* pWinner = nullptr;
        // The losers must be answered too. Exactly one client may report Attached, and the others
        // must report InUse.
        for (auto& client : clients) {
            Packet response;
            ASSERT_TRUE(client->WaitFor(PType_ConnectResp, response));
            const uint8_t uchStatus = response[CONNECT_RESP_OFS_STATUS];
            EXPECT_TRUE(uchStatus == ConnectStatus_Attached || uchStatus == ConnectStatus_InUse);
            if (uchStatus == ConnectStatus_Attached) {
                ++nWinners;
                pWinner = client.get();
            }
        }
        ASSERT_EQ(nWinners, 1) << "round " << nRound;
        // Frees the device for the next round, and the answer is awaited so that the detach is
        // done before the connection closes.
        ASSERT_TRUE(pWinner->SendDisconnect(m_uchLoopback));
        Packet response;
        ASSERT_TRUE(pWinner->WaitFor(PType_DisconnectResp, response));
        for (auto& client : clients) client->Close();
        // The next round's Client() waits for the connection count to rise above its starting
        // value. Connections still closing would lower it meanwhile, so the count must reach 0
        // first.
        ASSERT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() == 0; }));
    }
}

TEST_F(ServerDispatchTest, DeviceResetKeepsTheClientAttached) {
    auto client = m_server.Client();
    auto watcher = m_server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);
    // Takes the watcher's notice of the attach out of the way, so that the check below for no
    // state change concerns the reset alone.
    ASSERT_TRUE(watcher->WaitForState(m_uchStorage, DevState_InUse));
    ASSERT_TRUE(client->SendDeviceReset(m_uchStorage));
    // Sent straight after the reset, without waiting, because a reset gets no answer. The request
    // must still reach the device once it is bound again.
    ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, 9, 1, 18)));
    Packet urb;
    ASSERT_TRUE(client->WaitFor(PType_Urb, urb));  // served by the re-bound device
    EXPECT_TRUE(m_server.Framework().IsDeviceConnected(m_uchStorage));
    EXPECT_TRUE(watcher->NoneFor(PType_DeviceStateChange, kShort));
    EXPECT_TRUE(client->NoneFor(PType_DeviceResetResp, kShort));
}

}  // namespace
}  // namespace orvex::test
