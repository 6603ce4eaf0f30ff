// The receive framing on bytes pushed straight into it.

#include "common/protocol/PacketFraming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/Packet.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands out at most nChunk bytes per read, so packets arrive split as the
// network splits them.
class CMemorySource final : public IPacketSource {
public:
    // With the default nChunk of SIZE_MAX the source sets no limit of its own, so each read is
    // bounded by the caller's buffer and by what is left.
    explicit CMemorySource(Bytes bytes, size_t nChunk = SIZE_MAX) : m_bytes(std::move(bytes)), m_nChunk(nChunk) {}
    size_t ReadSome(uint8_t* pBuffer, size_t nMax) override {
        // m_nPos never passes the end, so the subtraction cannot wrap. Ten bytes with nChunk 3
        // come out as 3, 3, 3, 1 and then 0, which is how the loop learns that the stream is over.
        const size_t n = std::min({nMax, m_nChunk, m_bytes.size() - m_nPos});
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(pBuffer, m_bytes.data() + m_nPos, n);
        m_nPos += n;
        return n;
    }

private:
    Bytes m_bytes;
    const size_t m_nChunk;
    size_t m_nPos = 0;
};

// One callback of the loop, copied. bNull keeps a null payload pointer apart from a valid pointer
// with length zero, which would otherwise both show as an empty payload.
struct Delivered {
    uint32_t ulType;
    Bytes payload;
    bool bNull;
    bool operator==(const Delivered&) const = default;
};

std::vector<Delivered> Frame(Bytes stream, PacketAllocator pfnAllocate = AllocatePacketBuffer,
                             size_t nChunk = SIZE_MAX) {
    CMemorySource source(std::move(stream), nChunk);
    std::vector<Delivered> out;
    RunPacketLoop(
        source,
        [&](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
            // The payload is copied during the callback because the loop reuses its buffers for
            // later packets.
            out.push_back({ulType, pPayload ? Bytes(pPayload, pPayload + ulLength) : Bytes(), pPayload == nullptr});
        },
        pfnAllocate);
    return out;
}

// The size word counts its own 8-byte header: a payload of two bytes gives a size of 10.
Bytes Packet(uint32_t ulType, const Bytes& payload) {
    Bytes packet(8 + payload.size());
    PutU32(packet.data(), static_cast<uint32_t>(packet.size()));
    PutU32(packet.data() + 4, ulType);
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    return packet;
}

// A size word on its own lets a test announce a size that the bytes behind it do not honour.
Bytes SizeWord(uint32_t ulSize) {
    Bytes b(4);
    PutU32(b.data(), ulSize);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Delivered kNetworkError{PType_NetworkError, {}, true};
const Delivered kClose{PType_ConnectionClose, {}, true};

// The allocators are plain functions without captures, so they record the requested sizes here. It
// has to be emptied before each run whose requests are checked.
std::vector<uint32_t> g_allocations;
std::unique_ptr<uint8_t[]> SpyAllocator(uint32_t ulSize) {
    g_allocations.push_back(ulSize);
    return AllocatePacketBuffer(ulSize);
}
// Records the request before failing, so a test can tell a refused allocation from one that was
// never tried.
std::unique_ptr<uint8_t[]> FailingAllocator(uint32_t ulSize) {
    g_allocations.push_back(ulSize);
    return nullptr;
}

class PacketFramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_allocations.clear();
        OpenLogFileIn(m_logDir.Path());
    }
    void TearDown() override { CloseLogFile(); }
    // Closes the log before reading it, so it belongs after the last Frame call of a test.
    // TearDown then closes a second time, which CloseLogFile has to tolerate.
    std::string Log() {
        CloseLogFile();
        return test::ReadWholeFile(m_logDir.File(LOG_FILE_NAME));
    }
    test::CTempDir m_logDir;
};

TEST_F(PacketFramingTest, DeliversEachPacketWholeThenEndsTheConnection) {
    const Bytes urb = {0x11, 0, 0, 0, 9, 8, 7};
    // A clean end and a cut one finish with the same two events, and the unfinished packet is
    // dropped: SizeWord(20) is followed by 6 bytes, so 10 of the 20 are there and nothing is
    // delivered for them.
    const struct {
        const char* pszName;
        Bytes stream;
        std::vector<Delivered> expected;
    } cases[] = {
        {"nothing", {}, {kNetworkError, kClose}},
        {"two packets back to back",
         Packet(PType_Ping, {}) + Packet(PType_Urb, Bytes{3, 7, 0, 0, 0} + urb),
         {{PType_Ping, {}, false}, {PType_Urb, Bytes{3, 7, 0, 0, 0} + urb, false}, kNetworkError, kClose}},
        {"unknown type is still framed", Packet(99, {1, 2}), {{99, {1, 2}, false}, kNetworkError, kClose}},
        {"stream ends inside the size word", Packet(PType_Ping, {}) + Bytes{9, 0},
         {{PType_Ping, {}, false}, kNetworkError, kClose}},
        {"stream ends inside a packet", Packet(PType_Ping, {}) + SizeWord(20) + Bytes{4, 0, 0, 0, 1, 2},
         {{PType_Ping, {}, false}, kNetworkError, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Frame(c.stream), c.expected);
    }
}

TEST_F(PacketFramingTest, HeaderOnlyPacketHasLengthZeroAndAPayloadPointer) {
    EXPECT_EQ(Frame(Packet(PType_GetDevList, {})),
              (std::vector<Delivered>{{PType_GetDevList, {}, false}, kNetworkError, kClose}));
}

// However the stream is cut into reads, the same packets come out: split in
// their size word, split in their body, many per read, and larger than the
// receive buffer.
TEST_F(PacketFramingTest, PacketsComeOutWholeHoweverTheReadsCutThem) {
    // With its header, medium fills the receive buffer exactly, while large exceeds three buffers
    // by 13 bytes.
    const Bytes small(100, 0x11), medium(RECEIVE_BUFFER_BYTES - 8, 0x22), large(RECEIVE_BUFFER_BYTES * 3 + 5, 0x33);
    Bytes stream;
    std::vector<Delivered> expected;
    for (const Bytes* pPayload : {&small, &medium, &small, &large, &small, &large, &medium}) {
        stream = stream + Packet(PType_Urb, *pPayload);
        expected.push_back({PType_Urb, *pPayload, false});
    }
    expected.push_back(kNetworkError);
    expected.push_back(kClose);
    // One byte per read splits every header word, and 3 drifts against the 4-byte words, so the
    // cuts fall at changing places.
    for (const size_t nChunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{65537}, SIZE_MAX}) {
        SCOPED_TRACE(nChunk);
        EXPECT_EQ(Frame(stream, AllocatePacketBuffer, nChunk), expected);
    }
}

TEST_F(PacketFramingTest, SizeWithoutRoomForATypeOrBeyondTheCapEndsTheConnectionWithoutAllocating) {
    // Sizes 0 to 7 cannot hold the 8-byte header. The two largest would turn negative in a signed
    // comparison and so slip under the cap.
    for (const uint32_t ulSize : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, MAX_PACKET_SIZE + 1, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ulSize);
        g_allocations.clear();
        // What follows the bad header is never taken for a packet.
        const Bytes stream = SizeWord(ulSize) + Bytes(8, 0) + Packet(PType_Ping, {});
        EXPECT_EQ(Frame(stream, SpyAllocator), (std::vector<Delivered>{kNetworkError, kClose}));
        EXPECT_TRUE(g_allocations.empty());
    }
    const std::string log = Log();
    EXPECT_NE(log.find("CProtocol::PacketReadThread Invalid ulPacketSize = 7\r\n"), std::string::npos);
    EXPECT_NE(log.find("CProtocol::PacketReadThread Invalid ulPacketSize = 4294967295\r\n"), std::string::npos);
}

TEST_F(PacketFramingTest, LargestAdmittedPacketIsAllocatedAndAFailedAllocationGivesOnlyConnectionClose) {
    const Bytes stream = SizeWord(MAX_PACKET_SIZE) + Bytes{8, 0, 0, 0};
    // The stream stops after the header, so a loop that read the body first would report a network
    // error. Getting kClose alone shows that allocation comes before the body.
    EXPECT_EQ(Frame(stream, FailingAllocator), (std::vector<Delivered>{kClose}));
    EXPECT_EQ(g_allocations, (std::vector<uint32_t>{MAX_PACKET_SIZE}));
    EXPECT_EQ(Log(), "CProtocol::PacketReadThread malloc(ulPacketSize) Failed! ulPacketSize = 33619968\r\n");
}

// Only packets beyond the receive buffer get a buffer of their own, of exactly
// their size; it serves the next one that fits in it, unless it is huge.
TEST_F(PacketFramingTest, OnlyLargePacketsAreAllocatedAndTheirBufferIsReused) {
    const uint32_t ulLarge = RECEIVE_BUFFER_BYTES + 1000;
    const uint32_t ulHuge = KEPT_PACKET_BUFFER_BYTES + 1000;
    Bytes stream;
    // The 1000 and 2000 byte packets fit the receive buffer. The first ulLarge allocates, ulLarge
    // - 10 and the next ulLarge reuse that buffer, and each ulHuge allocates again because a
    // buffer that size is not kept.
    for (const uint32_t ulPacket : {1000u, ulLarge, 2000u, ulLarge - 10, ulLarge, ulHuge, ulHuge})
        stream = stream + Packet(PType_Urb, Bytes(ulPacket - 8, 0xEE));
    const std::vector<Delivered> delivered = Frame(stream, SpyAllocator);
    // Seven packets plus the two closing events; index 5 is the first huge packet.
    ASSERT_EQ(delivered.size(), 9u);
    EXPECT_EQ(delivered[5].payload.size(), ulHuge - 8);
    EXPECT_EQ(g_allocations, (std::vector<uint32_t>{ulLarge, ulHuge, ulHuge}));
}

}  // namespace
}  // namespace orvex
