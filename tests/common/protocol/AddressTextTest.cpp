#include "common/protocol/AddressText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace orvex {
namespace {

TEST(AddressTextTest, AddressesTakeOneFormWhateverTheSpelling) {
    struct Case {
        const char* pszText;
        const char* pszNormal;  // nullptr: no address
    };
    const Case aCases[] = {
        {"192.168.0.12", "192.168.0.12"},
        {"010.000.0.001", "10.0.0.1"},       // leading zeros are decimal, as the filter page typed them
        {"255.255.255.255", "255.255.255.255"},
        {"256.0.0.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.", nullptr},
        {"1.2.3.0004", nullptr},
        {"1.2.3.-4", nullptr},
        {" 1.2.3.4", nullptr},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8::0001", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal zero runs is shortened
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"::ffff:10.0.0.1", "10.0.0.1"},     // an IPv4 address carried in IPv6 is that IPv4 address
        {"::FFFF:a00:1", "10.0.0.1"},
        {"::a00:1", "::10.0.0.1"},           // IPv4-compatible form: a different address
        {"fe80::1%eth0", nullptr},
        {"2001:db8::/64", nullptr},
        {"[2001:db8::1]:4540", nullptr},
        {"2001:db8::1::2", nullptr},
        {"localhost", nullptr},
        {"", nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszText);
        const std::optional<std::string> strNormal = NormaliseAddressText(std::string_view(c.pszText));
        ASSERT_EQ(strNormal.has_value(), c.pszNormal != nullptr);
        if (c.pszNormal) EXPECT_EQ(*strNormal, c.pszNormal);
    }
    // Wide text: the same rules; anything outside ASCII is no address.
    EXPECT_EQ(NormaliseAddressText(std::u16string_view(u"2001:DB8::1")), std::u16string(u"2001:db8::1"));
    EXPECT_FALSE(NormaliseAddressText(std::u16string_view(u"1.2.3.\u0664")).has_value());
    EXPECT_FALSE(NormaliseAddressText(std::u16string_view(u"1.2.3.4\u0100")).has_value());
}

TEST(AddressTextTest, SocketAddressesShowMappedIPv4AsIPv4) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6.sin6_addr);
    EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "192.0.2.7");
    inet_pton(AF_INET6, "2001:db8:0::7", &v6.sin6_addr);
    EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "2001:db8::7");
    EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in)), "");  // cut short
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.8", &v4.sin_addr);
    EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.8");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(FormatSocketAddress(&other, sizeof other), "");
}

TEST(AddressTextTest, HostAndPortAsTyped) {
    struct Case {
        const char* pszText;
        bool bValid;
        const char* pszHost;
        uint32_t nPort;  // 7 when the text has none (the value passed in)
    };
    const Case aCases[] = {
        {"server", true, "server", 7},
        {"server:4540", true, "server", 4540},
        {"192.168.0.12:80", true, "192.168.0.12", 80},
        {"[2001:db8::1]:4540", true, "2001:db8::1", 4540},
        {"[2001:db8::1]", true, "2001:db8::1", 7},
        {"2001:db8::1", true, "2001:db8::1", 7},  // a bare literal has no port
        {"::1", true, "::1", 7},
        {"[::1]:65535", true, "::1", 65535},
        {"[::1]:65536", false, "", 0},
        {"[::1]:0", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[::1]4540", false, "", 0},
        {"[::1", false, "", 0},
        {"[]:4540", false, "", 0},
        {"server:", false, "", 0},
        {"server:x", false, "", 0},
        {":4540", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszText);
        std::string strHost;
        uint32_t nPort = 7;
        ASSERT_EQ(SplitHostPort(c.pszText, strHost, &nPort), c.bValid);
        if (!c.bValid) continue;
        EXPECT_EQ(strHost, c.pszHost);
        EXPECT_EQ(nPort, c.nPort);
    }
    EXPECT_EQ(JoinHostPort("2001:db8::1", 4540), "[2001:db8::1]:4540");
    EXPECT_EQ(JoinHostPort("server", 4540), "server:4540");
    EXPECT_EQ(JoinHostPort("10.0.0.1", 1), "10.0.0.1:1");
}

}  // namespace
}  // namespace orvex
