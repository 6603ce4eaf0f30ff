#include "common/protocol/NetworkManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/platform/Text.h"
#include "common/platform/UniqueFd.h"
#include "common/protocol/Log.h"
#include "common/protocol/TlsChannel.h"

namespace orvex {

namespace {

constexpr uint32_t kLevel = 0x0B;  // connection manager, error, write mark

unsigned LastError() { return static_cast<unsigned>(errno); }

bool SetNoDelay(int fd) {
    const int nOne = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne) == 0;
}

// A blocking connect interrupted by a signal goes on in the background; wait
// for its outcome instead of calling connect again.
bool ConnectBlocking(int fd, const sockaddr* pAddress, socklen_t nLength) {
    if (connect(fd, pAddress, nLength) == 0) return true;
    if (errno != EINTR) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int nReady;
    do {
        nReady = poll(&pfd, 1, -1);
    } while (nReady < 0 && errno == EINTR);
    if (nReady < 0) return false;
    int nError = 0;
    socklen_t nErrorLength = sizeof nError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nErrorLength) != 0) return false;
    if (nError != 0) {
        errno = nError;
        return false;
    }
    return true;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

EConnectResult ConnectErrorResult(int nError) {
    switch (nError) {
        case ECONNREFUSED: return EConnectResult::Refused;
        case ETIMEDOUT: return EConnectResult::TimedOut;
        case EHOSTUNREACH:
        case ENETUNREACH: return EConnectResult::Unreachable;
        default: return EConnectResult::Failed;
    }
}

// A connect that ends at the time limit or when the flag is set, whichever
// comes first; the socket is blocking again afterwards.
bool ConnectWithin(int fd, const sockaddr* pAddress, socklen_t nLength, const CONNECT_LIMITS& limits,
                   EConnectResult& eResult) {
    constexpr int kSliceMs = 20;  // how soon a set flag is seen
    const int nFlags = fcntl(fd, F_GETFL);
    if (nFlags < 0 || fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return false;
    if (connect(fd, pAddress, nLength) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            eResult = ConnectErrorResult(errno);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.ulTimeoutMs);
        for (;;) {
            if (limits.pbCancel && limits.pbCancel->load()) {
                eResult = EConnectResult::Cancelled;
                errno = ECANCELED;
                return false;
            }
            int nWaitMs = kSliceMs;
            if (limits.ulTimeoutMs != 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    eResult = EConnectResult::TimedOut;
                    errno = ETIMEDOUT;
                    return false;
                }
                if (left < nWaitMs) nWaitMs = static_cast<int>(left);
            }
            pollfd pfd{fd, POLLOUT, 0};
            const int nReady = poll(&pfd, 1, nWaitMs);
            if (nReady < 0 && errno != EINTR) return false;
            if (nReady > 0) break;
        }
        int nError = 0;
        socklen_t nErrorLength = sizeof nError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nErrorLength) != 0) return false;
        if (nError != 0) {
            errno = nError;
            eResult = ConnectErrorResult(nError);
            return false;
        }
    }
    return fcntl(fd, F_SETFL, nFlags) == 0;
}

}  // namespace

CNetworkManager::CNetworkManager(int32_t nPort) {
    m_nPort = nPort;
    m_bInitialized = 1;
}

SOCKET CNetworkManager::WaitForConnection() {
    if (m_bInitialized == 0) {
        LogMessage(kLevel, "CNetworkManager::WaitForConnection Not Initialized!");
        return 0;
    }
    CUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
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

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_nPort & 0xFFFF));
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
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
    sockaddr_in peer{};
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
    char szPort[10];
    snprintf(szPort, sizeof szPort, "%d", nPort);
    const std::string strHost = pszHost ? Utf16ToUtf8(pszHost) : std::string();

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* pRawResult = nullptr;
    const int nLookup = getaddrinfo(strHost.c_str(), szPort, &hints, &pRawResult);
    if (nLookup != 0) {
        const unsigned ulCode = nLookup == EAI_SYSTEM ? LastError() : static_cast<unsigned>(nLookup);
        LogMessage(kLevel, "CNetworkManager::CreateConnection getaddrinfo Failed! %X", ulCode);
        if (nLookup == EAI_NONAME || nLookup == EAI_FAIL || nLookup == EAI_AGAIN
#ifdef EAI_NODATA
            || nLookup == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
            || nLookup == EAI_ADDRFAMILY
#endif
        )
            eResult = EConnectResult::NoSuchHost;
        return INVALID_SOCKET;
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> pResult(pRawResult);

    CUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        LogMessage(kLevel, "CNetworkManager::CreateConnection Error creating socket! %X", LastError());
        return INVALID_SOCKET;
    }
    if (!SetNoDelay(fd.Get()))
        LogMessage(kLevel, "CNetworkManager::CreateConnection setsockopt(TCP_NODELAY) Failed! %X", LastError());
    // Only the first address is tried.
    const bool bLimited = limits.ulTimeoutMs != 0 || limits.pbCancel;
    const bool bConnected = bLimited ? ConnectWithin(fd.Get(), pResult->ai_addr, pResult->ai_addrlen, limits, eResult)
                                     : ConnectBlocking(fd.Get(), pResult->ai_addr, pResult->ai_addrlen);
    if (!bConnected) {
        if (!bLimited) eResult = ConnectErrorResult(errno);
        LogMessage(kLevel, "CNetworkManager::CreateConnection connect Failed! %X", LastError());
        return INVALID_SOCKET;
    }
    eResult = EConnectResult::Connected;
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
    sockaddr_in peer{};
    socklen_t nLength = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &nLength) != 0 || peer.sin_family != AF_INET)
        return false;
    char szText[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &peer.sin_addr, szText, sizeof szText)) return false;
    WriteFixedUtf16(pszAddress, PEER_ADDRESS_UNITS, Utf8ToUtf16(szText));
    return true;
}

int32_t CNetworkManager::GetLocalPort(SOCKET s) {
    sockaddr_in local{};
    socklen_t nLength = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &nLength) != 0 || local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

bool CNetworkManager::SetSendTimeout(SOCKET s, uint32_t ulMs) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(ulMs / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ulMs % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

void CNetworkManager::Shutdown(SOCKET s) {
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void CNetworkManager::Close(SOCKET s) {
    if (s < 0) return;
    tls::Forget(s);
    ::close(s);
}

}  // namespace orvex
