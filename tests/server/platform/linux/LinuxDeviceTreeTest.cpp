/*
 * Drives CLinuxDeviceTree, which shows Linux USB devices through a Windows-style device tree,
 * against the fake machine. Tree() builds the tree on first use: what is plugged in before is its
 * starting state, what comes later is reported as an event. TakeEvents waits for delivery and
 * empties the list, so each check covers what happened since the last one. Tests then compare
 * nodes, interface drivers, the calls m_usbfs counted and the record on disk. The tree must be
 * destroyed before the fixture's other members, because its callback writes to them.
 */
#include "server/platform/linux/LinuxDeviceTree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/Event.h"
#include "common/platform/Text.h"
#include "server/platform/ServerPlatform.h"
#include "server/platform/linux/HeldRecord.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/server/platform/linux/FakeLinuxUsb.h"

namespace orvex::test {
namespace {

// A copy of what a device set said about one node, usable after the set is gone. Node() returns
// one with all strings empty when it finds nothing.
struct NodeView {
    std::string strInstanceId;
    std::string strDescription;
    std::string strPdoName;  // empty when the node has none
};

class CLinuxDeviceTreeTest : public ::testing::Test {
protected:
    CLinuxDeviceTreeTest() { std::ofstream(m_strInf) << "; Orvex USB Device Stub\n"; }
    // Before the event list the callback writes to.
    ~CLinuxDeviceTreeTest() override { DestroyTree(); }

    // Building late lets a test plug devices or write a record first. After DestroyTree, the next
    // call starts a second run on the same fake machine and record folder.
    CLinuxDeviceTree& Tree() {
        if (!m_tree) {
            m_tree = std::make_unique<CLinuxDeviceTree>(m_system, m_usbfs);
            m_registration = m_tree->RegisterDeviceNotification([this](const DeviceChangeEvent& event) {
                std::lock_guard lock(m_mutex);
                // An event becomes one string, for example "+USB\VID_0627&PID_0001\1-2" when the
                // keyboard arrives; any change other than an arrival gets "-".
                m_vecEvents.push_back((event.eChange == DeviceChange::Arrival ? "+" : "-") + Utf16ToUtf8(event.strInstanceId));
                m_vecPaths.push_back(Utf16ToUtf8(event.strInterfacePath));
            });
        }
        return *m_tree;
    }
    void DestroyTree() {
        // The registration goes before the tree it came from. Both resets do nothing if no tree
        // was built.
        m_registration.reset();
        m_tree.reset();
    }
    std::vector<std::string> TakeEvents() {
        // Waiting comes before locking, because the callback waited for takes m_mutex too.
        Tree().WaitForNotifications();
        std::lock_guard lock(m_mutex);
        return std::exchange(m_vecEvents, {});
    }

    std::vector<NodeView> Nodes(DeviceSetScope eScope = DeviceSetScope::PresentOnly) {
        std::unique_ptr<IDeviceInfoSet> set;
        EXPECT_EQ(Tree().OpenUsbDeviceSet(eScope, set), ERROR_SUCCESS);
        std::vector<NodeView> vecNodes;
        DeviceInfoEntry entry;
        // Goes up the indexes until the set returns an error. A failed open can leave set null,
        // and EXPECT_EQ does not stop the function, hence the test for it.
        for (uint32_t i = 0; set && set->EnumDeviceInfo(i, entry) == ERROR_SUCCESS; ++i) {
            NodeView node;
            char16_t szId[DEVICE_INSTANCE_ID_UNITS];
            EXPECT_EQ(set->GetDeviceInstanceId(entry, szId, DEVICE_INSTANCE_ID_UNITS), CR_SUCCESS);
            node.strInstanceId = Utf16ToUtf8(szId);
            node.strDescription = Property(*set, entry, DeviceProperty::DeviceDesc);
            node.strPdoName = Property(*set, entry, DeviceProperty::PhysicalDeviceObjectName);
            vecNodes.push_back(node);
        }
        return vecNodes;
    }
    static std::string Property(IDeviceInfoSet& set, const DeviceInfoEntry& entry, DeviceProperty eProperty) {
        // The array counts UTF-16 units and the call takes bytes, hence the division here and
        // sizeof below.
        char16_t szValue[DEVICE_PROPERTY_FIELD_BYTES / 2] = {};
        // A property that cannot be read looks like an empty one; the checks for a node without a
        // PDO name rely on this.
        if (set.GetDeviceRegistryProperty(entry, eProperty, szValue, sizeof(szValue)) != ERROR_SUCCESS) return {};
        return Utf16ToUtf8(szValue);
    }
    // Searches absent devices as well, so a test can see that an unplugged device keeps its node.
    NodeView Node(const std::string& strInstanceId) {
        for (const NodeView& node : Nodes(DeviceSetScope::All))
            if (node.strInstanceId == strInstanceId) return node;
        return {};
    }
    // RemoveDevice on the node with this instance ID, as the engine's give-back does.
    RemoveResult Remove(const std::string& strInstanceId) {
        // Opens the set with absent devices too. If the node is missing, the test fails here and
        // the caller gets a default result.
        std::unique_ptr<IDeviceInfoSet> set;
        EXPECT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::All, set), ERROR_SUCCESS);
        DeviceInfoEntry entry;
        for (uint32_t i = 0; set && set->EnumDeviceInfo(i, entry) == ERROR_SUCCESS; ++i) {
            char16_t szId[DEVICE_INSTANCE_ID_UNITS];
            if (set->GetDeviceInstanceId(entry, szId, DEVICE_INSTANCE_ID_UNITS) == CR_SUCCESS && Utf16ToUtf8(szId) == strInstanceId)
                return set->RemoveDevice(entry);
        }
        ADD_FAILURE() << "no node " << strInstanceId;
        return {};
    }
    uint32_t Install(const std::string& strInstanceId) { return Tree().InstallStubForInstance(Utf8ToUtf16(strInstanceId), m_strInf); }
    // Reads the file afresh on each call, so it shows what a later run would find.
    std::vector<HeldRecordEntry> Record() const { return CHeldRecord(m_system.RuntimeDirectory()).Read(); }

    // Declared before m_usbfs and m_tree, which are built on it; members are destroyed in reverse
    // order.
    CFakeUsbSystem m_system;
    CFakeUsbfs m_usbfs{m_system};
    CTempDir m_infDir;
    // Initialised from m_infDir, which must therefore stay declared above it.
    const std::string m_strInf = m_infDir.File("mirelo-stub.inf");
    std::unique_ptr<CLinuxDeviceTree> m_tree;
    std::unique_ptr<IDeviceNotification> m_registration;
    std::mutex m_mutex;
    std::vector<std::string> m_vecEvents;
    std::vector<std::string> m_vecPaths;
};

// The last part is the serial when the device has one, otherwise the bus ID, as for the keyboard
// below.
const std::string kStick = "USB\\VID_46F4&PID_0001\\STICK-0001";
const std::string kKeyboard = "USB\\VID_0627&PID_0001\\1-2";
// The description a node reports while the stub has the device; the tests tell by it who is in
// charge.
const std::string kStub = "Orvex USB Device Stub";

// ---- Enumeration ----------------------------------------------------------------------------

TEST_F(CLinuxDeviceTreeTest, ListsThePresentDevicesInPortOrderWithTheirProperties) {
    m_system.Plug(FakeStick());
    m_system.Plug(FakeKeyboard());
    const std::vector<NodeView> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].strInstanceId, kKeyboard);  // bus 1 before bus 2
    EXPECT_EQ(nodes[0].strDescription, "QEMU USB Keyboard");
    EXPECT_EQ(nodes[1].strInstanceId, kStick);
    EXPECT_EQ(nodes[1].strDescription, "QEMU USB HARDDRIVE");
    EXPECT_NE(nodes[0].strPdoName, nodes[1].strPdoName);
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(nodes[0].strPdoName.rfind("\\Device\\USBPDO-", 0), 0u);
    EXPECT_TRUE(TakeEvents().empty()) << "the devices present at the start are the engine's first enumeration";
}

TEST_F(CLinuxDeviceTreeTest, PropertyReadsFollowTheBufferRules) {
    m_system.Plug(FakeStick());
    std::unique_ptr<IDeviceInfoSet> set;
    ASSERT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
    DeviceInfoEntry entry;
    ASSERT_EQ(set->EnumDeviceInfo(0, entry), ERROR_SUCCESS);
    EXPECT_EQ(set->EnumDeviceInfo(1, entry), ERROR_NO_MORE_ITEMS);
    // Fetches the device again, so the reads below do not depend on what the failed call left in
    // entry.
    ASSERT_EQ(set->EnumDeviceInfo(0, entry), ERROR_SUCCESS);
    uint32_t ulRequired = 0;
    uint8_t auchSmall[8];
    EXPECT_EQ(set->GetDeviceRegistryProperty(entry, DeviceProperty::HardwareId, auchSmall, sizeof auchSmall, &ulRequired),
              ERROR_INSUFFICIENT_BUFFER);
    // Two IDs with their terminators and the list's end, in UTF-16.
    EXPECT_EQ(ulRequired, (std::string("USB\\VID_46F4&PID_0001&REV_0000").size() + 1 + std::string("USB\\VID_46F4&PID_0001").size() + 1 + 1) * 2);
    // A null buffer with a size above zero is a bad argument, not a question about the size
    // needed.
    EXPECT_EQ(set->GetDeviceRegistryProperty(entry, DeviceProperty::DeviceDesc, nullptr, 16), ERROR_INVALID_PARAMETER);
    char16_t szSmall[4];
    EXPECT_EQ(set->GetDeviceInstanceId(entry, szSmall, 4), CR_BUFFER_SMALL);
    EXPECT_EQ(Property(*set, entry, DeviceProperty::LocationInformation), "Port_#0001.Hub_#0002");
    // The handle lies 1000 past that of the only node, so it belongs to no node in the set.
    DeviceInfoEntry stranger{0, entry.ullDevNode + 1000};
    EXPECT_EQ(set->GetDeviceRegistryProperty(stranger, DeviceProperty::DeviceDesc, auchSmall, sizeof auchSmall), ERROR_NO_SUCH_DEVINST);
}

TEST_F(CLinuxDeviceTreeTest, ASystemThatCannotBeAskedFailsTheSet) {
    m_system.Plug(FakeStick());
    // Built while enumeration still works, so the failure hits the set and not the start of the
    // tree.
    Tree();
    m_system.FailEnumeration(true);
    std::unique_ptr<IDeviceInfoSet> set;
    EXPECT_NE(Tree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
    EXPECT_FALSE(set);
    EXPECT_FALSE(Tree().ReenumerateTree().Ok());
}

// ---- Hot-plug ---------------------------------------------------------------------------------

TEST_F(CLinuxDeviceTreeTest, PlugAndUnplugAreNotifiedAndAReplugGetsTheOldNodeWithANewPdo) {
    // Started on an empty machine, so the stick counts as an arrival and not as part of the first
    // enumeration.
    Tree();
    m_system.Plug(FakeStick());
    m_system.FireMonitor();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"+" + kStick});
    {
        std::lock_guard lock(m_mutex);
        // The path is the instance ID with "#" for each backslash, between a fixed prefix and the
        // interface class GUID.
        EXPECT_EQ(m_vecPaths.back(), "\\\\?\\USB#VID_46F4&PID_0001#STICK-0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    }
    const std::string strFirstPdo = Node(kStick).strPdoName;
    m_system.Unplug("2-1");
    m_system.FireMonitor();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"-" + kStick});
    EXPECT_TRUE(Nodes().empty());
    ASSERT_EQ(Nodes(DeviceSetScope::All).size(), 1u) << "an absent device keeps its node";
    EXPECT_EQ(Node(kStick).strPdoName, "");

    // The same serial at a new address: the instance ID is unchanged, so the old node is used
    // again, but with a new PDO name.
    m_system.Plug(FakeStick("2-1", 5));
    m_system.FireMonitor();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"+" + kStick});
    ASSERT_EQ(Nodes(DeviceSetScope::All).size(), 1u);
    EXPECT_NE(Node(kStick).strPdoName, strFirstPdo);
    EXPECT_NE(Node(kStick).strPdoName, "");
}

TEST_F(CLinuxDeviceTreeTest, AChangeTheMonitorHasNotToldIsSeenByTheNextSet) {
    Tree();
    m_system.Plug(FakeKeyboard());
    // Opening a set makes the tree look at the system again, and the arrival it finds is reported
    // as if the monitor had told of it. The late monitor call then finds nothing new.
    ASSERT_EQ(Nodes().size(), 1u);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"+" + kKeyboard});
    m_system.FireMonitor();
    EXPECT_TRUE(TakeEvents().empty()) << "one arrival, told once";
}

// ---- The stub ---------------------------------------------------------------------------------

TEST_F(CLinuxDeviceTreeTest, InstallTakesTheDeviceAndRestartsItUnderTheStub) {
    m_system.Plug(FakeStick());
    const std::string strPdo = Node(kStick).strPdoName;
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    // The restart shows as a removal and an arrival of the same node, in that order.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"-" + kStick, "+" + kStick}));
    EXPECT_EQ(Node(kStick).strDescription, kStub);
    EXPECT_EQ(Node(kStick).strPdoName, strPdo) << "the restart keeps the physical device object";
    EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usbfs"});
    EXPECT_EQ(Tree().StubObjectNumbers(), std::vector<uint32_t>{0});
    // The first handle stays open, which makes the second open of kvdev0 a sharing violation. A
    // number not in use counts as a missing file, an empty name as a bad argument.
    std::unique_ptr<IDeviceObjectHandle> handle, second;
    EXPECT_EQ(Tree().OpenDeviceObject("\\\\.\\kvdev0", handle), ERROR_SUCCESS);
    EXPECT_EQ(Tree().OpenDeviceObject("\\\\.\\kvdev0", second), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Tree().OpenDeviceObject("\\\\.\\kvdev1", second), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Tree().OpenDeviceObject("", second), ERROR_INVALID_PARAMETER);
}

TEST_F(CLinuxDeviceTreeTest, InstallFailuresLeaveTheDeviceOnItsDriver) {
    SysUsbDevice hub;
    hub.strBusId = "usb1";
    hub.uchBusNumber = 1;
    hub.uchDeviceAddress = 1;
    hub.usVendorId = 0x1d6b;
    hub.usProductId = 0x0003;
    hub.uchClass = 0x09;
    // With no target, a Take of the hub would answer ERROR_NO_SUCH_DEVINST, so the expected
    // ERROR_NO_COMPATIBLE_DRIVERS has to come from the tree itself.
    m_system.Plug({hub, {}, nullptr});
    m_system.Plug(FakeStick());
    struct Case {
        const char* pszName;
        std::string strInstanceId;
        std::string strInf;
        // What the fake usbfs answers in this case; 0 would let the take go through.
        uint32_t ulTakeError;
        uint32_t ulWant;
    };
    // The path of 260 characters names no file either, yet must give ERROR_INVALID_PARAMETER: the
    // length is judged before the file is looked for.
    const Case cases[] = {
        {"unknown device", "USB\\VID_46F4&PID_0001\\OTHER", m_strInf, 0, ERROR_NO_SUCH_DEVINST},
        {"missing INF", kStick, m_infDir.File("missing.inf"), 0, ERROR_FILE_NOT_FOUND},
        {"INF path too long", kStick, std::string(260, 'x'), 0, ERROR_INVALID_PARAMETER},
        {"a hub", "USB\\VID_1D6B&PID_0003\\usb1", m_strInf, 0, ERROR_NO_COMPATIBLE_DRIVERS},
        {"usbfs refuses", kStick, m_strInf, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"an interface held by another user", kStick, m_strInf, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    };
    Tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Set for each case, 0 included, so one case's error does not reach the next.
        m_usbfs.FailTake(c.ulTakeError);
        EXPECT_EQ(Tree().InstallStubForInstance(Utf8ToUtf16(c.strInstanceId), c.strInf), c.ulWant);
        EXPECT_EQ(Node(kStick).strDescription, "QEMU USB HARDDRIVE");
        EXPECT_TRUE(Tree().StubObjectNumbers().empty());
        EXPECT_TRUE(TakeEvents().empty());
    }
    // The fake counts successful takes only, so this proves that no case got hold of a device, not
    // that none was tried.
    EXPECT_EQ(m_usbfs.Calls().nTakes, 0);
}

TEST_F(CLinuxDeviceTreeTest, StubObjectsAreNumberedInOrderAndFromZeroWhenNoneIsLeft) {
    m_system.Plug(FakeStick());
    m_system.Plug(FakeKeyboard());
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    ASSERT_EQ(Install(kKeyboard), ERROR_SUCCESS);
    EXPECT_EQ(Tree().StubObjectNumbers(), (std::vector<uint32_t>{0, 1}));
    // A held device bound again (the engine's reset) gets the next object; the old one goes.
    const std::shared_ptr<CStubDeviceObject> old = Tree().StubObject(0);
    // The pointer in old keeps object 0 alive after the tree drops it, so IsGone can still be
    // asked.
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    EXPECT_TRUE(old->IsGone());
    // The stick had 0 and the keyboard 1. Installing the stick again makes object 2 and ends 0,
    // which leaves 1 and 2; the freed number is not used while others exist.
    EXPECT_EQ(Tree().StubObjectNumbers(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(m_usbfs.Calls().nTakes, 2) << "a held device is not taken twice";
    ASSERT_TRUE(Remove(kStick).Ok());
    ASSERT_TRUE(Remove(kKeyboard).Ok());
    EXPECT_TRUE(Tree().StubObjectNumbers().empty());
    // Removal took the nodes away although both devices are still plugged in, so the keyboard
    // needs a new node before it can be installed.
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    ASSERT_EQ(Install(kKeyboard), ERROR_SUCCESS);
    EXPECT_EQ(Tree().StubObjectNumbers(), std::vector<uint32_t>{0});
}

TEST_F(CLinuxDeviceTreeTest, UpdateByHardwareIdInstallsEveryMatchingDevice) {
    // The sticks share one hardware ID but differ in serial, so they are two nodes and both must
    // get the stub.
    m_system.Plug(FakeStick("2-1", 2, "A"));
    m_system.Plug(FakeStick("2-2", 3, "B"));
    m_system.Plug(FakeKeyboard());
    Tree();
    // The ID is given in lower case and must still match.
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"usb\\vid_46f4&pid_0001", m_strInf), ERROR_SUCCESS);
    EXPECT_EQ(Node("USB\\VID_46F4&PID_0001\\A").strDescription, kStub);
    EXPECT_EQ(Node("USB\\VID_46F4&PID_0001\\B").strDescription, kStub);
    EXPECT_EQ(Node(kKeyboard).strDescription, "QEMU USB Keyboard");
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"USB\\VID_FFFF&PID_0001", m_strInf), ERROR_NO_SUCH_DEVINST);
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"", m_strInf), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Tree().UpdateDriverForHardwareId(u"USB\\VID_0627&PID_0001", m_infDir.File("none.inf")), ERROR_FILE_NOT_FOUND);
}

TEST_F(CLinuxDeviceTreeTest, RemoveGivesTheDeviceBackAndReenumerationMakesANewNode) {
    m_system.Plug(FakeStick());
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(Tree().OpenDeviceObject("\\\\.\\kvdev0", handle), ERROR_SUCCESS);
    const std::string strPdo = Node(kStick).strPdoName;
    // Drops the install's events, so the next check sees the removal alone.
    TakeEvents();

    ASSERT_TRUE(Remove(kStick).Ok());
    EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usb-storage"});
    EXPECT_EQ(m_usbfs.Calls().nGiveBacks, 1);
    // The request is well formed, so its refusal is due to the removed device and not to its
    // arguments.
    auto event = CEvent::Create(EventReset::Auto);
    uint8_t auchEvent[8];
    PutU64(auchEvent, event->HandleValue());
    EXPECT_EQ(handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchEvent, 8, nullptr, 0, nullptr), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"-" + kStick});
    EXPECT_TRUE(Nodes(DeviceSetScope::All).empty()) << "the node is gone until the re-enumeration";
    // The set opened just above looked at a system that still lists the stick, and that must not
    // count as an arrival.
    EXPECT_TRUE(TakeEvents().empty());

    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"+" + kStick});
    const NodeView node = Node(kStick);
    EXPECT_EQ(node.strDescription, "QEMU USB HARDDRIVE");
    EXPECT_NE(node.strPdoName, strPdo);
    EXPECT_NE(node.strPdoName, "");
}

TEST_F(CLinuxDeviceTreeTest, AStubInfLeftInTheStoreCapturesAFreshNode) {
    m_system.Plug(FakeStick());
    std::string strStored;
    ASSERT_EQ(Tree().CopyInfToStore(m_strInf, strStored), ERROR_SUCCESS);
    std::string strAgain;
    // A second copy is refused, but the name of the stored file still comes back, so the caller
    // can delete it later.
    EXPECT_EQ(Tree().CopyInfToStore(m_strInf, strAgain), ERROR_FILE_EXISTS);
    EXPECT_EQ(strAgain, strStored);
    // The stick is on its own driver here. Removing its node makes the re-enumeration choose a
    // driver afresh, and the stored INF wins.
    ASSERT_TRUE(Remove(kStick).Ok());
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    EXPECT_EQ(Node(kStick).strDescription, kStub);
    ASSERT_TRUE(Remove(kStick).Ok());
    // The INF has to leave the store before the re-enumeration, or the new node would get the stub
    // again.
    ASSERT_EQ(Tree().DeleteInfFromStore(strStored), ERROR_SUCCESS);
    EXPECT_EQ(Tree().DeleteInfFromStore(strStored), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    EXPECT_EQ(Node(kStick).strDescription, "QEMU USB HARDDRIVE");
}

// ---- A device unplugged while held -----------------------------------------------------------------

TEST_F(CLinuxDeviceTreeTest, UnplugWhileHeldCompletesPendingRequestsWithDeviceGone) {
    FakeUsbDevice keyboard = FakeKeyboard();
    // Shares the simulated keyboard with the plugged copy, so its descriptor can be read below.
    auto target = std::dynamic_pointer_cast<sim::IUsbDevice>(keyboard.target);
    m_system.Plug(keyboard);
    ASSERT_EQ(Install(kKeyboard), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(Tree().OpenDeviceObject("\\\\.\\kvdev0", handle), ERROR_SUCCESS);
    auto event = CEvent::Create(EventReset::Auto);
    uint8_t auchEvent[8];
    // The request is the event's handle as a 64-bit value, which fills the eight bytes.
    PutU64(auchEvent, event->HandleValue());
    ASSERT_EQ(handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchEvent, 8, nullptr, 0, nullptr), ERROR_SUCCESS);
    auto writePacket = [&](const Bytes& packet) {
        return handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0, nullptr);
    };
    // Asks for the size of the next packet, then reads exactly that many bytes. It asks before
    // each wait, so a packet queued earlier is not missed. A wait that times out, or 100 rounds
    // without a packet, gives false.
    auto readPacket = [&](Bytes& packet) {
        for (int i = 0; i < 100; ++i) {
            uint8_t auchSize[4] = {};
            uint32_t ulReturned = 0;
            if (handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, &ulReturned) == ERROR_SUCCESS &&
                GetU32(auchSize) != 0) {
                packet.resize(GetU32(auchSize));
                return handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), GetU32(auchSize), &ulReturned) ==
                       ERROR_SUCCESS;
            }
            if (!event->Wait(10000)) return false;
        }
        return false;
    };
    const Bytes config = target->ConfigurationDescriptor(0);
    // Request 1 selects the configuration; its completion carries the pipe handle that the
    // transfers below need.
    ASSERT_EQ(writePacket(SelectConfigurationRequest(true, 1, config, 1)), ERROR_SUCCESS);
    Bytes completion;
    ASSERT_TRUE(readPacket(completion));
    ASSERT_EQ(UrbStatusOf(true, completion), USBD_STATUS_SUCCESS);
    const uint64_t ullPipe = PipeHandleOf(true, completion, 0);
    // An interrupt IN the keyboard cannot answer yet: it stays pending.
    ASSERT_EQ(writePacket(BulkRequest(true, 2, ullPipe, true, {}, 8)), ERROR_SUCCESS);
    TakeEvents();

    // Unplug disconnects the simulated keyboard and takes it off the list; FireMonitor then lets
    // the tree find it missing and mark the held device gone.
    m_system.Unplug("1-2");
    m_system.FireMonitor();
    ASSERT_TRUE(readPacket(completion));
    // Request 2 is the read left pending above, so it is completed and not lost.
    EXPECT_EQ(GetU64(completion.data() + urb64::RequestId), 2u);
    EXPECT_EQ(UrbStatusOf(true, completion), USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"-" + kKeyboard});
    EXPECT_EQ(m_usbfs.Calls().nMarkedGone, 1);
    // The handle is still open, but a new request is refused at once and not queued.
    EXPECT_EQ(writePacket(BulkRequest(true, 3, ullPipe, true, {}, 8)), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Tree().StubObjectNumbers().empty());
    EXPECT_TRUE(Record().empty());

    // Plugged again: its old node, on its own driver.
    FakeUsbDevice again = FakeKeyboard("1-2", 6);
    // This keyboard has a simulated device of its own, since the first one is disconnected for
    // good in this test.
    m_system.Plug(again);
    m_system.FireMonitor();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"+" + kKeyboard});
    EXPECT_EQ(Node(kKeyboard).strDescription, "QEMU USB Keyboard");
}

// ---- The runtime record and the give-back after a crash ------------------------------------------------

TEST_F(CLinuxDeviceTreeTest, TheRecordListsWhatIsHeld) {
    m_system.Plug(FakeStick());
    m_system.Plug(FakeKeyboard());
    EXPECT_TRUE(Record().empty());
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    // An entry holds bus ID, sysfs path, serial, vendor and product; the keyboard's serial is
    // empty.
    const HeldRecordEntry stick{"2-1", FakeStick().sys.strSysPath, "STICK-0001", 0x46F4, 0x0001};
    const HeldRecordEntry keyboard{"1-2", FakeKeyboard().sys.strSysPath, "", 0x0627, 0x0001};
    EXPECT_EQ(Record(), std::vector<HeldRecordEntry>{stick});
    ASSERT_EQ(Install(kKeyboard), ERROR_SUCCESS);
    EXPECT_EQ(Record().size(), 2u);
    ASSERT_TRUE(Remove(kStick).Ok());
    EXPECT_EQ(Record(), std::vector<HeldRecordEntry>{keyboard});
    DestroyTree();
    EXPECT_TRUE(Record().empty()) << "an orderly end gives everything back";
    EXPECT_EQ(m_system.Drivers("1-2"), std::vector<std::string>{"usbhid"});
}

TEST_F(CLinuxDeviceTreeTest, ADeviceACrashedRunLeftDriverlessReportsTheStubAndRemoveProbesItsDrivers) {
    FakeUsbDevice composite = FakeStick();
    // The second interface needs its own driver entry as well, because the fake pairs the two
    // lists by position.
    composite.sys.vecInterfaces.push_back(FakeInterface("2-1", 1, 0x08, 0x06, 0x50, "usb-storage"));
    composite.vecOwnDrivers.push_back("usb-storage");
    m_system.Plug(composite);
    m_system.Plug(FakeKeyboard());
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    ASSERT_EQ(Install(kKeyboard), ERROR_SUCCESS);
    // The run is killed: its record stays as it was, its claims go with its
    // file descriptors and nothing binds the drivers again.
    const std::string strRecord = ReadWholeFile(m_system.RecordFile());
    // One line for each held device, which makes sure the saved text is the full record.
    ASSERT_EQ(std::count(strRecord.begin(), strRecord.end(), '\n'), 2);
    // Destroying the tree gives everything back and empties the record, so the crash is staged
    // afterwards: the saved record is written again and the stick's drivers are cleared.
    DestroyTree();
    std::ofstream(m_system.RecordFile()) << strRecord;
    m_system.SetDrivers("2-1", "");
    // The keyboard was bound again by someone else meanwhile.

    const std::vector<NodeView> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    // Recorded and driverless together mean still captured, so the stick reports the stub although
    // this run has not taken it.
    EXPECT_EQ(Node(kStick).strDescription, kStub);
    EXPECT_EQ(Node(kKeyboard).strDescription, "QEMU USB Keyboard");
    EXPECT_EQ(Record().size(), 1u) << "what is back on its driver leaves the record";

    ASSERT_TRUE(Remove(kStick).Ok());
    // This run has no held device to give back, so the removal writes each interface's name to
    // drivers_probe, in interface order.
    EXPECT_EQ(m_system.Probes(), (std::vector<std::string>{"2-1:1.0", "2-1:1.1"}));
    EXPECT_EQ(m_system.Drivers("2-1"), (std::vector<std::string>{"usb-storage", "usb-storage"}));
    EXPECT_TRUE(Record().empty());
    ASSERT_TRUE(Tree().ReenumerateTree().Ok());
    EXPECT_EQ(Node(kStick).strDescription, "QEMU USB HARDDRIVE");
}

TEST_F(CLinuxDeviceTreeTest, AFailedGiveBackFallsBackToDriversProbeAndStaysRecordedWhenThatFailsToo) {
    m_system.Plug(FakeStick());
    ASSERT_EQ(Install(kStick), ERROR_SUCCESS);
    // Both ways back are closed: the give-back leaves the interface driverless, and the probe that
    // should follow is refused.
    m_usbfs.FailGiveBack(ERROR_GEN_FAILURE);
    m_system.FailProbes(true);
    const RemoveResult failed = Remove(kStick);
    EXPECT_EQ(failed.eFailedStage, RemoveStage::CallClassInstaller);
    EXPECT_EQ(Node(kStick).strDescription, kStub) << "still driverless: the next clean-up tries again";
    EXPECT_EQ(Record().size(), 1u);
    m_system.FailProbes(false);
    // FailGiveBack is still set, so it has to be the probe that binds usb-storage this time.
    ASSERT_TRUE(Remove(kStick).Ok());
    // One line, not two, since the fake does not write down a refused probe.
    EXPECT_EQ(m_system.Probes(), std::vector<std::string>{"2-1:1.0"});
    EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usb-storage"});
    EXPECT_TRUE(Record().empty());
}

TEST_F(CLinuxDeviceTreeTest, ARecordedDeviceThatWasPluggedElsewhereIsNotTouched) {
    // Written before the tree is first built, as a crashed run would leave it: the serial and IDs
    // of the stick below, but another port.
    CHeldRecord(m_system.RuntimeDirectory()).Write({{"2-4", "/sys/x/2-4", "STICK-0001", 0x46F4, 0x0001}});
    FakeUsbDevice stick = FakeStick();
    stick.sys.vecInterfaces[0].strDriver = "";  // driverless for its own reasons
    m_system.Plug(stick);
    // Serial, vendor and product match while bus ID and path do not, so the stick is not taken for
    // the recorded device, and the stale entry is dropped.
    EXPECT_NE(Node(kStick).strDescription, kStub);
    EXPECT_TRUE(Record().empty());
}

}  // namespace
}  // namespace orvex::test
