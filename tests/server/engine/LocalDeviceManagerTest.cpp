/*
 * Exercises the listing of local USB devices and the tracking of what came and went since. The
 * manager walks the platform's device set, builds one record per usable device, and fills in the
 * saved options from the settings cache. It can write to a caller's table or to its own list, and
 * the removal and arrival searches compare that own list with the devices present now. Most tests
 * run on a fake platform whose properties can be made to fail; the last uses a simulated machine
 * with real driver bindings inside it.
 */
#include "server/engine/LocalDeviceManager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/engine/ServerSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"

namespace orvex::test {
namespace {

class LocalDeviceManagerTest : public ::testing::Test {
protected:
    // A zeroed table of full size on the heap. Zeroing lets a test tell an untouched entry from a
    // written one by its empty texts.
    std::unique_ptr<DEVICE_DETAILS[]> Table() {
        auto aTable = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
        std::memset(aTable.get(), 0, sizeof(DEVICE_DETAILS) * MAX_DEVICES);
        return aTable;
    }

    // Declared in order of dependence: the home before the profile, the profile before the cache,
    // the platform and the cache before the manager that uses both.
    CTempXdgHome m_xdg;
    CProgramFolder m_program;
    CFakeServerPlatform m_platform{m_program.ProgramPath()};
    CProfile m_profile{SERVER_PROFILE_TITLE};
    CDeviceSettingsCache m_cache{m_profile};
    CLocalDeviceManager m_manager{m_platform, m_cache};
};

// A description containing "hub" in any letter case drops the device. A location is added after "
// - ", but not when it is empty, unreadable or of the port-and-hub form, which tells a user
// little. The long case keeps 250 letters, 3 for the separator and 6 of the location: 259 units,
// leaving one for the terminator.
TEST_F(LocalDeviceManagerTest, DescriptionAndLocationRules) {
    struct Case {
        std::u16string strDescription;
        std::u16string strLocation;
        bool bLocationFails;
        bool bListed;
        std::string strListedAs;
    };
    const Case cases[] = {
        {u"USB Root HUB", u"", false, false, ""},
        {u"Generic Hub", u"", false, false, ""},
        {u"hUb of things", u"", false, false, ""},
        {u"Printer", u"Port_#0003.Hub_#0001", false, true, "Printer"},
        {u"Printer", u"Port_#0003.HUB_#0001", false, true, "Printer"},
        {u"Printer", u"Front panel", false, true, "Printer - Front panel"},
        {u"Printer", u"Front panel", true, true, "Printer"},
        {u"Printer", u"", false, true, "Printer"},
        {std::u16string(250, u'd'), u"Rear port", false, true, std::string(250, 'd') + " - Rear p"},  // cut to 259
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        FAKE_DEVICE device = MakeFakeDevice(static_cast<int>(i));
        device.strDescription = cases[i].strDescription;
        device.strLocation = cases[i].strLocation;
        // The location is optional: failing to read it costs the suffix but not the device.
        if (cases[i].bLocationFails) device.mapFailures[DeviceProperty::LocationInformation] = ERROR_INVALID_DATA;
        m_platform.Add(device);
    }
    auto aDevices = Table();
    int32_t nCount = -1;
    ASSERT_TRUE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    std::vector<std::string> listed;
    for (int32_t i = 0; i < nCount; ++i) listed.push_back(Text(aDevices[i], DetailsText::DeviceDesc));
    std::vector<std::string> expected;
    // Expected names are collected in the order the devices were added, so the comparison checks
    // the order of the list too.
    for (const Case& c : cases)
        if (c.bListed) expected.push_back(c.strListedAs);
    EXPECT_EQ(listed, expected);
}

TEST_F(LocalDeviceManagerTest, RecordHoldsEveryProperty) {
    FAKE_DEVICE device = MakeFakeDevice(1);
    // Compatible IDs longer than 130 characters are read whole.
    device.aCompatibleIds = {std::u16string(100, u'a'), std::u16string(100, u'b')};
    m_platform.Add(device);
    auto aDevices = Table();
    int32_t nCount = 0;
    ASSERT_TRUE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    ASSERT_EQ(nCount, 1);
    const DEVICE_DETAILS& record = aDevices[0];
    EXPECT_EQ(Text(record, DetailsText::HardwareId), "USB\\VID_1234&PID_5678&REV_0100");
    EXPECT_EQ(Text(record, DetailsText::PdoName), "\\Device\\USBPDO-1");
    EXPECT_EQ(Text(record, DetailsText::InstanceId), "USB\\VID_1234&PID_5678\\SERIAL1");
    const auto* pCompat = reinterpret_cast<const uint8_t*>(&record) + offsetof(DEVICE_DETAILS, szCompatibleId);
    // The first ID takes 100 units and its NUL, so the second starts at byte 202, and 318 bytes
    // remain of the 520 in the field.
    EXPECT_EQ(ReadFixedUtf16Bytes(pCompat + 202, 318), std::u16string(100, u'b'));
}

// These four properties and the instance ID are required; without any one of them the device is
// left out. The five failures come first and the good device last, so it must still be reached and
// must land at index 0, with no gaps for the others.
TEST_F(LocalDeviceManagerTest, DeviceWhoseRecordFailsIsLeftOutAndTheWalkGoesOn) {
    const DeviceProperty failing[] = {DeviceProperty::HardwareId, DeviceProperty::CompatibleIds,
                                      DeviceProperty::DeviceDesc, DeviceProperty::PhysicalDeviceObjectName};
    int n = 0;
    for (DeviceProperty eProperty : failing) {
        FAKE_DEVICE device = MakeFakeDevice(n++);
        device.mapFailures[eProperty] = ERROR_INVALID_DATA;
        m_platform.Add(device);
    }
    FAKE_DEVICE noInstance = MakeFakeDevice(n++);
    // The instance ID fails with a configuration manager code, separate from the errors of the
    // property reads, and so is set in its own field.
    noInstance.ulInstanceIdError = CR_FAILURE;
    m_platform.Add(noInstance);
    m_platform.Add(MakeFakeDevice(99));
    auto aDevices = Table();
    int32_t nCount = 0;
    ASSERT_TRUE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    ASSERT_EQ(nCount, 1);
    EXPECT_EQ(Text(aDevices[0], DetailsText::DeviceDesc), "Fake Device 99");
    // The entry after the last one holds nothing of the failed attempts.
    EXPECT_EQ(Text(aDevices[1], DetailsText::HardwareId), "");
}

TEST_F(LocalDeviceManagerTest, NoDeviceIsSuccessAndAnUnopenableSetIsFailure) {
    auto aDevices = Table();
    // Starts at -1 so that the 0 below proves the count was written, not merely left alone.
    int32_t nCount = -1;
    EXPECT_TRUE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    EXPECT_EQ(nCount, 0);
    m_platform.FailOpenSet(ERROR_GEN_FAILURE);
    EXPECT_FALSE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    int32_t nIndex = -1;
    // A set that cannot be opened says nothing about which devices are gone, so it must not be
    // reported as a removal.
    EXPECT_FALSE(m_manager.FindRemovedDevice(nIndex));
}

TEST_F(LocalDeviceManagerTest, CachedSettingsAreFilledIn) {
    FAKE_DEVICE device = MakeFakeDevice(1);
    m_platform.Add(device);
    DEVICE_DETAILS saved;
    std::memset(&saved, 0, sizeof(saved));
    // The instance ID is what ties the saved entry to the device; the record needs no other
    // property to be found.
    SetDetailsText(saved, DetailsText::InstanceId, device.strInstanceId);
    SetDetailsText(saved, DetailsText::NickName, u"Scanner");
    saved.bAutoShare = 1;
    saved.usTimeoutMinutes = 5;
    m_cache.SaveDeviceSettings(saved);
    // The form without arguments fills the manager's own list, which GetDeviceList then shows
    // through a pointer, so nothing is copied or freed here.
    ASSERT_TRUE(m_manager.EnumerateDevices());
    int32_t nCount = 0;
    const DEVICE_DETAILS* pDevices = nullptr;
    m_manager.GetDeviceList(nCount, pDevices);
    ASSERT_EQ(nCount, 1);
    EXPECT_EQ(Text(pDevices[0], DetailsText::NickName), "Scanner");
    EXPECT_EQ(pDevices[0].bAutoShare, 1u);
    EXPECT_EQ(pDevices[0].usTimeoutMinutes, 5);
}

// An index keeps meaning the same device for as long as the list lives. A removal therefore
// empties its entry without moving the later ones, and an arrival goes to the end, even when it is
// a device seen before.
TEST_F(LocalDeviceManagerTest, RemovalsLeaveHolesAndReturningDevicesGetNewIndices) {
    for (int i = 0; i < 4; ++i) m_platform.Add(MakeFakeDevice(i));
    ASSERT_TRUE(m_manager.EnumerateDevices());
    auto aList = Table();
    // Stands for a caller's list that already holds the four devices. Its entries can stay zero
    // because the test looks at the one the arrival adds.
    int32_t nListCount = 4;

    // Two removed at once: one per call, the lower index first.
    m_platform.SetPresent(3, false);
    m_platform.SetPresent(1, false);
    int32_t nIndex = -1;
    ASSERT_TRUE(m_manager.FindRemovedDevice(nIndex));
    EXPECT_EQ(nIndex, 1);
    // The first call must have cleared entry 1, or it would be reported again and index 3 would
    // not be reached.
    ASSERT_TRUE(m_manager.FindRemovedDevice(nIndex));
    EXPECT_EQ(nIndex, 3);
    EXPECT_FALSE(m_manager.FindRemovedDevice(nIndex));

    // Device 1 comes back (the tree gives it a new PDO): stored under a new index.
    FAKE_DEVICE back = MakeFakeDevice(1);
    back.strPdoName = u"\\Device\\USBPDO-77";
    m_platform.Add(back);
    DEVICE_DETAILS* pDevice = nullptr;
    ASSERT_TRUE(m_manager.FindNewlyArrivedDevice(aList.get(), nListCount, pDevice, nIndex));
    // The hole at index 1 is not reused: the device is appended at 4, and both the caller's count
    // and the manager's own grow to 5.
    EXPECT_EQ(nIndex, 4);
    EXPECT_EQ(nListCount, 5);
    EXPECT_EQ(pDevice, &aList[4]);
    EXPECT_EQ(Text(aList[4], DetailsText::PdoName), "\\Device\\USBPDO-77");
    // The first call also recorded the device in the manager's own list, so it is no longer new.
    EXPECT_FALSE(m_manager.FindNewlyArrivedDevice(aList.get(), nListCount, pDevice, nIndex));

    int32_t nCount = 0;
    const DEVICE_DETAILS* pDevices = nullptr;
    m_manager.GetDeviceList(nCount, pDevices);
    EXPECT_EQ(nCount, 5);
    EXPECT_EQ(Text(pDevices[1], DetailsText::PdoName), "");  // a hole
    EXPECT_EQ(Text(pDevices[2], DetailsText::PdoName), "\\Device\\USBPDO-2");
}

// Five devices more than the table holds. Enumeration stops at the last entry and still succeeds;
// numbering starts at 0, so Fake Device 126 is the 127th and last one stored.
TEST_F(LocalDeviceManagerTest, MoreThanTheTableHoldsIsNeverWrittenPastIt) {
    for (int i = 0; i < static_cast<int>(MAX_DEVICES) + 5; ++i) m_platform.Add(MakeFakeDevice(i));
    // Exactly MAX_DEVICES records: anything past them would be outside the allocation.
    auto aDevices = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
    int32_t nCount = 0;
    ASSERT_TRUE(m_manager.EnumerateDevices(aDevices.get(), nCount));
    EXPECT_EQ(nCount, static_cast<int32_t>(MAX_DEVICES));
    EXPECT_EQ(Text(aDevices[MAX_DEVICES - 1], DetailsText::DeviceDesc), "Fake Device 126");

    ASSERT_TRUE(m_manager.EnumerateDevices());
    auto aList = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
    int32_t nListCount = static_cast<int32_t>(MAX_DEVICES);
    DEVICE_DETAILS* pDevice = nullptr;
    int32_t nIndex = -1;
    // The five devices left over are present but unlisted, so the search has candidates. With no
    // room for them it must refuse and leave the count unchanged.
    EXPECT_FALSE(m_manager.FindNewlyArrivedDevice(aList.get(), nListCount, pDevice, nIndex));
    EXPECT_EQ(nListCount, static_cast<int32_t>(MAX_DEVICES));
}

// The manager has listed nothing here, so its own list has room and the device counts as new. The
// refusal comes from the caller's full list alone.
TEST_F(LocalDeviceManagerTest, ArrivalIntoAFullFrameworkListIsRefused) {
    m_platform.Add(MakeFakeDevice(0));
    auto aList = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
    int32_t nListCount = static_cast<int32_t>(MAX_DEVICES);
    DEVICE_DETAILS* pDevice = nullptr;
    int32_t nIndex = -1;
    EXPECT_FALSE(m_manager.FindNewlyArrivedDevice(aList.get(), nListCount, pDevice, nIndex));
}

// The simulated machine: a device a previous run left on the stub driver.
TEST(LocalDeviceManagerSimTest, StartUpGivesStubBoundDevicesBackBeforeListing) {
    CSimServer server;
    std::string strStored;
    // An INF left in the store captures the next fresh install, as after a crash during sharing.
    ASSERT_EQ(server.Machine().DeviceTree().CopyInfToStore(server.Program().ProgramPath().substr(
                                                               0, server.Program().ProgramPath().rfind('/')) +
                                                               "/drivers/mirelo-stub.inf",
                                                           strStored),
              ERROR_SUCCESS);
    // The INF must already be in the store when the device is plugged in, because the driver is
    // chosen at that install.
    server.Plug(sim::SimDeviceKind::Loopback);
    // Removing the INF does not unbind the device, but keeps the stub from being chosen again when
    // the original driver is restored.
    server.Machine().DeviceTree().DeleteInfFromStore(strStored);

    CProfile profile(SERVER_PROFILE_TITLE);
    CDeviceSettingsCache cache(profile);
    CLocalDeviceManager manager(server.Platform(), cache);
    auto aBefore = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
    int32_t nCount = 0;
    ASSERT_TRUE(manager.EnumerateDevices(aBefore.get(), nCount));
    ASSERT_EQ(nCount, 1);
    // The starting state has to be certain: if the device were not on the stub, the checks after
    // the restore would pass without proving anything.
    ASSERT_EQ(Text(aBefore[0], DetailsText::DeviceDesc), "Orvex USB Device Stub");

    EXPECT_TRUE(manager.LoadOriginalDrivers());
    // Lets the notifications set off by the driver change finish before the list is taken.
    server.Machine().WaitForNotifications();
    ASSERT_TRUE(manager.EnumerateDevices());
    const DEVICE_DETAILS* pDevices = nullptr;
    manager.GetDeviceList(nCount, pDevices);
    ASSERT_EQ(nCount, 1);
    EXPECT_EQ(Text(pDevices[0], DetailsText::DeviceDesc), "Corvid Loopback Device");
    // These counters belong to the class and not to one manager, so a binding left open here would
    // outlive the test's objects.
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    EXPECT_EQ(CLocalDevice::GetStubNameCounter(), 0);
}

}  // namespace
}  // namespace orvex::test
