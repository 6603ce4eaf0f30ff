#pragma once
// Network addresses as text, the one form every part of the system shows,
// stores and compares: IPv4 in dotted decimal without leading zeros, IPv6 in
// its shortest form (lower case, the longest run of zero groups as "::"), and
// an IPv4 address that reaches us as IPv6 (::ffff:a.b.c.d) as the IPv4 one.
// Also the host-and-port text that users type for a server or a client.
//
// Pure functions, any thread; no name lookups.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The address of a socket address in the form above; empty for a family other
// than IPv4 or IPv6 or a length too short for its family.
std::string FormatSocketAddress(const sockaddr* pAddress, socklen_t nLength);

// The form above of an address typed or stored as text: dotted decimal (each
// number of one to three digits, so 010.0.0.1 is 10.0.0.1), or an IPv6 literal,
// optionally in brackets. None for anything else (host names, zone suffixes,
// ports, stray spaces).
std::optional<std::string> NormaliseAddressText(std::string_view text);
std::optional<std::u16string> NormaliseAddressText(std::u16string_view text);

// True when the text holds a colon outside brackets more than once: a bare
// IPv6 literal, which never carries a port.
bool IsBareIPv6Literal(std::string_view text);

// A host with an optional port, as typed: "name", "name:4540", "1.2.3.4:4540",
// "[2001:db8::1]", "[2001:db8::1]:4540" and the bare literal "2001:db8::1".
// The brackets are dropped from the host. False for an empty host, a bracket
// not closed, text after "]" other than ":port", or a port that is not a
// number of 1 to 65535. *pnPort is left alone when the text has no port.
bool SplitHostPort(std::string_view text, std::string& strHost, uint32_t* pnPort);

// The text for showing host and port together: "[2001:db8::1]:4540" for an
// IPv6 literal, "host:4540" otherwise.
std::string JoinHostPort(std::string_view strHost, uint32_t nPort);

}  // namespace orvex
