// The whole chain in one process: host stack -> virtual bus -> client engine
// -> loopback TCP -> server engine -> stub -> simulated loopback device, and
// back. Bulk OUT/IN pairs of 512 B, 16 KiB and 64 KiB with 1 and 8 URBs in
// flight, and the round trip of a small control transfer (GET_DESCRIPTOR of
// the device descriptor), each beside raw loopback TCP doing the same: an
// echo of the same sizes with the same number of messages in flight, and a
// ping-pong of the control request's and answer's wire sizes. Raw and chain
// runs of each case alternate; the ratios, with their spread over the
// repetitions, are printed at the end.
//
// Bytes counted: every byte the device's data moved, both directions (an
// OUT of S and its echo IN of S count 2 S; the raw echo counts the same).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "common/protocol/UrbLayout.h"
#include "server/engine/ServerDeviceController.h"
#include "sim/client/HostEnumerator.h"
#include "sim/client/HostUsbDevice.h"
#include "sim/client/SimVirtualBus.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimLoopbackDevice.h"
#include "sim/server/SimServerPlatform.h"

#ifndef ORVEX_STUB_INF
#error "ORVEX_STUB_INF must name the stub driver's INF file"
#endif

namespace {

using namespace orvex;

// ---- The chain ------------------------------------------------------------------------------

// The host side of the client machine: the bench thread drives the device itself.
class CBenchHost final : public ISimBusListener {
public:
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        std::lock_guard lock(m_mutex);
        m_pDevice = pDevice;
        m_cv.notify_all();
    }
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>&) override {}
    std::shared_ptr<CSimBusDevice> WaitForDevice() {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_pDevice != nullptr; });
        return m_pDevice;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::shared_ptr<CSimBusDevice> m_pDevice;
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

class CNullRecorder final : public IHostResultRecorder {
public:
    void Update(const std::function<void(CHostDeviceResult&)>& fn) override { fn(m_result); }

private:
    CHostDeviceResult m_result;
};

struct CChain {
    std::string strProgramDir;
    std::shared_ptr<sim::CSimServerMachine> pMachine;
    std::unique_ptr<IServerPlatform> pServerPlatform;
    CQuietObserver observer;
    std::unique_ptr<CServerDeviceController> pController;
    std::shared_ptr<CBenchHost> pHost = std::make_shared<CBenchHost>();
    std::shared_ptr<CSimVirtualBus> pBus;
    std::unique_ptr<CBenchClientPlatform> pClientPlatform;
    std::unique_ptr<CClientFramework> pClient;
    SERVER_INFO* pServer = nullptr;
    std::unique_ptr<CHostUsbDevice> pDevice;
    uint64_t ullPipeOut = 0;
    uint64_t ullPipeIn = 0;

    explicit CChain(const std::string& strHome) {
        // The stub's INF lies in "drivers" beside the program.
        strProgramDir = strHome + "/program";
        std::filesystem::create_directories(strProgramDir + "/drivers");
        std::filesystem::copy_file(ORVEX_STUB_INF, strProgramDir + "/drivers/mirelo-stub.inf",
                                   std::filesystem::copy_options::overwrite_existing);
        pMachine = std::make_shared<sim::CSimServerMachine>();
        if (!pMachine->Plug(sim::CreateSimDevice(sim::SimDeviceKind::Loopback))) throw std::runtime_error("plug");
        pServerPlatform = sim::CreateSimServerPlatform(pMachine, strProgramDir + "/orvex-serverd");
        pMachine->WaitForNotifications();
        SERVER_FRAMEWORK_OPTIONS serverOptions;
        serverOptions.nPort = 0;
        serverOptions.bOpenLog = false;
        pController = std::make_unique<CServerDeviceController>(*pServerPlatform, observer, serverOptions);
        if (!pController->Init()) throw std::runtime_error("server init");
        pController->WaitForShareJobs();
        for (const DEV_INFO& item : pController->Items())
            if (!item.bShared) pController->Share(item.nDevIndex);
        pController->WaitForShareJobs();
        // Before the client exists: its network manager sets the class-wide listening port.
        const int32_t nPort = pController->Framework().WaitUntilListening(10000);
        if (nPort == 0) throw std::runtime_error("server not listening");

        pBus = CSimVirtualBus::Create(pHost);
        pClientPlatform = std::make_unique<CBenchClientPlatform>(pBus);
        CLIENT_FRAMEWORK_OPTIONS clientOptions;
        clientOptions.pPlatform = pClientPlatform.get();
        clientOptions.bOpenLog = false;
        pClient = std::make_unique<CClientFramework>(clientOptions);
        pServer = pClient->ConnectWithServer(u"127.0.0.1", static_cast<uint32_t>(nPort));
        auto pList = std::make_unique<DEVICE_LIST_BUFFER>();
        if (!pServer || !pClient->AuthenticateWithServer(pServer, u"") || !pClient->GetSharedDeviceList(pServer, *pList) ||
            !pClient->ConnectToDevice(pServer, 0))
            throw std::runtime_error("attach");

        std::shared_ptr<CSimBusDevice> pBusDevice = pHost->WaitForDevice();
        if (!pBusDevice) throw std::runtime_error("no virtual device");
        pDevice = std::make_unique<CHostUsbDevice>(pBusDevice, 0);
        CNullRecorder recorder;
        CHostEnumeration enumeration;
        if (!EnumerateHostDevice(*pDevice, recorder, &enumeration)) throw std::runtime_error("enumeration");
        for (const auto& intf : enumeration.aInterfaces)
            for (const auto& pipe : intf.aPipes) {
                if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_OUT) ullPipeOut = pipe.ullPipeHandle;
                if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_IN) ullPipeIn = pipe.ullPipeHandle;
            }
        if (!ullPipeOut || !ullPipeIn) throw std::runtime_error("no loopback pipes");
    }
    ~CChain() {
        pDevice.reset();
        if (pClient && pServer) {
            pClient->DisconnectDevice(pServer, 0, 1);
            pClient->Disconnect(pServer);
        }
        pClient.reset();
        pClientPlatform.reset();
        if (pBus) pBus->Shutdown();
        pController.reset();
        pServerPlatform.reset();
    }
};

std::unique_ptr<CChain> g_pChain;
std::string g_strHome;
// Each repetition's figure (bytes per second, or seconds per round trip), by
// repetition: the library calls a benchmark several times while it sizes the
// run, and only its last call stands.
std::map<std::string, std::map<int64_t, double>> g_mapResults;

CChain* Chain(benchmark::State& state) {
    if (!g_pChain) {
        try {
            g_pChain = std::make_unique<CChain>(g_strHome);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return nullptr;
        }
    }
    return g_pChain.get();
}

std::string Key(const char* pszKind, int64_t nSize, int64_t nInFlight) {
    return std::string(pszKind) + "/" + std::to_string(nSize) + "/" + std::to_string(nInFlight);
}

void BM_ChainBulk(benchmark::State& state) {
    CChain* pChain = Chain(state);
    if (!pChain) return;
    const uint32_t ulSize = static_cast<uint32_t>(state.range(0));
    const uint32_t nInFlight = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t> data(ulSize, 0x5A);
    CHostUsbDevice& device = *pChain->pDevice;
    uint64_t ullId = 0;
    bool bFailed = false;
    auto wait = [&](simhost::CUrbResult& result) {
        if (!device.WaitAnyTransfer(&ullId, &result) || !result.Ok()) bFailed = true;
        return !bFailed;
    };
    const auto start = std::chrono::steady_clock::now();
    if (nInFlight == 1) {
        // One URB at a time: an OUT, then the IN of its echo.
        for (auto _ : state) {
            simhost::CUrbResult result;
            device.SubmitTransfer(pChain->ullPipeOut, false, ulSize, data.data(), &ullId);
            if (!wait(result)) break;
            device.SubmitTransfer(pChain->ullPipeIn, true, ulSize, nullptr, &ullId);
            if (!wait(result)) break;
            if (result.aData.size() != ulSize) bFailed = true;
        }
    } else {
        // Half OUT, half IN; each IN completed is replaced by a new pair, so the
        // device's echo buffer is empty again once everything is drained.
        auto submitPair = [&] {
            device.SubmitTransfer(pChain->ullPipeOut, false, ulSize, data.data(), &ullId);
            device.SubmitTransfer(pChain->ullPipeIn, true, ulSize, nullptr, &ullId);
        };
        for (uint32_t i = 0; i < nInFlight / 2; ++i) submitPair();
        for (auto _ : state) {
            simhost::CUrbResult result;
            while (wait(result) && result.aData.empty()) {
            }  // OUTs finishing
            if (bFailed) break;
            if (result.aData.size() != ulSize) bFailed = true;
            submitPair();
        }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (device.OutstandingTransfers() > 0) {
        simhost::CUrbResult result;
        if (!device.WaitAnyTransfer(&ullId, &result)) break;
    }
    if (bFailed) {
        state.SkipWithError("a transfer failed");
        return;
    }
    const double dBytes = 2.0 * static_cast<double>(ulSize) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(dBytes));
    g_mapResults[Key("chain", ulSize, nInFlight)][state.range(2)] = dBytes / dSeconds;
}

void BM_ChainControl(benchmark::State& state) {
    CChain* pChain = Chain(state);
    if (!pChain) return;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const simhost::CUrbResult result = pChain->pDevice->GetDescriptor(
            URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1 /* device */, 0, 0, 18);
        if (!result.Ok() || result.aData.size() != 18) {
            state.SkipWithError("GET_DESCRIPTOR failed");
            return;
        }
    }
    g_mapResults["chain/control"][state.range(0)] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
}

// ---- Raw loopback TCP ------------------------------------------------------------------------------

struct CRawPair {
    int client = -1;
    int server = -1;
    CRawPair() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
            throw std::runtime_error("listen");
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
        server = accept(listener, nullptr, nullptr);
        close(listener);
        const int nOne = 1;  // as the engine's sockets
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    }
    ~CRawPair() {
        close(client);
        close(server);
    }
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
    for (int64_t i = 0; i < nMessages && bOk; ++i) bOk = SendAll(pPair->client, out.data(), nSize);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!bOk || !RecvAll(pPair->client, in.data(), nSize) || !SendAll(pPair->client, out.data(), nSize)) {
            bOk = false;
            break;
        }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int64_t i = 0; i < nMessages && bOk; ++i) bOk = RecvAll(pPair->client, in.data(), nSize);
    shutdown(pPair->client, SHUT_WR);
    echo.join();
    if (!bOk) {
        state.SkipWithError("raw echo failed");
        return;
    }
    const double dBytes = 2.0 * static_cast<double>(nSize) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(dBytes));
    g_mapResults[Key("raw", static_cast<int64_t>(nSize), nInFlight)][state.range(2)] = dBytes / dSeconds;
}

// The control transfer's packets on the wire: URB_REQ header, URB packet header, URB; the answer adds the 18 bytes.
constexpr size_t kControlRequestBytes = URB_REQ_HEADER_SIZE + 28 + 136;
constexpr size_t kControlAnswerBytes = kControlRequestBytes + 18;

void BM_RawPingPong(benchmark::State& state) {
    auto pPair = std::make_unique<CRawPair>();
    std::thread echo = StartEcho(pPair->server, kControlRequestBytes, kControlAnswerBytes);
    std::vector<uint8_t> out(kControlRequestBytes, 1), in(kControlAnswerBytes);
    bool bOk = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendAll(pPair->client, out.data(), out.size()) || !RecvAll(pPair->client, in.data(), in.size())) {
            bOk = false;
            break;
        }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown(pPair->client, SHUT_WR);
    echo.join();
    if (!bOk) {
        state.SkipWithError("raw ping-pong failed");
        return;
    }
    g_mapResults["raw/control"][state.range(0)] = dSeconds / static_cast<double>(state.iterations());
}

constexpr int64_t kSizes[] = {512, 16 * 1024, 64 * 1024};
constexpr int64_t kInFlight[] = {1, 8};

// Each case runs raw, then chain, then raw again, ... so that the machine's
// drift over the run falls on both sides alike; a ratio is taken between the
// runs of one repetition only.
void RegisterInterleaved(int nRepetitions) {
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight)
            for (int64_t i = 0; i < nRepetitions; ++i)
                for (auto [pszName, fn] : {std::pair{"BM_RawBulk", &BM_RawBulk}, std::pair{"BM_ChainBulk", &BM_ChainBulk}})
                    benchmark::RegisterBenchmark(pszName, fn)
                        ->Args({nSize, nInFlight, i})
                        ->ArgNames({"bytes", "in_flight", "rep"})
                        ->UseRealTime()
                        ->MinTime(0.5);
    for (int64_t i = 0; i < nRepetitions; ++i)
        for (auto [pszName, fn] : {std::pair{"BM_RawPingPong", &BM_RawPingPong}, std::pair{"BM_ChainControl", &BM_ChainControl}})
            benchmark::RegisterBenchmark(pszName, fn)->Arg(i)->ArgName("rep")->UseRealTime()->MinTime(0.5);
}

// chain/raw of each repetition: median, lowest and highest.
struct CRatio {
    double dMedian = 0, dLow = 0, dHigh = 0, dChain = 0, dRaw = 0;
    size_t nRuns = 0;
};
bool RatioOf(const std::string& strChain, const std::string& strRaw, CRatio& ratio) {
    const auto chain = g_mapResults.find(strChain);
    const auto raw = g_mapResults.find(strRaw);
    if (chain == g_mapResults.end() || raw == g_mapResults.end()) return false;
    std::vector<double> vecRatios, vecChain, vecRaw;
    for (const auto& [nRep, dChain] : chain->second) {
        const auto it = raw->second.find(nRep);
        if (it == raw->second.end()) continue;
        vecChain.push_back(dChain);
        vecRaw.push_back(it->second);
        vecRatios.push_back(dChain / it->second);
    }
    const size_t nRuns = vecRatios.size();
    if (nRuns == 0) return false;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    ratio.dMedian = median(vecRatios);
    ratio.dLow = *std::min_element(vecRatios.begin(), vecRatios.end());
    ratio.dHigh = *std::max_element(vecRatios.begin(), vecRatios.end());
    ratio.dChain = median(vecChain);
    ratio.dRaw = median(vecRaw);
    ratio.nRuns = nRuns;
    return true;
}

void PrintRatios() {
    std::printf("\nChain beside raw loopback TCP, medians over interleaved repetitions (ratio = chain / raw, low-high):\n");
    for (int64_t nSize : kSizes)
        for (int64_t nInFlight : kInFlight) {
            CRatio r;
            if (!RatioOf(Key("chain", nSize, nInFlight), Key("raw", nSize, nInFlight), r)) continue;
            std::printf("  bulk %6lld B x %lld in flight: chain %9.1f MB/s, raw %9.1f MB/s, ratio %.2f (%.2f-%.2f, %zu runs)%s\n",
                        static_cast<long long>(nSize), static_cast<long long>(nInFlight), r.dChain / 1e6, r.dRaw / 1e6,
                        r.dMedian, r.dLow, r.dHigh, r.nRuns, nSize == 64 * 1024 && nInFlight == 8 ? "  (target >= 0.80)" : "");
        }
    CRatio r;
    if (RatioOf("chain/control", "raw/control", r))
        std::printf("  control round trip: chain %.1f us, raw ping-pong %.1f us, ratio %.2f (%.2f-%.2f, %zu runs)  (target <= 1.50)\n",
                    r.dChain * 1e6, r.dRaw * 1e6, r.dMedian, r.dLow, r.dHigh, r.nRuns);
}

}  // namespace

int main(int argc, char** argv) {
    // The server engine writes its profile: keep it out of the user's.
    char szHome[] = "/tmp/orvex-chainbench-XXXXXX";
    if (!mkdtemp(szHome)) return 1;
    g_strHome = szHome;
    for (const char* pszName : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(pszName, (g_strHome + "/" + pszName).c_str(), 1);

    // --repetitions=N: how many interleaved raw/chain pairs each case runs (default 3).
    int nRepetitions = 3;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--repetitions=", 0) == 0) {
            nRepetitions = std::max(1, std::atoi(argv[i] + 14));
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    RegisterInterleaved(nRepetitions);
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
