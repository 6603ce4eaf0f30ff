// The simulated machine's device tree, driver binding and notifications, as
// the server engine meets them through the platform.

#include "sim/server/SimServerMachine.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "common/platform/Text.h"
#include "tests/sim/devices/UrbTestPackets.h"
#include "tests/sim/server/SimMachineFixture.h"

namespace orvex::sim::test {
namespace {

using SimServerMachineTest = SimMachineFixture;

// Storage is plugged before loopback but expected after it, so the order cannot come from the
// order of plugging.
TEST_F(SimServerMachineTest, PropertiesLookLikeARealTree) {
    Plug(SimDeviceKind::MassStorage);
    Plug(SimDeviceKind::Loopback);
    const auto vec = Walk();
    ASSERT_EQ(vec.size(), 2u);
    // Tree order is port order: loopback on 3, storage on 5.
    const TreeEntry& loop = vec[0];
    const TreeEntry& disk = vec[1];
    // Hardware IDs run from most to least specific: with the revision first, then without it.
    EXPECT_EQ(disk.vecHardwareIds, (std::vector<std::u16string>{u"USB\\VID_0E91&PID_5005&REV_0100", u"USB\\VID_0E91&PID_5005"}));
    EXPECT_EQ(disk.vecCompatibleIds,
              (std::vector<std::u16string>{u"USB\\Class_08&SubClass_06&Prot_50", u"USB\\Class_08&SubClass_06", u"USB\\Class_08"}));
    EXPECT_EQ(disk.strDescription, u"Elmfield Flash Disk");
    EXPECT_EQ(disk.strLocation, u"Port_#0005.Hub_#0001");
    // rfind() with position 0 tests for a prefix. The number after it is left open, because each
    // enumeration gives a new one.
    EXPECT_EQ(disk.strPdoName.rfind(u"\\Device\\USBPDO-", 0), 0u);
    EXPECT_EQ(disk.strInstanceId, u"USB\\VID_0E91&PID_5005\\EF5005S0001");
    // A vendor-class device names its class in the device descriptor.
    EXPECT_EQ(loop.vecCompatibleIds[0], u"USB\\Class_FF&SubClass_00&Prot_00");
    EXPECT_EQ(loop.strLocation, u"Port_#0003.Hub_#0001");
    EXPECT_NE(loop.strPdoName, disk.strPdoName);
}

TEST_F(SimServerMachineTest, StandardMachineListsEveryKindWithTheHubSayingHub) {
    // Both members are replaced: the platform keeps the machine it was created with, so a new
    // machine alone would leave Walk() on the old tree.
    m_machine = CreateStandardSimMachine();
    m_platform = CreateSimServerPlatform(m_machine, m_dir.File("Orvex-Server"));
    const auto vec = Walk();
    ASSERT_EQ(vec.size(), 5u);
    EXPECT_NE(vec[1].strDescription.find(u"Hub"), std::u16string::npos);
    // The protocol 01 cannot come from the hub's interface, which the device tests expect to say
    // 00; like the vendor-class device, a hub is classed by its device descriptor.
    EXPECT_EQ(vec[1].vecCompatibleIds[0], u"USB\\Class_09&SubClass_00&Prot_01");
    for (size_t i = 0; i < vec.size(); ++i) {
        if (i == 1) continue;
        // The word must not turn up in any other description, since it is what tells hubs from
        // devices.
        EXPECT_EQ(Utf16ToUtf8(vec[i].strDescription).find("Hub"), std::string::npos);
    }
}

// Walk() itself checks that index 0 already answers with the end-of-list error.
TEST_F(SimServerMachineTest, EmptyMachineEndsTheWalkAtOnce) { EXPECT_TRUE(Walk().empty()); }

// Plugs the same model twice and expects a new device object name but the same instance ID. The ID
// is built from vendor, product and serial number, so it also stays the same on another machine.
TEST_F(SimServerMachineTest, NewPdoAtEveryEnumerationSameInstanceAcrossRuns) {
    auto device = Plug(SimDeviceKind::Keyboard);
    const TreeEntry first = Walk()[0];
    // Unplugs by port number; the device sits on its default port because no other was asked for.
    ASSERT_TRUE(m_machine->Unplug(device->Identity().uchDefaultPort));
    EXPECT_TRUE(Walk().empty());
    ASSERT_TRUE(m_machine->Plug(device));
    const TreeEntry second = Walk()[0];
    EXPECT_NE(first.strPdoName, second.strPdoName);
    EXPECT_EQ(first.strInstanceId, second.strInstanceId);
    // Another run: a new machine, the same device model.
    CSimServerMachine other;
    // A separately created model with equal identity, so the ID cannot depend on the object
    // itself.
    ASSERT_TRUE(other.Plug(CreateSimDevice(SimDeviceKind::Keyboard)));
    EXPECT_EQ(other.Nodes()[0].strInstanceId, first.strInstanceId);
}

// Unplugging leaves the node in the tree without a device. The present-only scope hides it, while
// the All scope still lists it together with the loopback, two members in all.
TEST_F(SimServerMachineTest, AllScopeKeepsNodesOfAbsentDevices) {
    auto device = Plug(SimDeviceKind::Generic);
    Plug(SimDeviceKind::Loopback);
    ASSERT_TRUE(m_machine->Unplug(device->Identity().uchDefaultPort));
    EXPECT_EQ(Walk(DeviceSetScope::PresentOnly).size(), 1u);

    std::unique_ptr<IDeviceInfoSet> set;
    ASSERT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::All, set), ERROR_SUCCESS);
    DeviceInfoEntry e;
    ASSERT_EQ(set->EnumDeviceInfo(0, e), ERROR_SUCCESS);
    uint32_t ulError = 0;
    // The hardware ID stays readable for an absent device. The PDO name below does not, so a
    // reader of the All scope has to expect that error.
    EXPECT_EQ(ReadString(*set, e, DeviceProperty::HardwareId, &ulError), u"USB\\VID_0A5E&PID_1001&REV_0100");
    EXPECT_EQ(ulError, ERROR_SUCCESS);
    ReadString(*set, e, DeviceProperty::PhysicalDeviceObjectName, &ulError);
    EXPECT_EQ(ulError, ERROR_INVALID_DATA) << "an absent device has no device object";
    EXPECT_EQ(set->EnumDeviceInfo(1, e), ERROR_SUCCESS);
    EXPECT_EQ(set->EnumDeviceInfo(2, e), ERROR_NO_MORE_ITEMS);
}

// A buffer that is too small gets an error and the needed size, not a shortened value. Property
// sizes are in bytes, instance ID sizes in UTF-16 units.
TEST_F(SimServerMachineTest, SmallBuffersAreRefusedWhole) {
    Plug(SimDeviceKind::MassStorage);
    std::unique_ptr<IDeviceInfoSet> set;
    ASSERT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
    DeviceInfoEntry e;
    ASSERT_EQ(set->EnumDeviceInfo(0, e), ERROR_SUCCESS);
    uint8_t buffer[20];
    // A fill value that would show any partial write.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    uint32_t ulRequired = 0;
    EXPECT_EQ(set->GetDeviceRegistryProperty(e, DeviceProperty::HardwareId, buffer, sizeof(buffer), &ulRequired),
              ERROR_INSUFFICIENT_BUFFER);
    // Each string counts its null, and one more null ends the list: 30 + 1 + 21 + 1 + 1 = 54
    // units, so 108 bytes are required.
    const size_t nUnits = std::u16string(u"USB\\VID_0E91&PID_5005&REV_0100").size() + 1 +
                          std::u16string(u"USB\\VID_0E91&PID_5005").size() + 1 + 1;
    EXPECT_EQ(ulRequired, 2 * nUnits);
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
    char16_t szId[10];
    EXPECT_EQ(set->GetDeviceInstanceId(e, szId, 10), CR_BUFFER_SMALL);
    // The ID has 33 characters. A size of 33 is refused because the terminator would not fit, and
    // 34 succeeds.
    const size_t nIdUnits = std::u16string(u"USB\\VID_0E91&PID_5005\\EF5005S0001").size();
    char16_t szExact[64];
    EXPECT_EQ(set->GetDeviceInstanceId(e, szExact, static_cast<uint32_t>(nIdUnits)), CR_BUFFER_SMALL) << "no room for the terminator";
    EXPECT_EQ(set->GetDeviceInstanceId(e, szExact, static_cast<uint32_t>(nIdUnits + 1)), CR_SUCCESS);
}

// A set is a snapshot: its members can still be enumerated after the node is removed, but reading
// from them fails. Callers therefore have to handle errors on an entry they got successfully.
TEST_F(SimServerMachineTest, MembersOfAnOldSetFailOnceTheirNodeIsGone) {
    auto device = Plug(SimDeviceKind::Loopback);
    std::unique_ptr<IDeviceInfoSet> set;
    ASSERT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
    // RemoveNode() opens a set of its own, so the one opened above still dates from before the
    // removal.
    ASSERT_TRUE(RemoveNode(InstanceOf(device)).Ok());
    DeviceInfoEntry e;
    ASSERT_EQ(set->EnumDeviceInfo(0, e), ERROR_SUCCESS) << "the snapshot keeps its member";
    uint32_t ulError = 0;
    ReadString(*set, e, DeviceProperty::HardwareId, &ulError);
    EXPECT_EQ(ulError, ERROR_NO_SUCH_DEVINST);
    char16_t szId[DEVICE_INSTANCE_ID_UNITS];
    // The same missing node is reported from another family of codes here: the property read
    // answers with an ERROR_ value, the instance ID read with a CR_ value.
    EXPECT_EQ(set->GetDeviceInstanceId(e, szId, DEVICE_INSTANCE_ID_UNITS), CR_NO_SUCH_DEVNODE);
}

// ---- Binding ----------------------------------------------------------------------

TEST_F(SimServerMachineTest, InstallBindsTheStubAndItsObjectOpens) {
    auto device = Plug(SimDeviceKind::MassStorage);
    // Taken before the install so that the device object name and instance ID can be shown to
    // survive the driver change.
    const TreeEntry before = Walk()[0];
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    const TreeEntry after = Walk()[0];
    EXPECT_EQ(after.strDescription, STUB_DEVICE_DESCRIPTION);
    EXPECT_EQ(after.strPdoName, before.strPdoName) << "a driver change keeps the device object";
    EXPECT_EQ(after.strInstanceId, before.strInstanceId);
    EXPECT_EQ(m_machine->StubObjectNumbers(), std::vector<uint32_t>{0});
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(m_platform->DeviceObjects().OpenDeviceObject("\\\\.\\kvdev0", handle), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> second;
    // The object can be opened by one holder at a time, and the first handle is still alive here.
    EXPECT_EQ(m_platform->DeviceObjects().OpenDeviceObject("\\\\.\\kvdev0", second), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(m_platform->DeviceObjects().OpenDeviceObject("\\\\.\\kvdev1", second), ERROR_FILE_NOT_FOUND);
    // Names must match exactly: kvdev00 is not accepted as another spelling of kvdev0.
    EXPECT_EQ(m_platform->DeviceObjects().OpenDeviceObject("\\\\.\\kvdev00", second), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_platform->DeviceObjects().OpenDeviceObject("", second), ERROR_INVALID_PARAMETER);
    SimNodeInfo info;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(device), info));
    // True because the first handle is still in scope; the refused opens did not disturb it.
    EXPECT_TRUE(info.bStubObjectOpen);
}

// Goes through the ways an install can be refused and then checks that none of them left a trace:
// no stub object and the device's own description.
TEST_F(SimServerMachineTest, InstallRefusals) {
    auto device = Plug(SimDeviceKind::Loopback);
    EXPECT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_dir.File("drivers/missing.inf")), ERROR_FILE_NOT_FOUND);
    // A file of this name does not exist either, yet the error is about the parameter, so the
    // length is checked before the file is looked for.
    EXPECT_EQ(Tree().InstallStubForInstance(InstanceOf(device), std::string(260, 'a')), ERROR_INVALID_PARAMETER);
    // The INF exists at this point, so the unknown instance ID is the cause of the error.
    EXPECT_EQ(Tree().InstallStubForInstance(u"USB\\VID_FFFF&PID_FFFF\\NONE", m_strInf), ERROR_NO_SUCH_DEVINST);
    // With the file gone, the three routes that take an INF all have to report it missing.
    std::filesystem::remove(m_strInf);
    EXPECT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"USB\\VID_0C7D&PID_3003", m_strInf), ERROR_FILE_NOT_FOUND);
    std::string strName;
    EXPECT_EQ(Tree().CopyInfToStore(m_strInf, strName), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(m_machine->StubObjectNumbers().empty());
    EXPECT_EQ(Walk()[0].strDescription, u"Corvid Loopback Device");
}

// Stub object numbers rise while at least one object exists and go back to 0 once none is left.
// Code that opens an object by number must therefore look the number up again after a re-bind.
TEST_F(SimServerMachineTest, StubNumbersCountUpAndRestartWhenNoneIsLeft) {
    SimDeviceOptions second;
    // The second loopback needs its own serial number, because otherwise both would have the same
    // instance ID.
    second.strSerialNumber = u"CTL3003A0002";
    second.uchPort = 7;
    auto a = Plug(SimDeviceKind::Loopback);
    auto b = Plug(SimDeviceKind::MassStorage);
    auto c = Plug(SimDeviceKind::Loopback, second);
    for (const auto& device : {a, b, c}) ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    EXPECT_EQ(m_machine->StubObjectNumbers(), (std::vector<uint32_t>{0, 1, 2}));

    // Re-binding the first (a reset) gives it the next number.
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(a), m_strInf), ERROR_SUCCESS);
    // Object 0 is gone, but 1 and 2 still exist, so the count goes on to 3 and the free 0 is not
    // reused.
    EXPECT_EQ(m_machine->StubObjectNumbers(), (std::vector<uint32_t>{1, 2, 3}));

    for (const auto& device : {a, b, c}) ASSERT_TRUE(RemoveNode(InstanceOf(device)).Ok());
    EXPECT_TRUE(m_machine->StubObjectNumbers().empty());
    // A removed node comes back only with a re-enumeration, and the install below needs it to be
    // there.
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(b), m_strInf), ERROR_SUCCESS);
    EXPECT_EQ(m_machine->StubObjectNumbers(), std::vector<uint32_t>{0});

    // The only bound device re-bound: its old object goes first, so 0 again.
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(b), m_strInf), ERROR_SUCCESS);
    EXPECT_EQ(m_machine->StubObjectNumbers(), std::vector<uint32_t>{0});
}

// Follows a device from the stub back to its own driver: remove the node, re-enumerate, and it
// returns with its own description. The stored INF has to be deleted before the re-enumeration, or
// the device would bind to the stub again.
TEST_F(SimServerMachineTest, GivenBackDeviceReturnsUnderANewPdoWithItsOwnDescription) {
    auto device = Plug(SimDeviceKind::MassStorage);
    std::string strStored;
    ASSERT_EQ(Tree().CopyInfToStore(m_strInf, strStored), ERROR_SUCCESS);
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    ASSERT_EQ(Tree().DeleteInfFromStore(strStored), ERROR_SUCCESS);
    // Read while the stub is bound, to show later that the returned device has a new device
    // object.
    const std::u16string strPdo = Walk()[0].strPdoName;

    ASSERT_TRUE(RemoveNode(InstanceOf(device)).Ok());
    EXPECT_TRUE(Walk().empty()) << "removed until the re-enumeration";
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    const auto vec = Walk();
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0].strDescription, u"Elmfield Flash Disk");
    EXPECT_NE(vec[0].strPdoName, strPdo);
    EXPECT_EQ(vec[0].strInstanceId, InstanceOf(device));
    EXPECT_TRUE(m_machine->StubObjectNumbers().empty());
}

TEST_F(SimServerMachineTest, InfLeftInTheStoreCapturesTheDevice) {
    auto disk = Plug(SimDeviceKind::MassStorage);
    // The hub shows the limit of the effect: it is removed and re-enumerated in the same way but
    // must not be bound.
    auto hub = Plug(SimDeviceKind::Hub);
    std::string strStored;
    ASSERT_EQ(Tree().CopyInfToStore(m_strInf, strStored), ERROR_SUCCESS);
    // The store picks its own file name, so later deletes must use the name returned here and not
    // that of the source file.
    EXPECT_EQ(strStored.rfind("oem", 0), 0u);
    EXPECT_EQ(m_machine->StoredInfs(), std::vector<std::string>{strStored});
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(disk), m_strInf), ERROR_SUCCESS);
    // The engine forgot to delete the copy: the device comes back on the stub.
    for (const auto& device : {disk, hub}) ASSERT_TRUE(RemoveNode(InstanceOf(device)).Ok());
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    SimNodeInfo info;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(disk), info));
    EXPECT_TRUE(info.bStubBound);
    EXPECT_EQ(info.strDescription, STUB_DEVICE_DESCRIPTION);
    // Removing the node also removed the earlier stub object, so the numbering started over at 0.
    EXPECT_EQ(info.nStubObject, 0);
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(hub), info));
    EXPECT_FALSE(info.bStubBound) << "a hub keeps the system's driver";
}

// A second copy of the same INF is an error that still fills in the stored name, so a caller can
// delete a copy left from an earlier run. A second delete finds nothing.
TEST_F(SimServerMachineTest, DriverStoreCopiesAndDeletes) {
    std::string strFirst, strAgain;
    ASSERT_EQ(Tree().CopyInfToStore(m_strInf, strFirst), ERROR_SUCCESS);
    EXPECT_EQ(Tree().CopyInfToStore(m_strInf, strAgain), ERROR_FILE_EXISTS);
    EXPECT_EQ(strAgain, strFirst) << "the existing copy is named";
    EXPECT_EQ(Tree().DeleteInfFromStore(strFirst), ERROR_SUCCESS);
    EXPECT_EQ(Tree().DeleteInfFromStore(strFirst), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(m_machine->StoredInfs().empty());
}

TEST_F(SimServerMachineTest, HardwareIdRouteBindsEveryMatchingDevice) {
    // Another disk of the same model: equal hardware IDs, but its own serial number and port, so
    // that both can be present together.
    SimDeviceOptions second;
    second.strSerialNumber = u"EF5005S0002";
    second.uchPort = 8;
    auto a = Plug(SimDeviceKind::MassStorage);
    auto b = Plug(SimDeviceKind::MassStorage, second);
    auto other = Plug(SimDeviceKind::Loopback);
    // Written in lower case on purpose, since hardware IDs have to match without regard to case.
    // One call binds both disks, giving the numbers 0 and 1.
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"usb\\vid_0e91&pid_5005", m_strInf), ERROR_SUCCESS);
    EXPECT_EQ(m_machine->StubObjectNumbers(), (std::vector<uint32_t>{0, 1}));
    SimNodeInfo info;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(other), info));
    EXPECT_FALSE(info.bStubBound);
    // An ID that matches no device is an error, not a success with nothing done.
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"USB\\VID_1234&PID_0001", m_strInf), ERROR_NO_SUCH_DEVINST);
}

// Leaves a bulk read pending, unplugs the device and follows what the holder of the open handle
// sees: the pending read completes as gone, and later writes fail at once. This drives the control
// codes directly, as a user of the device object would.
TEST_F(SimServerMachineTest, UnplugWhileBoundCompletesPendingWithDeviceGone) {
    auto device = Plug(SimDeviceKind::Loopback);
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(m_platform->DeviceObjects().OpenDeviceObject(StubDeviceName(0), handle), ERROR_SUCCESS);
    // Sends a packet with no output buffer; the answer to a URB arrives later as a completion that
    // has to be fetched.
    auto write = [&](const std::vector<uint8_t>& p) {
        return handle->Control(IOCTL_USBFUNC_WRITE_PACKET, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, nullptr);
    };
    auto select = SelectConfiguration(1, device->ConfigurationDescriptor());
    ASSERT_EQ(write(select), ERROR_SUCCESS);
    // Fetched while the device is bound, because the number is no longer listed after the unplug.
    auto stub = m_machine->StubObject(0);
    ASSERT_TRUE(stub);
    // Pipe handles come from the completion; read it straight from the object.
    uint8_t auchSize[4];
    // Completions are read in two steps: ask for the size of the next packet, then read into a
    // buffer of just that size.
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, nullptr), ERROR_SUCCESS);
    std::vector<uint8_t> done(GetU32(auchSize));
    uint32_t ulReturned = 0;
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, done.data(), static_cast<uint32_t>(done.size()), &ulReturned), ERROR_SUCCESS);
    // Skips one pipe entry: the OUT pipe comes first, the IN pipe second.
    const uint64_t ullIn = GetU64(&done[urb64::FirstInterface + urb64::InterfacePipes + urb64::PipeInfoSize + urb64::PipeHandle]);
    // The loopback has nothing to send back, so the read stays open, and the count below must be
    // 1.
    ASSERT_EQ(write(BulkIn(2, ullIn, 64)), ERROR_SUCCESS);
    EXPECT_EQ(stub->PendingRequests(), 1u);

    ASSERT_TRUE(m_machine->Unplug(device->Identity().uchDefaultPort));
    EXPECT_TRUE(m_machine->StubObjectNumbers().empty());
    // The object is no longer listed, but the open handle still works for collecting what was
    // completed.
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, nullptr), ERROR_SUCCESS);
    std::vector<uint8_t> gone(GetU32(auchSize));
    // A size of zero would mean that no completion was queued for the cancelled read.
    ASSERT_FALSE(gone.empty());
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, gone.data(), static_cast<uint32_t>(gone.size()), &ulReturned), ERROR_SUCCESS);
    EXPECT_EQ(ParseCompletion(gone).ulStatus, USBD_STATUS_DEVICE_GONE);
    // A new request fails in the control call itself, so no completion has to be awaited for it.
    EXPECT_EQ(write(BulkIn(3, ullIn, 64)), ERROR_DEVICE_NOT_CONNECTED);
}

// ---- Notifications --------------------------------------------------------------

TEST_F(SimServerMachineTest, ArrivalAndRemovalAreNotifiedInOrderOnAnotherThread) {
    // The callback runs on another thread, so this lock guards vecSeen on both sides.
    std::mutex mutex;
    std::vector<std::pair<DeviceChange, std::u16string>> vecSeen;
    std::atomic<bool> bOnCallerThread{false};
    const auto caller = std::this_thread::get_id();
    auto registration = Tree().RegisterDeviceNotification([&](const DeviceChangeEvent& event) {
        // Noted in a flag and checked at the end, on the test's own thread.
        if (std::this_thread::get_id() == caller) bOnCallerThread = true;
        std::lock_guard lock(mutex);
        vecSeen.emplace_back(event.eChange, event.strInstanceId);
    });
    ASSERT_TRUE(registration);
    auto device = Plug(SimDeviceKind::Keyboard);
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    ASSERT_TRUE(RemoveNode(InstanceOf(device)).Ok());
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    ASSERT_TRUE(m_machine->Unplug(device->Identity().uchDefaultPort));
    // Delivery is asynchronous; without this wait the list could be compared while events are
    // still on their way.
    m_machine->WaitForNotifications();
    const std::u16string id = InstanceOf(device);
    const std::vector<std::pair<DeviceChange, std::u16string>> vecExpected = {
        {DeviceChange::Arrival, id},                                       // plug
        {DeviceChange::RemoveComplete, id}, {DeviceChange::Arrival, id},  // restart on the stub
        {DeviceChange::RemoveComplete, id},                                // node removed
        {DeviceChange::Arrival, id},                                       // re-enumerated
        {DeviceChange::RemoveComplete, id},                                // unplugged
    };
    // Taken for the reading side as well, in keeping with the callback.
    std::lock_guard lock(mutex);
    EXPECT_EQ(vecSeen, vecExpected);
    EXPECT_FALSE(bOnCallerThread);
}

// The callback opens a device set and destroys its own registration. Neither may deadlock, so the
// machine cannot hold a lock these calls need while it is calling out.
TEST_F(SimServerMachineTest, CallbackMayUseTheTreeAndUnregisterItself) {
    // Declared before the callback exists and captured by reference, so the callback can reset it.
    // It is assigned before the first plug, so it is set when the first event arrives.
    std::unique_ptr<IDeviceNotification> registration;
    std::atomic<int> nCalls{0};
    std::atomic<size_t> nSeenPresent{0};
    registration = Tree().RegisterDeviceNotification([&](const DeviceChangeEvent&) {
        ++nCalls;
        std::unique_ptr<IDeviceInfoSet> set;
        if (Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set) == ERROR_SUCCESS) {
            DeviceInfoEntry e;
            // Serves as both index and count: when enumeration fails at index n, n members were
            // seen.
            size_t n = 0;
            while (set->EnumDeviceInfo(static_cast<uint32_t>(n), e) == ERROR_SUCCESS) ++n;
            nSeenPresent = n;
        }
        // From here on no event may reach this callback, so the second plug must leave the call
        // count at 1.
        registration.reset();
    });
    Plug(SimDeviceKind::Generic);
    Plug(SimDeviceKind::Loopback);
    m_machine->WaitForNotifications();
    EXPECT_EQ(nCalls.load(), 1);
    // The second device may or may not be plugged by the time the callback runs, so both 1 and 2
    // are right.
    EXPECT_GE(nSeenPresent.load(), 1u);
}

// Covers the end of a registration from both sides: destroyed while the machine lives, and
// destroyed after it.
TEST_F(SimServerMachineTest, DestroyedRegistrationHearsNothingMore) {
    std::atomic<int> nCalls{0};
    auto registration = Tree().RegisterDeviceNotification([&](const DeviceChangeEvent&) { ++nCalls; });
    Plug(SimDeviceKind::Generic);
    // Lets the first event arrive before the registration goes, or the count could end at 0.
    m_machine->WaitForNotifications();
    registration.reset();
    Plug(SimDeviceKind::Loopback);
    m_machine->WaitForNotifications();
    EXPECT_EQ(nCalls.load(), 1);
    // A registration may outlive the machine.
    auto late = Tree().RegisterDeviceNotification([](const DeviceChangeEvent&) {});
    // Platform and machine go first, so destroying the registration must not reach into the
    // machine that is gone.
    m_platform.reset();
    m_machine.reset();
    late.reset();
}

// ---- Fault injection -----------------------------------------------------------

struct FaultCase {
    const char* pszName;
    SimStep eStep;
    // Both the error to inject and the answer expected. It has to differ from what the step gives
    // when it works, because the second run is judged by no longer returning it.
    uint32_t ulError;
    // Runs the step once; gives the error (or stage-coded error) it answered.
    uint32_t (*pfnRun)(SimMachineFixture&, const std::shared_ptr<CUsbDeviceModel>&);
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time. The helpers are public so
// that the lambdas in the fault table can call them.
class SimServerFaultTest : public SimMachineFixture, public ::testing::WithParamInterface<FaultCase> {
public:
    // Passes the first present member to pfn. The 0xDEAD answers mark a failed preparation; no row
    // injects that value, so such a failure shows up in the first-run check.
    static uint32_t WithEntry(SimMachineFixture& f, uint32_t (*pfn)(IDeviceInfoSet&, const DeviceInfoEntry&)) {
        std::unique_ptr<IDeviceInfoSet> set;
        if (f.m_platform->DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set) != ERROR_SUCCESS) return 0xDEAD;
        DeviceInfoEntry e;
        if (set->EnumDeviceInfo(0, e) != ERROR_SUCCESS) return 0xDEAD;
        return pfn(*set, e);
    }
    // Binds the stub, opens its object and sends one control code. It can run twice on the same
    // machine: the handle closes on return, and re-binding the only bound device gives the number
    // 0 again.
    static uint32_t ControlOnOpenObject(SimMachineFixture& f, const std::shared_ptr<CUsbDeviceModel>& device, uint32_t ulCode) {
        f.m_platform->DeviceTree().InstallStubForInstance(CSimServerMachine::InstanceIdOf(*device), f.m_strInf);
        std::unique_ptr<IDeviceObjectHandle> handle;
        if (f.m_platform->DeviceObjects().OpenDeviceObject(StubDeviceName(0), handle) != ERROR_SUCCESS) return 0xDEAD;
        auto event = CEvent::Create(EventReset::Auto);
        uint8_t in[8];
        // The event handle travels as a 64-bit value, so the input is eight bytes.
        PutU64(in, event->HandleValue());
        // A well-formed request, so that the injected fault is what makes the write fail.
        auto packet = GetDescriptor(1, USB_DT_DEVICE, 0, 0, 18);
        uint8_t out[4];
        switch (ulCode) {
        case IOCTL_USBFUNC_REGISTER_EVENTS: return handle->Control(ulCode, in, 8, nullptr, 0, nullptr);
        case IOCTL_USBFUNC_WRITE_PACKET:
            return handle->Control(ulCode, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0, nullptr);
        case IOCTL_USBFUNC_GET_PACKET_SIZE: return handle->Control(ulCode, nullptr, 0, out, 4, nullptr);
        default: {
            // A packet is queued, so only the fault can fail the read.
            handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0, nullptr);
            std::vector<uint8_t> buffer(18 + 28 + 136);
            return handle->Control(ulCode, nullptr, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        }
        }
    }
};

// Injects one failure for the row's step, runs the step and expects that error, then runs it again
// and expects it gone. The second run shares the machine with the first, so the runners have to
// leave the tree and the store usable.
TEST_P(SimServerFaultTest, StepFailsOnceThenWorks) {
    const FaultCase& t = GetParam();
    auto device = Plug(SimDeviceKind::Generic);
    // The last value is how many times the step fails.
    m_machine->Faults().Add({t.eStep, t.ulError, 1});
    EXPECT_EQ(t.pfnRun(*this, device), t.ulError) << "first run fails";
    // Counts the failures really injected, so an equal error from some other cause would not pass
    // for the fault.
    EXPECT_EQ(m_machine->Faults().Made(t.eStep), 1u);
    // Fresh state for the second run where the first one changed it.
    m_machine->Faults().Clear();
    EXPECT_NE(t.pfnRun(*this, device), t.ulError) << "second run works";
}

// The lambdas capture nothing and so convert to the plain function pointer in FaultCase; what they
// need comes in through the fixture and the device. Where a step needs others before it, the
// lambda performs those first, and they are not faulted in that row.
const FaultCase kFaults[] = {
    {"OpenSet", SimStep::OpenDeviceSet, 0x0D,
     [](SimMachineFixture& f, const auto&) {
         std::unique_ptr<IDeviceInfoSet> set;
         return f.m_platform->DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set);
     }},
    {"EnumMember", SimStep::EnumDeviceInfo, 0x57,
     [](SimMachineFixture& f, const auto&) {
         std::unique_ptr<IDeviceInfoSet> set;
         // Opening is not faulted here, so the error can come from the enumeration.
         f.m_platform->DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set);
         DeviceInfoEntry e;
         return set->EnumDeviceInfo(0, e);
     }},
    {"ReadHardwareId", SimStep::ReadProperty, 0x0D,
     [](SimMachineFixture& f, const auto&) {
         return SimServerFaultTest::WithEntry(f, [](IDeviceInfoSet& set, const DeviceInfoEntry& e) {
             uint8_t buffer[520];
             return set.GetDeviceRegistryProperty(e, DeviceProperty::HardwareId, buffer, sizeof(buffer));
         });
     }},
    {"ReadInstanceId", SimStep::ReadInstanceId, CR_FAILURE,
     [](SimMachineFixture& f, const auto&) {
         return SimServerFaultTest::WithEntry(f, [](IDeviceInfoSet& set, const DeviceInfoEntry& e) {
             char16_t sz[260];
             return set.GetDeviceInstanceId(e, sz, 260);
         });
     }},
    {"CopyInf", SimStep::CopyInf, 0x05,
     [](SimMachineFixture& f, const auto&) {
         std::string strName;
         const uint32_t ulError = f.m_platform->DeviceTree().CopyInfToStore(f.m_strInf, strName);
         // Deletes the copy again, so a run that works leaves the store as it found it.
         if (ulError == ERROR_SUCCESS) f.m_platform->DeviceTree().DeleteInfFromStore(strName);
         return ulError;
     }},
    {"DeleteInf", SimStep::DeleteInf, 0x05,
     [](SimMachineFixture& f, const auto&) {
         std::string strName;
         // After the failed first run the copy is still in the store. The second call then reports
         // that it exists but still fills in the name, so the delete can go ahead.
         f.m_platform->DeviceTree().CopyInfToStore(f.m_strInf, strName);
         return f.m_platform->DeviceTree().DeleteInfFromStore(strName);
     }},
    {"InstallStub", SimStep::InstallStub, 0xE0000219,
     [](SimMachineFixture& f, const auto& device) {
         return f.m_platform->DeviceTree().InstallStubForInstance(CSimServerMachine::InstanceIdOf(*device), f.m_strInf);
     }},
    {"UpdateByHardwareId", SimStep::UpdateByHardwareId, 0xE0000203,
     [](SimMachineFixture& f, const auto&) {
         // The full ID with the revision selects the device just as the shorter form does.
         return f.m_platform->DeviceTree().UpdateDriverForHardwareId(u"USB\\VID_0A5E&PID_1001&REV_0100", f.m_strInf);
     }},
    {"SetRemoveParams", SimStep::SetRemoveParams, 0x57,
     [](SimMachineFixture& f, const auto& device) {
         const RemoveResult r = f.RemoveNode(CSimServerMachine::InstanceIdOf(*device));
         // Brings the device back after a removal that worked, so that its node is there again.
         f.m_platform->DeviceTree().ReenumerateTree();
         // The stage is checked with the error, since the number alone would not tell which step
         // of the removal failed.
         return r.eFailedStage == RemoveStage::SetClassInstallParams ? r.ulError : ERROR_SUCCESS;
     }},
    {"CallRemoveInstaller", SimStep::CallRemoveInstaller, 0xE000020B,
     [](SimMachineFixture& f, const auto& device) {
         const RemoveResult r = f.RemoveNode(CSimServerMachine::InstanceIdOf(*device));
         f.m_platform->DeviceTree().ReenumerateTree();
         // The same removal, judged at its later stage; a failure in setting the parameters would
         // come out as success here and fail the first-run check.
         return r.eFailedStage == RemoveStage::CallClassInstaller ? r.ulError : ERROR_SUCCESS;
     }},
    {"RescanConnect", SimStep::RescanConnect, CR_MACHINE_UNAVAILABLE,
     [](SimMachineFixture& f, const auto&) {
         const RescanResult r = f.m_platform->DeviceTree().ReenumerateTree();
         // A rescan has three stages with one row for each. An error from either of the other
         // stages is turned into success, so a fault injected at the wrong place fails the test.
         return r.eFailedStage == RescanStage::ConnectMachine ? r.ulError : CR_SUCCESS;
     }},
    {"RescanLocate", SimStep::RescanLocateRoot, CR_NO_SUCH_DEVNODE,
     [](SimMachineFixture& f, const auto&) {
         const RescanResult r = f.m_platform->DeviceTree().ReenumerateTree();
         return r.eFailedStage == RescanStage::LocateRoot ? r.ulError : CR_SUCCESS;
     }},
    {"Rescan", SimStep::Rescan, CR_FAILURE,
     [](SimMachineFixture& f, const auto&) {
         const RescanResult r = f.m_platform->DeviceTree().ReenumerateTree();
         return r.eFailedStage == RescanStage::Reenumerate ? r.ulError : CR_SUCCESS;
     }},
    {"OpenObject", SimStep::OpenDeviceObject, 0x05,
     [](SimMachineFixture& f, const auto& device) {
         // The device object exists only while the stub is bound, so the install has to come
         // before the open.
         f.m_platform->DeviceTree().InstallStubForInstance(CSimServerMachine::InstanceIdOf(*device), f.m_strInf);
         std::unique_ptr<IDeviceObjectHandle> handle;
         return f.m_platform->DeviceObjects().OpenDeviceObject(StubDeviceName(0), handle);
     }},
    {"RegisterEvents", SimStep::RegisterEvents, 0x1F,
     [](SimMachineFixture& f, const auto& d) { return SimServerFaultTest::ControlOnOpenObject(f, d, IOCTL_USBFUNC_REGISTER_EVENTS); }},
    {"WritePacket", SimStep::WritePacket, 0x1F,
     [](SimMachineFixture& f, const auto& d) { return SimServerFaultTest::ControlOnOpenObject(f, d, IOCTL_USBFUNC_WRITE_PACKET); }},
    {"GetPacketSize", SimStep::GetPacketSize, 0x1F,
     [](SimMachineFixture& f, const auto& d) { return SimServerFaultTest::ControlOnOpenObject(f, d, IOCTL_USBFUNC_GET_PACKET_SIZE); }},
};

INSTANTIATE_TEST_SUITE_P(Steps, SimServerFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Limits a fault to one property of one device and makes it permanent. The loopback and the disk's
// other properties must read normally in all three rounds.
TEST_F(SimServerMachineTest, FaultsCanBeNarrowedAndMadePermanent) {
    auto disk = Plug(SimDeviceKind::MassStorage);
    Plug(SimDeviceKind::Loopback);
    // Only the location of one device, every time.
    m_machine->Faults().Add({SimStep::ReadProperty, ERROR_INVALID_DATA, SIM_FAIL_ALWAYS,
                             static_cast<uint32_t>(DeviceProperty::LocationInformation), InstanceOf(disk)});
    for (int nRun = 0; nRun < 3; ++nRun) {
        std::unique_ptr<IDeviceInfoSet> set;
        ASSERT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
        DeviceInfoEntry e;
        for (uint32_t i = 0; set->EnumDeviceInfo(i, e) == ERROR_SUCCESS; ++i) {
            char16_t szId[260];
            ASSERT_EQ(set->GetDeviceInstanceId(e, szId, 260), CR_SUCCESS);
            uint32_t ulLocation = 0, ulDesc = 0;
            ReadString(*set, e, DeviceProperty::LocationInformation, &ulLocation);
            ReadString(*set, e, DeviceProperty::DeviceDesc, &ulDesc);
            // The expected error depends on the member: the disk's location fails, the loopback's
            // succeeds.
            EXPECT_EQ(ulLocation, InstanceOf(disk) == szId ? ERROR_INVALID_DATA : ERROR_SUCCESS);
            EXPECT_EQ(ulDesc, ERROR_SUCCESS);
        }
    }
    // Three rounds over two devices with two properties make 12 reads, of which only the disk's
    // location fails, once per round.
    EXPECT_EQ(m_machine->Faults().Made(SimStep::ReadProperty), 3u);
}

// A failed read must leave the completion in the queue, so that the caller can simply try again.
TEST_F(SimServerMachineTest, ReadPacketFaultKeepsThePacket) {
    auto device = Plug(SimDeviceKind::Generic);
    m_machine->Faults().Add({SimStep::ReadPacket, ERROR_GEN_FAILURE, 1});
    ASSERT_EQ(Tree().InstallStubForInstance(InstanceOf(device), m_strInf), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(m_platform->DeviceObjects().OpenDeviceObject(StubDeviceName(0), handle), ERROR_SUCCESS);
    auto packet = GetDescriptor(1, USB_DT_DEVICE, 0, 0, 18);
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0, nullptr), ERROR_SUCCESS);
    // Sized for the whole completion: the packet header, the control URB and 18 bytes of
    // descriptor.
    std::vector<uint8_t> buffer(urb64::Urb + kUrbControl + 18);
    EXPECT_EQ(handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr), ERROR_GEN_FAILURE);
    EXPECT_EQ(handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr), ERROR_SUCCESS);
    // All 18 bytes arrive on the second try, so the failed read took nothing away.
    EXPECT_EQ(ParseCompletion(buffer).vecData.size(), 18u);
}

// ---- Hubs and the bus limits -------------------------------------------------------

std::vector<uint8_t> HubPortRequest(uint64_t ullId, bool bIn, uint8_t uchRequest, uint16_t usValue, uint16_t usPort) {
    // Builds a hub class request addressed to a port, which USB counts as neither device,
    // interface nor endpoint, hence the function for other recipients. The direction is set in the
    // transfer flags.
    auto p = UrbRequest(ullId, URB_FUNCTION_CLASS_OTHER, kUrbControl);
    PutU32(&p[urb64::TransferFlags], bIn ? USBD_TRANSFER_DIRECTION_IN : 0);
    // Port status is four bytes, two for the state and two for the changes. The OUT requests built
    // here carry no data.
    PutU32(&p[urb64::TransferBufferLength], bIn ? 4 : 0);
    p[urb64::VendorRequest] = uchRequest;
    PutU16(&p[urb64::VendorValue], usValue);
    PutU16(&p[urb64::VendorIndex], usPort);
    return p;
}
std::vector<uint8_t> HubPortStatus(uint64_t ullId, uint16_t usPort) { return HubPortRequest(ullId, true, 0x00, 0, usPort); }
// In the hub class, request 3 sets a feature, and feature 8 is port power.
std::vector<uint8_t> HubPortPower(uint64_t ullId, uint16_t usPort) { return HubPortRequest(ullId, false, 0x03, 8, usPort); }

// Gives each number its own serial, 7 becoming N7, so that many devices of one kind have different
// instance IDs and can be present together.
std::shared_ptr<CUsbDeviceModel> Numbered(SimDeviceKind eKind, int n) {
    SimDeviceOptions options;
    options.strSerialNumber = Utf8ToUtf16("N" + std::to_string(n));
    return CreateSimDevice(eKind, options);
}

// Writes the location text independently of the machine: port 5 on hub 1 gives
// Port_#0005.Hub_#0001.
std::u16string Location(unsigned uPort, unsigned uHub) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "Port_#%04u.Hub_#%04u", uPort, uHub);
    return Utf8ToUtf16(sz);
}

// What the machine shows of its tree holds together: each present device has
// a place of its own within the tiers, behind present hubs; its location names
// its port and the hub that port belongs to; no bus has more than its addresses.
void ExpectConsistentTree(const CSimServerMachine& machine) {
    // Keyed by place, so a second present device at the same place makes emplace() fail. The map
    // also serves to look up parents below.
    std::map<SimPortPath, SimNodeInfo> mapPlaces;
    for (const SimNodeInfo& node : machine.Nodes())
        if (node.bPresent) {
            EXPECT_TRUE(mapPlaces.emplace(node.path, node).second) << node.path.ToString();
        }
    std::map<uint8_t, uint32_t> mapAddresses;
    std::set<std::u16string> setIds;
    std::set<uint32_t> setHubNumbers;
    for (const auto& [path, node] : mapPlaces) {
        SCOPED_TRACE(path.ToString());
        ASSERT_FALSE(path.vecPorts.empty());
        EXPECT_LE(path.Tier(), SIM_MAX_TIER);
        ++mapAddresses[path.uchBus];
        EXPECT_TRUE(setIds.insert(node.strInstanceId).second);
        uint32_t ulParentHub = path.uchBus;  // the root hubs are numbered first
        // A path longer than one port lies behind another hub. Dropping the last port gives the
        // parent's place, so 1-2.3 has its parent at 1-2, and that place must hold a present hub.
        if (path.vecPorts.size() > 1) {
            SimPortPath parent = path;
            parent.vecPorts.pop_back();
            const auto it = mapPlaces.find(parent);
            ASSERT_NE(it, mapPlaces.end()) << "nothing at the parent's place";
            ASSERT_TRUE(it->second.bHub);
            ulParentHub = it->second.ulHubNumber;
        }
        // Holds the machine's text against one worked out from the path and the parent's hub
        // number.
        EXPECT_EQ(node.strLocation, Location(path.vecPorts.back(), ulParentHub));
        if (node.bHub) {
            // A hub at the last tier would offer ports that no device could use.
            EXPECT_LT(path.Tier(), SIM_MAX_TIER) << "a hub at the last tier";
            // Root hubs take the numbers up to the bus count, so with one bus the other hubs start
            // at 2 or later.
            EXPECT_GT(node.ulHubNumber, machine.Buses());
            EXPECT_TRUE(setHubNumbers.insert(node.ulHubNumber).second);
            EXPECT_NE(node.strDescription.find(u"Hub"), std::u16string::npos) << "the engine leaves hubs out by that word";
        }
    }
    // Hubs were counted along with devices, since they use up addresses too. The machine's own
    // count has to agree bus by bus.
    for (const auto& [uchBus, ulCount] : mapAddresses) {
        EXPECT_LE(ulCount, SIM_BUS_ADDRESSES);
        EXPECT_EQ(machine.AddressesUsed(uchBus), ulCount);
    }
}

// Counts present hubs or present non-hubs, as bHubs says; the comparison adds 0 or 1 per node.
size_t PresentDevices(const CSimServerMachine& machine, bool bHubs) {
    size_t n = 0;
    for (const SimNodeInfo& node : machine.Nodes()) n += node.bPresent && node.bHub == bHubs;
    return n;
}

// Plugs growing numbers of devices without naming a port, so the machine has to find the places
// and add hubs itself. Each case is checked from three sides: the nodes, the path lookups and the
// platform's device set.
TEST_F(SimServerMachineTest, DevicesWithoutAPortGoBehindHubsTheMachineAdds) {
    struct {
        uint8_t uchBuses;
        // A root hub has fifteen ports, so 15 and 16 lie on either side of that number. The last
        // case spreads 127 devices over two buses, because the added hubs use up addresses as
        // well.
        int nDevices;
    } const aCases[] = {{1, 15}, {1, 16}, {1, 64}, {2, 127}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(std::to_string(c.nDevices) + " devices on " + std::to_string(c.uchBuses) + " buses");
        // A new machine for each case, and a platform to go with it, since Walk() reads through
        // the platform.
        m_machine = std::make_shared<CSimServerMachine>(c.uchBuses);
        m_platform = CreateSimServerPlatform(m_machine, m_dir.File("Orvex-Server"));
        std::vector<std::shared_ptr<CUsbDeviceModel>> vecDevices;
        for (int i = 0; i < c.nDevices; ++i) {
            vecDevices.push_back(Numbered(SimDeviceKind::Loopback, i));
            ASSERT_TRUE(m_machine->Plug(vecDevices.back())) << "device " << i;
        }
        EXPECT_EQ(PresentDevices(*m_machine, false), static_cast<size_t>(c.nDevices));
        ExpectConsistentTree(*m_machine);
        for (const auto& device : vecDevices) {
            SimPortPath path;
            // Looks the device up by path and back again; both directions must name the same
            // object.
            ASSERT_TRUE(m_machine->PathOf(*device, path));
            EXPECT_EQ(m_machine->DeviceAt(path), device);
        }
        // The platform's view: every device and every hub, each with its own instance ID and device object.
        const std::vector<TreeEntry> vecEntries = Walk();
        // Added hubs are listed like other nodes, so they are counted on top of the devices.
        EXPECT_EQ(vecEntries.size(), static_cast<size_t>(c.nDevices) + PresentDevices(*m_machine, true));
        std::set<std::u16string> setIds, setPdos;
        size_t nNotHubs = 0;
        for (const TreeEntry& entry : vecEntries) {
            setIds.insert(entry.strInstanceId);
            setPdos.insert(entry.strPdoName);
            // Counts by the word in the description, as the server engine tells hubs apart, and
            // must arrive at the number of devices.
            nNotHubs += entry.strDescription.find(u"Hub") == std::u16string::npos;
        }
        EXPECT_EQ(setIds.size(), vecEntries.size());
        EXPECT_EQ(setPdos.size(), vecEntries.size());
        EXPECT_EQ(nNotHubs, static_cast<size_t>(c.nDevices));
        if (c.uchBuses > 1) {
            EXPECT_GT(m_machine->AddressesUsed(2), 0u) << "the second bus took the rest";
        }
    }
}

TEST_F(SimServerMachineTest, ABusOutOfAddressesRefusesTheNextDeviceAndChangesNothing) {
    CSimServerMachine machine;
    // Counts the devices accepted until the first refusal. The limit of 200 ends the loop even if
    // the machine would go on accepting.
    int nPlugged = 0;
    while (nPlugged < 200 && machine.Plug(Numbered(SimDeviceKind::Loopback, nPlugged))) ++nPlugged;
    // Strictly fewer than the addresses, because the hubs added on the way need some of them.
    ASSERT_LT(nPlugged, static_cast<int>(SIM_BUS_ADDRESSES));
    EXPECT_GT(nPlugged, 64);
    ExpectConsistentTree(machine);
    // Full: a new branch of the tree needs up to four hubs besides the device.
    EXPECT_GT(machine.AddressesUsed(), SIM_BUS_ADDRESSES - 5);

    // Waits for earlier arrivals first, so that a late one cannot be mistaken for an event of the
    // refused plug.
    machine.WaitForNotifications();
    const uint32_t ulNotified = machine.NotificationsDelivered();
    const size_t nNodes = machine.Nodes().size();
    // A number the loop cannot have reached, so the refusal is not about a serial number already
    // in use.
    auto refused = Numbered(SimDeviceKind::Loopback, 1000);
    EXPECT_FALSE(machine.Plug(refused));
    SimPortPath path;
    EXPECT_FALSE(machine.PathOf(*refused, path));
    EXPECT_EQ(machine.Nodes().size(), nNodes);
    // Waits again, so a notification sent by mistake would be counted by now.
    machine.WaitForNotifications();
    EXPECT_EQ(machine.NotificationsDelivered(), ulNotified);
    EXPECT_EQ(refused->Address(), 0) << "never reset onto the bus";

    // A place given back is taken again.
    auto last = machine.DeviceAt(machine.Nodes().back().path);
    ASSERT_TRUE(last);
    ASSERT_TRUE(machine.PathOf(*last, path));
    // Unplugging one device makes room for exactly this one: the refused device takes the port
    // given back, with no further hub.
    ASSERT_TRUE(machine.Unplug(path));
    ASSERT_TRUE(machine.Plug(refused));
    SimPortPath taken;
    ASSERT_TRUE(machine.PathOf(*refused, taken));
    EXPECT_EQ(taken, path);
}

// Unplugs a device behind a hub and plugs it back, watching the machine, the platform and the
// hub's own port status. Then it unplugs the first hub of the tree and checks the removals and
// their order.
TEST_F(SimServerMachineTest, UnplugBehindAHubKeepsTheHubAndUnpluggingAHubTakesEverythingBehindIt) {
    std::mutex mutex;
    std::vector<std::pair<DeviceChange, std::u16string>> vecSeen;
    auto registration = Tree().RegisterDeviceNotification([&](const DeviceChangeEvent& event) {
        std::lock_guard lock(mutex);
        vecSeen.emplace_back(event.eChange, event.strInstanceId);
    });
    std::vector<std::shared_ptr<CUsbDeviceModel>> vecDevices;
    // More devices than a root hub has ports, so some have to end up behind hubs.
    for (int i = 0; i < 24; ++i) {
        vecDevices.push_back(Numbered(SimDeviceKind::Loopback, i));
        ASSERT_TRUE(m_machine->Plug(vecDevices.back()));
    }
    const auto& behind = vecDevices[20];
    SimPortPath path;
    ASSERT_TRUE(m_machine->PathOf(*behind, path));
    ASSERT_GT(path.vecPorts.size(), 1u);
    // Kept by value, so the device object name can be compared once the device is back.
    SimNodeInfo before;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(behind), before));
    EXPECT_EQ(before.path.ToString(), path.ToString());

    ASSERT_TRUE(m_machine->Unplug(path));
    EXPECT_FALSE(m_machine->DeviceAt(path));
    EXPECT_FALSE(m_machine->Unplug(path)) << "nothing left there";
    SimNodeInfo gone;
    // The node outlives the unplug and can still be found by instance ID; only its presence
    // changes.
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(behind), gone));
    EXPECT_FALSE(gone.bPresent);
    // Dropping the last port gives the place of the hub the device was plugged into.
    SimPortPath hubPath = path;
    hubPath.vecPorts.pop_back();
    ASSERT_TRUE(m_machine->DeviceAt(hubPath)) << "the hub stays";
    {
        // The hub's own view of that port, once a host powers it.
        CStubHarness hub(m_machine->DeviceAt(hubPath), 99);
        hub.Configure(m_machine->DeviceAt(hubPath)->ConfigurationDescriptor());
        const uint16_t usPort = path.vecPorts.back();
        // Bit 0 of the port status says whether something is connected. The size is tested first,
        // so a stalled request without data counts as not connected.
        auto connected = [&](uint64_t ullId) {
            const CCompletion c = hub.Run(HubPortStatus(ullId, usPort));
            return c.vecData.size() == 4 && (c.vecData[0] & 0x01) != 0;
        };
        // Port power has to come first, as an unpowered port would report no connection in any
        // case and the checks would show nothing.
        ASSERT_EQ(hub.Run(HubPortPower(1, usPort)).ulStatus, USBD_STATUS_SUCCESS);
        EXPECT_FALSE(connected(2));
        // No place is given, yet the hub must report the device on the same port, so the machine
        // puts it back where it was.
        ASSERT_TRUE(m_machine->Plug(behind));
        EXPECT_TRUE(connected(3));
        ASSERT_TRUE(m_machine->Unplug(path));
        EXPECT_FALSE(connected(4));
    }
    // One fewer than the devices plugged, because the block above ends with the device unplugged.
    EXPECT_EQ(PresentDevices(*m_machine, false), vecDevices.size() - 1);
    ExpectConsistentTree(*m_machine);
    // Plugged again: its place, its node, a new device object.
    ASSERT_TRUE(m_machine->Plug(behind));
    SimNodeInfo again;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(behind), again));
    EXPECT_EQ(again.path, path);
    EXPECT_NE(again.strPdoName, before.strPdoName);

    // The tree's first hub goes with everything behind it, each removal before its hub's.
    const SimPortPath treeRoot{1, {SIM_HUB_TREE_PORT}};
    // Holds everything on the tree's root port or behind it, the first hub included, so its size
    // is the number of removals to expect.
    std::map<std::u16string, SimPortPath> mapBehind;
    for (const SimNodeInfo& node : m_machine->Nodes())
        if (node.bPresent && node.path.vecPorts.front() == SIM_HUB_TREE_PORT) mapBehind[node.strInstanceId] = node.path;
    ASSERT_GT(mapBehind.size(), 2u);
    // Lets the events of the earlier plugs arrive before the starting point is taken.
    m_machine->WaitForNotifications();
    size_t nSeenBefore = 0;
    {
        // Held only for this read. The callback takes the same mutex, so keeping it while waiting
        // for notifications would block both sides for good.
        std::lock_guard lock(mutex);
        nSeenBefore = vecSeen.size();
    }
    ASSERT_TRUE(m_machine->Unplug(treeRoot));
    m_machine->WaitForNotifications();
    // What is left are the devices directly on the root ports below the tree's port, one address
    // each.
    EXPECT_EQ(m_machine->AddressesUsed(), SIM_HUB_TREE_PORT - 1u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(vecSeen.size() - nSeenBefore, mapBehind.size());
    std::set<std::u16string> setRemoved;
    for (size_t i = nSeenBefore; i < vecSeen.size(); ++i) {
        EXPECT_EQ(vecSeen[i].first, DeviceChange::RemoveComplete);
        // at() throws for an instance ID outside the tree, so a removal of an unrelated device
        // fails the test.
        const SimPortPath& removed = mapBehind.at(vecSeen[i].second);
        for (const auto& [strId, other] : mapBehind) {
            // One place lies behind another if it is longer and starts with the same ports: 1-2.3
            // is behind 1-2. The length has to be tested first, because std::equal() reads as many
            // ports from the other path as the removed one has.
            const bool bBehindRemoved = other.vecPorts.size() > removed.vecPorts.size() &&
                                        std::equal(removed.vecPorts.begin(), removed.vecPorts.end(), other.vecPorts.begin());
            if (bBehindRemoved) {
                // Whatever lies behind the removed place must have been reported before it.
                EXPECT_TRUE(setRemoved.count(strId)) << other.ToString() << " after " << removed.ToString();
            }
        }
        // Entered after the check, so the set holds just the removals that came earlier.
        setRemoved.insert(vecSeen[i].second);
    }
}

// Builds the deepest chain allowed, five hubs and one device, and then tries places that each
// break one rule. None of the refusals may attach a device or use an address.
TEST_F(SimServerMachineTest, HubsStopFiveDeepAndDevicesAtTheSeventhTier) {
    SimPortPath path{1, {}};
    // Each hub goes on port 2 of the one before it, from 1-2 down to 1-2.2.2.2.2.
    for (int i = 0; i < 5; ++i) {
        path.vecPorts.push_back(2);
        ASSERT_TRUE(m_machine->PlugAt(Numbered(SimDeviceKind::Hub, i), path)) << "hub at tier " << path.Tier();
    }
    path.vecPorts.push_back(3);
    EXPECT_FALSE(m_machine->PlugAt(Numbered(SimDeviceKind::Hub, 5), path)) << "a sixth hub";
    auto deepest = Numbered(SimDeviceKind::Loopback, 6);
    // The same port that refused a hub takes an ordinary device, so the depth limit for hubs is
    // one tier less than that for devices.
    ASSERT_TRUE(m_machine->PlugAt(deepest, path));
    SimNodeInfo node;
    ASSERT_TRUE(m_machine->FindNode(InstanceOf(deepest), node));
    EXPECT_EQ(node.path.ToString(), "1-2.2.2.2.2.3");
    // Goes directly on root port 4, where it serves below as a device that nothing can be plugged
    // behind.
    ASSERT_TRUE(m_machine->Plug(Numbered(SimDeviceKind::Generic, 7), 4));
    ExpectConsistentTree(*m_machine);

    struct {
        const char* pszWhy;
        // Each path is a bus number followed by ports. Port 2 holds the chain, port 4 a device
        // that is not a hub and port 3 nothing, which is what the taken, behind-a-device and
        // no-hub rows rely on.
        SimPortPath path;
    } const aRefused[] = {
        {"tier 8", {1, {2, 2, 2, 2, 2, 3, 1}}},
        {"behind a device", {1, {4, 1}}},
        {"a hub has four ports", {1, {2, 5}}},
        {"the root hub has fifteen", {1, {16}}},
        {"port 0", {1, {0}}},
        {"taken", {1, {2, 2}}},
        {"no hub there", {1, {3, 1}}},
        {"no such bus", {2, {1}}},
        {"no port", {1, {}}},
    };
    for (const auto& c : aRefused) {
        // The same serial number can be used for each row, because a refused device is not
        // attached and its ID stays free.
        auto device = Numbered(SimDeviceKind::Generic, 100);
        EXPECT_FALSE(m_machine->PlugAt(device, c.path)) << c.pszWhy;
        SimPortPath where;
        EXPECT_FALSE(m_machine->PathOf(*device, where)) << c.pszWhy;
    }
    // Root port 1 is free, so the refusal is due to the device already sitting elsewhere in the
    // tree.
    EXPECT_FALSE(m_machine->PlugAt(deepest, {1, {1}})) << "attached already";
    // Five hubs, the deepest device and the one on port 4 make seven; the refused ones used no
    // address.
    EXPECT_EQ(m_machine->AddressesUsed(), 7u);
}

}  // namespace
}  // namespace orvex::sim::test
