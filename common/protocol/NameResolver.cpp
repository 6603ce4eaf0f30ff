#include "common/protocol/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/protocol/AddressText.h"
#include "common/protocol/NetworkManager.h"

namespace orvex {

namespace {

std::atomic<PFN_HOST_LOOKUP> g_pfnLookup{&SystemHostLookup};

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// A literal IPv4 or IPv6 address (brackets allowed); false for anything else.
bool ParseLiteral(const std::string& strHost, uint16_t nPort, RESOLVED_ADDRESS& out) {
    const std::optional<std::string> strNormal = NormaliseAddressText(strHost);
    if (!strNormal) return false;
    out = RESOLVED_ADDRESS{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, strNormal->c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(nPort);
        std::memcpy(&out.address, &v4, sizeof v4);
        out.nLength = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, strNormal->c_str(), &v6.sin6_addr) != 1) return false;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(nPort);
    std::memcpy(&out.address, &v6, sizeof v6);
    out.nLength = sizeof v6;
    return true;
}

// What a lookup thread and the caller waiting for it share; the last of the
// two to let go frees it.
struct LOOKUP_STATE {
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;  // under mutex, as are the two below
    int nError = 0;
    std::vector<RESOLVED_ADDRESS> addresses;
};

}  // namespace

int SystemHostLookup(const std::string& strHost, uint16_t nPort, std::vector<RESOLVED_ADDRESS>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string strPort = std::to_string(nPort);
    addrinfo* pRaw = nullptr;
    const int nError = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pRaw);
    if (nError != 0) return nError;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> pResult(pRaw);
    for (const addrinfo* p = pResult.get(); p; p = p->ai_next) {
        if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        RESOLVED_ADDRESS address;
        std::memcpy(&address.address, p->ai_addr, p->ai_addrlen);
        address.nLength = p->ai_addrlen;
        out.push_back(address);
    }
    return out.empty() ? EAI_NONAME : 0;
}

PFN_HOST_LOOKUP SetHostLookup(PFN_HOST_LOOKUP pfnLookup) {
    return g_pfnLookup.exchange(pfnLookup ? pfnLookup : &SystemHostLookup);
}

EResolveResult ResolveHost(const std::string& strHost, uint16_t nPort, const CONNECT_LIMITS& limits,
                           std::chrono::steady_clock::time_point tDeadline, std::vector<RESOLVED_ADDRESS>& out,
                           int* pnLookupError) {
    int nIgnored = 0;
    int& nLookupError = pnLookupError ? *pnLookupError : nIgnored;
    nLookupError = 0;
    out.clear();
    RESOLVED_ADDRESS literal;
    if (ParseLiteral(strHost, nPort, literal)) {
        out.push_back(literal);
        return EResolveResult::Resolved;
    }
    const PFN_HOST_LOOKUP pfnLookup = g_pfnLookup.load();
    auto resultOf = [&](int nError) {
        nLookupError = nError;
        if (nError == 0) return out.empty() ? EResolveResult::NoSuchHost : EResolveResult::Resolved;
        switch (nError) {
            case EAI_NONAME:
            case EAI_FAIL:
            case EAI_AGAIN:
#ifdef EAI_NODATA
            case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
            case EAI_ADDRFAMILY:
#endif
                return EResolveResult::NoSuchHost;
            default: return EResolveResult::Failed;
        }
    };
    if (limits.ulTimeoutMs == 0 && !limits.pbCancel) return resultOf(pfnLookup(strHost, nPort, out));

    auto pState = std::make_shared<LOOKUP_STATE>();
    try {
        // Detached: nothing can interrupt the lookup, and it owns its share of
        // the state, so a caller that has given up does not wait for it.
        std::thread([pState, pfnLookup, strHost, nPort] {
            std::vector<RESOLVED_ADDRESS> addresses;
            const int nError = pfnLookup(strHost, nPort, addresses);
            {
                std::lock_guard lock(pState->mutex);
                pState->nError = nError;
                pState->addresses = std::move(addresses);
                pState->bDone = true;
            }
            pState->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        nLookupError = EAI_SYSTEM;
        return EResolveResult::Failed;
    }

    constexpr auto kSlice = std::chrono::milliseconds(20);  // how soon a set flag is seen
    std::unique_lock lock(pState->mutex);
    for (;;) {
        if (pState->bDone) {
            out = std::move(pState->addresses);
            return resultOf(pState->nError);
        }
        if (limits.pbCancel && limits.pbCancel->load()) return EResolveResult::Cancelled;
        auto tWake = std::chrono::steady_clock::now() + kSlice;
        if (limits.ulTimeoutMs != 0) {
            if (std::chrono::steady_clock::now() >= tDeadline) return EResolveResult::TimedOut;
            if (tDeadline < tWake) tWake = tDeadline;
        }
        pState->cv.wait_until(lock, tWake);
    }
}

void InterleaveFamilies(std::vector<RESOLVED_ADDRESS>& addresses) {
    if (addresses.size() < 3) {
        // Two addresses of one family stay; of two families they already alternate.
        return;
    }
    std::vector<RESOLVED_ADDRESS> first, other;
    const int nFirstFamily = addresses.front().Family();
    for (const RESOLVED_ADDRESS& address : addresses)
        (address.Family() == nFirstFamily ? first : other).push_back(address);
    addresses.clear();
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) addresses.push_back(first[i]);
        if (i < other.size()) addresses.push_back(other[i]);
    }
}

}  // namespace orvex
