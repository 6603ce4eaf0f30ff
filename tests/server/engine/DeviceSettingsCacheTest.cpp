/*
 * Exercises the store that keeps each device's options between runs as raw DEVICE_DETAILS records
 * named Device#0, Device#1 and so on, beside a count of the entries in use. Saving looks for a
 * record with the same instance ID and overwrites it, or else appends one and raises the count;
 * loading finds the record the same way and copies the user's choices into the caller's record.
 * Some tests go through the cache on both sides, others write damaged entries straight into the
 * profile and read them through the cache. The profile lives in a temporary home that belongs to
 * the test.
 */
#include "server/engine/DeviceSettingsCache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/engine/ServerSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Zeroes the whole record, padding included, before setting the texts. The tests compare records
// byte by byte, and stray padding would make equal records differ.
DEVICE_DETAILS Record(const std::u16string& strInstanceId, const std::u16string& strNickName = u"") {
    DEVICE_DETAILS record;
    std::memset(&record, 0, sizeof(record));
    SetDetailsText(record, DetailsText::InstanceId, strInstanceId);
    SetDetailsText(record, DetailsText::NickName, strNickName);
    return record;
}

// The stored form is the record's memory as it stands, so this is also what an intact profile
// entry must contain.
std::vector<uint8_t> Bytes(const DEVICE_DETAILS& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return {p, p + sizeof(record)};
}

// The order of the members matters: the temporary home must stand before the profile is created,
// and the cache works on that profile. Destruction runs the other way round.
class DeviceSettingsCacheTest : public ::testing::Test {
protected:
    uint32_t CacheSize() { return m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, 0); }

    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
    CDeviceSettingsCache m_cache{m_profile};
};

TEST_F(DeviceSettingsCacheTest, FirstSaveWritesEntryZeroAndCountOne) {
    DEVICE_DETAILS record = Record(u"USB\\VID_1\\A", u"Printer");
    record.bAutoShare = 1;
    ASSERT_TRUE(m_cache.SaveDeviceSettings(record));
    EXPECT_EQ(CacheSize(), 1u);
    EXPECT_EQ(m_profile.GetBinary(PROFILE_SECTION_SERVER, "Device#0"), Bytes(record));
}

TEST_F(DeviceSettingsCacheTest, SecondSaveOfOneDeviceOverwritesInPlace) {
    DEVICE_DETAILS record = Record(u"USB\\VID_1\\A", u"First");
    // Takes Device#0, so that the record under test sits at index 1 and an overwrite at the wrong
    // place would show.
    m_cache.SaveDeviceSettings(Record(u"USB\\VID_1\\OTHER"));
    m_cache.SaveDeviceSettings(record);
    SetDetailsText(record, DetailsText::NickName, u"Second");
    record.usTimeoutMinutes = 30;
    m_cache.SaveDeviceSettings(record);
    // Three saves of two devices: a count of 3 would mean the second save of the same ID was
    // appended.
    EXPECT_EQ(CacheSize(), 2u);
    EXPECT_EQ(m_profile.GetBinary(PROFILE_SECTION_SERVER, "Device#1"), Bytes(record));
    EXPECT_EQ(m_cache.FindDeviceSettings(2, record), 1);
}

TEST_F(DeviceSettingsCacheTest, SameModelOnTwoPortsKeepsIndependentOptions) {
    DEVICE_DETAILS first = Record(u"USB\\VID_1&PID_2\\PORT1", u"Left");
    first.bAutoShare = 1;
    DEVICE_DETAILS second = Record(u"USB\\VID_1&PID_2\\PORT2", u"Right");
    second.bDenySharing = 1;
    m_cache.SaveDeviceSettings(first);
    m_cache.SaveDeviceSettings(second);

    // Carries just the instance ID, as a freshly listed device would. The two IDs differ in their
    // last part alone, so a match on the model would return the left port's options.
    DEVICE_DETAILS loaded = Record(u"USB\\VID_1&PID_2\\PORT2");
    ASSERT_TRUE(m_cache.LoadDeviceSettings(loaded));
    EXPECT_EQ(Text(loaded, DetailsText::NickName), "Right");
    EXPECT_EQ(loaded.bDenySharing, 1u);
    EXPECT_EQ(loaded.bAutoShare, 0u);
}

// Availability, device number and description describe the device as it is now. Taking them from
// an old entry would overwrite fresh facts with stale ones, so they must keep the values they had
// before the load.
TEST_F(DeviceSettingsCacheTest, LoadCopiesOnlyTheOptionsAndNickName) {
    DEVICE_DETAILS stored = Record(u"USB\\VID_1\\A", u"Nick");
    stored.bAvailable = 1;
    stored.bAutoShare = 1;
    stored.bDenySharing = 1;
    stored.bInactivityTimeout = 1;
    stored.usTimeoutMinutes = 42;
    stored.uchDeviceId = 9;
    SetDetailsText(stored, DetailsText::DeviceDesc, u"Old description");
    m_cache.SaveDeviceSettings(stored);

    DEVICE_DETAILS fresh = Record(u"USB\\VID_1\\A");
    SetDetailsText(fresh, DetailsText::DeviceDesc, u"New description");
    ASSERT_TRUE(m_cache.LoadDeviceSettings(fresh));
    EXPECT_EQ(Text(fresh, DetailsText::NickName), "Nick");
    EXPECT_EQ(fresh.bAutoShare, 1u);
    EXPECT_EQ(fresh.bDenySharing, 1u);
    EXPECT_EQ(fresh.bInactivityTimeout, 1u);
    EXPECT_EQ(fresh.usTimeoutMinutes, 42);
    EXPECT_EQ(fresh.bAvailable, 0u);
    EXPECT_EQ(fresh.uchDeviceId, 0);
    EXPECT_EQ(Text(fresh, DetailsText::DeviceDesc), "New description");
}

TEST_F(DeviceSettingsCacheTest, DeviceWithoutEntryKeepsZeros) {
    m_cache.SaveDeviceSettings(Record(u"USB\\VID_1\\A", u"Nick"));
    DEVICE_DETAILS record = Record(u"usb\\vid_1\\a");  // instance IDs compare exactly
    EXPECT_FALSE(m_cache.LoadDeviceSettings(record));
    EXPECT_EQ(Text(record, DetailsText::NickName), "");
}

TEST_F(DeviceSettingsCacheTest, DamagedEntriesAreSkipped) {
    // A count larger than the entries, a short entry, a long one, a string,
    // a missing one: none of them stops the scan for the good entry behind.
    const DEVICE_DETAILS good = Record(u"USB\\VID_1\\A", u"Good");
    // One byte too few and one too many: an entry counts if its size is exactly that of the
    // record.
    std::vector<uint8_t> shortEntry = Bytes(good);
    shortEntry.pop_back();
    std::vector<uint8_t> longEntry = Bytes(good);
    longEntry.push_back(0);
    m_profile.WriteBinary(PROFILE_SECTION_SERVER, "Device#0", shortEntry);
    m_profile.WriteBinary(PROFILE_SECTION_SERVER, "Device#1", longEntry);
    m_profile.WriteString(PROFILE_SECTION_SERVER, "Device#2", "not a record");
    // Device#3 is left out on purpose; it is the missing entry in the scan.
    m_profile.WriteBinary(PROFILE_SECTION_SERVER, "Device#4", Bytes(good));
    // The largest unsigned count, which would be -1 if read as signed and end the scan before it
    // began. The scan reaches the good entry at index 4 and stops there.
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, 0xFFFFFFFF);

    DEVICE_DETAILS record = Record(u"USB\\VID_1\\A");
    ASSERT_TRUE(m_cache.LoadDeviceSettings(record));
    EXPECT_EQ(Text(record, DetailsText::NickName), "Good");
    EXPECT_EQ(m_cache.FindDeviceSettings(0xFFFFFFFF, record), 4);
    // Entries at or past the count are not the cache's.
    EXPECT_EQ(m_cache.FindDeviceSettings(4, record), -1);
}

TEST_F(DeviceSettingsCacheTest, UnterminatedStoredStringsStayInsideTheirFields) {
    // Stored records whose strings fill their fields without a terminator.
    DEVICE_DETAILS unterminatedId = Record(u"");
    DEVICE_DETAILS unterminatedNick = Record(u"USB\\VID_1\\A");
    auto* pId = reinterpret_cast<uint8_t*>(&unterminatedId);
    auto* pNick = reinterpret_cast<uint8_t*>(&unterminatedNick);
    // 520 bytes are 260 UTF-16 units. Writing the low bytes is enough because Record left the high
    // bytes zero, and it leaves no room for a terminator.
    for (uint32_t i = 0; i < 520; i += 2) {
        pId[offsetof(DEVICE_DETAILS, szInstanceId) + i] = 'I';
        pNick[offsetof(DEVICE_DETAILS, szNickName) + i] = 'N';
    }
    m_profile.WriteBinary(PROFILE_SECTION_SERVER, "Device#0", Bytes(unterminatedId));
    m_profile.WriteBinary(PROFILE_SECTION_SERVER, "Device#1", Bytes(unterminatedNick));
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, 2);

    // The longest ID a record holds is 259 units: the unterminated 260 never equals it.
    EXPECT_EQ(m_cache.FindDeviceSettings(2, Record(std::u16string(259, u'I'))), -1);

    DEVICE_DETAILS record = Record(u"USB\\VID_1\\A");
    ASSERT_TRUE(m_cache.LoadDeviceSettings(record));
    // The copy gives up the 260th unit for the terminator, leaving 259 letters; bytes 518 and 519
    // of the field hold that terminator.
    EXPECT_EQ(Text(record, DetailsText::NickName), std::string(259, 'N'));
    const auto* pRecord = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(pRecord[offsetof(DEVICE_DETAILS, szNickName) + 518], 0);
}

TEST_F(DeviceSettingsCacheTest, EntryOfAnAbsentDeviceIsUsedWhenItComesBack) {
    m_cache.SaveDeviceSettings(Record(u"USB\\VID_1\\GONE", u"Back again"));
    m_cache.SaveDeviceSettings(Record(u"USB\\VID_1\\OTHER", u"Other"));
    // A second profile object reads the same storage while the first is still open, so a save must
    // reach the storage without waiting for the first to close.
    CProfile laterRun(SERVER_PROFILE_TITLE);
    CDeviceSettingsCache cache(laterRun);
    DEVICE_DETAILS record = Record(u"USB\\VID_1\\GONE");
    ASSERT_TRUE(cache.LoadDeviceSettings(record));
    EXPECT_EQ(Text(record, DetailsText::NickName), "Back again");
}

}  // namespace
}  // namespace orvex::test
