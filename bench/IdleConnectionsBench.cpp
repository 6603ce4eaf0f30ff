// What idle connections cost the server: N clients connect over loopback and
// stay silent; then the process's resident memory and threads, and how long
// one more client waits for its device list.
//
//   bench_IdleConnectionsBench [N]   (default 10000)
//
// The clients live in a child process, so that the figures are the server's
// alone and each process needs only N descriptors.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "server/engine/ServerFramework.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerPlatform.h"

#ifndef ORVEX_STUB_INF
#error "ORVEX_STUB_INF must name the stub driver's INF file"
#endif

namespace {

using namespace orvex;

// A /proc/self/status figure ("VmRSS", "Threads"), as its number.
long StatusValue(const std::string& strKey) {
    // "VmRSS:     51200 kB" gives 51200: strtol skips the blanks after the colon and stops at the
    // unit. The colon is part of the match, so a key can't match a longer name that merely begins
    // with it. A key that isn't found gives -1.
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine))
        if (strLine.rfind(strKey + ":", 0) == 0) return std::strtol(strLine.c_str() + strKey.size() + 1, nullptr, 10);
    return -1;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int ConnectTo(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back small writes and add delay to the measured
    // time.
    const int nOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return fd;
}

// TCP keeps no message boundaries, so one recv may bring only part of n; the loop goes on until n
// reaches 0. A closed connection or an error gives false, with p perhaps partly filled. With n ==
// 0 it succeeds without touching p, as for a packet that has no body.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One client's GET_DEVLIST answered: the time from connect to the whole list.
double ListOnce(int nPort) {
    // The clock starts before connect, so the wait for the connection counts too. Any failure from
    // here on returns -1.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectTo(nPort);
    if (fd < 0) return -1;
    uint8_t aRequest[GET_DEVLIST_REQ_SIZE];
    PutU32(aRequest, GET_DEVLIST_REQ_SIZE);
    PutU32(aRequest + PACKET_OFS_TYPE, PType_GetDevList);
    double dSeconds = -1;
    if (send(fd, aRequest, sizeof aRequest, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof aRequest)) {
        for (;;) {
            uint8_t aHeader[PACKET_HEADER_SIZE];
            if (!ReadAll(fd, aHeader, sizeof aHeader)) break;
            // The length field counts the header as well, so only the remainder is still to be
            // read. Packets of other types are read whole and dropped, which leaves the stream at
            // the start of the next header.
            std::vector<uint8_t> body(GetU32(aHeader) - PACKET_HEADER_SIZE);
            if (!ReadAll(fd, body.data(), body.size())) break;
            if (GetU32(aHeader + PACKET_OFS_TYPE) == PType_DevListResp) {
                dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
        }
    }
    close(fd);
    return dSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long nConnections = argc > 1 ? std::atol(argv[1]) : 10000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit to the hard one needs no privilege, and the child inherits it through
    // fork. With N = 10000 a hard limit of 4096 ends the run here, since 10100 are asked for.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(nConnections + 100)) {
        std::fprintf(stderr, "needs %ld descriptors, the limit is %llu\n", nConnections + 100,
                     static_cast<unsigned long long>(limit.rlim_cur));
        return 1;
    }

    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char szHome[] = "/tmp/orvex-idlebench-XXXXXX";
    if (!mkdtemp(szHome)) return 1;
    const std::string strHome = szHome;
    // Set before the platform and framework exist, so that whatever they look up through these
    // variables lands in the temporary directory, not in the user's own.
    for (const char* pszName : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(pszName, (strHome + "/" + pszName).c_str(), 1);
    const std::string strProgramDir = strHome + "/program";
    std::filesystem::create_directories(strProgramDir + "/drivers");
    std::filesystem::copy_file(ORVEX_STUB_INF, strProgramDir + "/drivers/mirelo-stub.inf");

    // Declared outside the block: the framework, platform and machine are destroyed at its closing
    // brace, before their directory is removed.
    int nResult = 0;
    {
        auto pMachine = std::make_shared<sim::CSimServerMachine>();
        pMachine->Plug(sim::CreateSimDevice(sim::SimDeviceKind::Loopback));
        const auto pPlatform = sim::CreateSimServerPlatform(pMachine, strProgramDir + "/orvex-serverd");
        pMachine->WaitForNotifications();
        SERVER_FRAMEWORK_OPTIONS options;
        options.nPort = 0;
        options.bOpenLog = false;
        CServerFramework framework(*pPlatform, options);
        if (!framework.Init()) return 1;
        const int nPort = framework.WaitUntilListening(10000);
        // The baseline is taken before the first client connects, so the later difference includes
        // what serving any client at all costs.
        const long lRssBefore = StatusValue("VmRSS");
        const long nThreadsBefore = StatusValue("Threads");
        const double dListAlone = ListOnce(nPort);

        // The child connects, says how many it holds, and keeps them until
        // the pipe closes.
        int aToParent[2], aToChild[2];
        if (pipe(aToParent) != 0 || pipe(aToChild) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            // The child must drop its own copy of the write end, or its read below would never see
            // end of file when the parent closes the other one.
            close(aToChild[1]);
            std::vector<int> aClients;
            for (long i = 0; i < nConnections; ++i) {
                const int fd = ConnectTo(nPort);
                // A failed connect ends the loop but not the run: the parent is told the number
                // reached.
                if (fd < 0) break;
                aClients.push_back(fd);
            }
            const long nHeld = static_cast<long>(aClients.size());
            [[maybe_unused]] ssize_t n = write(aToParent[1], &nHeld, sizeof nHeld);
            char c;
            n = read(aToChild[0], &c, 1);
            // _exit skips destructors and stdio flushing, which belong to the parent's copy of the
            // framework and its buffers.
            _exit(0);
        }
        close(aToChild[0]);
        long nHeld = 0;
        if (child < 0 || read(aToParent[0], &nHeld, sizeof nHeld) != sizeof nHeld) return 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The kernel can complete a connect before the server accepts it, so the server's own
        // count is polled, for at most 120 s. The goal is nHeld, not nConnections, as the child
        // may have stopped early.
        while (framework.GetConnectionCount() < static_cast<size_t>(nHeld) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let every connection settle
        // Read before the timed clients below connect, so that they aren't counted among the idle
        // ones.
        const size_t nListed = framework.GetConnectionCount();
        const long lRss = StatusValue("VmRSS");
        const long nThreads = StatusValue("Threads");
        double dList = 1e9;
        for (int i = 0; i < 5; ++i) {  // the slowest of 5
            const double d = ListOnce(nPort);
            dList = i == 0 ? d : std::max(dList, d);
        }

        std::printf("idle connections held: %zu of %ld\n", nListed, nConnections);
        // VmRSS is in kB: 50000 before and 150000 with 10000 connections print as 48.8 MB, 146.5
        // MB and 10.0 KB each. The check on nListed avoids dividing by zero.
        std::printf("resident memory: %.1f MB before, %.1f MB with them (%.1f KB per connection)\n",
                    lRssBefore / 1024.0, lRss / 1024.0,
                    nListed ? (lRss - lRssBefore) / static_cast<double>(nListed) : 0.0);
        std::printf("threads: %ld before, %ld with them\n", nThreadsBefore, nThreads);
        std::printf("a new client's device list: %.1f ms alone, %.1f ms (slowest of 5) beside them\n",
                    dListAlone * 1e3, dList * 1e3);
        const bool bMemory = lRss / 1024.0 <= 300.0;
        const bool bList = dList >= 0 && dList <= 0.5;
        std::printf("targets: %ld idle connections with RSS <= 300 MB: %s; new client listed within 0.5 s: %s\n",
                    nConnections, bMemory && nListed == static_cast<size_t>(nConnections) ? "met" : "NOT MET",
                    bList ? "met" : "NOT MET");
        std::fflush(stdout);
        // Closing the last write end is what makes the child exit; waitpid before it would block
        // forever.
        close(aToChild[1]);
        waitpid(child, nullptr, 0);
        // Only the connection count decides between 0 and 2; the memory and time targets are just
        // printed.
        nResult = nListed == static_cast<size_t>(nConnections) ? 0 : 2;
    }
    std::error_code ec;
    // The error_code overload doesn't throw, so a failed cleanup leaves the result as it is.
    std::filesystem::remove_all(strHome, ec);
    return nResult;
}
