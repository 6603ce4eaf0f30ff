/*
 * Checks that IsAdministrator follows the effective user id, and that nested CEffectiveUidOverride
 * objects restore the previous answer on leaving their scope, down to the process's own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/desktop/Administrator.h"

namespace orvex::test {
namespace {

TEST(AdministratorTest, TheSuperuserIsTheAdministrator) {
    EXPECT_EQ(IsAdministrator(), geteuid() == 0);
    {
        CEffectiveUidOverride root(0);
        EXPECT_TRUE(IsAdministrator());
        {
            CEffectiveUidOverride user(1000);
            EXPECT_FALSE(IsAdministrator());
        }
        EXPECT_TRUE(IsAdministrator());
    }
    EXPECT_EQ(IsAdministrator(), geteuid() == 0);
}

}  // namespace
}  // namespace orvex::test
