// The client's two auto-connect lists, against a real profile file.

#include "client/app/core/AutoConnectLists.h"

#include <gtest/gtest.h>

#include "client/app/core/PendingConnectList.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Exercises the functions that keep auto-connect servers and devices in a profile, and at the end
// the in-memory list of devices waiting to be attached. Each fixture test has its own temporary
// XDG home with a profile opened under it, so entries written by one test do not reach the next.
// Tests write through the list functions and then read the raw sections and keys, which pins the
// stored layout as well as the returned values. m_home is declared before m_profile because
// members are constructed in that order and the folders must be redirected first.
class AutoConnectListsTest : public ::testing::Test {
protected:
    CTempXdgHome m_home;
    CProfile m_profile{CLIENT_PROFILE_TITLE};
};

TEST_F(AutoConnectListsTest, EmptyProfileMeansEmptyLists) {
    EXPECT_TRUE(ReadAutoConnectServers(m_profile).empty());
    // -1 means not found, and the next check passes it back in: a failed lookup can be handed on
    // and reads as switched off.
    EXPECT_EQ(FindAutoConnectServer(m_profile, "alpha"), -1);
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, -1), 0u);
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, 0), 0u);
    EXPECT_EQ(IsDeviceAutoConnect(m_profile, "USB\\VID_1&PID_2\\1"), 0u);
}

TEST_F(AutoConnectListsTest, ServerEntriesKeepTheirSectionAndFlipTheirFlag) {
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "alpha", 4540, 1));
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "Alpha", 5000, 1));  // case makes another entry
    // The default of 99 differs from the expected 2, so a missing size key cannot pass for a
    // correct one.
    EXPECT_EQ(m_profile.GetInt("Server AutoConnect List", "AutoConn List Size", 99), 2u);
    EXPECT_EQ(m_profile.GetString("Server#0", "Name"), "alpha");
    EXPECT_EQ(m_profile.GetString("Server#1", "Name"), "Alpha");
    EXPECT_EQ(m_profile.GetInt("Server#1", "Port", 0), 5000u);
    EXPECT_EQ(m_profile.GetType("Server#1", "Port"), ProfileType::Integer);

    // Off keeps the entry (still found, flag 0); on again reuses it.
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "alpha", 4541, 0));
    EXPECT_EQ(FindAutoConnectServer(m_profile, "alpha"), 0);
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, 0), 0u);
    EXPECT_EQ(m_profile.GetInt("Server#0", "Port", 0), 4541u);
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "alpha", 4541, 1));
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, 0), 1u);
    EXPECT_EQ(m_profile.GetInt("Server AutoConnect List", "AutoConn List Size", 0), 2u);

    const std::vector<CAutoConnectServer> aServers = ReadAutoConnectServers(m_profile);
    ASSERT_EQ(aServers.size(), 2u);
    EXPECT_EQ(aServers[1].strName, "Alpha");
    EXPECT_EQ(aServers[1].nPort, 5000u);
    EXPECT_EQ(aServers[1].bEnabled, 1u);
}

TEST_F(AutoConnectListsTest, SwitchingOffAnUnlistedServerWritesNothing) {
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "beta", 4540, 0));
    // Not even a list section holding a size of 0 may appear.
    EXPECT_TRUE(m_profile.GetSectionNames().empty());
}

TEST_F(AutoConnectListsTest, DeviceToggledTwiceLeavesOneEntrySwitchedOff) {
    const std::string strId = "USB\\VID_1234&PID_0001\\SN1";
    ASSERT_TRUE(ToggleDeviceAutoConnect(m_profile, strId));
    EXPECT_EQ(IsDeviceAutoConnect(m_profile, strId), 1u);
    EXPECT_EQ(IsDeviceAutoConnect(m_profile, "usb\\vid_1234&pid_0001\\sn1"), 0u) << "exact match only";
    ASSERT_TRUE(ToggleDeviceAutoConnect(m_profile, strId));
    EXPECT_EQ(IsDeviceAutoConnect(m_profile, strId), 0u);
    EXPECT_EQ(m_profile.GetInt("Device AutoConnect List", "AutoConn DeviceList Size", 0), 1u);
    EXPECT_EQ(m_profile.GetString("Device#0", "Device HardwareId"), strId);
    // The default of 9 tells a stored 0 from a missing key.
    EXPECT_EQ(m_profile.GetInt("Device#0", "Device AutoConnect Enabled", 9), 0u);
}

TEST_F(AutoConnectListsTest, DamagedSizesAreBounded) {
    // A size far beyond any real list is neither walked in full nor appended to.
    ASSERT_TRUE(m_profile.WriteInt("Server AutoConnect List", "AutoConn List Size", 0xFFFFFFFF));
    ASSERT_TRUE(m_profile.WriteInt("Device AutoConnect List", "AutoConn DeviceList Size", 0xFFFFFFFF));
    // The walk stops at the cap, however large the stored size is.
    EXPECT_EQ(ReadAutoConnectServers(m_profile).size(), AUTOCONNECT_MAX_ENTRIES);
    EXPECT_FALSE(SetServerAutoConnect(m_profile, "gamma", 4540, 1));
    EXPECT_FALSE(ToggleDeviceAutoConnect(m_profile, "id"));
    EXPECT_EQ(m_profile.GetInt("Server AutoConnect List", "AutoConn List Size", 0), 0xFFFFFFFFu);
    // 4294967295 is 0xFFFFFFFF, the index an append would take from the stored size, so this
    // section must not exist after the refused write.
    EXPECT_EQ(m_profile.GetType("Server#4294967295", "Name"), ProfileType::None);
}

TEST(PendingConnectListTest, ToggleAddsThenRemovesKeepingTheOthersInOrder) {
    CPendingConnectList list;
    EXPECT_EQ(list.ToggleConnectWhenAvailable("a"), 0);
    EXPECT_EQ(list.ToggleConnectWhenAvailable("b"), 0);
    EXPECT_EQ(list.ToggleConnectWhenAvailable("c"), 0);
    EXPECT_TRUE(list.IsConnectWhenAvailable("b"));
    // The result tells what the toggle did: 0 for the three additions above, 1 for this removal.
    EXPECT_EQ(list.ToggleConnectWhenAvailable("b"), 1);
    EXPECT_FALSE(list.IsConnectWhenAvailable("b"));
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"a", "c"}));
    list.Remove("a");
    // Removing a name that is not listed leaves the list as it was.
    list.Remove("zz");
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace orvex::test
