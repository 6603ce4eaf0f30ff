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

namespace orvex::test {

// Connections to the port that are open or opening (the kernel's table of
// IPv4 TCP sockets): what a cancelled or timed-out connect must not leave.
inline int OpenConnectionsTo(int nPort) {
    int nCount = 0;
    std::ifstream table("/proc/net/tcp");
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
    return nCount;
}


class CLoopbackListener {
public:
    explicit CLoopbackListener(int nBacklog) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
            listen(m_fd, nBacklog) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
            return;
        m_nPort = ntohs(address.sin_port);
    }
    ~CLoopbackListener() {
        for (int fd : m_aFillers) close(fd);
        if (m_fd >= 0) close(m_fd);
    }
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;
    int Port() const { return m_nPort; }

protected:
    int m_fd = -1;
    int m_nPort = 0;
    std::vector<int> m_aFillers;
};

class CMuteListener : public CLoopbackListener {
public:
    CMuteListener() : CLoopbackListener(8) {}
};

class CDroppingListener : public CLoopbackListener {
public:
    CDroppingListener() : CLoopbackListener(0) {
        if (m_nPort == 0) return;
        // Connects until one is left hanging: from then on the queue is full.
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(m_nPort));
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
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
