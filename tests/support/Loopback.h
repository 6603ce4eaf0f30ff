#pragma once
// Loopback TCP connections and descriptor checks made with plain POSIX calls,
// so that tests of the connection code do not build their fixtures with it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvex::test {

// Both ends of one connected loopback TCP connection; closes what it still owns.
class CLoopbackPair {
public:
    CLoopbackPair();
    ~CLoopbackPair();
    CLoopbackPair(const CLoopbackPair&) = delete;
    CLoopbackPair& operator=(const CLoopbackPair&) = delete;

    int Near() const { return m_fdNear; }
    int Far() const { return m_fdFar; }
    // Gives up ownership of an end (the code under test closes it).
    int ReleaseNear();
    int ReleaseFar();
    void CloseFar();

private:
    int m_fdNear = -1;
    int m_fdFar = -1;
};

// A raw socket bound to 0.0.0.0 on a port the system chose; listening if asked.
class CBoundSocket {
public:
    explicit CBoundSocket(bool bListen);
    ~CBoundSocket();
    CBoundSocket(const CBoundSocket&) = delete;
    CBoundSocket& operator=(const CBoundSocket&) = delete;
    int Port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

// A loopback port with nothing listening on it (as far as anyone can know).
int UnusedPort();
// The family's (AF_INET or AF_INET6) loopback address on nPort, and its length.
socklen_t LoopbackAddress(int nFamily, int nPort, sockaddr_storage& address);

int CountOpenFds();
bool IsFdOpen(int fd);

bool WriteAll(int fd, const void* pData, size_t nBytes);
bool ReadAll(int fd, void* pData, size_t nBytes);
// Reads one packet as the wire frames it (size word first); false at the end of
// the stream or for a size below 8.
bool ReadPacket(int fd, std::vector<uint8_t>& packet);
// True when the peer has closed (recv gives 0) within the time-out, with no
// bytes before.
bool PeerClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls pred until it holds or the time-out passes; the result of the last poll.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace orvex::test
