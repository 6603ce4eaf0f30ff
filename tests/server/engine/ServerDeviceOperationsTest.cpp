/*
 * Checks the share, unshare, disconnect and remove operations of CServerFramework, with raw
 * protocol clients on loopback connections reading the packets it sends. A test shares a device by
 * its list index, gets a slot number back and uses that slot in the later calls and packets.
 * Clients that are to see a broadcast connect before the operation that causes it. Server threads
 * do part of the work, so the tests wait for a packet or a condition before they compare counts,
 * and shortened timings keep those waits brief.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <algorithm>
#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;
// How long a client listens to show that nothing arrives; a passing check uses up the whole time.
constexpr auto kShort = std::chrono::milliseconds(200);

TEST(ServerDeviceOperationsTest, ShareBroadcastsTheRecordAndNamesTheSlot) {
    CServerUnderTest server({Kind::Loopback, Kind::MassStorage});
    auto client = server.Client();
    // Slots are given out in the order of sharing and not by list index: index 1 is shared first
    // and gets slot 0, then index 0 gets slot 1.
    const uint8_t uchFirst = server.Share(1);
    const uint8_t uchSecond = server.Share(0);
    EXPECT_EQ(uchFirst, 0);
    EXPECT_EQ(uchSecond, 1);
    Packet state;
    ASSERT_TRUE(client->WaitFor(PType_DeviceStateChange, state));
    // An ASSERT, as the copy of the record below reads DEVICE_DETAILS_SIZE bytes from the packet
    // and needs them to be there.
    ASSERT_EQ(state.size(), DEVICE_STATE_CHANGE_WITH_RECORD_SIZE);
    EXPECT_EQ(CRawProtocolClient::U32At(state, STATE_CHANGE_OFS_STATE), DevState_Shared);
    DEVICE_DETAILS record;
    std::memcpy(&record, state.data() + STATE_CHANGE_OFS_RECORD, DEVICE_DETAILS_SIZE);
    EXPECT_EQ(record.uchDeviceId, uchFirst);
    EXPECT_EQ(record.bAvailable, 1u);
    EXPECT_EQ(Text(record, DetailsText::DeviceDesc), "Elmfield Flash Disk");
    // The list's own record must carry the slot too: list index 1 now names slot 0.
    DEVICE_DETAILS listed;
    ASSERT_TRUE(server.Framework().GetDeviceRecord(1, listed));
    EXPECT_EQ(listed.uchDeviceId, uchFirst);
    EXPECT_EQ(server.Framework().GetSharedCount(), 2);
}

TEST(ServerDeviceOperationsTest, SharingAnIndexOutsideTheListFails) {
    CServerUnderTest server({Kind::Loopback});
    uint8_t uchDeviceId = 0;
    // With one device the only valid index is 0, so 1 is the first value past the end and -1 the
    // first below the start.
    EXPECT_FALSE(server.Framework().ShareDevice(1, uchDeviceId));  // == m_nDeviceCount
    EXPECT_FALSE(server.Framework().ShareDevice(-1, uchDeviceId));
    EXPECT_EQ(server.Framework().GetSharedCount(), 0);
}

TEST(ServerDeviceOperationsTest, SharingWithAllSlotsTakenGivesTheDeviceBack) {
    CTempXdgHome xdg;
    CTempDir logDir;
    CProgramFolder program;
    CFakeServerPlatform platform(program.ProgramPath());
    for (int i = 0; i < static_cast<int>(MAX_DEVICES); ++i) platform.Add(MakeFakeDevice(i));
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    // The log is switched on because its text is the only sign of why the last share was refused.
    options.bOpenLog = true;
    options.strLogDirectory = logDir.Path();
    {
        CServerFramework framework(platform, options);
        ASSERT_TRUE(framework.Init());
        ASSERT_EQ(framework.GetDeviceCount(), static_cast<int32_t>(MAX_DEVICES));
        for (int i = 0; i < static_cast<int>(MAX_DEVICES); ++i) {
            // Starts as a value that is no slot here, so slot 0 cannot pass just because the
            // variable was left untouched.
            uint8_t uchDeviceId = 0xFF;
            ASSERT_TRUE(framework.ShareDevice(i, uchDeviceId));
            ASSERT_EQ(uchDeviceId, i);
        }
        // The list never holds more than 127 devices, so the one more share is
        // of a listed device again: bound, opened, then given back.
        const std::u16string strPdoBefore = platform.Device(5).strPdoName;
        uint8_t uchDeviceId = 0xFF;
        EXPECT_FALSE(framework.ShareDevice(5, uchDeviceId));
        EXPECT_EQ(framework.GetSharedCount(), static_cast<int32_t>(MAX_DEVICES));
        // The extra binding was counted and then undone, so the number is again one for each taken
        // slot.
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), static_cast<int32_t>(MAX_DEVICES));
        const FAKE_DEVICE device = platform.Device(5);
        EXPECT_FALSE(device.bStub);
        EXPECT_NE(device.strPdoName, strPdoBefore);  // removed and enumerated again
        // Slot 5 is still taken although its device has left the stub driver, so it is released
        // along with the others.
        for (uint32_t i = 0; i < MAX_DEVICES; ++i) framework.UnShareDevice(static_cast<uint8_t>(i));
        EXPECT_EQ(framework.GetSharedCount(), 0);
    }
    // Checked after the framework has been destroyed, so bindings and names still counted here
    // would be leaks.
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    EXPECT_EQ(CLocalDevice::GetStubNameCounter(), 0);
    EXPECT_NE(ReadWholeFile(logDir.File(LOG_FILE_NAME)).find("CServerFramework::ShareDevice Not enough space in m_aSharedDeviceList!"),
              std::string::npos);
}

// A client leaves and the server resets the device for the next one; a client
// attaching meanwhile is answered only once the reset is over, so its packets
// never meet a device object being closed and bound afresh.
TEST(ServerDeviceOperationsTest, AnAttachWhileTheLastDetachStillResetsWaitsForTheReset) {
    CTempXdgHome xdg;
    CProgramFolder program;
    CFakeServerPlatform platform(program.ProgramPath());
    platform.Add(MakeFakeDevice(0));
    CServerFramework framework(platform, FastServerOptions());
    ASSERT_TRUE(framework.Init());
    uint8_t uchDeviceId = 0xFF;
    ASSERT_TRUE(framework.ShareDevice(0, uchDeviceId));
    const int nPort = framework.WaitUntilListening(10000);
    CRawProtocolClient first, second;
    ASSERT_TRUE(first.Connect(nPort));
    ASSERT_TRUE(second.Connect(nPort));
    ASSERT_EQ(CServerUnderTest::Attach(first, uchDeviceId), ConnectStatus_Attached);

    // The hook sets the first promise to say that the reset has begun; the test sets the second to
    // let it go on.
    std::promise<void> resetting, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> bHeld{false};
    // Set after ShareDevice, so the installation made by the share itself is not held, only the
    // one made by the reset.
    platform.m_fnBeforeInstall = [&] {
        // Later installations pass straight through. A promise can be set once only, and a second
        // set_value would throw.
        if (bHeld.exchange(true)) return;
        resetting.set_value();
        released.wait();
    };
    ASSERT_TRUE(first.SendDisconnect(uchDeviceId));
    // The second client must not ask before the reset is really under way, or it would test an
    // ordinary attach.
    ASSERT_EQ(resetting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(second.SendConnect(uchDeviceId));
    EXPECT_TRUE(second.NoneFor(PType_ConnectResp, std::chrono::milliseconds(300))) << "answered during the reset";
    release.set_value();
    Packet response;
    ASSERT_TRUE(second.WaitFor(PType_ConnectResp, response));
    EXPECT_EQ(response[CONNECT_RESP_OFS_STATUS], ConnectStatus_Attached);
    // The hook refers to locals that are destroyed before the framework, so it must not be there
    // when the framework cleans up.
    platform.m_fnBeforeInstall = nullptr;
    framework.UnShareDevice(uchDeviceId);
}

TEST(ServerDeviceOperationsTest, UnshareOfAnAttachedDeviceTellsTheHolderInOrder) {
    CServerUnderTest server({Kind::Loopback});
    const uint8_t uchDeviceId = server.Share(0);
    auto holder = server.Client();
    auto watcher = server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*holder, uchDeviceId), ConnectStatus_Attached);
    server.Framework().UnShareDevice(uchDeviceId);
    ASSERT_TRUE(holder->WaitForState(uchDeviceId, DevState_Unshared));
    ASSERT_TRUE(watcher->WaitForState(uchDeviceId, DevState_Unshared));
    // The holder's packets after its CONNECT_RESP: DISCONNECT_REQ, then state 2, then state 6.
    std::vector<uint32_t> history = holder->History();
    // Drops everything up to and including the CONNECT_RESP. The successful attach above means
    // there is one, so the +1 stays within the vector.
    history.erase(history.begin(), std::find(history.begin(), history.end(), PType_ConnectResp) + 1);
    EXPECT_EQ(history, (std::vector<uint32_t>{PType_Disconnect, PType_DeviceStateChange, PType_DeviceStateChange}));
    // An unshared slot no longer names a list index; RemoveDevice, in the last test, leaves that
    // link in place.
    EXPECT_EQ(server.Framework().GetDeviceIndex(uchDeviceId), -1);
    EXPECT_EQ(server.Framework().GetSharedCount(), 0);
    sim::SimNodeInfo info;
    // The size is checked first, as the next line takes element 0 without a test.
    ASSERT_EQ(server.Server().Machine().Nodes().size(), 1u);
    info = server.Server().Machine().Nodes()[0];
    EXPECT_FALSE(info.bStubBound);
    EXPECT_TRUE(info.bPresent);
    EXPECT_EQ(CServerUnderTest::Attach(*watcher, uchDeviceId), ConnectStatus_NoDevice);
}

TEST(ServerDeviceOperationsTest, ClientThatNeverAnswersIsDetachedAfterTheWait) {
    CServerUnderTest server({Kind::Loopback});  // the wait is 300 ms here
    const uint8_t uchDeviceId = server.Share(0);
    auto silent = server.Client();
    // The client gets the request but sends nothing back, so the server has to run out its wait
    // before it detaches.
    silent->SetAnswerDisconnects(false);
    ASSERT_EQ(CServerUnderTest::Attach(*silent, uchDeviceId), ConnectStatus_Attached);
    ASSERT_TRUE(WaitUntil([&] { return server.Notifications() == 1; }));  // the attach's, after its answer
    const int nBefore = server.Notifications();
    server.Framework().DisconnectDevice(uchDeviceId);
    Packet request;
    ASSERT_TRUE(silent->WaitFor(PType_Disconnect, request));
    EXPECT_EQ(request[DISCONNECT_REQ_OFS_DEVICE_ID], uchDeviceId);
    EXPECT_TRUE(silent->WaitForState(uchDeviceId, DevState_Available));  // told too
    EXPECT_FALSE(server.Framework().IsDeviceConnected(uchDeviceId));
    // One notification for the detach, already made when DisconnectDevice returns. That is why the
    // attach's own had to be waited for before nBefore was taken.
    EXPECT_EQ(server.Notifications(), nBefore + 1);
    // Free and bound afresh: another client gets it.
    auto other = server.Client();
    EXPECT_EQ(CServerUnderTest::Attach(*other, uchDeviceId), ConnectStatus_Attached);
    // An answered request shows that the device object works again and not just that the slot is
    // free.
    ASSERT_TRUE(other->SendUrb(uchDeviceId, DescriptorRequest(true, 1, 1, 18)));
    EXPECT_TRUE(other->WaitFor(PType_Urb, request));
}

TEST(ServerDeviceOperationsTest, DisconnectOfAFreeOrInvalidDeviceDoesNothing) {
    CServerUnderTest server({Kind::Loopback});
    const uint8_t uchDeviceId = server.Share(0);
    auto client = server.Client();
    const int nBefore = server.Notifications();
    // Shared but not attached, so there is nobody to detach. The calls with 77 name a slot in
    // which nothing was shared.
    server.Framework().DisconnectDevice(uchDeviceId);
    server.Framework().DisconnectDevice(77);
    server.Framework().UnShareDevice(77);
    server.Framework().RemoveDevice(77);
    EXPECT_TRUE(client->NoneFor(PType_DeviceStateChange, kShort));
    EXPECT_EQ(server.Notifications(), nBefore);
    std::u16string strPeer;
    EXPECT_FALSE(server.Framework().GetDevicePeerName(77, strPeer));
    EXPECT_FALSE(server.Framework().IsDeviceConnected(77));
}

TEST(ServerDeviceOperationsTest, FailedConnectionWithTwoDevicesDetachesBothAndNotifiesOnce) {
    CServerUnderTest server({Kind::Loopback, Kind::MassStorage});
    const uint8_t uchLoopback = server.Share(0);
    const uint8_t uchStorage = server.Share(1);
    auto failing = server.Client();
    auto watcher = server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*failing, uchLoopback), ConnectStatus_Attached);
    ASSERT_EQ(CServerUnderTest::Attach(*failing, uchStorage), ConnectStatus_Attached);
    ASSERT_TRUE(watcher->WaitForState(uchLoopback, DevState_InUse));
    ASSERT_TRUE(watcher->WaitForState(uchStorage, DevState_InUse));
    // Both attaches must have been notified before the close. The total below is then 2 for them
    // and 1 for the whole failed connection, though it held two devices.
    ASSERT_TRUE(WaitUntil([&] { return server.Notifications() == 2; }));

    failing->Close();
    ASSERT_TRUE(watcher->WaitForState(uchLoopback, DevState_Available));
    ASSERT_TRUE(watcher->WaitForState(uchStorage, DevState_Available));
    // One connection is left, the watcher's. Waiting for that lets the server finish with the
    // failed one before the notifications are counted.
    ASSERT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 1; }));
    EXPECT_EQ(server.Notifications(), 3);
    EXPECT_FALSE(server.Framework().IsDeviceConnected(uchLoopback));
    EXPECT_FALSE(server.Framework().IsDeviceConnected(uchStorage));
    EXPECT_EQ(CServerUnderTest::Attach(*watcher, uchStorage), ConnectStatus_Attached);
}

TEST(ServerDeviceOperationsTest, ClientThatStopsAnsweringPingsIsDetachedAndClosed) {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.keepAlive.ulIntervalMs = 30;
    options.timings.keepAlive.ulResponseWaitMs = 300;  // room for a loaded machine's answer
    CServerUnderTest server({Kind::Loopback}, options);
    const uint8_t uchDeviceId = server.Share(0);
    auto client = server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, uchDeviceId), ConnectStatus_Attached);
    Packet ping;
    // The client answers this one, so the later close comes from the missing answers and not from
    // a connection that never worked.
    ASSERT_TRUE(client->WaitFor(PType_Ping, ping));  // answered: the connection lives on
    client->SetAnswerPings(false);
    ASSERT_TRUE(client->WaitForClose());
    // Shut down first (which the client sees), detached right after.
    EXPECT_TRUE(WaitUntil([&] { return !server.Framework().IsDeviceConnected(uchDeviceId); }));
    EXPECT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 0; }));
}

TEST(ServerDeviceOperationsTest, InactivityTimeOutDetachesAsTheDisconnectCommandDoes) {
    CServerUnderTest server({Kind::Loopback});  // a "minute" is 100 ms here
    DEVICE_DETAILS record;
    ASSERT_TRUE(server.Framework().GetDeviceRecord(0, record));
    record.bInactivityTimeout = 1;
    record.usTimeoutMinutes = 1;
    // The time-out is part of the device's record and is set here before the device is shared.
    ASSERT_TRUE(server.Framework().SetDeviceRecord(0, record));
    const uint8_t uchDeviceId = server.Share(0);
    auto client = server.Client();
    auto watcher = server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, uchDeviceId), ConnectStatus_Attached);
    Packet request;
    // The client sends no requests after attaching, so the device counts as idle and the time runs
    // out after one short minute.
    ASSERT_TRUE(client->WaitFor(PType_Disconnect, request));
    ASSERT_TRUE(client->WaitForState(uchDeviceId, DevState_Available));
    ASSERT_TRUE(watcher->WaitForState(uchDeviceId, DevState_Available));
    EXPECT_FALSE(server.Framework().IsDeviceConnected(uchDeviceId));
    // Free again, and the time-out holds for the next client too.
    EXPECT_EQ(CServerUnderTest::Attach(*watcher, uchDeviceId), ConnectStatus_Attached);
    // The watcher now holds the device, so this request is meant for it and shows that the time
    // started afresh.
    EXPECT_TRUE(watcher->WaitFor(PType_Disconnect, request));
}

TEST(ServerDeviceOperationsTest, ZeroMinuteTimeOutDetachesAsSoonAsAClientAttaches) {
    CServerUnderTest server({Kind::Loopback});
    DEVICE_DETAILS record;
    ASSERT_TRUE(server.Framework().GetDeviceRecord(0, record));
    record.bInactivityTimeout = 1;
    // Zero does not turn the time-out off, bInactivityTimeout does that. It means no idle time at
    // all is allowed, yet the attach is still answered as successful first.
    record.usTimeoutMinutes = 0;
    ASSERT_TRUE(server.Framework().SetDeviceRecord(0, record));
    const uint8_t uchDeviceId = server.Share(0);
    auto client = server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, uchDeviceId), ConnectStatus_Attached);
    Packet request;
    EXPECT_TRUE(client->WaitFor(PType_Disconnect, request));
    EXPECT_TRUE(client->WaitForState(uchDeviceId, DevState_Available));
}

TEST(ServerDeviceOperationsTest, RemoveDeviceGivesTheDeviceBackWithoutRescanning) {
    CServerUnderTest server({Kind::Loopback, Kind::MassStorage});
    const uint8_t uchLoopback = server.Share(0);
    const uint8_t uchStorage = server.Share(1);
    server.Framework().RemoveDevice(uchLoopback);
    server.Framework().RemoveDevice(uchStorage);
    // The nodes are gone because nothing has enumerated the tree since; UnShareDevice, by
    // contrast, leaves its device present.
    EXPECT_TRUE(server.Server().Machine().Nodes().empty());  // removed, not enumerated again
    // The two numbers are equal as index 0 was shared first and so got slot 0.
    EXPECT_EQ(server.Framework().GetDeviceIndex(uchLoopback), uchLoopback);  // the slot stays
    // The rescan left out by RemoveDevice is made here, and both devices return on their own
    // drivers.
    ASSERT_TRUE(CLocalDevice::ReScanDevices(server.Server().Platform().DeviceTree()));
    const auto nodes = server.Server().Machine().Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    for (const sim::SimNodeInfo& node : nodes) EXPECT_FALSE(node.bStubBound);
}

}  // namespace
}  // namespace orvex::test
