// The whole chain in one process: host stack -> virtual bus -> client engine
// -> loopback TCP -> server engine -> stub -> simulated device, and back,
// each case beside raw loopback TCP doing the same traffic:
// - bulk OUT/IN pairs of 512 B, 16 KiB and 64 KiB with 1 and 8 URBs in
//   flight on the loopback device, beside an echo of the same sizes with the
//   same number of messages in flight;
// - the round trip of a small control transfer (GET_DESCRIPTOR of the device
//   descriptor), beside a ping-pong of its request's and answer's wire sizes;
// - the main job: the host stack's mass-storage driver writing 64 MiB to the
//   simulated disk and reading it back in 64 KiB chunks, beside raw TCP
//   carrying the same round trips (command, data, status per chunk);
//   the raw sides of both use the packet sizes the chain put on the wire,
//   counted by a tap between client and server on a first, separate run;
//   and the same job with resuming switched off at both ends, which shows
//   what numbering and keeping every request and completion costs;
// - N loopback devices attached over one connection, each driven by its own
//   thread with 8 in flight, against one device on the same machine.
// Raw and chain runs of each case alternate; the ratios, with their spread
// over the repetitions, CPU per MB and context switches per URB (whole
// process, from getrusage), and every target are printed at the end.
//
// Bytes counted: every byte the device's data moved, both directions (an
// OUT of S and its echo IN of S count 2 S; the raw echo counts the same).
// A raw echo of one message each way stands for the chain's two URBs.
//
// --repetitions=N: interleaved raw/chain pairs per case (default 3).
// --urbs=N: every case runs a fixed amount (about N URBs) instead of a time,
// and reports the URBs it did as the counter "URBs": with --benchmark_filter
// that runs one case alone with a known URB count (scripts/bench-syscalls.sh).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "common/protocol/UrbLayout.h"
#include "server/engine/ServerDeviceController.h"
#include "sim/client/HostClassDriver.h"
#include "sim/client/HostEnumerator.h"
#include "sim/client/HostUsbDevice.h"
#include "sim/client/SimVirtualBus.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimLoopbackDevice.h"
#include "sim/server/SimServerMachine.h"
#include "sim/server/SimServerPlatform.h"

#ifndef ORVEX_STUB_INF
#error "ORVEX_STUB_INF must name the stub driver's INF file"
#endif

namespace {

using namespace orvex;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t kStorageChunk = 64 * 1024;
constexpr uint64_t kStorageBytes = 64 * MiB;
constexpr uint64_t kTapStorageBytes = 1 * MiB;  // the run that counts the wire sizes
constexpr double kWindowSeconds = 0.5;           // timed window of the devices cases

int64_t g_nUrbs = 0;  // --urbs: 0 runs by time

// ---- Process usage ---------------------------------------------------------------------------

// Whole process (every thread): CPU and context switches.
struct CUsage {
    double dCpuSeconds = 0;
    double dSwitches = 0;
    static CUsage Now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
        CUsage u;
        u.dCpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        u.dSwitches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
        return u;
    }
    CUsage operator-(const CUsage& o) const { return {dCpuSeconds - o.dCpuSeconds, dSwitches - o.dSwitches}; }
};

// One run of one case: its figure (bytes per second, MB/s, or seconds per
// URB, by case), and what it cost the process.
struct CRun {
    double dValue = 0;
    double dSeconds = 0;
    double dBytes = 0;  // data moved (0 where none is counted)
    double dUrbs = 0;   // URBs (raw: messages each way)
    CUsage usage;
    double CpuPerMegabyte() const { return dBytes > 0 ? usage.dCpuSeconds / (dBytes / 1e6) : 0; }
    double SwitchesPerUrb() const { return dUrbs > 0 ? usage.dSwitches / dUrbs : 0; }
    double CpuPerUrb() const { return dUrbs > 0 ? usage.dCpuSeconds / dUrbs : 0; }
    double SecondsPerUrb() const { return dUrbs > 0 ? dSeconds / dUrbs : 0; }
};

// Each repetition's run, by case and repetition: the library calls a
// benchmark several times while it sizes the run, and only its last call stands.
std::map<std::string, std::map<int64_t, CRun>> g_mapRuns;
// Why a case could not run, by case.
std::map<std::string, std::string> g_mapSkipped;

void Record(benchmark::State& state, const std::string& strKey, int64_t nRep, const CRun& run) {
    g_mapRuns[strKey][nRep] = run;
    state.counters["URBs"] = run.dUrbs;
    state.counters["csw/URB"] = run.SwitchesPerUrb();
    state.counters["CPUus/URB"] = run.CpuPerUrb() * 1e6;
    if (run.dBytes > 0) state.counters["CPUms/MB"] = run.CpuPerMegabyte() * 1e3;
}

void Skip(benchmark::State& state, const std::string& strKey, const std::string& strWhy) {
    g_mapSkipped[strKey] = strWhy;
    state.SkipWithError(strWhy.c_str());
}

// ---- The chain ------------------------------------------------------------------------------

// The host side of the client machine: the bench's threads drive the devices themselves.
class CBenchHost final : public ISimBusListener {
public:
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        std::lock_guard lock(m_mutex);
        m_aDevices.push_back(pDevice);
        m_cv.notify_all();
    }
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>&) override {}
    std::vector<std::shared_ptr<CSimBusDevice>> WaitForDevices(size_t nCount) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_aDevices.size() >= nCount; });
        return m_aDevices;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<CSimBusDevice>> m_aDevices;
};

class CBenchClientPlatform final : public IClientPlatform {
public:
    explicit CBenchClientPlatform(std::shared_ptr<CSimVirtualBus> pBus) : m_pBus(std::move(pBus)) {}
    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS&, uint32_t ulIndex, std::string* pstrPath,
                                uint32_t* pulError) override {
        if (ulIndex != 0) {
            *pulError = 259;
            return false;
        }
        *pstrPath = m_pBus->DevicePath();
        return true;
    }
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string&, uint32_t* pulError) override {
        return m_pBus->Open(pulError);
    }

private:
    std::shared_ptr<CSimVirtualBus> m_pBus;
};

class CQuietObserver final : public IServerDeviceObserver {
public:
    void OnDeviceInserted(int32_t, const DEVICE_DETAILS&) override {}
    void OnDeviceRemoved(int32_t) override {}
    void OnItemStateChanged(int32_t, int32_t, uint8_t, const std::u16string&) override {}
    void OnShareFailed(int32_t, bool) override {}
    void OnShareDenied(int32_t) override {}
    void OnProgress(uint32_t) override {}
};

class CBenchRecorder final : public IHostResultRecorder {
public:
    void Update(const std::function<void(CHostDeviceResult&)>& fn) override {
        std::lock_guard lock(m_mutex);
        fn(m_result);
    }
    CHostDeviceResult Result() {
        std::lock_guard lock(m_mutex);
        return m_result;
    }

private:
    std::mutex m_mutex;
    CHostDeviceResult m_result;
};

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int ListenOnLoopback(int* pnPort) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        throw std::runtime_error("listen");
    *pnPort = ntohs(address.sin_port);
    return listener;
}

int ConnectToLoopback(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const int nOne = 1;  // as the engine's sockets
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return fd;
}

// A forwarder between client and server that cuts each direction into
// packets and notes their sizes: what the chain really puts on the wire.
class CWireTap {
public:
    struct CPacket {
        bool bToServer;
        uint32_t ulSize;
        uint32_t ulType;
    };

    explicit CWireTap(int nServerPort) : m_nServerPort(nServerPort) {
        m_listener = ListenOnLoopback(&m_nPort);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~CWireTap() {
        for (int fd : {m_listener, m_client.load(), m_server.load()})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        if (m_toClient.joinable()) m_toClient.join();
        for (int fd : {m_listener, m_client.load(), m_server.load()})
            if (fd >= 0) close(fd);
    }
    int Port() const { return m_nPort; }
    std::vector<CPacket> Packets() {
        std::lock_guard lock(m_mutex);
        return m_aPackets;
    }

private:
    void Accept() {
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int nOne = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
        m_client = client;
        const int server = ConnectToLoopback(m_nServerPort);
        if (server < 0) {
            shutdown(client, SHUT_RDWR);
            return;
        }
        m_server = server;
        m_toClient = std::thread([this, client, server] { Pump(server, client, false); });
        Pump(client, server, true);
    }
    // A request is noted before it is passed on, so its answer comes after it.
    void Pump(int from, int to, bool bToServer) {
        std::vector<uint8_t> packet;
        uint8_t auchHeader[PACKET_HEADER_SIZE];
        while (RecvAll(from, auchHeader, sizeof auchHeader)) {
            const uint32_t ulSize = GetU32(auchHeader + PACKET_OFS_SIZE);
            if (!IsValidPacketSize(ulSize)) break;
            packet.resize(ulSize);
            std::copy(auchHeader, auchHeader + PACKET_HEADER_SIZE, packet.begin());
            if (!RecvAll(from, packet.data() + PACKET_HEADER_SIZE, ulSize - PACKET_HEADER_SIZE)) break;
            {
                std::lock_guard lock(m_mutex);
                m_aPackets.push_back({bToServer, ulSize, GetU32(auchHeader + PACKET_OFS_TYPE)});
            }
            if (!SendAll(to, packet.data(), packet.size())) break;
        }
        shutdown(to, SHUT_WR);
    }

    const int m_nServerPort;
    int m_listener = -1;
    int m_nPort = 0;
    std::atomic<int> m_client{-1}, m_server{-1};
    std::thread m_acceptor, m_toClient;
    std::mutex m_mutex;
    std::vector<CPacket> m_aPackets;
};

// What a chain is built with: the same setup finds the chain already there.
struct CChainSetup {
    sim::SimDeviceKind eKind = sim::SimDeviceKind::Loopback;
    size_t nDevices = 1;            // plugged as far as the machine takes them
    uint64_t ullDiskBytes = 8 * MiB;  // mass storage
    bool bTap = false;              // the client reaches the server through a CWireTap
    bool bResume = true;            // both ends agree to resume (number and keep every URB_REQ)
    bool operator==(const CChainSetup&) const = default;
};

// One attached device as the bench's host threads drive it.
struct CBenchDevice {
    std::unique_ptr<CHostUsbDevice> pUsb;
    CHostEnumeration enumeration;
    uint64_t ullPipeOut = 0;  // loopback
    uint64_t ullPipeIn = 0;
};

struct CChain {
    CChainSetup setup;
    std::string strProgramDir;
    std::shared_ptr<sim::CSimServerMachine> pMachine;
    std::unique_ptr<IServerPlatform> pServerPlatform;
    CQuietObserver observer;
    std::unique_ptr<CServerDeviceController> pController;
    std::unique_ptr<CWireTap> pTap;
    std::shared_ptr<CBenchHost> pHost = std::make_shared<CBenchHost>();
    std::shared_ptr<CSimVirtualBus> pBus;
    std::unique_ptr<CBenchClientPlatform> pClientPlatform;
    std::unique_ptr<CClientFramework> pClient;
    SERVER_INFO* pServer = nullptr;
    std::vector<CBenchDevice> aDevices;
    uint32_t nPlugged = 0;
    uint32_t nAttached = 0;
    std::string strPlugProblem;  // why fewer devices than asked are plugged

    CChain(const std::string& strHome, const CChainSetup& chainSetup) : setup(chainSetup) {
        // The stub's INF lies in "drivers" beside the program.
        strProgramDir = strHome + "/program";
        std::filesystem::create_directories(strProgramDir + "/drivers");
        std::filesystem::copy_file(ORVEX_STUB_INF, strProgramDir + "/drivers/mirelo-stub.inf",
                                   std::filesystem::copy_options::overwrite_existing);
        pMachine = std::make_shared<sim::CSimServerMachine>();
        PlugDevices();
        pServerPlatform = sim::CreateSimServerPlatform(pMachine, strProgramDir + "/orvex-serverd");
        pMachine->WaitForNotifications();
        SERVER_FRAMEWORK_OPTIONS serverOptions;
        serverOptions.nPort = 0;
        serverOptions.bOpenLog = false;
        if (!setup.bResume) serverOptions.timings.ulResumeGraceMs = 0;
        pController = std::make_unique<CServerDeviceController>(*pServerPlatform, observer, serverOptions);
        if (!pController->Init()) throw std::runtime_error("server init");
        pController->WaitForShareJobs();
        for (const DEV_INFO& item : pController->Items())
            if (!item.bShared) pController->Share(item.nDevIndex);
        pController->WaitForShareJobs();
        // Before the client exists: its network manager sets the class-wide listening port.
        const int32_t nPort = pController->Framework().WaitUntilListening(10000);
        if (nPort == 0) throw std::runtime_error("server not listening");
        if (setup.bTap) pTap = std::make_unique<CWireTap>(nPort);

        pBus = CSimVirtualBus::Create(pHost);
        pClientPlatform = std::make_unique<CBenchClientPlatform>(pBus);
        CLIENT_FRAMEWORK_OPTIONS clientOptions;
        clientOptions.pPlatform = pClientPlatform.get();
        clientOptions.bOpenLog = false;
        if (!setup.bResume) clientOptions.ulResumeGraceMs = 0;
        pClient = std::make_unique<CClientFramework>(clientOptions);
        pServer = pClient->ConnectWithServer(u"127.0.0.1", static_cast<uint32_t>(pTap ? pTap->Port() : nPort));
        auto pList = std::make_unique<DEVICE_LIST_BUFFER>();
        if (!pServer || !pClient->AuthenticateWithServer(pServer, u"") || !pClient->GetSharedDeviceList(pServer, *pList))
            throw std::runtime_error("connect");
        for (; nAttached < nPlugged; ++nAttached)
            if (!pClient->ConnectToDevice(pServer, nAttached))
                throw std::runtime_error("attach of device " + std::to_string(nAttached));

        const auto aBusDevices = pHost->WaitForDevices(nAttached);
        if (aBusDevices.size() < nAttached) throw std::runtime_error("virtual devices missing");
        for (const auto& pBusDevice : aBusDevices) {
            CBenchDevice device;
            device.pUsb = std::make_unique<CHostUsbDevice>(pBusDevice, 0);
            CBenchRecorder recorder;
            if (!EnumerateHostDevice(*device.pUsb, recorder, &device.enumeration))
                throw std::runtime_error("enumeration: " + recorder.Result().strError);
            for (const auto& intf : device.enumeration.aInterfaces)
                for (const auto& pipe : intf.aPipes) {
                    if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_OUT) device.ullPipeOut = pipe.ullPipeHandle;
                    if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_IN) device.ullPipeIn = pipe.ullPipeHandle;
                }
            if (setup.eKind == sim::SimDeviceKind::Loopback && (!device.ullPipeOut || !device.ullPipeIn))
                throw std::runtime_error("no loopback pipes");
            aDevices.push_back(std::move(device));
        }
    }
    ~CChain() {
        aDevices.clear();
        if (pClient && pServer) {
            for (uint32_t i = 0; i < nAttached; ++i) pClient->DisconnectDevice(pServer, i, 1);
            pClient->Disconnect(pServer);
        }
        pClient.reset();
        pClientPlatform.reset();
        if (pBus) pBus->Shutdown();
        pTap.reset();
        pController.reset();
        pServerPlatform.reset();
    }

private:
    // One device on its kind's own port; several get serials of their own.
    // Stops at the first the machine refuses.
    void PlugDevices() {
        const sim::UsbDeviceIdentity identity = sim::SimDeviceIdentity(setup.eKind);
        for (size_t i = 0; i < setup.nDevices; ++i) {
            sim::SimDeviceOptions options;
            options.ullDiskBytes = setup.ullDiskBytes;
            options.ullLoopbackBufferBytes = 1 * MiB;  // 8 x 64 KiB in flight need no more
            if (setup.nDevices > 1)
                options.strSerialNumber = identity.strSerialNumber + Utf8ToUtf16("-" + std::to_string(i));
            // The machine finds each a place, behind hubs once the root hub is full.
            if (!pMachine->Plug(sim::CreateSimDevice(setup.eKind, options))) {
                if (i == 0) throw std::runtime_error("plug");
                strPlugProblem = "the simulated machine took " + std::to_string(i) + " devices, not " +
                                 std::to_string(setup.nDevices);
                return;
            }
            ++nPlugged;
        }
    }
};

std::unique_ptr<CChain> g_pChain;
std::string g_strHome;
std::string g_strChainProblem;
std::optional<CChainSetup> g_failedSetup;

// One chain at a time: a case with another setup replaces it.
CChain* Chain(benchmark::State& state, const std::string& strKey, const CChainSetup& setup = {}) {
    if (g_pChain && g_pChain->setup == setup) return g_pChain.get();
    if (g_failedSetup && *g_failedSetup == setup) {
        Skip(state, strKey, g_strChainProblem);
        return nullptr;
    }
    g_pChain.reset();
    try {
        g_pChain = std::make_unique<CChain>(g_strHome, setup);
    } catch (const std::exception& e) {
        g_failedSetup = setup;
        g_strChainProblem = std::string("chain: ") + e.what();
        Skip(state, strKey, g_strChainProblem);
        return nullptr;
    }
    return g_pChain.get();
}

std::string Key(const char* pszKind, int64_t nSize, int64_t nInFlight) {
    return std::string(pszKind) + "/" + std::to_string(nSize) + "/" + std::to_string(nInFlight);
}

// Keeps nInFlight URBs on the loopback device: half OUT, half IN; each IN
// completed is replaced by a new pair, so the device's echo buffer is empty
// again once everything is drained. fnMore is asked after every IN.
bool DriveLoopback(CBenchDevice& device, uint32_t ulSize, uint32_t nInFlight, const std::function<bool()>& fnMore,
                   uint64_t* pnUrbs) {
    const std::vector<uint8_t> data(ulSize, 0x5A);
    CHostUsbDevice& usb = *device.pUsb;
    uint64_t ullId = 0;
    bool bFailed = false;
    auto wait = [&](simhost::CUrbResult& result) {
        if (!usb.WaitAnyTransfer(&ullId, &result) || !result.Ok()) bFailed = true;
        return !bFailed;
    };
    uint64_t nUrbs = 0;
    if (nInFlight == 1) {
        // One URB at a time: an OUT, then the IN of its echo.
        while (fnMore()) {
            simhost::CUrbResult result;
            usb.SubmitTransfer(device.ullPipeOut, false, ulSize, data.data(), &ullId);
            if (!wait(result)) break;
            usb.SubmitTransfer(device.ullPipeIn, true, ulSize, nullptr, &ullId);
            if (!wait(result)) break;
            if (result.aData.size() != ulSize) bFailed = true;
            nUrbs += 2;
        }
    } else {
        auto submitPair = [&] {
            usb.SubmitTransfer(device.ullPipeOut, false, ulSize, data.data(), &ullId);
            usb.SubmitTransfer(device.ullPipeIn, true, ulSize, nullptr, &ullId);
        };
        for (uint32_t i = 0; i < nInFlight / 2; ++i) submitPair();
        while (fnMore()) {
            simhost::CUrbResult result;
            while (wait(result) && result.aData.empty()) {
            }  // OUTs finishing
            if (bFailed) break;
            if (result.aData.size() != ulSize) bFailed = true;
            nUrbs += 2;
            submitPair();
        }
    }
    while (usb.OutstandingTransfers() > 0) {
        simhost::CUrbResult result;
        if (!usb.WaitAnyTransfer(&ullId, &result)) break;
    }
    *pnUrbs = nUrbs;
    return !bFailed;
}

void BM_ChainBulk(benchmark::State& state) {
    const uint32_t ulSize = static_cast<uint32_t>(state.range(0));
    const uint32_t nInFlight = static_cast<uint32_t>(state.range(1));
    const std::string strKey = Key("chain", ulSize, nInFlight);
    CChain* pChain = Chain(state, strKey);
    if (!pChain) return;
    auto it = state.begin();
    const auto end = state.end();
    const CUsage before = CUsage::Now();
    const auto start = std::chrono::steady_clock::now();
    uint64_t nUrbs = 0;
    const bool bOk = DriveLoopback(
        pChain->aDevices[0], ulSize, nInFlight, [&] { return it != end && (++it, true); }, &nUrbs);
    CRun run;
    run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.usage = CUsage::Now() - before;
    if (!bOk) return Skip(state, strKey, "a transfer failed");
    run.dUrbs = static_cast<double>(nUrbs);
    run.dBytes = static_cast<double>(ulSize) * run.dUrbs;
    run.dValue = run.dBytes / run.dSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(run.dBytes));
    Record(state, strKey, state.range(2), run);
}

void BM_ChainControl(benchmark::State& state) {
    CChain* pChain = Chain(state, "chain/control");
    if (!pChain) return;
    const CUsage before = CUsage::Now();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const simhost::CUrbResult result = pChain->aDevices[0].pUsb->GetDescriptor(
            URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1 /* device */, 0, 0, 18);
        if (!result.Ok() || result.aData.size() != 18) return Skip(state, "chain/control", "GET_DESCRIPTOR failed");
    }
    CRun run;
    run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.usage = CUsage::Now() - before;
    run.dUrbs = static_cast<double>(state.iterations());
    run.dValue = run.dSeconds / run.dUrbs;
    Record(state, "chain/control", state.range(0), run);
}

// ---- Raw loopback TCP ------------------------------------------------------------------------------

struct CRawPair {
    int client = -1;
    int server = -1;
    CRawPair() {
        int nPort = 0;
        const int listener = ListenOnLoopback(&nPort);
        client = ConnectToLoopback(nPort);
        if (client < 0) {
            close(listener);
            throw std::runtime_error("connect");
        }
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        const int nOne = 1;  // as the engine's sockets
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    }
    ~CRawPair() {
        close(client);
        close(server);
    }
};

// Reads nIn-byte messages and answers each with nOut bytes until the peer closes.
std::thread StartEcho(int fd, size_t nIn, size_t nOut) {
    return std::thread([fd, nIn, nOut] {
        std::vector<uint8_t> in(nIn), out(nOut, 0xA5);
        while (RecvAll(fd, in.data(), nIn) && SendAll(fd, out.data(), nOut)) {
        }
    });
}

void BM_RawBulk(benchmark::State& state) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const int64_t nInFlight = state.range(1);
    // The chain's URBs in flight are half OUT, half IN: as many messages as pairs.
    const int64_t nMessages = std::max<int64_t>(1, nInFlight / 2);
    auto pPair = std::make_unique<CRawPair>();
    std::thread echo = StartEcho(pPair->server, nSize, nSize);
    std::vector<uint8_t> out(nSize, 0x5A), in(nSize);
    bool bOk = true;
    const CUsage before = CUsage::Now();
    for (int64_t i = 0; i < nMessages && bOk; ++i) bOk = SendAll(pPair->client, out.data(), nSize);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!bOk || !RecvAll(pPair->client, in.data(), nSize) || !SendAll(pPair->client, out.data(), nSize)) {
            bOk = false;
            break;
        }
    }
    CRun run;
    run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int64_t i = 0; i < nMessages && bOk; ++i) bOk = RecvAll(pPair->client, in.data(), nSize);
    run.usage = CUsage::Now() - before;
    shutdown(pPair->client, SHUT_WR);
    echo.join();
    const std::string strKey = Key("raw", static_cast<int64_t>(nSize), nInFlight);
    if (!bOk) return Skip(state, strKey, "raw echo failed");
    run.dUrbs = 2.0 * static_cast<double>(state.iterations());
    run.dBytes = static_cast<double>(nSize) * run.dUrbs;
    run.dValue = run.dBytes / run.dSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(run.dBytes));
    Record(state, strKey, state.range(2), run);
}

// One request and its answer, in wire bytes.
struct CRoundTrip {
    uint32_t ulRequest = 0;
    uint32_t ulAnswer = 0;
};
// The control transfer's packets as the tap counted them.
std::optional<CRoundTrip> g_controlWire;
std::string g_strWireProblem;  // why the tap run gave no sizes
void MeasureWire();

void BM_RawPingPong(benchmark::State& state) {
    if (!g_controlWire && g_strWireProblem.empty()) MeasureWire();
    if (!g_controlWire) return Skip(state, "raw/control", g_strWireProblem);
    auto pPair = std::make_unique<CRawPair>();
    std::thread echo = StartEcho(pPair->server, g_controlWire->ulRequest, g_controlWire->ulAnswer);
    std::vector<uint8_t> out(g_controlWire->ulRequest, 1), in(g_controlWire->ulAnswer);
    bool bOk = true;
    const CUsage before = CUsage::Now();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendAll(pPair->client, out.data(), out.size()) || !RecvAll(pPair->client, in.data(), in.size())) {
            bOk = false;
            break;
        }
    }
    CRun run;
    run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.usage = CUsage::Now() - before;
    shutdown(pPair->client, SHUT_WR);
    echo.join();
    if (!bOk) return Skip(state, "raw/control", "raw ping-pong failed");
    run.dUrbs = static_cast<double>(state.iterations());
    run.dValue = run.dSeconds / run.dUrbs;
    Record(state, "raw/control", state.range(0), run);
}

// ---- The main job: storage ------------------------------------------------------------------

// Per 64 KiB chunk: command, data and status round trips of a WRITE(10) and of a READ(10).
struct CStorageWire {
    CRoundTrip aWrite[3];
    CRoundTrip aRead[3];
};
std::optional<CStorageWire> g_storageWire;

uint64_t StorageBytes() {
    // --urbs: 6 URBs per chunk written and read back.
    return g_nUrbs > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(g_nUrbs) / 6) * kStorageChunk : kStorageBytes;
}

// Writes and reads back ullBytes with the host stack's mass-storage driver on the chain's disk.
bool RunStorageJob(CChain& chain, uint64_t ullBytes, uint64_t ullSeed, CHostDeviceResult* pResult) {
    CBenchDevice& device = chain.aDevices[0];
    CHostStackOptions options;
    options.ullMassStorageTestBytes = ullBytes;
    options.ulMassStorageChunkBytes = kStorageChunk;
    for (size_t i = 0; i < device.enumeration.aInterfaces.size(); ++i) {
        const simhost::CSelectedInterface& intf = device.enumeration.aInterfaces[i];
        const simhost::CUsbInterfaceInfo* pDescriptor = device.enumeration.Descriptor(i);
        if (MatchClassDriver(intf) != EHostDriver::MassStorage || !pDescriptor) continue;
        CBenchRecorder recorder;
        const CHostDriverContext context{*device.pUsb, intf, *pDescriptor, options, recorder, ullSeed};
        const EHostDeviceState eState = RunMassStorageDriver(context);
        *pResult = recorder.Result();
        pResult->eState = eState;
        return pResult->Passed();
    }
    pResult->strError = "no mass-storage interface";
    return false;
}

// The round trips of one chunk around its data packet: the one before
// (command), its own, the one after (status); the same at every chunk.
bool FindChunkTrips(const std::vector<CRoundTrip>& aTrips, bool bWrite, CRoundTrip aChunk[3], std::string* pstrWhy) {
    size_t nFound = 0;
    for (size_t i = 1; i + 1 < aTrips.size(); ++i) {
        const uint32_t ulData = bWrite ? aTrips[i].ulRequest : aTrips[i].ulAnswer;
        if (ulData < kStorageChunk) continue;
        const CRoundTrip aThese[3] = {aTrips[i - 1], aTrips[i], aTrips[i + 1]};
        if (nFound == 0) std::copy(aThese, aThese + 3, aChunk);
        for (int j = 0; j < 3; ++j)
            if (aThese[j].ulRequest != aChunk[j].ulRequest || aThese[j].ulAnswer != aChunk[j].ulAnswer) {
                *pstrWhy = "the chunks' packet sizes differ";
                return false;
            }
        ++nFound;
    }
    if (nFound != kTapStorageBytes / kStorageChunk) {
        *pstrWhy = "found " + std::to_string(nFound) + " data packets of " + (bWrite ? "writes" : "reads") +
                   ", not " + std::to_string(kTapStorageBytes / kStorageChunk);
        return false;
    }
    return true;
}

// The URB packets of tap packets [nFrom, nTo), each request paired with its answer.
bool PairUrbPackets(const std::vector<CWireTap::CPacket>& aPackets, size_t nFrom, size_t nTo,
                    std::vector<CRoundTrip>* paTrips) {
    bool bPending = false;
    for (size_t i = nFrom; i < nTo; ++i) {
        const CWireTap::CPacket& packet = aPackets[i];
        if (packet.ulType != PType_Urb) continue;
        if (packet.bToServer == bPending) return false;
        if (packet.bToServer)
            paTrips->push_back({packet.ulSize, 0});
        else
            paTrips->back().ulAnswer = packet.ulSize;
        bPending = packet.bToServer;
    }
    return !bPending;
}

// Through the tap: one GET_DESCRIPTOR of the device descriptor and a small
// storage job; the sizes of their URB packets.
void MeasureWire() {
    g_pChain.reset();  // one server at a time
    CChainSetup setup;
    setup.eKind = sim::SimDeviceKind::MassStorage;
    setup.ullDiskBytes = kTapStorageBytes;
    setup.bTap = true;
    try {
        CChain chain(g_strHome, setup);
        const size_t nBeforeControl = chain.pTap->Packets().size();
        const simhost::CUrbResult control = chain.aDevices[0].pUsb->GetDescriptor(
            URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1 /* device */, 0, 0, 18);
        // The answer is noted before the client sees it: every packet is in the log now.
        const size_t nBeforeJob = chain.pTap->Packets().size();
        CHostDeviceResult result;
        if (!control.Ok() || !RunStorageJob(chain, kTapStorageBytes, 1, &result)) {
            g_strWireProblem = "the requests through the tap failed: " + result.strError;
            return;
        }
        const std::vector<CWireTap::CPacket> aPackets = chain.pTap->Packets();
        std::vector<CRoundTrip> aControl, aTrips;
        if (!PairUrbPackets(aPackets, nBeforeControl, nBeforeJob, &aControl) || aControl.size() != 1 ||
            !PairUrbPackets(aPackets, nBeforeJob, aPackets.size(), &aTrips)) {
            g_strWireProblem = "URB packets through the tap do not alternate request / answer";
            return;
        }
        CStorageWire wire;
        std::string strWhy;
        if (!FindChunkTrips(aTrips, true, wire.aWrite, &strWhy) || !FindChunkTrips(aTrips, false, wire.aRead, &strWhy)) {
            g_strWireProblem = "storage wire sizes: " + strWhy;
            return;
        }
        g_controlWire = aControl[0];
        g_storageWire = wire;
    } catch (const std::exception& e) {
        g_strWireProblem = std::string("tap chain: ") + e.what();
    }
}

CChainSetup StorageSetup() {
    CChainSetup setup;
    setup.eKind = sim::SimDeviceKind::MassStorage;
    setup.ullDiskBytes = std::max<uint64_t>(StorageBytes(), MiB);
    return setup;
}

// One storage job's figures, as its case's run.
void RecordStorageRun(benchmark::State& state, const std::string& strKey, const CHostDeviceResult& result,
                      const CUsage& before) {
    CRun run;
    run.usage = CUsage::Now() - before;
    run.dSeconds = result.dElapsedSeconds;
    run.dBytes = static_cast<double>(result.ullBytesWritten + result.ullBytesRead);
    run.dUrbs = static_cast<double>(result.ullTransfers);
    run.dValue = result.MegabytesPerSecond();
    state.SetIterationTime(run.dSeconds);
    state.SetBytesProcessed(static_cast<int64_t>(run.dBytes));
    Record(state, strKey, state.range(0), run);
}

void BM_ChainStorage(benchmark::State& state) {
    CChain* pChain = Chain(state, "chain/storage", StorageSetup());
    if (!pChain) return;
    for (auto _ : state) {
        const CUsage before = CUsage::Now();
        CHostDeviceResult result;
        if (!RunStorageJob(*pChain, StorageBytes(), 0x5EED0000ull + static_cast<uint64_t>(state.range(0)), &result))
            return Skip(state, "chain/storage", "storage job failed: " + result.strError);
        RecordStorageRun(state, "chain/storage", result, before);
    }
}

// The same job with resuming off at both ends: the requests and completions
// are neither numbered nor kept, which is what resuming costs.
void BM_ChainStorageWithoutResume(benchmark::State& state) {
    CChainSetup setup = StorageSetup();
    setup.bResume = false;
    CChain* pChain = Chain(state, "chain/storage-noresume", setup);
    if (!pChain) return;
    for (auto _ : state) {
        const CUsage before = CUsage::Now();
        CHostDeviceResult result;
        if (!RunStorageJob(*pChain, StorageBytes(), 0x5EED4000ull + static_cast<uint64_t>(state.range(0)), &result))
            return Skip(state, "chain/storage-noresume", "storage job failed: " + result.strError);
        RecordStorageRun(state, "chain/storage-noresume", result, before);
    }
}

// The same job while another client floods the server with requests and never
// reads the answers: its sends stall, and must hold up no one else.
void BM_ChainStorageBesideStalledPeer(benchmark::State& state) {
    CChain* pChain = Chain(state, "chain/storage-stalled", StorageSetup());
    if (!pChain) return;
    const int nPort = pChain->pController->Framework().WaitUntilListening(10000);
    const int fdStalled = ConnectToLoopback(nPort);
    if (fdStalled < 0) return Skip(state, "chain/storage-stalled", "the stalled peer could not connect");
    fcntl(fdStalled, F_SETFL, fcntl(fdStalled, F_GETFL) | O_NONBLOCK);
    const uint8_t aRequest[8] = {8, 0, 0, 0, PType_GetDevList, 0, 0, 0};
    const auto floodUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < floodUntil &&
           send(fdStalled, aRequest, sizeof aRequest, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof aRequest)) {
    }
    for (auto _ : state) {
        const CUsage before = CUsage::Now();
        CHostDeviceResult result;
        if (!RunStorageJob(*pChain, StorageBytes(), 0x5EED8000ull + static_cast<uint64_t>(state.range(0)), &result)) {
            close(fdStalled);
            return Skip(state, "chain/storage-stalled", "storage job failed: " + result.strError);
        }
        RecordStorageRun(state, "chain/storage-stalled", result, before);
    }
    close(fdStalled);
}

void BM_RawStorage(benchmark::State& state) {
    if (!g_storageWire && g_strWireProblem.empty()) MeasureWire();
    if (!g_storageWire) return Skip(state, "raw/storage", g_strWireProblem);
    const CStorageWire wire = *g_storageWire;
    const uint64_t nChunks = StorageBytes() / kStorageChunk;
    for (auto _ : state) {
        auto pPair = std::make_unique<CRawPair>();
        // The device's side: every request read whole, then its answer, until the client closes.
        std::thread device([&] {
            std::vector<uint8_t> buffer(2 * kStorageChunk + 4096, 0xA5);
            for (;;)
                for (const CRoundTrip* pTrips : {wire.aWrite, wire.aRead})
                    for (uint64_t c = 0; c < nChunks; ++c)
                        for (int j = 0; j < 3; ++j)
                            if (!RecvAll(pPair->server, buffer.data(), pTrips[j].ulRequest) ||
                                !SendAll(pPair->server, buffer.data(), pTrips[j].ulAnswer))
                                return;
        });
        std::vector<uint8_t> buffer(2 * kStorageChunk + 4096, 0x5A);
        bool bOk = true;
        // The job as often as it takes to fill the window: one pass is short and noisy.
        uint64_t nPasses = 0;
        const CUsage before = CUsage::Now();
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        do {
            for (const CRoundTrip* pTrips : {wire.aWrite, wire.aRead})
                for (uint64_t c = 0; c < nChunks && bOk; ++c)
                    for (int j = 0; j < 3 && bOk; ++j)
                        bOk = SendAll(pPair->client, buffer.data(), pTrips[j].ulRequest) &&
                              RecvAll(pPair->client, buffer.data(), pTrips[j].ulAnswer);
            ++nPasses;
        } while (bOk && g_nUrbs == 0 && elapsed() < kWindowSeconds);
        CRun run;
        run.dSeconds = elapsed();
        run.usage = CUsage::Now() - before;
        shutdown(pPair->client, SHUT_RDWR);
        device.join();
        if (!bOk) return Skip(state, "raw/storage", "raw storage pattern failed");
        run.dBytes = 2.0 * static_cast<double>(nPasses * nChunks * kStorageChunk);
        run.dUrbs = 6.0 * static_cast<double>(nPasses * nChunks);
        run.dValue = run.dBytes / 1e6 / run.dSeconds;
        state.SetIterationTime(run.dSeconds);
        state.SetBytesProcessed(static_cast<int64_t>(run.dBytes));
        Record(state, "raw/storage", state.range(0), run);
    }
}

// ---- Devices on one connection -------------------------------------------------------------

constexpr int64_t kDeviceCounts[] = {1, 15, 32};
constexpr int64_t kDeviceSizes[] = {64 * 1024, 512};

std::string DevicesKey(int64_t nDevices, int64_t nSize) {
    return "devices/" + std::to_string(nDevices) + "/" + std::to_string(nSize);
}

// Every case runs on a machine with as many devices as the largest asks for;
// the smaller cases drive only some of them.
CChainSetup DevicesSetup() {
    CChainSetup setup;
    setup.nDevices = static_cast<size_t>(*std::max_element(std::begin(kDeviceCounts), std::end(kDeviceCounts)));
    return setup;
}

// nDevices host threads, one per device, 8 in flight each; the figure is
// the time per URB of one device (window x devices / URBs), so that it
// stays where one device's is when the aggregate scales.
void BM_ChainDevices(benchmark::State& state) {
    const size_t nDevices = static_cast<size_t>(state.range(0));
    const uint32_t ulSize = static_cast<uint32_t>(state.range(1));
    const std::string strKey = DevicesKey(state.range(0), state.range(1));
    CChain* pChain = Chain(state, strKey, DevicesSetup());
    if (!pChain) return;
    if (pChain->aDevices.size() < nDevices) return Skip(state, strKey, pChain->strPlugProblem);
    for (auto _ : state) {
        std::atomic<bool> bMeasuring{false}, bStop{false}, bFailed{false};
        std::atomic<uint64_t> nCounted{0};
        // --urbs: each device does its share, and the window ends when all are done.
        const uint64_t nShare = g_nUrbs > 0 ? std::max<uint64_t>(2, static_cast<uint64_t>(g_nUrbs) / nDevices) : 0;
        std::vector<std::thread> aThreads;
        for (size_t d = 0; d < nDevices; ++d)
            aThreads.emplace_back([&, d] {
                uint64_t nMine = 0, nAll = 0;
                auto more = [&] {
                    if (bMeasuring.load(std::memory_order_relaxed)) nMine += 2;
                    return nShare ? nMine < nShare : !bStop.load(std::memory_order_relaxed);
                };
                if (!DriveLoopback(pChain->aDevices[d], ulSize, 8, more, &nAll)) bFailed = true;
                nCounted += nMine;
            });
        // A moment for every thread to fill its queue before the window opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(nShare ? 0 : 100));
        const CUsage before = CUsage::Now();
        const auto start = std::chrono::steady_clock::now();
        bMeasuring = true;
        if (!nShare) std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
        bStop = true;
        if (nShare)
            for (auto& thread : aThreads) thread.join();
        CRun run;
        run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.usage = CUsage::Now() - before;
        for (auto& thread : aThreads)
            if (thread.joinable()) thread.join();
        if (bFailed) return Skip(state, strKey, "a transfer failed");
        run.dUrbs = static_cast<double>(nCounted.load());
        run.dBytes = static_cast<double>(ulSize) * run.dUrbs;
        run.dValue = run.dUrbs > 0 ? run.dSeconds * static_cast<double>(nDevices) / run.dUrbs : 0;
        state.SetIterationTime(run.dSeconds);
        state.SetBytesProcessed(static_cast<int64_t>(run.dBytes));
        Record(state, strKey, state.range(2), run);
    }
}

// ---- Registration ---------------------------------------------------------------------------

constexpr int64_t kSizes[] = {512, 16 * 1024, 64 * 1024};
constexpr int64_t kInFlight[] = {1, 8};

// --urbs: iterations for about that many URBs (a bulk iteration is two).
benchmark::internal::Benchmark* Amount(benchmark::internal::Benchmark* b, int64_t nUrbsPerIteration) {
    if (g_nUrbs > 0) return b->Iterations(std::max<int64_t>(1, g_nUrbs / nUrbsPerIteration));
    return b->MinTime(0.5);
}

// Each case runs raw, then chain, then raw again, ... so that the machine's
// drift over the run falls on both sides alike; a ratio is taken between the
// runs of one repetition only.
void RegisterInterleaved(int nRepetitions) {
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight)
            for (int64_t i = 0; i < nRepetitions; ++i)
                for (auto [pszName, fn] : {std::pair{"BM_RawBulk", &BM_RawBulk}, std::pair{"BM_ChainBulk", &BM_ChainBulk}})
                    Amount(benchmark::RegisterBenchmark(pszName, fn)
                               ->Args({nSize, nInFlight, i})
                               ->ArgNames({"bytes", "in_flight", "rep"})
                               ->UseRealTime(),
                           2);
    for (int64_t i = 0; i < nRepetitions; ++i)
        for (auto [pszName, fn] : {std::pair{"BM_RawPingPong", &BM_RawPingPong}, std::pair{"BM_ChainControl", &BM_ChainControl}})
            Amount(benchmark::RegisterBenchmark(pszName, fn)->Arg(i)->ArgName("rep")->UseRealTime(), 1);
    for (int64_t i = 0; i < nRepetitions; ++i)
        for (auto [pszName, fn] : {std::pair{"BM_RawStorage", &BM_RawStorage}, std::pair{"BM_ChainStorage", &BM_ChainStorage},
                                   std::pair{"BM_ChainStorageWithoutResume", &BM_ChainStorageWithoutResume},
                                   std::pair{"BM_ChainStorageBesideStalledPeer", &BM_ChainStorageBesideStalledPeer}})
            benchmark::RegisterBenchmark(pszName, fn)
                ->Arg(i)
                ->ArgName("rep")
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    for (int64_t nSize : kDeviceSizes)
        for (int64_t i = 0; i < nRepetitions; ++i)
            for (int64_t nDevices : kDeviceCounts)
                benchmark::RegisterBenchmark("BM_ChainDevices", &BM_ChainDevices)
                    ->Args({nDevices, nSize, i})
                    ->ArgNames({"devices", "bytes", "rep"})
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
}

// ---- Report ---------------------------------------------------------------------------------

// a/b of each repetition: median, lowest and highest; and the medians of a and b.
struct CRatio {
    double dMedian = 0, dLow = 0, dHigh = 0, dA = 0, dB = 0;
    size_t nRuns = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool RatioOf(const std::string& strA, const std::string& strB, CRatio& ratio,
             const std::function<double(const CRun&)>& fnFigure = [](const CRun& r) { return r.dValue; }) {
    const auto a = g_mapRuns.find(strA);
    const auto b = g_mapRuns.find(strB);
    if (a == g_mapRuns.end() || b == g_mapRuns.end()) return false;
    std::vector<double> vecRatios, vecA, vecB;
    for (const auto& [nRep, runA] : a->second) {
        const auto it = b->second.find(nRep);
        if (it == b->second.end() || fnFigure(it->second) <= 0) continue;
        vecA.push_back(fnFigure(runA));
        vecB.push_back(fnFigure(it->second));
        vecRatios.push_back(vecA.back() / vecB.back());
    }
    if (vecRatios.empty()) return false;
    ratio.dMedian = Median(vecRatios);
    ratio.dLow = *std::min_element(vecRatios.begin(), vecRatios.end());
    ratio.dHigh = *std::max_element(vecRatios.begin(), vecRatios.end());
    ratio.dA = Median(vecA);
    ratio.dB = Median(vecB);
    ratio.nRuns = vecRatios.size();
    return true;
}

// Median over the repetitions of one figure of one case.
std::optional<double> MedianOf(const std::string& strKey, const std::function<double(const CRun&)>& fnFigure) {
    const auto it = g_mapRuns.find(strKey);
    if (it == g_mapRuns.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v;
    for (const auto& [nRep, run] : it->second) v.push_back(fnFigure(run));
    return Median(v);
}

struct CTarget {
    std::string strWhat;
    std::string strMeasured;
    std::string strTarget;
    std::optional<bool> bMet;  // none: not measured
};
std::vector<CTarget> g_aTargets;

void AddTarget(const std::string& strWhat, const std::string& strTarget, bool bFound, const CRatio& r, bool bAtMost,
               double dLimit, const std::string& strWhyMissing) {
    char szMeasured[96] = "";
    if (bFound)
        std::snprintf(szMeasured, sizeof szMeasured, "%.2f (%.2f-%.2f)", r.dMedian, r.dLow, r.dHigh);
    g_aTargets.push_back({strWhat, bFound ? szMeasured : "not measured: " + strWhyMissing, strTarget,
                          bFound ? std::optional<bool>(bAtMost ? r.dMedian <= dLimit : r.dMedian >= dLimit)
                                 : std::nullopt});
}

std::string SkippedWhy(const std::string& strKey) {
    const auto it = g_mapSkipped.find(strKey);
    return it == g_mapSkipped.end() ? "not run" : it->second;
}

void PrintRatios() {
    std::printf("\nChain beside raw loopback TCP, medians over interleaved repetitions (ratio = chain / raw, low-high):\n");
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight) {
            CRatio r;
            if (!RatioOf(Key("chain", nSize, nInFlight), Key("raw", nSize, nInFlight), r)) continue;
            std::printf("  bulk %6lld B x %lld in flight: chain %9.1f MB/s, raw %9.1f MB/s, ratio %.2f (%.2f-%.2f, %zu runs)%s\n",
                        static_cast<long long>(nSize), static_cast<long long>(nInFlight), r.dA / 1e6, r.dB / 1e6,
                        r.dMedian, r.dLow, r.dHigh, r.nRuns, nSize == 64 * 1024 && nInFlight == 8 ? "  (target >= 0.80)" : "");
        }
    CRatio r;
    if (RatioOf("chain/control", "raw/control", r))
        std::printf("  control round trip: chain %.1f us, raw ping-pong %.1f us, ratio %.2f (%.2f-%.2f, %zu runs)  (target <= 1.50)\n",
                    r.dA * 1e6, r.dB * 1e6, r.dMedian, r.dLow, r.dHigh, r.nRuns);
    if (RatioOf("chain/storage", "raw/storage", r))
        std::printf("  storage %llu MiB written and read back in %u KiB chunks: chain %.1f MB/s, raw pattern %.1f MB/s, "
                    "ratio %.2f (%.2f-%.2f, %zu runs)  (target >= 0.80)\n",
                    static_cast<unsigned long long>(StorageBytes() / MiB), kStorageChunk / 1024, r.dA, r.dB, r.dMedian,
                    r.dLow, r.dHigh, r.nRuns);
    if (g_controlWire)
        std::printf("  control wire bytes (request/answer, counted by a tap): %u/%u\n", g_controlWire->ulRequest,
                    g_controlWire->ulAnswer);
    if (g_storageWire) {
        const CStorageWire& w = *g_storageWire;
        std::printf("  storage wire bytes per chunk (request/answer, counted by a tap): write %u/%u, %u/%u, %u/%u; "
                    "read %u/%u, %u/%u, %u/%u\n",
                    w.aWrite[0].ulRequest, w.aWrite[0].ulAnswer, w.aWrite[1].ulRequest, w.aWrite[1].ulAnswer,
                    w.aWrite[2].ulRequest, w.aWrite[2].ulAnswer, w.aRead[0].ulRequest, w.aRead[0].ulAnswer,
                    w.aRead[1].ulRequest, w.aRead[1].ulAnswer, w.aRead[2].ulRequest, w.aRead[2].ulAnswer);
    } else if (!g_strWireProblem.empty()) {
        std::printf("  raw sides of control and storage: %s\n", g_strWireProblem.c_str());
    }

    // Cost per URB: whole process, raw's echo thread included.
    std::printf("\nCost per URB (raw: per message each way), medians; whole process from getrusage:\n");
    std::printf("  %-22s %12s %12s %12s %12s\n", "case", "us/URB", "CPU us/URB", "CPU ms/MB", "csw/URB");
    std::vector<std::string> aKeys;
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight)
            for (const char* pszSide : {"raw", "chain"}) aKeys.push_back(Key(pszSide, nSize, nInFlight));
    for (const char* psz : {"raw/control", "chain/control", "raw/storage", "chain/storage"}) aKeys.push_back(psz);
    for (int64_t nSize : kDeviceSizes)
        for (int64_t nDevices : kDeviceCounts) aKeys.push_back(DevicesKey(nDevices, nSize));
    for (const std::string& strKey : aKeys) {
        const auto secondsPerUrb = MedianOf(strKey, [](const CRun& run) { return run.SecondsPerUrb(); });
        if (!secondsPerUrb) continue;
        const double dCpuPerMb = MedianOf(strKey, [](const CRun& run) { return run.CpuPerMegabyte(); }).value_or(0);
        std::printf("  %-22s %12.2f %12.2f %12.3f %12.2f\n", strKey.c_str(), *secondsPerUrb * 1e6,
                    MedianOf(strKey, [](const CRun& run) { return run.CpuPerUrb(); }).value_or(0) * 1e6,
                    dCpuPerMb * 1e3, MedianOf(strKey, [](const CRun& run) { return run.SwitchesPerUrb(); }).value_or(0));
    }
    std::printf("  (devices/N/S: the whole process per URB of all N devices; us/URB there is the window over all URBs)\n");

    std::printf("\nCPU per MB, chain / raw (same process, interleaved):\n");
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight)
            if (RatioOf(Key("chain", nSize, nInFlight), Key("raw", nSize, nInFlight), r,
                        [](const CRun& run) { return run.CpuPerMegabyte(); }))
                std::printf("  bulk %6lld B x %lld in flight: chain %.3f ms/MB, raw %.3f ms/MB, ratio %.2f (%.2f-%.2f)%s\n",
                            static_cast<long long>(nSize), static_cast<long long>(nInFlight), r.dA * 1e3, r.dB * 1e3,
                            r.dMedian, r.dLow, r.dHigh, nSize == 64 * 1024 && nInFlight == 8 ? "  (target <= 1.50)" : "");
    if (RatioOf("chain/storage", "raw/storage", r, [](const CRun& run) { return run.CpuPerMegabyte(); }))
        std::printf("  storage: chain %.3f ms/MB, raw pattern %.3f ms/MB, ratio %.2f (%.2f-%.2f)\n", r.dA * 1e3,
                    r.dB * 1e3, r.dMedian, r.dLow, r.dHigh);

    // The target reads "time per URB" as the time the connection takes per URB
    // of all its devices (window / every device's URBs): the devices must not
    // slow one another down. The time one device waits per URB is shown too.
    std::printf("\nDevices on one connection, 8 in flight each (time per URB = window / the URBs of all devices; "
                "ratio to 1 device in the same repetition; per device = that x devices):\n");
    const auto fnPerUrb = [](const CRun& run) { return run.SecondsPerUrb(); };
    for (int64_t nSize : kDeviceSizes)
        for (int64_t nDevices : kDeviceCounts) {
            const std::string strKey = DevicesKey(nDevices, nSize);
            if (!RatioOf(strKey, DevicesKey(1, nSize), r, fnPerUrb)) {
                std::printf("  %2lld devices x %6lld B: skipped: %s\n", static_cast<long long>(nDevices),
                            static_cast<long long>(nSize), SkippedWhy(strKey).c_str());
                continue;
            }
            const double dMegabytes = MedianOf(strKey, [](const CRun& run) { return run.dBytes / run.dSeconds / 1e6; }).value_or(0);
            std::printf("  %2lld devices x %6lld B: %8.2f us per URB (%8.2f per device), all together %9.1f MB/s, ratio %.2f (%.2f-%.2f)%s\n",
                        static_cast<long long>(nDevices), static_cast<long long>(nSize), r.dA * 1e6,
                        r.dA * 1e6 * static_cast<double>(nDevices), dMegabytes, r.dMedian, r.dLow, r.dHigh,
                        nDevices == 15 ? "  (target <= 1.50)" : "");
        }
    // Every target from one run.
    CRatio t;
    bool bFound = RatioOf(Key("chain", 64 * 1024, 8), Key("raw", 64 * 1024, 8), t);
    AddTarget("bulk 64 KiB x 8 in flight, chain / raw throughput", ">= 0.80", bFound, t, false, 0.80,
              SkippedWhy(Key("chain", 64 * 1024, 8)));
    bFound = RatioOf("chain/control", "raw/control", t);
    AddTarget("control round trip, chain / raw ping-pong", "<= 1.50", bFound, t, true, 1.50, SkippedWhy("chain/control"));
    bFound = RatioOf("chain/storage", "raw/storage", t);
    AddTarget("storage job, chain / raw pattern throughput", ">= 0.80", bFound, t, false, 0.80,
              g_mapSkipped.count("raw/storage") ? SkippedWhy("raw/storage") : SkippedWhy("chain/storage"));
    bFound = RatioOf("chain/storage", "chain/storage-noresume", t);
    AddTarget("storage job with resuming (numbered, kept) / without it", ">= 0.95", bFound, t, false, 0.95,
              SkippedWhy("chain/storage-noresume"));
    bFound = RatioOf("chain/storage-stalled", "chain/storage", t);
    AddTarget("storage job beside a peer that stopped reading, / without it", ">= 0.80", bFound, t, false, 0.80,
              SkippedWhy("chain/storage-stalled"));
    bFound = RatioOf(Key("chain", 64 * 1024, 8), Key("raw", 64 * 1024, 8), t,
                     [](const CRun& run) { return run.CpuPerMegabyte(); });
    AddTarget("CPU per MB at 64 KiB x 8, chain / raw", "<= 1.50", bFound, t, true, 1.50,
              SkippedWhy(Key("chain", 64 * 1024, 8)));
    for (int64_t nSize : kDeviceSizes) {
        bFound = RatioOf(DevicesKey(15, nSize), DevicesKey(1, nSize), t, fnPerUrb);
        AddTarget("15 devices on one connection at " + (nSize >= 1024 ? std::to_string(nSize / 1024) + " KiB" : std::to_string(nSize) + " B") +
                      ", time per URB / 1 device's",
                  "<= 1.50", bFound, t, true, 1.50, SkippedWhy(DevicesKey(15, nSize)));
    }
    std::printf("\nTargets (median ratio, low-high over repetitions):\n");
    size_t nMet = 0, nMeasured = 0;
    for (const CTarget& target : g_aTargets) {
        std::printf("  %-68s %-22s target %-8s %s\n", target.strWhat.c_str(), target.strMeasured.c_str(),
                    target.strTarget.c_str(), !target.bMet ? "NOT MEASURED" : *target.bMet ? "met" : "NOT MET");
        if (!target.bMet) continue;
        ++nMeasured;
        if (*target.bMet) ++nMet;
    }
    std::printf("  %zu of %zu targets met (%zu measured)\n", nMet, g_aTargets.size(), nMeasured);
    std::printf("  (syscalls per URB, counted by the kernel: scripts/bench-syscalls.sh [FILTER] [URBS])\n");
}

// Takes "--name=N" out of argv; false when it is not there.
bool TakeNumberOption(int& argc, char** argv, const std::string& strName, int64_t* pnValue) {
    const std::string strPrefix = "--" + strName + "=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind(strPrefix, 0) == 0) {
            *pnValue = std::atoll(argv[i] + strPrefix.size());
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The server engine writes its profile: keep it out of the user's.
    char szHome[] = "/tmp/orvex-chainbench-XXXXXX";
    if (!mkdtemp(szHome)) return 1;
    g_strHome = szHome;
    for (const char* pszName : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(pszName, (g_strHome + "/" + pszName).c_str(), 1);

    int64_t nRepetitions = 3;
    if (TakeNumberOption(argc, argv, "repetitions", &nRepetitions)) nRepetitions = std::max<int64_t>(1, nRepetitions);
    if (TakeNumberOption(argc, argv, "urbs", &g_nUrbs)) g_nUrbs = std::max<int64_t>(2, g_nUrbs);
    RegisterInterleaved(static_cast<int>(nRepetitions));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_pChain.reset();
    PrintRatios();
    std::error_code ec;
    std::filesystem::remove_all(g_strHome, ec);
    return 0;
}
