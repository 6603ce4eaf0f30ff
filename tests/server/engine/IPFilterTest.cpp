/*
 * Exercises the filter that decides by IP address who may connect, and the form in which its lists
 * are stored. A mode selects whether the blocked list, the allowed list or neither is consulted,
 * and a connection is judged by looking up its peer address and applying the same rule. Lists are
 * saved as UTF-16 text in which each entry ends with an equals sign and a NUL closes the block.
 * Saving and loading pass through the profile, so the round trip uses a second filter on a second
 * profile object.
 */
#include "server/engine/IPFilter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/Text.h"

#include "server/engine/ServerSettings.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Builds the expected bytes independently of the code under test, low byte first: '=' becomes 3D
// 00. Without the terminator it gives a block that simply ends, as a damaged value might.
std::vector<uint8_t> Utf16Block(const std::u16string& strText, bool bTerminate = true) {
    std::vector<uint8_t> block;
    for (char16_t c : strText) {
        block.push_back(static_cast<uint8_t>(c));
        block.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (bTerminate) block.insert(block.end(), {0, 0});
    return block;
}

class IPFilterTest : public ::testing::Test {
protected:
    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
    CIPFilterPropertyPage m_filter{m_profile};
};

// The mode is a plain integer so that a value outside the known modes can be tried as well.
struct MatchCase {
    int32_t nMode;
    std::vector<std::u16string> blocked;
    std::vector<std::u16string> allowed;
    std::u16string address;
    bool bAllowed;
};

TEST_F(IPFilterTest, MatchingRule) {
    const MatchCase cases[] = {
        {IPFILTER_DISABLED, {u"10.0.0.1"}, {}, u"10.0.0.1", true},
        {IPFILTER_BLOCK, {}, {}, u"10.0.0.1", true},               // empty block list
        {IPFILTER_BLOCK, {u"10.0.0.1"}, {}, u"10.0.0.1", false},
        {IPFILTER_BLOCK, {u"10.0.0.1"}, {}, u"10.0.0.10", true},
        {IPFILTER_ALLOW_ONLY, {}, {}, u"10.0.0.1", false},          // empty allow list
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"10.0.0.1", true},
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"10.0.0.10", false},
        {IPFILTER_ALLOW_ONLY, {u"10.0.0.1"}, {u"10.0.0.2"}, u"10.0.0.1", false},  // lists are independent
        {IPFILTER_ALLOW_ONLY, {}, {u"localhost"}, u"127.0.0.1", false},           // names never match
        {IPFILTER_ALLOW_ONLY, {}, {u"FE80.A.B.C"}, u"fe80.a.b.c", true},          // letter case ignored
        {7, {u"10.0.0.1"}, {}, u"10.0.0.1", true},                                 // unknown mode filters nothing
    };
    for (const MatchCase& c : cases) {
        // One filter serves all cases, so each sets the mode and both lists; otherwise entries of
        // the case before would leak into the next.
        m_filter.SetFilterMode(c.nMode);
        m_filter.SetBlockedList(c.blocked);
        m_filter.SetAllowedList(c.allowed);
        EXPECT_EQ(m_filter.IsAddressAllowed(c.address), c.bAllowed)
            << "mode " << c.nMode << " address " << Utf16ToUtf8(c.address);
    }
}

TEST_F(IPFilterTest, ConnectionIsJudgedByItsPeerAddress) {
    CLoopbackPair pair;
    m_filter.SetFilterMode(IPFILTER_ALLOW_ONLY);
    m_filter.SetAllowedList({u"127.0.0.1"});
    EXPECT_TRUE(m_filter.IsConnectionAllowed(pair.Near()));
    m_filter.SetFilterMode(IPFILTER_BLOCK);
    m_filter.SetBlockedList({u"127.0.0.1"});
    EXPECT_FALSE(m_filter.IsConnectionAllowed(pair.Near()));
}

TEST_F(IPFilterTest, UnreadablePeerIsRefusedOnlyWhileFiltering) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // no peer: its address cannot be read
    m_filter.SetFilterMode(IPFILTER_DISABLED);
    EXPECT_TRUE(m_filter.IsConnectionAllowed(fd));
    m_filter.SetFilterMode(IPFILTER_BLOCK);
    // The blocked list is empty, so a readable address would pass. The refusal comes from the
    // failed lookup alone: while filtering, an unknown peer is treated as not allowed.
    EXPECT_FALSE(m_filter.IsConnectionAllowed(fd));
    m_filter.SetFilterMode(IPFILTER_ALLOW_ONLY);
    EXPECT_FALSE(m_filter.IsConnectionAllowed(fd));
    close(fd);
}

TEST_F(IPFilterTest, ListBlockFormat) {
    const std::vector<uint8_t> block = CIPFilterPropertyPage::BuildListBlock({u"10.0.0.1", u"10.0.0.2"});
    EXPECT_EQ(block, Utf16Block(u"10.0.0.1=10.0.0.2="));
    // Two entries of 8 characters with their equals signs make 18 units, the NUL makes 19, and at
    // two bytes each the block has 38 bytes.
    EXPECT_EQ(block.size(), 38u);  // 19 characters and the NUL
    // An empty list is still a NUL, not a block of no bytes. Loading depends on the difference:
    // the NUL clears a list, no bytes leave it alone.
    EXPECT_EQ(CIPFilterPropertyPage::BuildListBlock({}), (std::vector<uint8_t>{0, 0}));
}

TEST_F(IPFilterTest, ListBlockParsing) {
    struct Case {
        std::vector<uint8_t> block;
        std::vector<std::u16string> entries;
    };
    std::vector<uint8_t> oddLength = Utf16Block(u"1.2.3.4=", false);
    // Half a UTF-16 unit at the end. It must be dropped without a read past the block and without
    // harm to the entry before it.
    oddLength.push_back('x');
    const Case cases[] = {
        {Utf16Block(u"10.0.0.1=10.0.0.2="), {u"10.0.0.1", u"10.0.0.2"}},
        {Utf16Block(u"a=b"), {u"a"}},                           // a last run without '=' is lost
        {Utf16Block(u"==a==b="), {u"a", u"b"}},                 // empty runs are no entries
        {Utf16Block(u"a=b=", false), {u"a", u"b"}},             // no NUL: read to the end
        {Utf16Block(std::u16string(u"a=\0b=", 5)), {u"a"}},     // text ends at the first NUL
        {Utf16Block(u"1.1.1.1=1.1.1.1="), {u"1.1.1.1", u"1.1.1.1"}},  // duplicates stay
        {oddLength, {u"1.2.3.4"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CIPFilterPropertyPage::ParseListBlock(c.block), c.entries);
}

TEST_F(IPFilterTest, SaveAndLoadRoundTripBothListsWhateverTheMode) {
    m_filter.SetFilterMode(IPFILTER_BLOCK);
    m_filter.SetAllowedList({u"10.0.0.1", u"10.0.0.2"});
    m_filter.SetBlockedList({u"192.168.0.12"});
    m_filter.SaveIPFilter();
    // The default of 99 keeps a missing value from passing as the saved mode. The key's odd
    // capital letter is part of the stored name and must stay as it is.
    EXPECT_EQ(m_profile.GetInt(PROFILE_SECTION_IP_FILTER, "IP FIlter Status", 99), 1u);
    EXPECT_EQ(m_profile.GetBinary(PROFILE_SECTION_IP_FILTER, "Allowed IP List"), Utf16Block(u"10.0.0.1=10.0.0.2="));

    CProfile otherRun(SERVER_PROFILE_TITLE);
    CIPFilterPropertyPage loaded(otherRun);
    loaded.LoadIPFilter();
    EXPECT_EQ(loaded.GetFilterMode(), IPFILTER_BLOCK);
    EXPECT_EQ(loaded.GetAllowedList(), (std::vector<std::u16string>{u"10.0.0.1", u"10.0.0.2"}));
    EXPECT_EQ(loaded.GetBlockedList(), (std::vector<std::u16string>{u"192.168.0.12"}));
}

TEST_F(IPFilterTest, AbsentOrEmptyValueLeavesTheListAsItWas) {
    m_filter.SetAllowedList({u"10.0.0.1"});
    m_filter.SetBlockedList({u"10.0.0.9"});
    // A value that exists but has no bytes; the allowed list has no value at all. Both must leave
    // the lists set above untouched.
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, "Blocked IP List", std::vector<uint8_t>{});
    m_filter.LoadIPFilter();
    EXPECT_EQ(m_filter.GetAllowedList(), (std::vector<std::u16string>{u"10.0.0.1"}));
    EXPECT_EQ(m_filter.GetBlockedList(), (std::vector<std::u16string>{u"10.0.0.9"}));
    // A stored empty list (the NUL alone) does clear it.
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, "Allowed IP List", std::vector<uint8_t>{0, 0});
    m_filter.LoadIPFilter();
    EXPECT_TRUE(m_filter.GetAllowedList().empty());
}

}  // namespace
}  // namespace orvex::test
