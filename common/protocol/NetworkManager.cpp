#include "common/protocol/NetworkManager.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/platform/Text.h"
#include "common/platform/UniqueFd.h"
#include "common/protocol/AddressText.h"
#include "common/protocol/Log.h"
#include "common/protocol/NameResolver.h"
#include "common/protocol/TlsChannel.h"

namespace orvex {

namespace {

// 0x0B & LOG_COMPONENT_MASK (0xD0) is 0, so LogMessage returns before formatting these lines;
// their arguments are still evaluated.
constexpr uint32_t kLevel = 0x0B;  // connection manager, error, write mark

unsigned LastError() { return static_cast<unsigned>(errno); }

bool SetNoDelay(int fd) {
    const int nOne = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne) == 0;
}

EConnectResult ConnectErrorResult(int nError) {
    switch (nError) {
        case ECONNREFUSED: return EConnectResult::Refused;
        case ETIMEDOUT: return EConnectResult::TimedOut;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT: return EConnectResult::Unreachable;
        default: return EConnectResult::Failed;
    }
}

// How long an attempt has the address to itself before the next address is
// tried beside it: a host whose first family is broken (IPv6 without a working
// route, say) still connects over the other at once, and a working first
// address usually wins before the second starts.
constexpr auto kNextAttemptDelay = std::chrono::milliseconds(250);
constexpr int kSliceMs = 20;  // how soon a set cancel flag is seen

// One address being connected to, without blocking.
struct ATTEMPT {
    CUniqueFd fd;
    int nFlags = 0;  // the descriptor's flags before O_NONBLOCK
};

// Starts a connect; an attempt that failed at once has no descriptor and
// leaves its error in nError.
ATTEMPT StartAttempt(const RESOLVED_ADDRESS& address, bool& bConnected, int& nError) {
    bConnected = false;
    ATTEMPT attempt;
    CUniqueFd fd(socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        nError = errno;
        LogMessage(kLevel, "CNetworkManager::CreateConnection Error creating socket! %X", LastError());
        return attempt;
    }
    if (!SetNoDelay(fd.Get()))
        LogMessage(kLevel, "CNetworkManager::CreateConnection setsockopt(TCP_NODELAY) Failed! %X", LastError());
    const int nFlags = fcntl(fd.Get(), F_GETFL);
    if (nFlags < 0 || fcntl(fd.Get(), F_SETFL, nFlags | O_NONBLOCK) != 0) {
        nError = errno;
        return attempt;
    }
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.nLength) == 0) {
        bConnected = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        nError = errno;
        LogMessage(kLevel, "CNetworkManager::CreateConnection connect Failed! %X", LastError());
        return attempt;
    }
    attempt.fd = std::move(fd);
    attempt.nFlags = nFlags;
    return attempt;
}

// Connects to the first of the addresses that answers, trying them in order:
// each next one when the one before failed or has not answered within
// kNextAttemptDelay, the earlier ones still running. Ends at tDeadline (when
// limits has a time limit) or when the flag is set. The winner is blocking
// again; every other descriptor is closed.
CUniqueFd ConnectAny(const std::vector<RESOLVED_ADDRESS>& addresses, const CONNECT_LIMITS& limits,
                     std::chrono::steady_clock::time_point tDeadline, EConnectResult& eResult) {
    using Clock = std::chrono::steady_clock;
    std::vector<ATTEMPT> aRunning;
    size_t nNext = 0;
    int nLastError = EHOSTUNREACH;
    Clock::time_point tNextStart = Clock::now();
    auto finish = [&](ATTEMPT& attempt) -> CUniqueFd {
        if (fcntl(attempt.fd.Get(), F_SETFL, attempt.nFlags) != 0) {
            eResult = EConnectResult::Failed;
            return CUniqueFd();
        }
        eResult = EConnectResult::Connected;
        return std::move(attempt.fd);
    };
    for (;;) {
        // Start the next address when its turn came or nothing else runs.
        while (nNext < addresses.size() && (aRunning.empty() || Clock::now() >= tNextStart)) {
            bool bConnected = false;
            ATTEMPT attempt = StartAttempt(addresses[nNext++], bConnected, nLastError);
            tNextStart = Clock::now() + kNextAttemptDelay;
            if (bConnected) return finish(attempt);
            if (attempt.fd) aRunning.push_back(std::move(attempt));
        }
        if (aRunning.empty()) {
            eResult = ConnectErrorResult(nLastError);
            errno = nLastError;
            return CUniqueFd();
        }
        if (limits.pbCancel && limits.pbCancel->load()) {
            eResult = EConnectResult::Cancelled;
            errno = ECANCELED;
            return CUniqueFd();
        }
        const Clock::time_point now = Clock::now();
        if (limits.ulTimeoutMs != 0 && now >= tDeadline) {
            eResult = EConnectResult::TimedOut;
            errno = ETIMEDOUT;
            return CUniqueFd();
        }
        auto tWake = Clock::time_point::max();
        if (limits.pbCancel) tWake = now + std::chrono::milliseconds(kSliceMs);
        if (limits.ulTimeoutMs != 0 && tDeadline < tWake) tWake = tDeadline;
        if (nNext < addresses.size() && tNextStart < tWake) tWake = tNextStart;
        int nWaitMs = -1;
        if (tWake != Clock::time_point::max())
            nWaitMs = static_cast<int>(
                std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(tWake - now).count()));

        std::vector<pollfd> aPoll;
        for (const ATTEMPT& attempt : aRunning) aPoll.push_back(pollfd{attempt.fd.Get(), POLLOUT, 0});
        const int nReady = poll(aPoll.data(), aPoll.size(), nWaitMs);
        if (nReady < 0 && errno != EINTR) {
            nLastError = errno;
            eResult = EConnectResult::Failed;
            return CUniqueFd();
        }
        if (nReady <= 0) continue;
        for (size_t i = aPoll.size(); i-- > 0;) {
            if (aPoll[i].revents == 0) continue;
            int nError = 0;
            socklen_t nErrorLength = sizeof nError;
            if (getsockopt(aPoll[i].fd, SOL_SOCKET, SO_ERROR, &nError, &nErrorLength) != 0) nError = errno;
            if (nError == 0) return finish(aRunning[i]);
            nLastError = nError;
            errno = nError;
            LogMessage(kLevel, "CNetworkManager::CreateConnection connect Failed! %X", LastError());
            aRunning.erase(aRunning.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// A listening socket for every local address of both families: IPv6 with
// IPv4 connections arriving mapped, or IPv4 alone on a system without IPv6.
CUniqueFd OpenListener(bool& bDualStack) {
    bDualStack = false;
    CUniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd) {
        // Off explicitly: the system's default (bindv6only) may be on.
        const int nZero = 0;
        if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &nZero, sizeof nZero) == 0) {
            bDualStack = true;
            return fd;
        }
        LogMessage(kLevel, "CNetworkManager::WaitForConnection setsockopt(IPV6_V6ONLY) Failed! %X", LastError());
    }
    return CUniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

}  // namespace

CNetworkManager::CNetworkManager(int32_t nPort) {
    // The port is stored before the ready flag, so a thread that sees the flag set also finds the
    // port. Both are static: constructing another manager changes the port for later listeners
    // everywhere.
    m_nPort = nPort;
    m_bInitialized = 1;
}

SOCKET CNetworkManager::WaitForConnection() {
    if (m_bInitialized == 0) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection Not Initialized!");
        return 0;
    }
    bool bDualStack = false;
    CUniqueFd fd = OpenListener(bDualStack);
    if (!fd) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection Failed to create socket! %X", LastError());
        return 0;
    }
    if (fd.Get() == 0) {
        // 0 is this function's failure value; move the socket off it.
        CUniqueFd moved(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 1));
        if (!moved) {
            LogMessage(kLevel, "CNetworkManager::WaitForConnection Failed to create socket! %X", LastError());
            return 0;
        }
        fd = std::move(moved);
    }
    if (!SetNoDelay(fd.Get()))
        LogMessage(kLevel, "CNetworkManager::WaitForConnection setsockopt(TCP_NODELAY) Failed! %X", LastError());
    // Without it Linux refuses the port for a minute after a restart while the
    // previous run's connections sit in TIME_WAIT. It still fails while another
    // socket listens on or is bound to the port.
    const int nOne = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0)
        LogMessage(kLevel, "CNetworkManager::WaitForConnection setsockopt(SO_REUSEADDR) Failed! %X", LastError());

    const auto nPort = htons(static_cast<uint16_t>(m_nPort & 0xFFFF));
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_any;
    address6.sin6_port = nPort;
    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    address4.sin_addr.s_addr = htonl(INADDR_ANY);
    address4.sin_port = nPort;
    const bool bBound = bDualStack
                            ? bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address6), sizeof address6) == 0
                            : bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address4), sizeof address4) == 0;
    if (!bBound) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection Failed to bind socket to port! %X", LastError());
        return 0;
    }
    if (listen(fd.Get(), 0x7FFFFFFF) != 0) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection listen Failed! %X", LastError());
        return 0;
    }
    return fd.Release();
}

SOCKET CNetworkManager::AcceptConnection(SOCKET listener) {
    sockaddr_storage peer{};
    socklen_t nPeerLength = sizeof peer;
    int fd;
    do {
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &nPeerLength, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection accept Failed! %X", LastError());
        return INVALID_SOCKET;
    }
    return fd;
}

SOCKET CNetworkManager::CreateConnection(const char16_t* pszHost, int32_t nPort) {
    return CreateConnection(pszHost, nPort, CONNECT_LIMITS{}, nullptr);
}

SOCKET CNetworkManager::CreateConnection(const char16_t* pszHost, int32_t nPort, const CONNECT_LIMITS& limits,
                                         EConnectResult* peResult) {
    EConnectResult eIgnored;
    EConnectResult& eResult = peResult ? *peResult : eIgnored;
    eResult = EConnectResult::Failed;
    if (m_bInitialized == 0) {
        LogMessage(kLevel, "CNetworkManager::CreateConnection Not Initialized!");
        return INVALID_SOCKET;
    }
    if (nPort < 0 || nPort > 65535) {
        LogMessage(kLevel, "CNetworkManager::CreateConnection getaddrinfo Failed! %X",
                   static_cast<unsigned>(EAI_SERVICE));
        return INVALID_SOCKET;
    }
    const std::string strHost = pszHost ? Utf16ToUtf8(pszHost) : std::string();
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.ulTimeoutMs);

    std::vector<RESOLVED_ADDRESS> addresses;
    int nLookupError = 0;
    const EResolveResult eResolved =
        ResolveHost(strHost, static_cast<uint16_t>(nPort), limits, tDeadline, addresses, &nLookupError);
    switch (eResolved) {
        case EResolveResult::Resolved: break;
        case EResolveResult::TimedOut: eResult = EConnectResult::TimedOut; return INVALID_SOCKET;
        case EResolveResult::Cancelled: eResult = EConnectResult::Cancelled; return INVALID_SOCKET;
        case EResolveResult::NoSuchHost:
        case EResolveResult::Failed: {
            const unsigned ulCode =
                nLookupError == EAI_SYSTEM ? LastError() : static_cast<unsigned>(nLookupError);
            LogMessage(kLevel, "CNetworkManager::CreateConnection getaddrinfo Failed! %X", ulCode);
            if (eResolved == EResolveResult::NoSuchHost) eResult = EConnectResult::NoSuchHost;
            return INVALID_SOCKET;
        }
    }
    InterleaveFamilies(addresses);
    CUniqueFd fd = ConnectAny(addresses, limits, tDeadline, eResult);
    if (!fd) return INVALID_SOCKET;
    return fd.Release();
}

bool CNetworkManager::Write(SOCKET s, const void* pBuffer, size_t nLength) {
    const WRITE_PIECE piece{pBuffer, nLength};
    if (const auto bEncrypted = tls::Write(s, &piece, 1)) return *bEncrypted;
    const auto* p = static_cast<const uint8_t*>(pBuffer);
    size_t nSent = 0;
    while (nSent < nLength) {
        const ssize_t n = send(s, p + nSent, nLength - nSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogMessage(kLevel, "CNetworkManager::Write send Failed! %X", LastError());
            return false;
        }
        nSent += static_cast<size_t>(n);
    }
    return true;
}

bool CNetworkManager::Write(SOCKET s, const void* pHead, size_t nHead, const void* pBody, size_t nBody) {
    const WRITE_PIECE aPieces[2] = {{pHead, nHead}, {pBody, nBody}};
    return Write(s, aPieces, 2);
}

bool CNetworkManager::Write(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces) {
    if (const auto bEncrypted = tls::Write(s, pPieces, nPieces)) return *bEncrypted;
    // Handed to the system in batches of at most kBatch pieces; an empty
    // piece is skipped (sendmsg takes them, but there is no point).
    constexpr size_t kBatch = 64;
    iovec aVector[kBatch];
    size_t nNext = 0;  // first piece not yet in aVector
    size_t nFilled = 0;
    size_t nFirst = 0;  // first piece in aVector not yet fully sent
    for (;;) {
        while (nFilled < kBatch && nNext < nPieces) {
            if (pPieces[nNext].nLength != 0)
                aVector[nFilled++] = {const_cast<void*>(pPieces[nNext].pBytes), pPieces[nNext].nLength};
            ++nNext;
        }
        if (nFirst == nFilled) {
            if (nNext == nPieces) return true;
            nFirst = nFilled = 0;
            continue;
        }
        msghdr message{};
        message.msg_iov = aVector + nFirst;
        message.msg_iovlen = nFilled - nFirst;
        const ssize_t n = sendmsg(s, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogMessage(kLevel, "CNetworkManager::Write send Failed! %X", LastError());
            return false;
        }
        // Step past what went out; a piece sent in part keeps its rest.
        size_t nSent = static_cast<size_t>(n);
        while (nFirst < nFilled && nSent >= aVector[nFirst].iov_len) {
            nSent -= aVector[nFirst].iov_len;
            ++nFirst;
        }
        if (nFirst < nFilled) {
            aVector[nFirst].iov_base = static_cast<uint8_t*>(aVector[nFirst].iov_base) + nSent;
            aVector[nFirst].iov_len -= nSent;
        } else {
            nFirst = nFilled = 0;
        }
    }
}

bool CNetworkManager::Read(SOCKET s, void* pBuffer, size_t nLength) {
    if (const auto bEncrypted = tls::Read(s, pBuffer, nLength)) return *bEncrypted;
    auto* p = static_cast<uint8_t*>(pBuffer);
    size_t nReceived = 0;
    while (nReceived < nLength) {
        const ssize_t n = recv(s, p + nReceived, nLength - nReceived, 0);
        if (n > 0) {
            nReceived += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A clean close (0) leaves no error code of its own.
        LogMessage(kLevel, "CNetworkManager::Read recv Failed! %X", n == 0 ? 0u : LastError());
        return false;
    }
    return true;
}

size_t CNetworkManager::ReadSome(SOCKET s, void* pBuffer, size_t nMax) {
    if (const auto nEncrypted = tls::ReadSome(s, pBuffer, nMax)) return *nEncrypted;
    for (;;) {
        const ssize_t n = recv(s, pBuffer, nMax, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        LogMessage(kLevel, "CNetworkManager::Read recv Failed! %X", n == 0 ? 0u : LastError());
        return 0;
    }
}

bool CNetworkManager::GetPeerAddress(SOCKET s, char16_t* pszAddress) {
    if (!pszAddress) return false;
    sockaddr_storage peer{};
    socklen_t nLength = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &nLength) != 0) return false;
    const std::string strText = FormatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), nLength);
    if (strText.empty()) return false;
    WriteFixedUtf16(pszAddress, PEER_ADDRESS_UNITS, Utf8ToUtf16(strText));
    return true;
}

int32_t CNetworkManager::GetLocalPort(SOCKET s) {
    sockaddr_storage local{};
    socklen_t nLength = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) return 0;
    if (local.ss_family == AF_INET && nLength >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6 && nLength >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

bool CNetworkManager::SetSendTimeout(SOCKET s, uint32_t ulMs) {
    timeval limit{};
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. The limit
    // applies to each send call, so a Write that keeps making progress may take longer in all.
    limit.tv_sec = static_cast<time_t>(ulMs / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ulMs % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

void CNetworkManager::Shutdown(SOCKET s) {
    // Negative values, INVALID_SOCKET among them, are ignored, so a caller may pass on a failed
    // result.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void CNetworkManager::Close(SOCKET s) {
    if (s < 0) return;
    tls::Forget(s);
    ::close(s);
}

}  // namespace orvex
