/*
 * Checks how the IP filter judges an address, how it judges a connected socket by the address of
 * its peer, and how its two lists are stored. The tests set a mode and the lists on a filter
 * object and ask for a verdict, first with plain text and then with real sockets. The later tests
 * turn lists into byte blocks and back, and pass them through the profile to a second filter.
 * Every test runs in a temporary profile of its own, set up by the fixture.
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

// Builds the expected bytes by hand, low byte first, without the code under test. With bTerminate
// a NUL of two zero bytes follows, so u"a=" gives 61 00 3D 00 00 00.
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
    // The order counts: members are built from top to bottom, so the temporary home is in place
    // before the profile is opened, and the profile exists before the filter that takes it.
    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
    CIPFilterPropertyPage m_filter{m_profile};
};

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
        // The family an address arrives by changes nothing.
        {IPFILTER_BLOCK, {u"10.0.0.1"}, {}, u"::ffff:10.0.0.1", false},    // IPv4 entry, mapped peer
        {IPFILTER_BLOCK, {u"::FFFF:10.0.0.1"}, {}, u"10.0.0.1", false},    // mapped entry, IPv4 peer
        {IPFILTER_BLOCK, {u"010.0.0.001"}, {}, u"10.0.0.1", false},        // leading zeros in an entry
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"::ffff:10.0.0.1", true},
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"::ffff:10.0.0.10", false},
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"::10.0.0.1", false},    // IPv4-compatible is another address
        {IPFILTER_ALLOW_ONLY, {}, {u"10.0.0.1"}, u"::a00:1", false},
        // IPv6 entries match their address in any spelling, and only it.
        {IPFILTER_BLOCK, {u"2001:db8::1"}, {}, u"2001:DB8:0:0:0:0:0:1", false},
        {IPFILTER_BLOCK, {u"2001:0db8:0000::0001"}, {}, u"2001:db8::1", false},
        {IPFILTER_BLOCK, {u"[2001:db8::1]"}, {}, u"2001:db8::1", false},
        {IPFILTER_BLOCK, {u"2001:db8::1"}, {}, u"2001:db8::1:0", true},
        {IPFILTER_BLOCK, {u"2001:db8::1"}, {}, u"2001:db8::10", true},
        {IPFILTER_BLOCK, {u"::1"}, {}, u"127.0.0.1", true},                 // loopbacks of two families differ
        {IPFILTER_ALLOW_ONLY, {}, {u"::1"}, u"::1", true},
        {IPFILTER_ALLOW_ONLY, {}, {u"127.0.0.1"}, u"::1", false},           // unlisted IPv6 peer
        {IPFILTER_ALLOW_ONLY, {}, {u"localhost"}, u"::1", false},
        {IPFILTER_ALLOW_ONLY, {}, {u"::"}, u"::1", false},                  // no entry stands for all
        {IPFILTER_ALLOW_ONLY, {}, {u"0.0.0.0"}, u"10.0.0.1", false},
        {IPFILTER_ALLOW_ONLY, {}, {u"2001:db8::/64"}, u"2001:db8::1", false},  // no prefixes
        {IPFILTER_ALLOW_ONLY, {}, {u"fe80::1%eth0"}, u"fe80::1", false},
        {IPFILTER_ALLOW_ONLY, {u"2001:db8::1"}, {u"2001:db8::2"}, u"2001:db8::1", false},
    };
    for (const MatchCase& c : cases) {
        // One filter serves all rows, so the mode and both lists are set anew each time; otherwise
        // a list from the row before could take part.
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

// Connections to the server's own kind of listener, one over each family.
TEST_F(IPFilterTest, ConnectionsOverBothFamiliesAreJudgedByTheirRealAddress) {
    CNetworkManager manager(0);
    // Gives the listening socket in spite of its name; the connections are accepted further down.
    const SOCKET listener = CNetworkManager::WaitForConnection();
    ASSERT_NE(listener, 0);
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    struct Peer {
        const char16_t* pszHost;
        SOCKET hNear = INVALID_SOCKET;  // the server's end
        SOCKET hFar = INVALID_SOCKET;
    } aPeers[] = {{u"127.0.0.1"}, {u"::1"}};
    for (Peer& peer : aPeers) {
        // Connecting before accepting works on one thread because the system completes the
        // handshake and queues the connection. Taking the peers one at a time makes hNear and hFar
        // two ends of the same connection.
        peer.hFar = CNetworkManager::CreateConnection(peer.pszHost, nPort);
        ASSERT_NE(peer.hFar, INVALID_SOCKET) << Utf16ToUtf8(peer.pszHost);
        peer.hNear = CNetworkManager::AcceptConnection(listener);
        ASSERT_NE(peer.hNear, INVALID_SOCKET);
    }
    struct Case {
        int32_t nMode;
        std::vector<std::u16string> list;
        bool bIPv4Allowed, bIPv6Allowed;
    };
    const Case cases[] = {
        {IPFILTER_BLOCK, {u"127.0.0.1"}, false, true},
        {IPFILTER_BLOCK, {u"::ffff:127.0.0.1"}, false, true},
        {IPFILTER_BLOCK, {u"0:0::1"}, true, false},
        {IPFILTER_ALLOW_ONLY, {u"127.0.0.1"}, true, false},
        {IPFILTER_ALLOW_ONLY, {u"::1"}, false, true},
        {IPFILTER_ALLOW_ONLY, {u"::1", u"127.0.0.1"}, true, true},
    };
    for (const Case& c : cases) {
        // Only the list of the row's mode is replaced. The block list keeps 0:0::1 from the third
        // row, yet the ::1 peer passes when an allow row lists it, so the other list has no say.
        m_filter.SetFilterMode(c.nMode);
        (c.nMode == IPFILTER_BLOCK ? m_filter.SetBlockedList(c.list) : m_filter.SetAllowedList(c.list));
        EXPECT_EQ(m_filter.IsConnectionAllowed(aPeers[0].hNear), c.bIPv4Allowed) << Utf16ToUtf8(c.list[0]);
        EXPECT_EQ(m_filter.IsConnectionAllowed(aPeers[1].hNear), c.bIPv6Allowed) << Utf16ToUtf8(c.list[0]);
    }
    for (const Peer& peer : aPeers) {
        CNetworkManager::Close(peer.hNear);
        CNetworkManager::Close(peer.hFar);
    }
    CNetworkManager::Close(listener);
}

TEST_F(IPFilterTest, UnreadablePeerIsRefusedOnlyWhileFiltering) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // no peer: its address cannot be read
    m_filter.SetFilterMode(IPFILTER_DISABLED);
    EXPECT_TRUE(m_filter.IsConnectionAllowed(fd));
    // The block list is empty, which would let in an address that can be read; a socket without
    // one is refused all the same.
    m_filter.SetFilterMode(IPFILTER_BLOCK);
    EXPECT_FALSE(m_filter.IsConnectionAllowed(fd));
    m_filter.SetFilterMode(IPFILTER_ALLOW_ONLY);
    EXPECT_FALSE(m_filter.IsConnectionAllowed(fd));
    close(fd);
}

TEST_F(IPFilterTest, ListBlockFormat) {
    // Each entry is followed by '=', the last one too: two times 9 characters and the NUL make 19,
    // at two bytes each 38. An empty list is not an empty block but the NUL alone, a difference
    // that loading depends on.
    const std::vector<uint8_t> block = CIPFilterPropertyPage::BuildListBlock({u"10.0.0.1", u"10.0.0.2"});
    EXPECT_EQ(block, Utf16Block(u"10.0.0.1=10.0.0.2="));
    EXPECT_EQ(block.size(), 38u);  // 19 characters and the NUL
    EXPECT_EQ(CIPFilterPropertyPage::BuildListBlock({}), (std::vector<uint8_t>{0, 0}));
}

TEST_F(IPFilterTest, ListBlockParsing) {
    struct Case {
        std::vector<uint8_t> block;
        std::vector<std::u16string> entries;
    };
    std::vector<uint8_t> oddLength = Utf16Block(u"1.2.3.4=", false);
    oddLength.push_back('x');
    // The length 5 is passed because a string built from the pointer alone would end at the NUL
    // inside and leave out what that row tests.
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
    // 99 would come back if no mode had been stored. The allowed list is saved too, although the
    // filter is in block mode.
    EXPECT_EQ(m_profile.GetInt(PROFILE_SECTION_IP_FILTER, "IP FIlter Status", 99), 1u);
    EXPECT_EQ(m_profile.GetBinary(PROFILE_SECTION_IP_FILTER, "Allowed IP List"), Utf16Block(u"10.0.0.1=10.0.0.2="));

    // A second profile object over the same temporary home: the values can reach this filter only
    // through what was saved.
    CProfile otherRun(SERVER_PROFILE_TITLE);
    CIPFilterPropertyPage loaded(otherRun);
    loaded.LoadIPFilter();
    EXPECT_EQ(loaded.GetFilterMode(), IPFILTER_BLOCK);
    EXPECT_EQ(loaded.GetAllowedList(), (std::vector<std::u16string>{u"10.0.0.1", u"10.0.0.2"}));
    EXPECT_EQ(loaded.GetBlockedList(), (std::vector<std::u16string>{u"192.168.0.12"}));
}

TEST_F(IPFilterTest, IPv6EntriesKeepTheListFormat) {
    // The text is stored as it was entered: the mapped address keeps its form, and the colons of
    // IPv6 do not clash with the '=' that ends an entry.
    m_filter.SetBlockedList({u"2001:db8::1", u"10.0.0.1", u"::ffff:10.0.0.2"});
    m_filter.SaveIPFilter();
    EXPECT_EQ(m_profile.GetBinary(PROFILE_SECTION_IP_FILTER, "Blocked IP List"),
              Utf16Block(u"2001:db8::1=10.0.0.1=::ffff:10.0.0.2="));
    CProfile otherRun(SERVER_PROFILE_TITLE);
    CIPFilterPropertyPage loaded(otherRun);
    loaded.LoadIPFilter();
    EXPECT_EQ(loaded.GetBlockedList(), (std::vector<std::u16string>{u"2001:db8::1", u"10.0.0.1", u"::ffff:10.0.0.2"}));
}

TEST_F(IPFilterTest, AbsentOrEmptyValueLeavesTheListAsItWas) {
    m_filter.SetAllowedList({u"10.0.0.1"});
    m_filter.SetBlockedList({u"10.0.0.9"});
    // Nothing has been saved, so the allowed list has no stored value at all, while the blocked
    // list gets one of zero bytes. Loading must treat both as nothing to read.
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
