// Group look-ups for the "orvex" group's checks, against this machine's databases.

#include "common/platform/SystemGroup.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace orvex {
namespace {

TEST(SystemGroupTest, GroupsAreFoundByNameAndUnknownOnesAreNot) {
    EXPECT_EQ(LookUpGroup("root"), std::optional<gid_t>(0));
    EXPECT_EQ(LookUpGroup("orvex-no-such-group"), std::nullopt);
}

TEST(SystemGroupTest, AUsersPrimaryGroupCountsAndAnUnknownUserIsInNone) {
    const passwd* pUser = ::getpwuid(::getuid());
    ASSERT_NE(pUser, nullptr);
    EXPECT_TRUE(IsUserInGroup(pUser->pw_uid, pUser->pw_gid));
    // Relies on the machine having no user with this very high number; the group is real, so the
    // unknown user must be what makes the answer false.
    EXPECT_FALSE(IsUserInGroup(0x7FFFFFF0, pUser->pw_gid));
}

TEST(SystemGroupTest, TheProcessHoldsItsOwnGroupsOnly) {
    EXPECT_TRUE(ProcessHasGroup(::getegid()));
    // The first call only asks for the count, the second fills the list. Clamping at 0 keeps a
    // failure's -1 from becoming a huge size.
    std::vector<gid_t> aHeld(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    aHeld.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(aHeld.size()), aHeld.data()), 0)));
    // The system may leave the effective group out of getgroups, so it is added by hand.
    aHeld.push_back(::getegid());
    gid_t gidOther = 0x7FFFFFF0;
    while (std::find(aHeld.begin(), aHeld.end(), gidOther) != aHeld.end()) ++gidOther;
    EXPECT_FALSE(ProcessHasGroup(gidOther));
}

}  // namespace
}  // namespace orvex
