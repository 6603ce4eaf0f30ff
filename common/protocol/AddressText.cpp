#include "common/protocol/AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "common/platform/Text.h"

namespace orvex {

namespace {

std::string FormatIPv4(const in_addr& address) {
    char szText[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, szText, sizeof szText)) return std::string();
    return szText;
}

std::string FormatIPv6(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4{};
        std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
        return FormatIPv4(v4);
    }
    char szText[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &address, szText, sizeof szText)) return std::string();
    return szText;
}

// Four numbers of one to three decimal digits, each at most 255.
std::optional<in_addr> ParseDottedDecimal(std::string_view text) {
    uint32_t ulValue = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        const size_t nDot = text.find('.');
        // Three parts end at a dot, the last at the end of the text.
        if ((nPart < 3) == (nDot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(0, nDot);
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned nNumber = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), nNumber);
        if (ec != std::errc() || end != part.data() + part.size() || nNumber > 255) return std::nullopt;
        ulValue = (ulValue << 8) | nNumber;
        if (nDot != std::string_view::npos) text.remove_prefix(nDot + 1);
    }
    in_addr address{};
    address.s_addr = htonl(ulValue);
    return address;
}

bool ParsePort(std::string_view text, uint32_t* pnPort) {
    unsigned nPort = 0;
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nPort);
    if (ec != std::errc() || end != text.data() + text.size() || nPort == 0 || nPort > 65535) return false;
    if (pnPort) *pnPort = nPort;
    return true;
}

}  // namespace

std::string FormatSocketAddress(const sockaddr* pAddress, socklen_t nLength) {
    if (!pAddress) return std::string();
    if (pAddress->sa_family == AF_INET && nLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, pAddress, sizeof v4);
        return FormatIPv4(v4.sin_addr);
    }
    if (pAddress->sa_family == AF_INET6 && nLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, pAddress, sizeof v6);
        return FormatIPv6(v6.sin6_addr);
    }
    return std::string();
}

std::optional<std::string> NormaliseAddressText(std::string_view text) {
    if (const std::optional<in_addr> v4 = ParseDottedDecimal(text)) return FormatIPv4(*v4);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string strLiteral(text);
    in6_addr v6{};
    if (inet_pton(AF_INET6, strLiteral.c_str(), &v6) != 1) return std::nullopt;
    std::string strText = FormatIPv6(v6);
    if (strText.empty()) return std::nullopt;
    return strText;
}

std::optional<std::u16string> NormaliseAddressText(std::u16string_view text) {
    // Addresses are ASCII; anything else is no address (and must not be narrowed into one).
    std::string strNarrow;
    strNarrow.reserve(text.size());
    for (char16_t c : text) {
        if (c == 0 || c > 0x7F) return std::nullopt;
        strNarrow += static_cast<char>(c);
    }
    const std::optional<std::string> strNormal = NormaliseAddressText(strNarrow);
    if (!strNormal) return std::nullopt;
    return Utf8ToUtf16(*strNormal);
}

bool IsBareIPv6Literal(std::string_view text) {
    if (!text.empty() && text.front() == '[') return false;
    const size_t nFirst = text.find(':');
    return nFirst != std::string_view::npos && text.find(':', nFirst + 1) != std::string_view::npos;
}

bool SplitHostPort(std::string_view text, std::string& strHost, uint32_t* pnPort) {
    if (!text.empty() && text.front() == '[') {
        const size_t nClose = text.find(']');
        if (nClose == std::string_view::npos || nClose == 1) return false;
        const std::string_view rest = text.substr(nClose + 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), pnPort))) return false;
        strHost = std::string(text.substr(1, nClose - 1));
        return true;
    }
    if (IsBareIPv6Literal(text)) {
        strHost = std::string(text);
        return true;
    }
    const size_t nColon = text.find(':');
    if (nColon != std::string_view::npos && !ParsePort(text.substr(nColon + 1), pnPort)) return false;
    strHost = std::string(text.substr(0, nColon));
    return !strHost.empty();
}

std::string JoinHostPort(std::string_view strHost, uint32_t nPort) {
    const std::string strPort = std::to_string(nPort);
    if (strHost.find(':') != std::string_view::npos) return "[" + std::string(strHost) + "]:" + strPort;
    return std::string(strHost) + ":" + strPort;
}

}  // namespace orvex
