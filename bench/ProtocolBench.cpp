// URB_REQ throughput through the protocol engine over loopback, beside plain
// TCP moving the same payloads, and the ratios of the two.
//
// Protocol: SendUrbRequest on one end; the other end's receive thread frames
// each packet and hands it to the callback.
// Raw, one send per message: send() of each payload; a reader thread takes
// whatever has arrived with large receives. For small messages its sender's
// one syscall per message is the limit, so it is no ceiling for an engine
// that writes several packets at once.
// Raw, batched (the ceiling): messages of the protocol's own wire size (the
// URB_REQ header before the payload, a size word first), as many as fit in
// 256 KiB per send; the reader reads whatever is there into a 4 MiB buffer
// and walks every complete message in it by its size word, keeping a partial
// one for the next read.
// Protocol, TLS: the same through TLS 1.3 on both ends (the connection
// manager's session, as two peers with encryption on use it).
// Sizes run protocol, protocol TLS, raw, raw batched, then the next repetition, so that the
// machine's drift falls on all alike; ratios are taken within a repetition.
//
// --repetitions=N: interleaved runs per size (default 3).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/TlsSession.h"

namespace {

using namespace orvex;

constexpr size_t kBatchBytes = 16 * 1024 * 1024;  // moved per timed iteration
constexpr int64_t kSizes[] = {64, 4 * 1024, 64 * 1024, 1024 * 1024};
constexpr size_t kSendBytes = 256 * 1024;        // batched raw: bytes per send
constexpr size_t kReceiveBytes = 4 * 1024 * 1024;  // batched raw: bytes per receive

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

// Payload MB/s of each run, by side, size and repetition (the library calls a
// benchmark several times while it sizes the run; the last call stands).
std::map<std::string, std::map<int64_t, std::map<int64_t, double>>> g_mapResults;

void SetCounters(benchmark::State& state, const char* pszSide, size_t nSize, size_t nPerBatch, double dSeconds) {
    const double dPackets = static_cast<double>(state.iterations()) * static_cast<double>(nPerBatch);
    state.counters["MB/s"] = benchmark::Counter(dPackets * static_cast<double>(nSize) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["packets/s"] = benchmark::Counter(dPackets, benchmark::Counter::kIsRate);
    if (dSeconds > 0)
        g_mapResults[pszSide][static_cast<int64_t>(nSize)][state.range(1)] =
            dPackets * static_cast<double>(nSize) / 1e6 / dSeconds;
}

const std::shared_ptr<CTlsServerConfig>& BenchServerConfig() {
    static const std::shared_ptr<CTlsServerConfig> pConfig = [] {
        const std::optional<TLS_IDENTITY> identity = MakeTlsIdentity("bench");
        return identity ? CTlsServerConfig::Create(*identity) : nullptr;
    }();
    return pConfig;
}

void RunProtocolUrb(benchmark::State& state, bool bTls) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const size_t nPerBatch = PacketsPerBatch(nSize);
    CPair pair;
    CProtocol engine;
    engine.m_pfnCallback = CountingCallback;
    // Both ends are engine connections, as in the programs (each has its receive thread).
    if (bTls) ExpectTlsClient(pair.receiver, BenchServerConfig(), true, TLS_TIMINGS{});
    if (engine.CreateReadThread(pair.receiver) == NO_PROTOCOL_THREAD) {
        state.SkipWithError("no receive thread");
        return;
    }
    if (bTls && StartTlsClient(
                    pair.sender, TLS_TIMINGS{}, [] { return false; }, [](const std::string&) { return true; })
                        .eOutcome != ETlsClientOutcome::Encrypted) {
        state.SkipWithError("no TLS");
        engine.CloseConnection(pair.sender);
        engine.CloseConnection(pair.receiver);
        return;
    }
    if (engine.CreateReadThread(pair.sender) == NO_PROTOCOL_THREAD) {
        state.SkipWithError("no receive thread");
        return;
    }
    std::vector<uint8_t> urb(nSize, 0xA5);
    g_nPackets = 0;
    uint64_t nSent = 0;
    double dSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nPerBatch; ++i)
            if (!engine.SendUrbRequest(pair.sender, 1, urb.data(), static_cast<uint32_t>(nSize))) {
                state.SkipWithError("send failed");
                return;
            }
        nSent += nPerBatch;
        WaitForCount(g_nPackets, nSent);
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d);
        dSeconds += d;
    }
    SetCounters(state, bTls ? "tls" : "protocol", nSize, nPerBatch, dSeconds);
    engine.CloseConnection(pair.sender);
    engine.CloseConnection(pair.receiver);
}

void BM_ProtocolUrb(benchmark::State& state) { RunProtocolUrb(state, false); }
void BM_ProtocolUrbTls(benchmark::State& state) { RunProtocolUrb(state, true); }

void BM_RawTcp(benchmark::State& state) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const size_t nPerBatch = PacketsPerBatch(nSize);
    CPair pair;
    std::atomic<uint64_t> nReceived{0};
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
    double dSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nPerBatch; ++i)
            if (!CNetworkManager::Write(pair.sender, message.data(), nSize)) {
                state.SkipWithError("send failed");
                break;
            }
        nSent += nPerBatch;
        WaitForCount(nReceived, nSent);
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d);
        dSeconds += d;
    }
    SetCounters(state, "raw", nSize, nPerBatch, dSeconds);
    shutdown(pair.sender, SHUT_RDWR);
    reader.join();
    close(pair.sender);
    close(pair.receiver);
}

void BM_RawTcpBatched(benchmark::State& state) {
    const size_t nSize = static_cast<size_t>(state.range(0));
    const size_t nPerBatch = PacketsPerBatch(nSize);
    const uint32_t ulMessage = UrbReqSize(static_cast<uint32_t>(nSize));  // what the protocol puts on the wire
    CPair pair;
    std::atomic<uint64_t> nReceived{0};
    std::atomic<bool> bBroken{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(std::max<size_t>(kReceiveBytes, 2 * ulMessage));
        size_t nHeld = 0;  // bytes of a partial message kept at the front
        uint64_t nMessages = 0;
        for (;;) {
            const ssize_t nGot = recv(pair.receiver, buffer.data() + nHeld, buffer.size() - nHeld, 0);
            if (nGot <= 0) break;
            const size_t nEnd = nHeld + static_cast<size_t>(nGot);
            size_t nAt = 0;
            while (nEnd - nAt >= 4) {
                const uint32_t ulLength = GetU32(buffer.data() + nAt);
                if (ulLength < 4 || ulLength > buffer.size()) {
                    bBroken = true;
                    return;
                }
                if (nEnd - nAt < ulLength) break;
                nAt += ulLength;
                ++nMessages;
            }
            nHeld = nEnd - nAt;
            std::memmove(buffer.data(), buffer.data() + nAt, nHeld);
            nReceived.store(nMessages, std::memory_order_release);
        }
    });
    // One batch of whole messages, each with its size word.
    const size_t nPerSend = std::max<size_t>(1, kSendBytes / ulMessage);
    std::vector<uint8_t> batch(nPerSend * ulMessage, 0xA5);
    for (size_t i = 0; i < nPerSend; ++i) PutU32(batch.data() + i * ulMessage, ulMessage);
    uint64_t nSent = 0;
    double dSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t nDone = 0; nDone < nPerBatch;) {
            const size_t nNow = std::min(nPerSend, nPerBatch - nDone);
            if (!CNetworkManager::Write(pair.sender, batch.data(), nNow * ulMessage)) {
                state.SkipWithError("send failed");
                break;
            }
            nDone += nNow;
        }
        nSent += nPerBatch;
        while (nReceived.load(std::memory_order_acquire) < nSent && !bBroken) std::this_thread::yield();
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d);
        dSeconds += d;
    }
    if (bBroken) state.SkipWithError("message framing lost");
    SetCounters(state, "batched", nSize, nPerBatch, dSeconds);
    shutdown(pair.sender, SHUT_RDWR);
    reader.join();
    close(pair.sender);
    close(pair.receiver);
}

void Register(int nRepetitions) {
    for (const int64_t nSize : kSizes)
        for (int64_t i = 0; i < nRepetitions; ++i)
            for (auto [pszName, fn] : {std::pair{"BM_ProtocolUrb", &BM_ProtocolUrb},
                                       std::pair{"BM_ProtocolUrbTls", &BM_ProtocolUrbTls},
                                       std::pair{"BM_RawTcp", &BM_RawTcp},
                                       std::pair{"BM_RawTcpBatched", &BM_RawTcpBatched}})
                benchmark::RegisterBenchmark(pszName, fn)
                    ->Args({nSize, i})
                    ->ArgNames({"bytes", "rep"})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Protocol (or pszOver) / raw of each repetition: median (lowest-highest); empty when none ran.
std::string Ratio(int64_t nSize, const char* pszRaw, double* pdRawMedian, const char* pszOver = "protocol") {
    std::vector<double> vecRatios, vecRaw;
    const auto& protocol = g_mapResults[pszOver][nSize];
    const auto& raw = g_mapResults[pszRaw][nSize];
    for (const auto& [nRep, dProtocol] : protocol) {
        const auto it = raw.find(nRep);
        if (it == raw.end() || it->second <= 0) continue;
        vecRatios.push_back(dProtocol / it->second);
        vecRaw.push_back(it->second);
    }
    if (vecRatios.empty()) return "";
    *pdRawMedian = Median(vecRaw);
    char szText[64];
    std::snprintf(szText, sizeof szText, "%.3f (%.3f-%.3f)", Median(vecRatios),
                  *std::min_element(vecRatios.begin(), vecRatios.end()),
                  *std::max_element(vecRatios.begin(), vecRatios.end()));
    return szText;
}

void PrintRatios() {
    std::printf("\nPayload MB/s, medians over interleaved repetitions; ratio = protocol / raw (low-high)\n");
    std::printf("%10s %14s %14s %20s %16s %20s\n", "payload", "protocol", "raw per-send", "ratio", "raw batched",
                "ratio (ceiling)");
    for (const int64_t nSize : kSizes) {
        const auto& protocol = g_mapResults["protocol"][nSize];
        if (protocol.empty()) continue;
        std::vector<double> v;
        for (const auto& [nRep, d] : protocol) v.push_back(d);
        double dRaw = 0, dBatched = 0;
        const std::string strRaw = Ratio(nSize, "raw", &dRaw);
        const std::string strBatched = Ratio(nSize, "batched", &dBatched);
        std::printf("%10lld %14.1f %14.1f %20s %16.1f %20s\n", static_cast<long long>(nSize), Median(v), dRaw,
                    strRaw.c_str(), dBatched, strBatched.c_str());
    }
    std::printf("\nThrough TLS: payload MB/s, medians; ratio = protocol TLS / protocol plain (low-high)\n");
    std::printf("%10s %14s %14s %20s\n", "payload", "protocol TLS", "protocol", "ratio");
    for (const int64_t nSize : kSizes) {
        const auto& tls = g_mapResults["tls"][nSize];
        if (tls.empty()) continue;
        std::vector<double> v;
        for (const auto& [nRep, d] : tls) v.push_back(d);
        double dPlain = 0;
        const std::string strRatio = Ratio(nSize, "protocol", &dPlain, "tls");
        std::printf("%10lld %14.1f %14.1f %20s\n", static_cast<long long>(nSize), Median(v), dPlain, strRatio.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int nRepetitions = 3;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--repetitions=", 0) == 0) {
            nRepetitions = std::max(1, std::atoi(argv[i] + 14));
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    Register(nRepetitions);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
