#pragma once
// Turns a host text into the TCP addresses to try, within a connect attempt's
// time limit and cancel flag. The system's lookup (getaddrinfo) cannot be
// interrupted, so a name that is not a literal is looked up on a detached
// thread that owns everything it touches: a caller that gives up (time limit,
// cancel) returns at once and the late result is dropped when it arrives.
// Literal addresses are parsed on the caller's thread, no thread started.
//
// Any thread. Used by CNetworkManager only; tests replace the lookup.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct CONNECT_LIMITS;

// One address to connect to.
struct RESOLVED_ADDRESS {
    sockaddr_storage address{};
    socklen_t nLength = 0;
    int Family() const { return address.ss_family; }
};

enum class EResolveResult { Resolved, NoSuchHost, TimedOut, Cancelled, Failed };

// A blocking lookup of every TCP address of strHost with the port set, in the
// order to try them; 0 or a getaddrinfo error code (EAI_...).
using PFN_HOST_LOOKUP = int (*)(const std::string& strHost, uint16_t nPort, std::vector<RESOLVED_ADDRESS>& out);

// The system's lookup: getaddrinfo for any family, in the order it sorts them
// (destination address selection puts IPv6 first when this host can reach it).
int SystemHostLookup(const std::string& strHost, uint16_t nPort, std::vector<RESOLVED_ADDRESS>& out);

// Replaces the lookup used for names (nullptr: the system's again) and returns
// the one before. Lookups already running keep theirs. For tests.
PFN_HOST_LOOKUP SetHostLookup(PFN_HOST_LOOKUP pfnLookup);

// Resolves strHost. Without a time limit or cancel flag the lookup runs on
// the caller's thread. With them it ends by tDeadline (TimedOut; only when
// limits has a time limit) or soon after the flag is set (Cancelled), whatever
// the lookup is doing. *pnLookupError gets the lookup's code on failure.
EResolveResult ResolveHost(const std::string& strHost, uint16_t nPort, const CONNECT_LIMITS& limits,
                           std::chrono::steady_clock::time_point tDeadline, std::vector<RESOLVED_ADDRESS>& out,
                           int* pnLookupError);

// The addresses put in the order to try them: the families take turns,
// starting with the first address's, each family keeping its own order (so
// a host whose first family is broken reaches the other one at the second try).
void InterleaveFamilies(std::vector<RESOLVED_ADDRESS>& addresses);

}  // namespace orvex
