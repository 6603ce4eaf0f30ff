// URB_REQ throughput through the protocol engine over loopback, beside plain
// TCP moving the same payloads, and the ratio of the two.
//
// Protocol: SendUrbRequest on one end; the other end's receive thread frames
// each packet and hands it to the callback. Raw: send() of the payload; a
// reader thread takes whatever has arrived with large receives.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/NetworkManager.h"
#include "common/protocol/Protocol.h"

namespace {

using namespace orvex;

constexpr size_t kBatchBytes = 16 * 1024 * 1024;  // moved per timed iteration
constexpr int64_t kSizes[] = {64, 4 * 1024, 64 * 1024, 1024 * 1024};

// A connected loopback pair made by the engine's own connection manager.
struct CPair {
    SOCKET sender = INVALID_SOCKET;
    SOCKET receiver = INVALID_SOCKET;
    CPair() {
        CNetworkManager manager(0);
        const SOCKET listener = CNetworkManager::WaitForConnection();
        if (listener == 0) throw std::runtime_error("listen failed");
        sender = CNetworkManager::CreateConnection(u"127.0.0.1", CNetworkManager::GetLocalPort(listener));
        receiver = CNetworkManager::AcceptConnection(listener);
        close(listener);
        if (sender == INVALID_SOCKET || receiver == INVALID_SOCKET) throw std::runtime_error("connect failed");
    }
};

std::atomic<uint64_t> g_nPackets{0};

void CountingCallback(SOCKET, uint32_t ulType, uint32_t, const uint8_t*) {
    if (ulType == PType_Urb) g_nPackets.fetch_add(1, std::memory_order_release);
}

void WaitForCount(const std::atomic<uint64_t>& counter, uint64_t nTarget) {
    while (counter.load(std::memory_order_acquire) < nTarget) std::this_thread::yield();
}

size_t PacketsPerBatch(size_t nSize) { return std::max<size_t>(64, kBatchBytes / nSize); }

void SetCounters(benchmark::State& state, size_t nSize, size_t nPerBatch) {
    const double dPackets = static_cast<double>(state.iterations()) * static_cast<double>(nPerBatch);
    state.counters["MB/s"] = benchmark::Counter(dPackets * static_cast<double>(nSize) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["packets/s"] = benchmark::Counter(dPackets, benchmark::Counter::kIsRate);
}

void BM_ProtocolUrb(benchmark::State& state) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const size_t nPerBatch = PacketsPerBatch(nSize);
    CPair pair;
    CProtocol engine;
    engine.m_pfnCallback = CountingCallback;
    // Both ends are engine connections, as in the programs (each has its receive thread).
    if (engine.CreateReadThread(pair.receiver) == NO_PROTOCOL_THREAD ||
        engine.CreateReadThread(pair.sender) == NO_PROTOCOL_THREAD) {
        state.SkipWithError("no receive thread");
        return;
    }
    std::vector<uint8_t> urb(nSize, 0xA5);
    g_nPackets = 0;
    uint64_t nSent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nPerBatch; ++i)
            if (!engine.SendUrbRequest(pair.sender, 1, urb.data(), static_cast<uint32_t>(nSize))) {
                state.SkipWithError("send failed");
                return;
            }
        nSent += nPerBatch;
        WaitForCount(g_nPackets, nSent);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    SetCounters(state, nSize, nPerBatch);
    engine.CloseConnection(pair.sender);
    engine.CloseConnection(pair.receiver);
}

void BM_RawTcp(benchmark::State& state) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const size_t nPerBatch = PacketsPerBatch(nSize);
    CPair pair;
    std::atomic<uint64_t> nReceived{0};
    // Large receives that take every message already there at once: the
    // ceiling for small messages, where one recv per message is not.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(std::max<size_t>(nSize, 1 << 20));
        uint64_t nBytes = 0;
        for (;;) {
            const ssize_t nGot = recv(pair.receiver, buffer.data(), buffer.size(), 0);
            if (nGot <= 0) break;
            nBytes += static_cast<uint64_t>(nGot);
            nReceived.store(nBytes / nSize, std::memory_order_release);
        }
    });
    std::vector<uint8_t> message(nSize, 0xA5);
    uint64_t nSent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nPerBatch; ++i)
            if (!CNetworkManager::Write(pair.sender, message.data(), nSize)) {
                state.SkipWithError("send failed");
                break;
            }
        nSent += nPerBatch;
        WaitForCount(nReceived, nSent);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    SetCounters(state, nSize, nPerBatch);
    shutdown(pair.sender, SHUT_RDWR);
    reader.join();
    close(pair.sender);
    close(pair.receiver);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int64_t nSize : kSizes) b->Arg(nSize);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_ProtocolUrb)->Apply(Sizes);
BENCHMARK(BM_RawTcp)->Apply(Sizes);

// Keeps each run's MB/s for the closing comparison.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto it = run.counters.find("MB/s");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const size_t nSlash = name.find('/');
            const std::string family = name.substr(0, nSlash);
            const int64_t nSize = std::stoll(name.substr(nSlash + 1));
            (family == "BM_ProtocolUrb" ? m_protocol : m_raw)[nSize] = it->second.value;
        }
    }
    void PrintRatios() const {
        std::printf("\n%10s %16s %16s %8s\n", "payload", "protocol MB/s", "raw TCP MB/s", "ratio");
        for (const auto& [nSize, dProtocol] : m_protocol) {
            const auto it = m_raw.find(nSize);
            if (it == m_raw.end() || it->second <= 0) continue;
            std::printf("%10lld %16.1f %16.1f %8.2f\n", static_cast<long long>(nSize), dProtocol, it->second,
                        dProtocol / it->second);
        }
    }

private:
    std::map<int64_t, double> m_protocol, m_raw;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
