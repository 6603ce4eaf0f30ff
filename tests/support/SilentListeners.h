#pragma once
// Loopback peers that never answer, for the connect and request time limits:
//  - CMuteListener accepts (the kernel completes the handshake) and never sends;
//  - CDroppingListener has its accept queue full, so the kernel drops every
//    further SYN and a connect to it hangs as on a network that loses packets.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Loopback.h"

namespace orvex::test {

// Connections to the port that are open or opening (the kernel's tables of
// IPv4 and IPv6 TCP sockets): what a cancelled or timed-out connect must not leave.
inline int OpenConnectionsTo(int nPort) {
    int nCount = 0;
    for (const char* pszTable : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(pszTable);
        std::string strLine;
        std::getline(table, strLine);
        while (std::getline(table, strLine)) {
            std::istringstream fields(strLine);
            std::string strSlot, strLocal, strRemote, strState;
            fields >> strSlot >> strLocal >> strRemote >> strState;
            const size_t nColon = strRemote.find(':');
            if (nColon == std::string::npos) continue;
            if (std::stoi(strRemote.substr(nColon + 1), nullptr, 16) != nPort) continue;
            if (strState == "01" || strState == "02") ++nCount;  // established, SYN sent
        }
    }
    return nCount;
}


// A loopback listener of one family (IPv6 ones take no IPv4 connections), on
// nPort or a port the system chose.
class CLoopbackListener {
public:
    explicit CLoopbackListener(int nBacklog, int nFamily = AF_INET, int nPort = 0) : m_nFamily(nFamily) {
        m_fd = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        const int nOne = 1;
        if (nFamily == AF_INET6 && setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne) != 0) return;
        sockaddr_storage address{};
        socklen_t nLength = Loopback(address, nPort);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 || listen(m_fd, nBacklog) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
            return;
        m_nPort = ntohs(nFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    virtual ~CLoopbackListener() {
        for (int fd : m_aFillers) close(fd);
        if (m_fd >= 0) close(m_fd);
    }
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;
    int Port() const { return m_nPort; }
    int Fd() const { return m_fd; }

protected:
    socklen_t Loopback(sockaddr_storage& address, int nPort) const {
        return LoopbackAddress(m_nFamily, nPort, address);
    }

    int m_nFamily;
    int m_fd = -1;
    int m_nPort = 0;
    std::vector<int> m_aFillers;
};

class CMuteListener : public CLoopbackListener {
public:
    explicit CMuteListener(int nFamily = AF_INET, int nPort = 0) : CLoopbackListener(8, nFamily, nPort) {}
};

class CDroppingListener : public CLoopbackListener {
public:
    explicit CDroppingListener(int nFamily = AF_INET, int nPort = 0) : CLoopbackListener(0, nFamily, nPort) {
        if (m_nPort == 0) return;
        // Connects until one is left hanging: from then on the queue is full.
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_storage address{};
            const socklen_t nLength = Loopback(address, m_nPort);
            connect(fd, reinterpret_cast<sockaddr*>(&address), nLength);
            m_aFillers.push_back(fd);
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 300) == 0) {
                m_bFull = true;
                return;
            }
        }
    }
    // The last filler hangs: further connects will too.
    bool IsFull() const { return m_bFull; }

private:
    bool m_bFull = false;
};

}  // namespace orvex::test
