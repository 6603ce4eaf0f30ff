#pragma once
// A vhci-hcd stand-in for the backend's tests: a sysfs-like tree of real
// files in a temporary folder (vhci_hcd.0 with attach, detach, status and
// status.1), where writes to attach and detach behave as the kernel's do
// (EBUSY for a port in use, EINVAL for a bad port, speed or socket) and
// update the status files. The socket end the kernel would take is kept
// for the test, which then plays the kernel on it. Header-only.

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/platform/linux/VhciSystem.h"
#include "tests/support/TempDir.h"

namespace orvex::test {

class CFakeVhci : public CLinuxVhciSystem {
public:
    struct CPort {
        bool bSuper = false;
        uint32_t ulState = 4;
        uint32_t ulSpeed = 0;
        uint32_t ulDevId = 0;
        int nKernelFd = -1;  // the kernel's end while attached
    };

    // nPortsPerHub high-speed ports, then as many SuperSpeed ones; the
    // second half of each hub's ports is listed in status.1, as the kernel
    // spreads controllers over its status files.
    explicit CFakeVhci(int nPortsPerHub = 2, bool bLoaded = true) : m_nPortsPerHub(nPortsPerHub) {
        for (int i = 0; i < 2 * nPortsPerHub; ++i) m_aPorts.push_back(CPort{i >= nPortsPerHub});
        if (bLoaded) CreateTree();
    }
    ~CFakeVhci() override {
        for (auto& port : m_aPorts)
            if (port.nKernelFd >= 0) ::close(port.nKernelFd);
    }

    std::string PlatformRoot() const override { return m_dir.Path(); }
    std::string Folder() const { return m_dir.Path() + "/vhci_hcd.0"; }

    int WriteText(const std::string& strPath, const std::string& strText) override {
        std::lock_guard lock(m_mutex);
        m_aWrites.push_back(strPath.substr(strPath.rfind('/') + 1) + ": " + strText);
        if (strPath == Folder() + "/attach") return Attach(strText);
        if (strPath == Folder() + "/detach") return Detach(strText);
        return CLinuxVhciSystem::WriteText(strPath, strText);
    }
    int CheckWritable(const std::string& strPath) override {
        return m_bWritable ? CLinuxVhciSystem::CheckWritable(strPath) : EACCES;
    }
    int LoadModule(const std::string& strModule) override {
        std::lock_guard lock(m_mutex);
        m_aModulesLoaded.push_back(strModule);
        if (!m_bModprobeWorks) return 1;
        CreateTree();
        return 0;
    }

    // ---- Steering and inspection ---------------------------------------------
    void SetModprobeWorks(bool b) { m_bModprobeWorks = b; }
    void SetWritable(bool b) { m_bWritable = b; }
    // Marks a port used by someone else.
    void Occupy(uint32_t ulPort) {
        std::lock_guard lock(m_mutex);
        m_aPorts[ulPort].ulState = 6;
        m_aPorts[ulPort].ulDevId = 0xDEAD;
        WriteStatus();
    }
    // The next attach finds its port taken by another attacher (EBUSY).
    void LoseNextAttachRace() { m_bLoseRace = true; }
    // The kernel seats the next SuperSpeed attach this many ports further on.
    void SeatSuperSpeedAt(int nShift) { m_nSuperShift = nShift; }
    std::vector<std::string> Writes() {
        std::lock_guard lock(m_mutex);
        return m_aWrites;
    }
    std::vector<std::string> ModulesLoaded() {
        std::lock_guard lock(m_mutex);
        return m_aModulesLoaded;
    }
    CPort Port(uint32_t ulPort) {
        std::lock_guard lock(m_mutex);
        return m_aPorts[ulPort];
    }
    int UsedPorts() {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& port : m_aPorts) n += port.ulState != 4;
        return n;
    }
    // The kernel's socket end of the device on this port (-1 when none);
    // waits for the attach to happen.
    int WaitKernelFd(uint32_t ulPort, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_aPorts[ulPort].nKernelFd >= 0) return m_aPorts[ulPort].nKernelFd;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            ::usleep(2000);
        }
    }

private:
    void CreateTree() {
        const std::string strFolder = Folder();
        ::mkdir(strFolder.c_str(), 0755);
        std::ofstream(strFolder + "/attach");
        std::ofstream(strFolder + "/detach");
        WriteStatus();
    }
    void WriteStatus() {
        std::ostringstream files[2];
        for (auto& f : files) f << "hub port sta spd dev      sockfd local_busid\n";
        for (size_t i = 0; i < m_aPorts.size(); ++i) {
            const CPort& p = m_aPorts[i];
            char szLine[96];
            std::snprintf(szLine, sizeof szLine, "%s  %04zu %03u %03u %08x %06d %s\n", p.bSuper ? "ss" : "hs", i,
                          p.ulState, p.ulSpeed, p.ulDevId, p.nKernelFd >= 0 ? p.nKernelFd : 0,
                          p.ulState == 4 ? "0-0" : "1-1");
            files[(i % m_nPortsPerHub) * 2 >= static_cast<size_t>(m_nPortsPerHub) ? 1 : 0] << szLine;
        }
        std::ofstream(Folder() + "/status") << files[0].str();
        std::ofstream(Folder() + "/status.1") << files[1].str();
    }
    int Attach(const std::string& strText) {
        unsigned uPort = 0, uDevId = 0, uSpeed = 0;
        int nFd = -1;
        if (std::sscanf(strText.c_str(), "%u %d %u %u", &uPort, &nFd, &uDevId, &uSpeed) != 4) return EINVAL;
        if (uPort >= m_aPorts.size() || uSpeed == 0 || uSpeed > 5) return EINVAL;
        int nType = 0;
        socklen_t nLen = sizeof nType;
        if (::getsockopt(nFd, SOL_SOCKET, SO_TYPE, &nType, &nLen) != 0 || nType != SOCK_STREAM) return EINVAL;
        // The hub follows the speed, whatever half the port number names.
        uint32_t ulSeat = uPort;
        const bool bSuper = uSpeed == 5;
        if (bSuper && !m_aPorts[uPort].bSuper) ulSeat = uPort + m_nPortsPerHub;
        if (bSuper && m_nSuperShift) ulSeat = uPort + static_cast<uint32_t>(m_nSuperShift);
        if (ulSeat >= m_aPorts.size() || m_aPorts[ulSeat].bSuper != bSuper) return EINVAL;
        if (m_bLoseRace) {
            m_bLoseRace = false;
            m_aPorts[ulSeat].ulState = 6;
            m_aPorts[ulSeat].ulDevId = 0xBEEF;
            WriteStatus();
        }
        if (m_aPorts[ulSeat].ulState != 4) return EBUSY;
        CPort& port = m_aPorts[ulSeat];
        port.ulState = 6;
        port.ulSpeed = uSpeed;
        port.ulDevId = uDevId;
        port.nKernelFd = ::dup(nFd);
        WriteStatus();
        return 0;
    }
    int Detach(const std::string& strText) {
        unsigned uPort = 0;
        if (std::sscanf(strText.c_str(), "%u", &uPort) != 1 || uPort >= m_aPorts.size()) return EINVAL;
        CPort& port = m_aPorts[uPort];
        if (port.ulState == 4) return EINVAL;
        if (port.nKernelFd >= 0) {
            ::shutdown(port.nKernelFd, SHUT_RDWR);
            ::close(port.nKernelFd);
        }
        port = CPort{port.bSuper};
        WriteStatus();
        return 0;
    }

    CTempDir m_dir;
    const int m_nPortsPerHub;
    std::mutex m_mutex;
    std::vector<CPort> m_aPorts;
    std::vector<std::string> m_aWrites;
    std::vector<std::string> m_aModulesLoaded;
    bool m_bModprobeWorks = true;
    bool m_bWritable = true;
    int m_nSuperShift = 0;
    bool m_bLoseRace = false;
};

// Reads exactly n bytes from fd within the time-out; false otherwise.
inline bool ReadExactly(int fd, void* p, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto* pBytes = static_cast<uint8_t*>(p);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t r = ::read(fd, pBytes, n);
        if (r <= 0) return false;
        pBytes += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool WriteAll(int fd, const void* p, size_t n) {
    const auto* pBytes = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = ::write(fd, pBytes, n);
        if (r <= 0) return false;
        pBytes += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace orvex::test
