// The protocol engine on real loopback connections and real threads, with
// short injected keep-alive timings.

#include "common/protocol/Protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "tests/support/Loopback.h"
#include "tests/support/PacketRecorder.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RECORDED_CALL;

// Builds a packet as it travels on the wire: a 4-byte total size, a 4-byte type, then the payload.
// The size word counts its own 8-byte header, so an empty PING carries 8 and a packet with one
// payload byte carries 9.
Bytes Packet(uint32_t ulType, const Bytes& payload) {
    Bytes packet(8 + payload.size());
    PutU32(packet.data(), static_cast<uint32_t>(packet.size()));
    PutU32(packet.data() + 4, ulType);
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    return packet;
}

// The types of one socket's calls, in order.
std::vector<uint32_t> Types(const std::vector<RECORDED_CALL>& calls, SOCKET s) {
    std::vector<uint32_t> types;
    for (const auto& call : calls)
        if (call.s == s) types.push_back(call.ulType);
    return types;
}

// A peer that answers every PING with a PING_RESP until its connection ends.
class CAnsweringPeer {
public:
    // The thread starts inside the initializer list and works on its own copy of fd. With bAnswer
    // false the peer still reads and counts the pings, so the engine's writes succeed and just the
    // answers are missing.
    explicit CAnsweringPeer(int fd, bool bAnswer = true)
        : m_fd(fd), m_thread([this, fd, bAnswer] {
              std::vector<uint8_t> packet;
              while (test::ReadPacket(fd, packet)) {
                  if (GetU32(packet.data() + 4) != PType_Ping) continue;
                  // Counted before the answer is written, so Pings() can already include a ping
                  // whose answer has not left yet.
                  ++m_nPings;
                  if (bAnswer && !test::WriteAll(fd, Packet(PType_PingResp, {}).data(), 8)) break;
              }
          }) {}
    // The shutdown wakes a thread blocked in a read, without which the join could wait forever. It
    // does not close the descriptor, which stays with the loopback pair, so the pair has to
    // outlive the peer.
    ~CAnsweringPeer() {
        shutdown(m_fd, SHUT_RDWR);  // ends the loop even while the engine still runs
        m_thread.join();
    }
    int Pings() const { return m_nPings; }

private:
    const int m_fd;
    std::atomic<int> m_nPings{0};
    // Has to stay the last member: members are initialised in declaration order, and the thread
    // uses m_nPings as soon as it runs.
    std::thread m_thread;
};

class ProtocolTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the log file is closed while m_logDir
    // still exists, even when an assertion ended the test early.
    void TearDown() override { CloseLogFile(); }

    // An engine whose callback is the recorder's and which answers PING_RESP
    // the way the frameworks do: for the connection it came on.
    std::unique_ptr<CProtocol> MakeEngine(const KEEPALIVE_TIMINGS& timings = {}) {
        auto pEngine = std::make_unique<CProtocol>(timings);
        // Set before the engine is handed out, and so before a test can start a thread that calls
        // it.
        pEngine->m_pfnCallback = test::CPacketRecorder::Callback;
        return pEngine;
    }
    // Without this hook an arriving PING_RESP is merely recorded and the keep-alive goes on
    // waiting. The hook runs inside the engine's callback and holds the engine by reference, so it
    // must not be called after the engine is gone.
    void SignalPingResponses(CProtocol& engine) {
        m_recorder.m_fnOnCall = [&engine](SOCKET s, uint32_t ulType, uint32_t, const uint8_t*) {
            if (ulType == PType_PingResp) engine.SignalPingResponse(s);
        };
    }

    test::CTempDir m_logDir;
    test::CPacketRecorder m_recorder;  // outlives every engine of the test
};

TEST_F(ProtocolTest, PacketArrivingInSegmentsReachesTheCallbackOnceAndWhole) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);

    Bytes urb(300);
    for (size_t i = 0; i < urb.size(); ++i) urb[i] = static_cast<uint8_t>(i);
    // The URB payload is one leading byte, the URB's size as a 32-bit word, then the URB itself: 5
    // + 300 = 305 bytes, which makes a packet of 313 bytes.
    Bytes payload = {4};
    payload.resize(5 + urb.size());
    PutU32(payload.data() + 1, static_cast<uint32_t>(urb.size()));
    std::copy(urb.begin(), urb.end(), payload.begin() + 5);
    const Bytes packet = Packet(PType_Urb, payload);
    // The cuts fall inside the fields: 2 splits the size word, 6 splits the type word, 11 splits
    // the URB size at offsets 9 to 12, and 200 lies within the URB data. The pause after each
    // write makes it likely that the pieces are read separately.
    for (const auto& [nFrom, nTo] : {std::pair{0, 2}, {2, 6}, {6, 11}, {11, 200}, {200, int(packet.size())}}) {
        ASSERT_TRUE(test::WriteAll(pair.Far(), packet.data() + nFrom, nTo - nFrom));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Two more in one segment.
    Bytes pingPing = Packet(PType_Ping, {});
    const Bytes resp = Packet(PType_PingResp, {});
    pingPing.insert(pingPing.end(), resp.begin(), resp.end());
    ASSERT_TRUE(test::WriteAll(pair.Far(), pingPing.data(), pingPing.size()));

    // PING_RESP was sent last and the stream keeps its order, so once it has been recorded the two
    // packets before it have been too.
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_PingResp, 1));
    const auto calls = m_recorder.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ulType, PType_Urb);
    // The callback's length leaves out the header: 313 - 8 = 305.
    EXPECT_EQ(calls[0].ulLength, packet.size() - 8);
    EXPECT_EQ(calls[0].payload, payload);
    EXPECT_EQ(Types(calls, s), (std::vector<uint32_t>{PType_Urb, PType_Ping, PType_PingResp}));
    EXPECT_EQ(calls[1].ulLength, 0u);
    EXPECT_FALSE(calls[1].bPayloadNull) << "an empty payload still has a pointer";
}

TEST_F(ProtocolTest, CleanCloseGivesNetworkErrorThenConnectionCloseOnTheReceiveThread) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    ASSERT_TRUE(test::WriteAll(pair.Far(), Packet(PType_GetDevList, {}).data(), 8));
    // Bytes written before the close are still delivered, so the engine reads the whole packet
    // first and meets the end of the stream afterwards.
    pair.CloseFar();

    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
    const auto calls = m_recorder.Calls();
    EXPECT_EQ(Types(calls, s),
              (std::vector<uint32_t>{PType_GetDevList, PType_NetworkError, PType_ConnectionClose}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].thread, calls[0].thread);
    EXPECT_EQ(calls[2].thread, calls[0].thread);
    // A network error has no packet behind it and comes with a null payload. A packet that is
    // merely empty has length 0 too, but a pointer that is not null.
    EXPECT_TRUE(calls[1].bPayloadNull);
    EXPECT_EQ(calls[1].ulLength, 0u);
    // The receive thread was the socket's only user: once it has ended the socket closes at once.
    pEngine->CloseConnection(s);
    EXPECT_TRUE(test::WaitUntil([&] { return !test::IsFdOpen(s); }));
}

TEST_F(ProtocolTest, MalformedHeaderEndsTheConnectionLikeAFailedRead) {
    // The first two sizes are smaller than the 8-byte header they should include; the last two are
    // above the largest packet allowed.
    for (const uint32_t ulSize : {0u, 7u, MAX_PACKET_SIZE + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ulSize);
        test::CLoopbackPair pair;
        auto pEngine = MakeEngine();
        const SOCKET s = pair.ReleaseNear();
        ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
        Bytes bytes = Packet(PType_Ping, {});
        // Bytes 0 to 7 are a valid PING, which shows that the connection worked until then, and
        // bytes 8 to 11 hold the bad size word.
        bytes.resize(12);
        PutU32(bytes.data() + 8, ulSize);
        // A well-formed packet behind the bad size must not reach the callback: with the framing
        // lost, the engine gives up the stream and does not search for the next header.
        const Bytes after = Packet(PType_PingResp, {});
        bytes.insert(bytes.end(), after.begin(), after.end());
        ASSERT_TRUE(test::WriteAll(pair.Far(), bytes.data(), bytes.size()));

        ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
        EXPECT_EQ(Types(m_recorder.Calls(), s),
                  (std::vector<uint32_t>{PType_Ping, PType_NetworkError, PType_ConnectionClose}));
        pEngine->CloseConnection(s);
        EXPECT_TRUE(test::PeerClosed(pair.Far()));
        // Destroyed before the recorder is cleared, so that no late call of this engine can land
        // among the records of the next case.
        pEngine.reset();
        m_recorder.Clear();  // the next case gets the same descriptor numbers
    }
}

TEST_F(ProtocolTest, LargestLegitimatePacketsGetThrough) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    // A second engine that has no thread for the socket it writes to. Sending needs no
    // registration of the connection.
    CProtocol sender;

    std::vector<DEVICE_DETAILS> records(MAX_DEVICES);
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        records[i] = {};
        records[i].uchDeviceId = static_cast<uint8_t>(i);
        SetDetailsText(records[i], DetailsText::DeviceDesc,
                       u"Device " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)));
    }
    Bytes urb(16 * 1024 * 1024 + 28);
    // The shifted part keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte
    // 8192 is 0 ^ 1 = 1. A block that was lost, doubled or moved would therefore show in the
    // comparison.
    for (size_t i = 0; i < urb.size(); ++i) urb[i] = static_cast<uint8_t>(i ^ (i >> 13));
    std::thread writer([&] {
        EXPECT_TRUE(sender.SendGetDeviceListResponse(pair.Far(), MAX_DEVICES, records.data()));
        EXPECT_TRUE(sender.SendUrbRequest(pair.Far(), 1, urb.data(), static_cast<uint32_t>(urb.size())));
    });
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_Urb, 1, std::chrono::seconds(60)));
    writer.join();

    const auto calls = m_recorder.Calls();
    ASSERT_EQ(Types(calls, s), (std::vector<uint32_t>{PType_DevListResp, PType_Urb}));
    // The device list payload is one count byte followed by MAX_DEVICES records, which is why the
    // records are compared from offset 1.
    ASSERT_EQ(calls[0].ulLength, DEVICE_LIST_MAX_PAYLOAD);
    EXPECT_EQ(calls[0].payload[0], MAX_DEVICES);
    EXPECT_EQ(std::memcmp(calls[0].payload.data() + 1, records.data(), MAX_DEVICES * DEVICE_DETAILS_SIZE), 0);
    ASSERT_EQ(calls[1].ulLength, 5 + urb.size());
    EXPECT_EQ(GetU32(calls[1].payload.data() + 1), urb.size());
    EXPECT_TRUE(std::equal(urb.begin(), urb.end(), calls[1].payload.begin() + 5));
}

TEST_F(ProtocolTest, SilentPeerIsReportedOnceAfterThreeUnansweredPings) {
    OpenLogFileIn(m_logDir.Path());
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine({5, 30, 3});
    const SOCKET s = pair.ReleaseNear();
    // No receive thread is started, so the single call expected below can come from the keep-alive
    // alone. There is no connection close either, since that is reported by the receive thread.
    ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);

    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_NetworkError, 1));
    // Several keep-alive cycles later there is still only the one report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_recorder.Count(s, PType_NetworkError), 1u);
    // Ends the keep-alive before the calls are counted, so the total is final. It also gives the
    // far end its end of stream, without which the read loop below would block after the last
    // ping.
    pEngine.reset();
    EXPECT_EQ(m_recorder.Calls().size(), 1u);

    // Exactly three pings reached the peer, then the engine closed the socket.
    int nPings = 0;
    std::vector<uint8_t> packet;
    // The pings have been waiting in the far socket's receive buffer and are still readable after
    // the engine closed its end.
    while (test::ReadPacket(pair.Far(), packet)) {
        EXPECT_EQ(packet, Packet(PType_Ping, {}));
        ++nPings;
    }
    EXPECT_EQ(nPings, 3);
    CloseLogFile();
    const std::string line = "PollingThread Wait(m_hResponseEvent) Failed!\r\n";
    std::string expected;
    // One log line for each ping that got no answer, not one for the report as a whole.
    for (int i = 0; i < 3; ++i) expected += line;
    EXPECT_EQ(test::ReadWholeFile(m_logDir.File(LOG_FILE_NAME)), expected);
}

TEST_F(ProtocolTest, AnsweringPeerKeepsTheConnectionAliveOverManyCycles) {
    test::CLoopbackPair pair;
    // An answer has to cut the 5000 ms wait short. Sixty pings within 30 seconds would be out of
    // reach if as few as seven waits ran to their end, as 7 * 5 s is already 35 s.
    auto pEngine = MakeEngine({1, 5000, 3});
    SignalPingResponses(*pEngine);
    const SOCKET s = pair.ReleaseNear();
    CAnsweringPeer peer(pair.Far());
    // The keep-alive depends on the receive thread: the answer is read there, goes through the
    // recorder's hook to SignalPingResponse, and that releases the waiting keep-alive thread.
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);

    EXPECT_TRUE(test::WaitUntil([&] { return peer.Pings() >= 60; }, std::chrono::seconds(30)));
    EXPECT_EQ(m_recorder.Count(s, PType_NetworkError), 0u);
    pEngine->CloseConnection(s);
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
}

TEST_F(ProtocolTest, AnAnswerReleasesOnlyTheKeepAliveOfItsOwnConnection) {
    test::CLoopbackPair answering, silent;
    auto pEngine = MakeEngine({5, 100, 3});
    SignalPingResponses(*pEngine);
    const SOCKET a = answering.ReleaseNear();
    const SOCKET b = silent.ReleaseNear();
    CAnsweringPeer peerA(answering.Far());
    CAnsweringPeer peerB(silent.Far(), false);
    for (const SOCKET s : {a, b}) {
        ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
        ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);
    }

    // A's answers arrive all the time B waits; B must still count its misses.
    ASSERT_TRUE(m_recorder.WaitForCount(b, PType_NetworkError, 1));
    // B has been given up by now. Ten further pings to A show that ending one connection leaves
    // the other's keep-alive running.
    const int nPingsA = peerA.Pings();
    EXPECT_TRUE(test::WaitUntil([&] { return peerA.Pings() >= nPingsA + 10; }));
    EXPECT_EQ(m_recorder.Count(a, PType_NetworkError), 0u);
    // A signal shared between connections would let A's answers release B's wait, and B would get
    // more than three pings or never be reported.
    EXPECT_EQ(peerB.Pings(), 3);

    pEngine.reset();  // ends both peers' streams
}

TEST_F(ProtocolTest, ConcurrentSendersNeverInterleaveTheirPackets) {
    // The sends must be serialised in both cases, including for a socket on which the engine has
    // started no thread.
    for (const bool bTracked : {true, false}) {
        SCOPED_TRACE(bTracked ? "connection with engine threads" : "socket unknown to the engine");
        test::CLoopbackPair pair;
        // Small buffers make every big send block halfway, where another thread's send could slip in.
        const int nSmall = 64 * 1024;
        setsockopt(pair.Near(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
        setsockopt(pair.Far(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
        auto pEngine = MakeEngine();
        // Read before ReleaseNear hands the descriptor to the engine. In the untracked case it is
        // not released and stays with the pair.
        const SOCKET s = pair.Near();
        if (bTracked) {
            ASSERT_NE(pEngine->CreateReadThread(pair.ReleaseNear()), NO_PROTOCOL_THREAD);
        }

        constexpr int kThreads = 4, kPackets = 12;
        // Three times the 64 KiB asked for as buffer size.
        constexpr uint32_t kUrbSize = 192 * 1024;
        std::atomic<int> nBad{0}, nGood{0};
        std::thread reader([&] {
            std::vector<uint8_t> packet(UrbReqSize(kUrbSize));
            for (int i = 0; i < kThreads * kPackets; ++i) {
                // The size word is checked first: a torn stream must not make us wait for bytes never sent.
                bool bIntact = test::ReadAll(pair.Far(), packet.data(), 4) && GetU32(packet.data()) == packet.size() &&
                               test::ReadAll(pair.Far(), packet.data() + 4, packet.size() - 4) &&
                               GetU32(packet.data() + 4) == PType_Urb && GetU32(packet.data() + 9) == kUrbSize;
                // Offset 8 holds the sender's tag, 9 to 12 the URB size, and the URB starts at 13.
                // The URB is filled with its own tag, so one byte from another packet is enough to
                // fail the check.
                for (size_t j = 13; bIntact && j < packet.size(); ++j) bIntact = packet[j] == packet[8];
                (bIntact ? nGood : nBad)++;
                if (!bIntact) {
                    pair.CloseFar();  // the framing is lost: reset the connection so the senders fail
                    break;
                }
            }
        });
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kPackets; ++i) {
                    // Gives the 48 packets distinct tags from 1 to 48, which fit a byte: the last
                    // is 3 * 12 + 11 + 1 = 48.
                    const uint8_t uchTag = static_cast<uint8_t>(t * kPackets + i + 1);
                    const Bytes urb(kUrbSize, uchTag);
                    EXPECT_TRUE(pEngine->SendUrbRequest(s, uchTag, urb.data(), kUrbSize));
                }
            });
        }
        for (auto& sender : senders) sender.join();
        reader.join();
        EXPECT_EQ(nBad, 0);
        EXPECT_EQ(nGood, kThreads * kPackets);
        pEngine.reset();
    }
}

TEST_F(ProtocolTest, CloseConnectionEndsBothThreadsAndClosesTheSocketOnce) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();  // the programs' timings: the keep-alive sleeps 20 s
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);

    pEngine->CloseConnection(s);
    EXPECT_TRUE(test::PeerClosed(pair.Far()));
    // The peer has not closed anything. The receive thread ends because of CloseConnection and
    // reports the same two calls as for a broken connection.
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
    // Closed once neither thread uses it, long before the keep-alive's sleep would end.
    ASSERT_TRUE(test::WaitUntil([&] { return !test::IsFdOpen(s); }));
    EXPECT_EQ(Types(m_recorder.Calls(), s), (std::vector<uint32_t>{PType_NetworkError, PType_ConnectionClose}));
    EXPECT_FALSE(pEngine->SendPingResponse(s)) << "the socket is gone";

    // The number goes to the next descriptor; the engine must not close it again.
    int pipeFds[2];
    // A new descriptor takes the lowest free number, so one of the pipe's ends will usually get
    // the number s had.
    ASSERT_EQ(pipe(pipeFds), 0);
    pEngine.reset();
    EXPECT_TRUE(test::IsFdOpen(pipeFds[0]));
    EXPECT_TRUE(test::IsFdOpen(pipeFds[1]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(ProtocolTest, CloseConnectionFromTheCallbackWaitsForTheReceiveThread) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    std::atomic<bool> bOpenInsideCallback{false};
    m_recorder.m_fnOnCall = [&](SOCKET s, uint32_t ulType, uint32_t, const uint8_t*) {
        if (ulType != PType_ConnReject) return;
        // This runs on the receive thread itself, so the call has to return without waiting for
        // that thread to end: it cannot end before this callback returns.
        pEngine->CloseConnection(s);
        // Its own thread still reads from it, so the number is not given away yet.
        bOpenInsideCallback = test::IsFdOpen(s);
    };
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    ASSERT_TRUE(test::WriteAll(pair.Far(), Packet(PType_ConnReject, {}).data(), 8));

    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
    EXPECT_TRUE(bOpenInsideCallback);
    EXPECT_TRUE(test::WaitUntil([&] { return !test::IsFdOpen(s); }));
    EXPECT_EQ(Types(m_recorder.Calls(), s),
              (std::vector<uint32_t>{PType_ConnReject, PType_NetworkError, PType_ConnectionClose}));
}

TEST_F(ProtocolTest, DestroyingTheEngineEndsEveryThreadAndClosesItsConnections) {
    test::CLoopbackPair pairs[3];
    auto pEngine = MakeEngine();  // keep-alives asleep for 20 s
    for (auto& pair : pairs) {
        const SOCKET s = pair.ReleaseNear();
        ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
        ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);
    }
    pEngine.reset();
    for (auto& pair : pairs) EXPECT_TRUE(test::PeerClosed(pair.Far()));
    // This differs from CloseConnection, after which the network error and the connection close
    // are still delivered.
    EXPECT_TRUE(m_recorder.Calls().empty()) << "no callback once destruction began";
}

TEST_F(ProtocolTest, EnginesCanBeCreatedAndDestroyedManyTimes) {
    const int nFdsBefore = test::CountOpenFds();
    for (int i = 0; i < 40; ++i) {
        test::CLoopbackPair pair;
        auto pEngine = MakeEngine({1, 2, 3});
        const SOCKET s = pair.ReleaseNear();
        ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
        ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);
        ASSERT_TRUE(pEngine->SendConnectRequest(s, static_cast<uint8_t>(i)));
        ASSERT_TRUE(test::WriteAll(pair.Far(), Packet(PType_Ping, {}).data(), 8));
        // Odd rounds close the connection first and then destroy the engine at once, perhaps while
        // its threads are still ending. Even rounds leave everything to the destructor. Both ways
        // must give back the descriptor and end the threads.
        if (i % 2) pEngine->CloseConnection(s);
    }
    // Taken after the loop, when the last engine and pair are gone. A single descriptor leaked per
    // round would make the count 40 too high.
    EXPECT_EQ(test::CountOpenFds(), nFdsBefore);
}

TEST_F(ProtocolTest, FailedUrbWriteReportsNetworkErrorOnTheSendingThread) {
    OpenLogFileIn(m_logDir.Path());
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    // Shutting down the write side makes the sends fail at once while the descriptor stays open.
    // The engine has no thread for this socket, so the report must come from the calling thread.
    shutdown(pair.Near(), SHUT_WR);
    const uint8_t urb[4] = {4, 0, 0, 0};
    EXPECT_FALSE(pEngine->SendUrbRequest(pair.Near(), 1, urb, 4));
    // A failed ping response is logged and returns false but makes no callback, which is why one
    // call is expected for two failed sends.
    EXPECT_FALSE(pEngine->SendPingResponse(pair.Near()));

    const auto calls = m_recorder.Calls();
    ASSERT_EQ(calls.size(), 1u) << "only the URB sender reports the connection";
    EXPECT_EQ(calls[0].ulType, PType_NetworkError);
    EXPECT_EQ(calls[0].s, pair.Near());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    CloseLogFile();
    EXPECT_EQ(test::ReadWholeFile(m_logDir.File(LOG_FILE_NAME)),
              "CProtocol::SendUrbRequest Sending URB_REQ Failed!\r\n"
              "CProtocol::SendPingResponse Sending PING RESP Failed!\r\n");
}

// A peer that stops reading (a server that no longer takes the URB stream, or
// a client): once the sockets are full a write makes no progress, fails after
// the send bound, and the connection ends as a broken one. The keep-alive goes
// on meanwhile, and a sender waiting for the write lock is not stuck either.
TEST_F(ProtocolTest, APeerThatStopsReadingEndsTheConnectionWithinTheSendBound) {
    test::CLoopbackPair pair;
    KEEPALIVE_TIMINGS timings;
    timings.ulSendTimeoutMs = 200;
    auto pEngine = MakeEngine(timings);
    const SOCKET s = pair.ReleaseNear();
    ASSERT_NE(pEngine->CreateReadThread(s), NO_PROTOCOL_THREAD);
    ASSERT_NE(pEngine->CreatePollingThread(s), NO_PROTOCOL_THREAD);

    const std::vector<uint8_t> urb(64 * 1024, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    // One write through before the second sender starts: a slow thread start
    // must not let the second fill the buffers before the first gets a turn.
    ASSERT_TRUE(pEngine->SendUrbRequest(s, 1, urb.data(), static_cast<uint32_t>(urb.size())));
    std::thread second([&] {
        while (pEngine->SendUrbRequest(s, 2, urb.data(), static_cast<uint32_t>(urb.size()))) {
        }
    });
    while (pEngine->SendUrbRequest(s, 1, urb.data(), static_cast<uint32_t>(urb.size()))) {
    }
    second.join();
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
    // The buffers fill in far less than this; the bound then ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_GE(m_recorder.Count(s, PType_NetworkError), 1u);
}

TEST_F(ProtocolTest, SecondThreadOfAKindForOneConnectionIsNotStarted) {
    test::CLoopbackPair pair;
    auto pEngine = MakeEngine();
    const SOCKET s = pair.ReleaseNear();
    const PROTOCOL_THREAD reader = pEngine->CreateReadThread(s);
    const PROTOCOL_THREAD keepAlive = pEngine->CreatePollingThread(s);
    ASSERT_NE(reader, NO_PROTOCOL_THREAD);
    ASSERT_NE(keepAlive, NO_PROTOCOL_THREAD);
    EXPECT_NE(reader, keepAlive);
    // A repeated call is no failure: it returns the handle of the thread already running, so
    // callers cannot tell from the result that nothing was started.
    EXPECT_EQ(pEngine->CreateReadThread(s), reader);
    EXPECT_EQ(pEngine->CreatePollingThread(s), keepAlive);

    // Still one reader: each packet arrives once.
    ASSERT_TRUE(test::WriteAll(pair.Far(), Packet(PType_AuthResp, {0}).data(), 9));
    pair.CloseFar();
    ASSERT_TRUE(m_recorder.WaitForCount(s, PType_ConnectionClose, 1));
    EXPECT_EQ(Types(m_recorder.Calls(), s),
              (std::vector<uint32_t>{PType_AuthResp, PType_NetworkError, PType_ConnectionClose}));
    pEngine->CloseConnection(s);
}

}  // namespace
}  // namespace orvex
