#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace orvex::test {

namespace {

// The address is left at port 0, which asks the system for a free port; getsockname then tells
// which one it was. The caller owns the returned descriptor.
int BoundSocket(uint32_t ulAddress, int& nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ulAddress);
    socklen_t nLength = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    nPort = ntohs(address.sin_port);
    return fd;
}

}  // namespace

CLoopbackPair::CLoopbackPair() {
    int nPort = 0;
    const int fdListen = BoundSocket(INADDR_LOOPBACK, nPort);
    if (listen(fdListen, 1) != 0) throw std::runtime_error("listen failed");
    m_fdFar = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    // Connecting before accepting works on one thread, because the kernel finishes the handshake
    // into the listen backlog.
    if (connect(m_fdFar, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    m_fdNear = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    close(fdListen);
    if (m_fdNear < 0) throw std::runtime_error("accept failed");
    // Without this, small writes could be held back to be merged, which would blur the timing in
    // tests.
    const int nOne = 1;
    setsockopt(m_fdNear, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    setsockopt(m_fdFar, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

CLoopbackPair::~CLoopbackPair() {
    if (m_fdNear >= 0) close(m_fdNear);
    CloseFar();
}

// Ownership passes to the caller: with m_fdNear at -1 the destructor leaves the descriptor alone.
int CLoopbackPair::ReleaseNear() {
    const int fd = m_fdNear;
    m_fdNear = -1;
    return fd;
}

int CLoopbackPair::ReleaseFar() {
    const int fd = m_fdFar;
    m_fdFar = -1;
    return fd;
}

void CLoopbackPair::CloseFar() {
    if (m_fdFar >= 0) close(m_fdFar);
    // Makes a second call, including the one from the destructor, do nothing.
    m_fdFar = -1;
}

// Without bListen the port is taken but connections to it are refused.
CBoundSocket::CBoundSocket(bool bListen) {
    m_fd = BoundSocket(INADDR_ANY, m_nPort);
    if (bListen && listen(m_fd, 1) != 0) throw std::runtime_error("listen failed");
}

CBoundSocket::~CBoundSocket() { close(m_fd); }

socklen_t LoopbackAddress(int nFamily, int nPort, sockaddr_storage& address) {
    address = sockaddr_storage{};
    if (nFamily == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(static_cast<uint16_t>(nPort));
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(nPort));
    return sizeof v4;
}

// The port is free on return but not reserved.
int UnusedPort() {
    int nPort = 0;
    close(BoundSocket(INADDR_LOOPBACK, nPort));
    return nPort;
}

int CountOpenFds() {
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir) return -1;
    int nCount = 0;
    // Skips "." and "..", the two entries that are not descriptors.
    while (const dirent* pEntry = readdir(pDir))
        if (pEntry->d_name[0] != '.') ++nCount;
    closedir(pDir);
    return nCount - 1;  // the directory's own descriptor
}

// errno is looked at only when fcntl has failed.
bool IsFdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool WriteAll(int fd, const void* pData, size_t nBytes) {
    const auto* p = static_cast<const uint8_t*>(pData);
    while (nBytes > 0) {
        // MSG_NOSIGNAL turns a closed peer into a false result; otherwise SIGPIPE would end the
        // test process.
        const ssize_t n = send(fd, p, nBytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        nBytes -= static_cast<size_t>(n);
    }
    return true;
}

// End of stream before nBytes have arrived counts as failure, and the bytes received so far stay
// in the buffer.
bool ReadAll(int fd, void* pData, size_t nBytes) {
    auto* p = static_cast<uint8_t*>(pData);
    while (nBytes > 0) {
        const ssize_t n = recv(fd, p, nBytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        nBytes -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadPacket(int fd, std::vector<uint8_t>& packet) {
    uint8_t sizeWord[4];
    if (!ReadAll(fd, sizeWord, 4)) return false;
    // The length word is little-endian and counts itself: 0C 00 00 00 means 12, so 8 more bytes
    // are read after these 4.
    const uint32_t ulSize = sizeWord[0] | (sizeWord[1] << 8) | (sizeWord[2] << 16) |
                            (static_cast<uint32_t>(sizeWord[3]) << 24);
    // Also keeps ulSize - 4 below from wrapping.
    if (ulSize < 8) return false;
    packet.resize(ulSize);
    std::copy(sizeWord, sizeWord + 4, packet.begin());
    return ReadAll(fd, packet.data() + 4, ulSize - 4);
}

bool PeerClosed(int fd, std::chrono::milliseconds timeout) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    // Poll also wakes for ordinary data, so a read decides: 0 is an orderly close, ECONNRESET an
    // abrupt one. Waiting data means the peer is not seen as closed, and one byte of it is
    // consumed.
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // One last look, in case the condition came true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvex::test
