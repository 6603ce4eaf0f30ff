/*
 * Exercises a translator that converts USB request packets between a 32-bit and a 64-bit layout,
 * in both directions. A table of function families drives the broad tests: PatternedPacket builds
 * an input for a code, To64 or To32 converts it and checks the length rules, and
 * ExpectedConversion works out independently the bytes the result must equal. The select functions
 * vary in size with their interface entries, so they have their own builders and checkers.
 * Converting a 64-bit select completion also stores handles in the translator, so in the handle
 * tests the order of calls on one translator matters. The last tests feed packets whose lengths or
 * counts do not add up and expect a refusal that leaves no trace.
 */
#include "common/protocol/PacketTranslator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "tests/support/UrbPacketBuilder.h"

namespace orvex {
namespace {

using test::Bytes;
using test::CUrbPacketBuilder;
using test::SInterfaceInfo;
using test::SPipeInfo;

// Offsets below are written as plain numbers on purpose: they check the layout header too.

uint16_t Get16(const Bytes& b, size_t off) { return GetU16(b.data() + off); }
// Like its neighbours, this reads without a bounds check, so the caller must first know that off +
// 4 lies inside the vector. That is why the tests assert that a conversion succeeded before they
// look into its result.
uint32_t Get32(const Bytes& b, size_t off) { return GetU32(b.data() + off); }
uint64_t Get64(const Bytes& b, size_t off) { return GetU64(b.data() + off); }
// Copies n bytes; off + n must not exceed the size of b, because the iterators are not checked.
Bytes Slice(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// Converts and checks what every successful conversion must satisfy.
std::optional<Bytes> To64(CPacketTranslator& translator, const Bytes& in) {
    // The start value is a marker: a failed conversion must leave it as it is, which the branch
    // below verifies.
    uint32_t ulLength = 0xDEAD;
    auto p = translator.ConvertTo64bit(in.data(), static_cast<uint32_t>(in.size()), &ulLength);
    if (!p) {
        EXPECT_EQ(ulLength, 0xDEADu) << "out length touched on failure";
        return std::nullopt;
    }
    // The size query and the conversion must agree, since a caller may allocate from the first and
    // fill with the second.
    EXPECT_EQ(ulLength, translator.GetX64PacketSize(in.data(), static_cast<uint32_t>(in.size())));
    EXPECT_EQ(GetU32(p.get()), ulLength) << "length word";
    return Bytes(p.get(), p.get() + ulLength);
}

// The mirror of To64, with one more effect: narrowing a select completion makes the translator
// keep its full handles. Some tests call this only for that effect and ignore the returned bytes.
std::optional<Bytes> To32(CPacketTranslator& translator, const Bytes& in) {
    uint32_t ulLength = 0xDEAD;
    auto p = translator.ConvertTo32bit(in.data(), static_cast<uint32_t>(in.size()), &ulLength);
    if (!p) {
        EXPECT_EQ(ulLength, 0xDEADu) << "out length touched on failure";
        return std::nullopt;
    }
    EXPECT_EQ(ulLength, translator.GetX32PacketSize(in.data(), static_cast<uint32_t>(in.size())));
    EXPECT_EQ(GetU32(p.get()), ulLength) << "length word";
    return Bytes(p.get(), p.get() + ulLength);
}

// ---- Every function family, both directions ---------------------------------

enum class EKind { Copy, Pointer /* narrow / widen */, Handle /* narrow / restore */ };

// One field that must survive conversion. Offsets count from the start of the packet, not of the
// URB: the first field after the URB header is at 16 + 16 = 32 in the narrow layout and at 28 + 24
// = 52 in the wide one.
struct SExpectedField {
    uint16_t usOffset32;
    uint16_t usOffset64;
    // Left at 0 for pointers and handles, whose width follows from the layout: 4 bytes in the
    // 32-bit packet and 8 in the 64-bit one.
    uint8_t uchWidth;  // Copy only
    EKind eKind;
};

constexpr SExpectedField C(uint16_t o32, uint16_t o64, uint8_t w) { return {o32, o64, w, EKind::Copy}; }
// P and H lead to the same expected bytes, because ExpectedConversion only tells Copy from the
// rest. The distinction records which fields a translator with kept handles may restore instead of
// zero-extending.
constexpr SExpectedField P(uint16_t o32, uint16_t o64) { return {o32, o64, 0, EKind::Pointer}; }
constexpr SExpectedField H(uint16_t o32, uint16_t o64) { return {o32, o64, 0, EKind::Handle}; }

// One row for the function codes that share a layout. Fields that are not listed must arrive as
// zeros, since the tests compare whole packets with a buffer that starts out zeroed.
struct SFamilyCase {
    const char* pszName;
    std::vector<uint16_t> vecCodes;
    uint32_t ulUrb32;  // URB Length of the test packet in each layout
    uint32_t ulUrb64;
    // Growth of the URB alone, so ulUrb64 equals ulUrb32 + ulDelta. The packet grows by 12 more,
    // the difference between the 28-byte and 16-byte packet headers: a bulk packet gains 56 + 12 =
    // 68 bytes.
    uint32_t ulDelta;
    bool bCarriesTransferBuffer;  // TransferBufferLength bytes after the URB travel with it
    std::vector<SExpectedField> vecFields;
};

// SELECT_CONFIGURATION (0) and SELECT_INTERFACE (1) depend on their interface
// entries and have their own tests below.
const std::vector<SFamilyCase>& FamilyCases() {
    // Offsets in a row drift apart as pointer-sized fields widen. In a control transfer the handle
    // at 32 becomes 8 bytes at 52, so the next field moves from 36 to 60; the final 8 bytes sit at
    // 16 + 80 - 8 = 88 and at 28 + 136 - 8 = 156. A new code belongs in exactly one row, or the
    // coverage test fails.
    static const std::vector<SFamilyCase> cases = {
        {"pipe requests", {2, 30}, 24, 40, 16, false, {H(32, 52), C(36, 60, 4)}},
        {"frame length control", {3, 4}, 16, 24, 8, false, {}},
        {"get frame length", {5}, 24, 32, 8, false, {C(32, 52, 4), C(36, 56, 4)}},
        {"frame word", {6, 7}, 20, 32, 12, false, {C(32, 52, 4)}},
        {"control transfer", {8}, 80, 136, 56, true,
         {H(32, 52), C(36, 60, 4), C(40, 64, 4), P(44, 68), P(48, 76), C(88, 156, 8)}},
        {"bulk or interrupt", {9}, 72, 128, 56, true, {H(32, 52), C(36, 60, 4), C(40, 64, 4), P(44, 68), P(48, 76)}},
        // Two packet descriptors (NumberOfPackets is set to 2 below).
        {"isochronous", {10}, 84 + 24, 140 + 24, 56, true,
         {H(32, 52), C(36, 60, 4), C(40, 64, 4), P(44, 68), P(48, 76), C(88, 156, 4), C(92, 160, 4), C(96, 164, 4),
          C(100, 168, 24)}},
        {"control transfer ex", {50}, 80, 136, 56, true,
         {H(32, 52), C(36, 60, 4), C(40, 64, 4), P(44, 68), P(48, 76), C(52, 84, 4), C(88, 156, 8)}},
        {"descriptor requests", {11, 12, 36, 37, 40, 41}, 80, 136, 56, true,
         {C(40, 64, 4), P(44, 68), P(48, 76), C(90, 158, 1), C(91, 159, 1), C(92, 160, 2)}},
        {"feature requests", {13, 14, 15, 16, 17, 18, 34, 35}, 80, 136, 56, false, {C(90, 158, 2), C(92, 160, 2)}},
        {"status and get interface", {19, 20, 21, 33, 39}, 80, 136, 56, true,
         {C(40, 64, 4), P(44, 68), P(48, 76), C(92, 160, 2)}},
        {"vendor and class", {23, 24, 25, 26, 27, 28, 31, 32}, 80, 136, 56, true,
         {C(36, 60, 4), C(40, 64, 4), P(44, 68), P(48, 76), C(88, 156, 1), C(89, 157, 1), C(90, 158, 2),
          C(92, 160, 2)}},
        {"get configuration", {38}, 80, 136, 56, true, {C(40, 64, 4), P(44, 68), P(48, 76)}},
        // Header only: the body arrives as zeros and the size changes by 12.
        {"unknown", {22, 29, 42, 43, 44, 45, 46, 47, 48, 49, 51, 0x80, 0xFFFF}, 72, 72, 0, false, {}},
    };
    return cases;
}

constexpr uint32_t kTransferData = 8;  // TransferBufferLength of the test packets
constexpr uint32_t kSpareTail = 4;     // bytes after the data that never travel

// Builds a packet with recognisable values in the headers and the body, so that a field that is
// dropped, shifted or wrongly widened shows up in the byte comparison.
Bytes PatternedPacket(const SFamilyCase& c, uint16_t usCode, bool b64) {
    auto builder = b64 ? CUrbPacketBuilder::X64(usCode, c.ulUrb64) : CUrbPacketBuilder::X32(usCode, c.ulUrb32);
    // The seed depends on the code and the layout, which keeps the fill of one packet from passing
    // for that of another. The specific fields are set after the fill because they need known
    // values.
    builder.PatternBody(static_cast<uint8_t>(usCode * 3 + (b64 ? 1 : 2)))
        .RequestId(b64 ? 0x8877665544332211ull : 0x44332211u)
        .WordA(0xA1A2A3A4)
        .WordC(b64 ? 0xC1C2C3C4C5C6C7C8ull : 0xC5C6C7C8u)
        .Status(USBD_STATUS_STALL_PID)
        .DeviceHandle(b64 ? 0xD1D2D3D4D5D6D7D8ull : 0xD5D6D7D8u)
        .UsbdFlags(0xF1F2F3F4);
    // Only the 64-bit header has this word. Narrowing has to drop it, and widening leaves zeros in
    // its place.
    if (b64) builder.WordB(0xB1B2B3B4);
    // The pattern would leave an arbitrary transfer length here. With 8 the data fits in the 12
    // bytes of tail, so it must be copied.
    if (c.bCarriesTransferBuffer) builder.U32(b64 ? 64 : 40, kTransferData);
    // Two descriptors of 12 bytes fill the 24 bytes that the row adds to the fixed 84 or 140. A
    // count left to the pattern could claim more than the URB holds and get the packet refused.
    if (usCode == URB_FUNCTION_ISOCH_TRANSFER) builder.U32(b64 ? 160 : 92, 2);
    Bytes tail(kTransferData + kSpareTail);
    // Bytes 0xE0 to 0xEB are all nonzero, so spare bytes that were copied by mistake differ from
    // the zeros expected there.
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(0xE0 + i);
    return builder.Data(tail).Build();
}

// What the conversion must produce for a fresh translator (no handle to restore).
Bytes ExpectedConversion(const SFamilyCase& c, const Bytes& in, bool bFrom64) {
    // The packet header sizes of the two layouts; the URB begins right after, with its 16-bit
    // Length first.
    const size_t ulHeaderIn = bFrom64 ? 28 : 16, ulHeaderOut = bFrom64 ? 16 : 28;
    const uint32_t ulUrbIn = Get16(in, ulHeaderIn);
    // Must be used with the row that matches the packet, because the delta comes from the table
    // and not from the function code in the packet.
    const uint32_t ulUrbOut = bFrom64 ? ulUrbIn - c.ulDelta : ulUrbIn + c.ulDelta;
    // Bytes behind the URB. The output keeps room for all of them even if only some are copied: a
    // 32-bit bulk test packet of 100 bytes has 100 - 16 - 72 = 12, of which 8 travel and 4 become
    // zeros.
    const size_t ulTail = in.size() - ulHeaderIn - ulUrbIn;
    // Starts zeroed, which is itself part of the expectation: fields not written below, spare tail
    // bytes and padding must be zero in the result.
    Bytes out(ulHeaderOut + ulUrbOut + ulTail);
    PutU32(out.data(), static_cast<uint32_t>(out.size()));
    if (bFrom64) {
        // Narrowing keeps the low 32 bits of the 8-byte fields. The word at 16 in the input is
        // skipped, as the narrow header has no place for it.
        PutU32(&out[4], static_cast<uint32_t>(Get64(in, 4)));
        PutU32(&out[8], Get32(in, 12));
        PutU32(&out[12], static_cast<uint32_t>(Get64(in, 20)));
        PutU16(&out[16], static_cast<uint16_t>(ulUrbOut));
        PutU16(&out[18], Get16(in, 30));
        PutU32(&out[20], Get32(in, 32));
        PutU32(&out[24], static_cast<uint32_t>(Get64(in, 36)));
        PutU32(&out[28], Get32(in, 44));
    } else {
        // Widening zero-extends, so the upper halves are 0. Offsets 16 and 48 are not written, so
        // the 4 bytes at each stay zero.
        PutU64(&out[4], Get32(in, 4));
        PutU32(&out[12], Get32(in, 8));
        PutU64(&out[20], Get32(in, 12));
        PutU16(&out[28], static_cast<uint16_t>(ulUrbOut));
        PutU16(&out[30], Get16(in, 18));
        PutU32(&out[32], Get32(in, 20));
        PutU64(&out[36], Get32(in, 24));
        PutU32(&out[44], Get32(in, 28));
    }
    for (const SExpectedField& f : c.vecFields) {
        const size_t from = bFrom64 ? f.usOffset64 : f.usOffset32, to = bFrom64 ? f.usOffset32 : f.usOffset64;
        if (f.eKind == EKind::Copy)
            std::copy_n(in.begin() + from, f.uchWidth, out.begin() + to);
        else if (bFrom64)
            PutU32(&out[to], static_cast<uint32_t>(Get64(in, from)));
        else
            PutU64(&out[to], Get32(in, from));
    }
    if (c.bCarriesTransferBuffer) {
        const uint32_t ulTransfer = Get32(in, bFrom64 ? 64 : 40);
        // Data is copied whole or not at all: a declared length larger than the tail yields zeros,
        // not a partial copy.
        if (ulTransfer <= ulTail)
            std::copy_n(in.begin() + ulHeaderIn + ulUrbIn, ulTransfer, out.begin() + ulHeaderOut + ulUrbOut);
    }
    return out;
}

TEST(PacketTranslatorFamilies, TableCoversEveryFunctionCodeOnce) {
    // The two select codes go in first, so a table row that also claimed one of them would count
    // as a duplicate.
    std::set<uint16_t> seen = {URB_FUNCTION_SELECT_CONFIGURATION, URB_FUNCTION_SELECT_INTERFACE};
    for (const SFamilyCase& c : FamilyCases())
        for (uint16_t code : c.vecCodes) EXPECT_TRUE(seen.insert(code).second) << code;
    // Proves there is no gap from 0 to 50. Codes above that appear in the table only as samples of
    // unknown functions.
    for (uint16_t code = 0; code <= 50; ++code) EXPECT_TRUE(seen.count(code)) << code;
}

TEST(PacketTranslatorFamilies, WideningPlacesEveryFieldAndRoundTripsTheCarriedOnes) {
    for (const SFamilyCase& c : FamilyCases()) {
        for (uint16_t code : c.vecCodes) {
            SCOPED_TRACE(std::string(c.pszName) + " code " + std::to_string(code));
            // A new translator for each code, so that no handle kept by an earlier conversion can
            // change how a handle field widens.
            CPacketTranslator translator;
            const Bytes in32 = PatternedPacket(c, code, false);
            const auto out64 = To64(translator, in32);
            ASSERT_TRUE(out64);
            EXPECT_EQ(out64->size(), in32.size() + 12 + c.ulDelta);
            EXPECT_EQ(Get16(*out64, 28), c.ulUrb32 + c.ulDelta);
            EXPECT_EQ(*out64, ExpectedConversion(c, in32, false));

            const auto back32 = To32(translator, *out64);
            ASSERT_TRUE(back32);
            ASSERT_EQ(back32->size(), in32.size());
            // The first 32 bytes are the 16-byte packet header and the 16-byte URB header. They
            // include both length fields, so the round trip must also bring the sizes back.
            EXPECT_EQ(Slice(*back32, 0, 32), Slice(in32, 0, 32)) << "headers";
            for (const SExpectedField& f : c.vecFields) {
                // Pointers and handles are compared over their 4 narrow bytes, since their
                // uchWidth is 0 and would compare nothing.
                const size_t n = f.eKind == EKind::Copy ? f.uchWidth : 4;
                EXPECT_EQ(Slice(*back32, f.usOffset32, n), Slice(in32, f.usOffset32, n)) << "at " << f.usOffset32;
            }
            if (c.bCarriesTransferBuffer) {
                EXPECT_EQ(Slice(*back32, 16 + c.ulUrb32, kTransferData), Slice(in32, 16 + c.ulUrb32, kTransferData));
            }
            // Covers what the field checks above leave out: bytes that were not carried on the way
            // out must still be zero on the way back.
            EXPECT_EQ(*back32, ExpectedConversion(c, *out64, true));
        }
    }
}

// Starts from 64-bit packets with nonzero upper halves, which the round trip above cannot produce,
// and so checks that narrowing truncates.
TEST(PacketTranslatorFamilies, NarrowingPlacesEveryField) {
    for (const SFamilyCase& c : FamilyCases()) {
        for (uint16_t code : c.vecCodes) {
            SCOPED_TRACE(std::string(c.pszName) + " code " + std::to_string(code));
            CPacketTranslator translator;
            const Bytes in64 = PatternedPacket(c, code, true);
            const auto out32 = To32(translator, in64);
            ASSERT_TRUE(out32);
            EXPECT_EQ(out32->size(), in64.size() - 12 - c.ulDelta);
            EXPECT_EQ(Get16(*out32, 16), c.ulUrb64 - c.ulDelta);
            // The expected packet uses only the low half of each handle, so D1D2D3D4D5D6D7D8
            // becomes D5D6D7D8.
            EXPECT_EQ(*out32, ExpectedConversion(c, in64, true));
            EXPECT_EQ(translator.GetHandleCount(), 0u) << "only the select functions keep handles";
        }
    }
}

TEST(PacketTranslatorFamilies, UnknownFunctionChangesSizeBy12AndZeroesTheBody) {
    CPacketTranslator translator;
    // 0x16 is 22, one of the codes in the table's unknown row. The body is filled with a pattern
    // so that zeros in the output must come from the translator.
    const Bytes in32 = CUrbPacketBuilder::X32(0x16, 72).PatternBody(7).Build();
    const auto out64 = To64(translator, in32);
    ASSERT_TRUE(out64);
    EXPECT_EQ(out64->size(), in32.size() + 12);
    EXPECT_EQ(Get16(*out64, 28), 72);
    EXPECT_EQ(Get16(*out64, 30), 0x16);
    // The body starts at 28 + 24 = 52. The URB keeps its 72 bytes, so 72 - 24 = 48 zero bytes
    // follow.
    EXPECT_EQ(Slice(*out64, 52, out64->size() - 52), Bytes(out64->size() - 52, 0));
}

// ---- SELECT_CONFIGURATION and SELECT_INTERFACE ------------------------------

constexpr uint64_t kConfigHandle = 0xAAAA000000000C01ull;

// Derives the other values from the endpoint address, so that mixed-up pipes or fields are
// noticed. For 0x81 the interval is 1, the transfer size 0x10081 and the flags 0x8100.
SPipeInfo Pipe(uint8_t uchEndpoint, uint64_t ullHandle, uint32_t ulType = UsbdPipeTypeBulk) {
    return {512, uchEndpoint, static_cast<uint8_t>(uchEndpoint & 0x0F), ulType, ullHandle,
            0x10000u + uchEndpoint, 0x100u * uchEndpoint};
}

// An entry of 24 + 24 x 2 = 72 bytes in the 64-bit layout and 16 + 20 x 2 = 56 in the 32-bit one.
// The nonzero reserved byte at the end shows that this byte is carried too.
SInterfaceInfo TwoPipeInterface() {
    return {0, 0, 0x08, 0x06, 0x50, 0xBBBB000000000101ull,
            {Pipe(0x81, 0xCCCC000000001001ull), Pipe(0x02, 0xCCCC000000001002ull)}, 0x5C};
}
// With three pipes the entry takes 96 or 76 bytes. Its different length makes a wrong step from
// one entry to the next visible, which two equal entries could hide.
SInterfaceInfo ThreePipeInterface() {
    return {1, 2, 0x03, 0x01, 0x01, 0xBBBB000000000102ull,
            {Pipe(0x83, 0xDDDD000000002001ull, UsbdPipeTypeInterrupt), Pipe(0x84, 0xDDDD000000002002ull),
             Pipe(0x05, 0xDDDD000000002003ull)}};
}

// Yields 62 distinct nonzero bytes, placed behind the URB, where a select configuration packet
// must carry them along in either direction.
Bytes ConfigurationDescriptorBytes() {
    Bytes b;
    for (int i = 0; i < 62; ++i) b.push_back(static_cast<uint8_t>(0x30 + i));
    return b;
}

// The entries start at 28 + 40 = 68 and at 68 + 72 = 140, and the descriptor follows at 140 + 96 =
// 236. Narrowing this packet also fills the translator with handles, so several later tests use it
// as their first step.
Bytes SelectConfigurationCompletion64() {
    return CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_CONFIGURATION, 40)
        .RequestId(0x0000000012345678ull)
        .WordA(URB_PACKET_KIND_COMPLETION)
        .Ptr(52, 0xFFFF800012340000ull)
        .Ptr(60, kConfigHandle)
        .Interface(TwoPipeInterface())
        .Interface(ThreePipeInterface())
        .Data(ConfigurationDescriptorBytes())
        .Build();
}

// Checks one narrow entry at packet offset at. The expected Length and pipe count come from the
// pipes in info, not from its override fields, so an input with a missing count must come out with
// the real one.
void ExpectInterface32(const Bytes& out, size_t at, const SInterfaceInfo& info) {
    const size_t n = info.vecPipes.size();
    EXPECT_EQ(Get16(out, at), 16 + 20 * n);
    EXPECT_EQ(out[at + 2], info.uchNumber);
    EXPECT_EQ(out[at + 3], info.uchAlternateSetting);
    EXPECT_EQ(out[at + 4], info.uchClass);
    EXPECT_EQ(out[at + 5], info.uchSubClass);
    EXPECT_EQ(out[at + 6], info.uchProtocol);
    EXPECT_EQ(out[at + 7], info.uchReserved);
    // Handles shrink to their low half. This is why the pipes that follow begin at 16 here and not
    // at 24.
    EXPECT_EQ(Get32(out, at + 8), static_cast<uint32_t>(info.ullInterfaceHandle));
    EXPECT_EQ(Get32(out, at + 12), n);
    for (size_t i = 0; i < n; ++i) {
        const size_t p = at + 16 + 20 * i;
        const SPipeInfo& pipe = info.vecPipes[i];
        EXPECT_EQ(Get16(out, p), pipe.usMaximumPacketSize);
        EXPECT_EQ(out[p + 2], pipe.uchEndpointAddress);
        EXPECT_EQ(out[p + 3], pipe.uchInterval);
        EXPECT_EQ(Get32(out, p + 4), pipe.ulPipeType);
        EXPECT_EQ(Get32(out, p + 8), static_cast<uint32_t>(pipe.ullPipeHandle));
        EXPECT_EQ(Get32(out, p + 12), pipe.ulMaximumTransferSize);
        EXPECT_EQ(Get32(out, p + 16), pipe.ulPipeFlags);
    }
}

// The wide counterpart: the header is 24 bytes and each pipe 24, with 8-byte handles. Handles are
// compared in full, so info must hold the values expected after widening.
void ExpectInterface64(const Bytes& out, size_t at, const SInterfaceInfo& info) {
    const size_t n = info.vecPipes.size();
    EXPECT_EQ(Get16(out, at), 24 + 24 * n);
    EXPECT_EQ(Slice(out, at + 2, 6),
              (Bytes{info.uchNumber, info.uchAlternateSetting, info.uchClass, info.uchSubClass, info.uchProtocol,
                     info.uchReserved}));
    EXPECT_EQ(Get64(out, at + 8), info.ullInterfaceHandle);
    EXPECT_EQ(Get32(out, at + 16), n);
    for (size_t i = 0; i < n; ++i) {
        const size_t p = at + 24 + 24 * i;
        const SPipeInfo& pipe = info.vecPipes[i];
        EXPECT_EQ(Get16(out, p), pipe.usMaximumPacketSize);
        EXPECT_EQ(out[p + 2], pipe.uchEndpointAddress);
        EXPECT_EQ(out[p + 3], pipe.uchInterval);
        EXPECT_EQ(Get32(out, p + 4), pipe.ulPipeType);
        EXPECT_EQ(Get64(out, p + 8), pipe.ullPipeHandle);
        EXPECT_EQ(Get32(out, p + 16), pipe.ulMaximumTransferSize);
        EXPECT_EQ(Get32(out, p + 20), pipe.ulPipeFlags);
    }
}

TEST(PacketTranslatorSelect, ConfigurationWithTwoInterfacesNarrowsBy64AndKeepsTheDescriptor) {
    CPacketTranslator translator;
    const Bytes in64 = SelectConfigurationCompletion64();
    const auto out32 = To32(translator, in64);
    ASSERT_TRUE(out32);
    // 12 + 16 + (8 + 8) + (8 + 12)
    EXPECT_EQ(out32->size(), in64.size() - 64);
    const uint32_t ulUrb32 = Get16(*out32, 16);
    // The fixed part shrinks from 40 to 24, the two-pipe entry from 72 to 56 and the three-pipe
    // entry from 96 to 76, which makes 16 + 16 + 20 = 52.
    EXPECT_EQ(ulUrb32, Get16(in64, 28) - 52u);
    EXPECT_EQ(Get32(*out32, 4), 0x12345678u);
    EXPECT_EQ(Get32(*out32, 8), URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(Get16(*out32, 18), URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(Get32(*out32, 32), 0x12340000u);
    EXPECT_EQ(Get32(*out32, 36), static_cast<uint32_t>(kConfigHandle));
    ExpectInterface32(*out32, 40, TwoPipeInterface());
    ExpectInterface32(*out32, 40 + 56, ThreePipeInterface());
    EXPECT_EQ(16 + ulUrb32, 40u + 56 + 76);
    EXPECT_EQ(Slice(*out32, 16 + ulUrb32, 62), ConfigurationDescriptorBytes());
    // The configuration, both interfaces and all five pipes.
    EXPECT_EQ(translator.GetHandleCount(), 8u);
}

TEST(PacketTranslatorSelect, ConfigurationRequestWidensWithItsEntriesAndDescriptor) {
    CPacketTranslator translator;
    SInterfaceInfo two = TwoPipeInterface(), three = ThreePipeInterface();
    for (SInterfaceInfo* info : {&two, &three}) {
        // A 32-bit packet has room for the low half only. Masking the input also makes it the
        // right expectation for ExpectInterface64, since the upper halves must come out as 0.
        info->ullInterfaceHandle &= 0xFFFFFFFF;
        for (SPipeInfo& pipe : info->vecPipes) pipe.ullPipeHandle &= 0xFFFFFFFF;
    }
    const Bytes in32 = CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_CONFIGURATION, 24)
                           .RequestId(0x77)
                           .Ptr(32, 0x00401000)
                           .Interface(two)
                           .Interface(three)
                           .Data(ConfigurationDescriptorBytes())
                           .Build();
    const auto out64 = To64(translator, in32);
    ASSERT_TRUE(out64);
    EXPECT_EQ(out64->size(), in32.size() + 64);
    EXPECT_EQ(Get64(*out64, 4), 0x77u);
    EXPECT_EQ(Get64(*out64, 52), 0x00401000u);
    ExpectInterface64(*out64, 68, two);
    ExpectInterface64(*out64, 68 + 72, three);
    EXPECT_EQ(Get16(*out64, 28), 40u + 72 + 96);
    EXPECT_EQ(Slice(*out64, 28 + 40 + 72 + 96, 62), ConfigurationDescriptorBytes());
    // Widening only looks handles up; it adds none, even for a select request that contains
    // nonzero ones.
    EXPECT_EQ(translator.GetHandleCount(), 0u);
}

TEST(PacketTranslatorSelect, UnconfiguringRequestWithItsZeroEntryConverts) {
    CPacketTranslator translator;
    // ConfigurationDescriptor 0 and the structure's one zeroed interface entry.
    const Bytes in32 = CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_CONFIGURATION, 60).Build();
    const auto out64 = To64(translator, in32);
    ASSERT_TRUE(out64);
    // Only the fixed part grows, from 24 to 40. The 36 zero bytes after it have a Length of 0 and
    // are not resized as an entry; a real entry with one pipe would add another 8 + 4 = 12.
    EXPECT_EQ(Get16(*out64, 28), 60 + 16);
    EXPECT_EQ(Get64(*out64, 52), 0u);
}

TEST(PacketTranslatorSelect, InterfaceWithoutPipeCountTakesItFromItsLength) {
    CPacketTranslator translator;
    SInterfaceInfo info = TwoPipeInterface();
    // The count has to be derived: (72 - 24) / 24 = 2 in the wide layout and, further down, (56 -
    // 16) / 20 = 2 in the narrow one. The output must then state 2 instead of the 0 it was given.
    info.usLength = 72;
    info.ulNumberOfPipes = 0;
    const Bytes in64 = CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_INTERFACE, 32)
                           .WordA(URB_PACKET_KIND_COMPLETION)
                           .Ptr(52, kConfigHandle)
                           .Interface(info)
                           .Build();
    // A copy to compare with afterwards, because a derived pipe count must not be written back
    // into the input.
    const Bytes original = in64;
    const auto out32 = To32(translator, in64);
    ASSERT_TRUE(out32);
    // d = 20 + 4 x 2
    EXPECT_EQ(out32->size(), in64.size() - 12 - 28);
    EXPECT_EQ(Get32(*out32, 32), static_cast<uint32_t>(kConfigHandle));
    ExpectInterface32(*out32, 36, TwoPipeInterface());
    EXPECT_EQ(in64, original) << "the caller's packet is only read";

    SInterfaceInfo info32 = TwoPipeInterface();
    info32.ullInterfaceHandle = 0;
    for (SPipeInfo& pipe : info32.vecPipes) pipe.ullPipeHandle = 0;
    info32.usLength = 56;
    info32.ulNumberOfPipes = 0;
    const Bytes in32 = CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_INTERFACE, 20).Interface(info32).Build();
    const auto out64 = To64(translator, in32);
    ASSERT_TRUE(out64);
    EXPECT_EQ(out64->size(), in32.size() + 12 + 28);
    ExpectInterface64(*out64, 60, info32);
}

TEST(PacketTranslatorSelect, InterfaceRequestRestoresTheKeptConfigurationHandle) {
    CPacketTranslator translator;
    // Gives the translator the full handles first; without this step the configuration handle
    // below would merely be zero-extended to 0xC01.
    ASSERT_TRUE(To32(translator, SelectConfigurationCompletion64()));
    SInterfaceInfo info = ThreePipeInterface();
    info.ullInterfaceHandle = static_cast<uint32_t>(info.ullInterfaceHandle);
    for (SPipeInfo& pipe : info.vecPipes) pipe.ullPipeHandle = 0;
    const Bytes in32 = CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_INTERFACE, 20)
                           .Ptr(32, static_cast<uint32_t>(kConfigHandle))
                           .Interface(info)
                           .Build();
    const auto out64 = To64(translator, in32);
    ASSERT_TRUE(out64);
    EXPECT_EQ(Get64(*out64, 52), kConfigHandle);
    // Interface handles are only widened.
    EXPECT_EQ(Get64(*out64, 60 + 8), static_cast<uint32_t>(info.ullInterfaceHandle));
}

// ---- Handles ----------------------------------------------------------------

Bytes BulkRequest32(uint32_t ulPipeHandle, uint32_t ulFlags = USBD_TRANSFER_DIRECTION_IN,
                    uint32_t ulTransferLength = 512, const Bytes& data = {}) {
    // With the default arguments this is an IN request that asks for 512 bytes but carries none.
    // Such a packet must convert, since the declared length describes data still to come.
    return CUrbPacketBuilder::X32(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 72)
        .RequestId(0x1000 + ulPipeHandle)
        .Ptr(32, ulPipeHandle)
        .U32(36, ulFlags)
        .U32(40, ulTransferLength)
        .Ptr(44, 0x00A00000)
        .Data(data)
        .Build();
}

// Sends a handle through a bulk request and reads back what it widened to: the kept full handle if
// one matches, or else the zero-extended value. On failure it returns all ones, which no caller
// expects.
uint64_t WidenedPipeHandle(CPacketTranslator& translator, uint32_t ulPipeHandle) {
    const auto out64 = To64(translator, BulkRequest32(ulPipeHandle));
    EXPECT_TRUE(out64);
    return out64 ? Get64(*out64, 52) : ~0ull;
}

// Leaves the configuration and interface handles at 0. The translator keeps that null value as a
// single entry, which the count in the two-thread test depends on.
Bytes SelectInterfaceCompletion64(uint64_t ullPipeHandle) {
    return CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_INTERFACE, 32)
        .WordA(URB_PACKET_KIND_COMPLETION)
        .Interface({0, 1, 0xFF, 0, 0, 0, {Pipe(0x81, ullPipeHandle)}})
        .Build();
}

TEST(PacketTranslatorHandles, PipeNamedByItsLowHalfGetsItsFullHandleBackUnseenIsZeroExtended) {
    CPacketTranslator translator;
    ASSERT_TRUE(To32(translator, SelectConfigurationCompletion64()));
    EXPECT_EQ(WidenedPipeHandle(translator, 0x00001002), 0xCCCC000000001002ull);
    EXPECT_EQ(WidenedPipeHandle(translator, 0x00002003), 0xDDDD000000002003ull);
    EXPECT_EQ(WidenedPipeHandle(translator, 0x00009999), 0x0000000000009999ull);
    // Restoring leaves the entry in place.
    EXPECT_EQ(WidenedPipeHandle(translator, 0x00001002), 0xCCCC000000001002ull);
}

TEST(PacketTranslatorHandles, EarliestMatchWinsAndResetForgetsEverything) {
    CPacketTranslator translator;
    ASSERT_TRUE(To32(translator, SelectInterfaceCompletion64(0x1111000000000042ull)));
    ASSERT_TRUE(To32(translator, SelectInterfaceCompletion64(0x2222000000000042ull)));
    // Both kept handles have the low half 0x42, so the low half alone cannot decide between them;
    // the one stored first is used.
    EXPECT_EQ(WidenedPipeHandle(translator, 0x42), 0x1111000000000042ull);

    translator.ResetHandles();
    EXPECT_EQ(translator.GetHandleCount(), 0u);
    EXPECT_EQ(WidenedPipeHandle(translator, 0x42), 0x42u);
    ASSERT_TRUE(To32(translator, SelectInterfaceCompletion64(0x2222000000000042ull)));
    EXPECT_EQ(WidenedPipeHandle(translator, 0x42), 0x2222000000000042ull);
}

TEST(PacketTranslatorHandles, RepeatedSelectionsDoNotGrowTheList) {
    CPacketTranslator translator;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(To32(translator, SelectConfigurationCompletion64()));
    // Three identical completions carry 24 handles in total, but a full handle that is already
    // kept is not added again, which leaves 8.
    EXPECT_EQ(translator.GetHandleCount(), 8u);
}

TEST(PacketTranslatorHandles, NullPipeHandleStaysNull) {
    CPacketTranslator translator;
    // A kept handle whose low half is zero, and no null handle kept before it.
    const Bytes completion = CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_INTERFACE, 32)
                                 .Ptr(52, 0x7777000000000000ull)
                                 .Interface({0, 0, 0xFF, 0, 0, 0x1234, {Pipe(0x81, 0x5678)}})
                                 .Build();
    ASSERT_TRUE(To32(translator, completion));
    ASSERT_EQ(translator.GetHandleCount(), 3u);
    // A search by low half would match 0x7777000000000000 for 0. The test demands that zero stay
    // zero, so a null handle is never turned into a live one.
    EXPECT_EQ(WidenedPipeHandle(translator, 0), 0u);
}

TEST(PacketTranslatorHandles, AbortAndResetPipeRestoreTheirPipe) {
    CPacketTranslator translator;
    ASSERT_TRUE(To32(translator, SelectConfigurationCompletion64()));
    for (uint16_t code : {URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_RESET_PIPE}) {
        const Bytes in32 = CUrbPacketBuilder::X32(code, 24).Ptr(32, 0x00002001).Build();
        const auto out64 = To64(translator, in32);
        ASSERT_TRUE(out64);
        EXPECT_EQ(Get64(*out64, 52), 0xDDDD000000002001ull) << code;
    }
}

TEST(PacketTranslatorHandles, AppendingAndSearchingFromTwoThreads) {
    CPacketTranslator translator;
    constexpr uint32_t kRounds = 2000;
    // Every i has its own low half, so the earliest-match rule cannot return another round's
    // handle. For i = 3 the result is 0x0000800300000103.
    auto fullHandle = [](uint32_t i) { return (uint64_t{0x8000 + i} << 32) | (0x100 + i); };
    std::atomic<uint32_t> published{0};
    std::thread narrowing([&] {
        for (uint32_t i = 0; i < kRounds; ++i) {
            if (!To32(translator, SelectInterfaceCompletion64(fullHandle(i)))) return;
            // Published only after the conversion has returned. The release store pairs with the
            // acquire load in the other loop, so a handle that has been counted must also be
            // found.
            published.store(i + 1, std::memory_order_release);
        }
    });
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < kRounds; ++i) {
        const uint32_t seen = published.load(std::memory_order_acquire);
        // Probes only handles known to be stored: with seen = 5 and i = 12 it asks for number 2.
        // While seen is 0, handle 0 may or may not be there yet, so that result is not judged.
        const uint32_t probe = seen ? (i % seen) : 0;
        const uint64_t restored = WidenedPipeHandle(translator, 0x100 + probe);
        if (seen && restored != fullHandle(probe)) ++mismatches;
    }
    // The thread uses the locals above by reference and must end before they do. Joining here also
    // makes the final count exact.
    narrowing.join();
    EXPECT_EQ(mismatches, 0u);
    // Each pipe handle, and the null interface and configuration handles once.
    EXPECT_EQ(translator.GetHandleCount(), kRounds + 1);
}

// ---- Requests, completions and data -----------------------------------------

TEST(PacketTranslatorTransfers, BulkInRequestWithoutDataBecomesHeaderPlusUrb) {
    CPacketTranslator translator;
    const auto out64 = To64(translator, BulkRequest32(0x1001));
    ASSERT_TRUE(out64);
    EXPECT_EQ(out64->size(), 28u + 128);
    EXPECT_EQ(Get16(*out64, 28), 128);
    // The declared length stays 512 although no data follows; it is copied and not adjusted to the
    // size of the packet.
    EXPECT_EQ(Get32(*out64, 64), 512u);
}

TEST(PacketTranslatorTransfers, BulkOutRequestCarriesItsData) {
    CPacketTranslator translator;
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto out64 = To64(translator, BulkRequest32(0x1002, 0, 512, data));
    ASSERT_TRUE(out64);
    EXPECT_EQ(out64->size(), 28u + 128 + 512);
    // The data begins directly after the wide URB, at 28 + 128 = 156.
    EXPECT_EQ(Slice(*out64, 156, 512), data);
}

TEST(PacketTranslatorTransfers, RequestIdComesBackInTheCompletion) {
    CPacketTranslator translator;
    Bytes request32 = BulkRequest32(0x1001);
    PutU32(&request32[4], 0xCAFEF00D);
    const auto request64 = To64(translator, request32);
    ASSERT_TRUE(request64);
    EXPECT_EQ(Get64(*request64, 4), 0xCAFEF00Dull);

    // The stub answers with the request's identifier and the IN data.
    const Bytes in = {1, 2, 3, 4};
    const Bytes completion64 = CUrbPacketBuilder::X64(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128)
                                   .RequestId(Get64(*request64, 4))
                                   .WordA(URB_PACKET_KIND_COMPLETION)
                                   .Ptr(52, Get64(*request64, 52))
                                   .U32(60, USBD_TRANSFER_DIRECTION_IN)
                                   .U32(64, 4)
                                   .Data(in)
                                   .Build();
    const auto completion32 = To32(translator, completion64);
    ASSERT_TRUE(completion32);
    EXPECT_EQ(Get32(*completion32, 4), 0xCAFEF00Du);
    EXPECT_EQ(Get32(*completion32, 8), URB_PACKET_KIND_COMPLETION);
    // In the narrow packet the data moves up to 16 + 72 = 88.
    EXPECT_EQ(Slice(*completion32, 16 + 72, 4), in);
}

TEST(PacketTranslatorTransfers, TransferLengthBeyondTheDataCopiesNothing) {
    CPacketTranslator translator;
    // Would wrap a 32-bit sum of TransferBufferLength and URB Length.
    const Bytes in64 = CUrbPacketBuilder::X64(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128)
                           .U32(64, 0xFFFFFFF0)
                           .Data(Bytes(16, 0xEE))
                           .Build();
    const auto out32 = To32(translator, in64);
    ASSERT_TRUE(out32);
    EXPECT_EQ(out32->size(), in64.size() - 12 - 56);
    // 0xFFFFFFF0 + 128 wraps to 112, which would look like an acceptable size. The packet still
    // converts, but its 16 tail bytes arrive as zeros because the declared length exceeds them.
    EXPECT_EQ(Slice(*out32, 88, 16), Bytes(16, 0));
}

// ---- Refused packets ---------------------------------------------------------

struct SMalformedCase {
    const char* pszName;
    // Layout of the input, which decides the direction tested: true goes through the narrowing
    // calls, false through the widening ones.
    bool b64;
    Bytes packet;
    uint32_t ulGivenLength;  // 0: the packet's size
};

std::vector<SMalformedCase> MalformedCases() {
    auto bulk64 = [] { return CUrbPacketBuilder::X64(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128); };
    auto config64 = [] { return CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_CONFIGURATION, 40); };
    auto config32 = [] { return CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_CONFIGURATION, 24); };
    auto iface64 = [] { return CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_INTERFACE, 32); };
    SInterfaceInfo lengthPastUrb = TwoPipeInterface();
    // The entry really occupies 72 bytes, so a Length of 200 would lead the walk over the entries
    // beyond the URB.
    lengthPastUrb.usLength = 200;
    SInterfaceInfo hugePipeCount = TwoPipeInterface();
    // 24 + 24 x 0xFFFFFFFF wraps to 0 in 32 bits, so a size computed that way would seem to fit.
    hugePipeCount.ulNumberOfPipes = 0xFFFFFFFF;
    SInterfaceInfo shortForPipes = TwoPipeInterface();
    // Three pipes need 16 + 20 x 3 = 76 bytes in the 32-bit layout, while the entry has only 56.
    shortForPipes.ulNumberOfPipes = 3;
    SInterfaceInfo belowHeader = TwoPipeInterface();
    // Smaller than the entry header. With the count at 0 the pipes would be derived from this
    // Length, where subtracting the header size would go below zero.
    belowHeader.usLength = 5;
    belowHeader.ulNumberOfPipes = 0;
    SInterfaceInfo morePipesThanUrb = TwoPipeInterface();
    morePipesThanUrb.ulNumberOfPipes = 4;
    SInterfaceInfo selectedLengthPastUrb = TwoPipeInterface();
    // One byte more than the 72 that are there, to test the exact limit.
    selectedLengthPastUrb.usLength = 73;
    SInterfaceInfo derivedPastUrb = TwoPipeInterface();
    derivedPastUrb.ulNumberOfPipes = 0;
    // The Length suggests five pipes, and with no count given that number would be derived, but
    // only two are present.
    derivedPastUrb.usLength = 24 + 24 * 5;

    // Each packet breaks one rule where possible, so the trace names the check that failed. In the
    // last case 0x15555556 x 12 wraps to 8 in 32 bits, and 84 + 8 would then fit in the 108-byte
    // URB.
    return {
        {"64-bit packet of 40 bytes", true, Bytes(40, 0), 0},
        {"32-bit packet of 20 bytes", false, Bytes(20, 0), 0},
        {"length word past the given length", true, bulk64().PacketLength(157).Build(), 156},
        {"length word below the minimum", true, bulk64().PacketLength(51).Build(), 0},
        {"given length zero", true, bulk64().Build(), 0xFFFFFFFF},
        {"bulk URB past the packet end", true, bulk64().UrbLength(200).Build(), 0},
        {"URB past the length word though inside the buffer", true, bulk64().Data(Bytes(64, 1)).PacketLength(150).Build(), 0},
        {"bulk URB shorter than its structure", true, bulk64().UrbLength(100).Build(), 0},
        {"32-bit control transfer shorter than its structure", false,
         CUrbPacketBuilder::X32(URB_FUNCTION_CONTROL_TRANSFER, 72).Build(), 0},
        {"64-bit URB Length below its header", true, CUrbPacketBuilder::X64(0x16, 24).UrbLength(8).Build(), 0},
        {"32-bit unknown function with a 16-byte URB", false, CUrbPacketBuilder::X32(0x16, 16).Build(), 0},
        {"interface Length past the URB", true, config64().Interface(lengthPastUrb).Build(), 0},
        {"interface Length past the URB, data behind it", true,
         config64().Interface(lengthPastUrb).Data(Bytes(200, 0)).Build(), 0},
        {"NumberOfPipes 0xFFFFFFFF", true, config64().Interface(hugePipeCount).Build(), 0},
        {"32-bit entry shorter than its pipes", false, config32().Interface(shortForPipes).Build(), 0},
        {"32-bit entry Length below its header", false, config32().Interface(belowHeader).Build(), 0},
        {"select interface naming more pipes than the URB holds", true, iface64().Interface(morePipesThanUrb).Build(), 0},
        {"select interface whose Length runs past the URB", true, iface64().Interface(selectedLengthPastUrb).Build(), 0},
        {"select interface whose derived pipes run past the URB", true, iface64().Interface(derivedPastUrb).Build(), 0},
        {"isoch NumberOfPackets past the URB", false,
         CUrbPacketBuilder::X32(URB_FUNCTION_ISOCH_TRANSFER, 84 + 24).U32(92, 3).Build(), 0},
        {"isoch NumberOfPackets wrapping 32 bits", false,
         CUrbPacketBuilder::X32(URB_FUNCTION_ISOCH_TRANSFER, 84 + 24).U32(92, 0x15555556).Build(), 0},
    };
}

TEST(PacketTranslatorRefusal, PacketsClaimingMoreThanTheyHoldAreRefused) {
    for (const SMalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.pszName);
        CPacketTranslator translator;
        uint32_t ulGiven = c.ulGivenLength ? c.ulGivenLength : static_cast<uint32_t>(c.packet.size());
        // 0 in the table already means the packet's own size, so a case that wants a given length
        // of zero uses 0xFFFFFFFF instead.
        if (ulGiven == 0xFFFFFFFF) ulGiven = 0;
        uint32_t ulOut = 0xDEAD;
        // At 128 KiB the output is far larger than these packets need, so a refusal must come from
        // the input and not from a lack of room.
        Bytes big(1 << 17);
        if (c.b64) {
            EXPECT_FALSE(translator.ConvertTo32bit(c.packet.data(), ulGiven, &ulOut));
            EXPECT_EQ(translator.GetX32PacketSize(c.packet.data(), ulGiven), 0u);
            EXPECT_FALSE(translator.TranslateUrbTo32Bit(c.packet.data(), ulGiven, big.data(), uint32_t(big.size())));
        } else {
            EXPECT_FALSE(translator.ConvertTo64bit(c.packet.data(), ulGiven, &ulOut));
            EXPECT_EQ(translator.GetX64PacketSize(c.packet.data(), ulGiven), 0u);
            EXPECT_FALSE(translator.TranslateUrbTo64Bit(c.packet.data(), ulGiven, big.data(), uint32_t(big.size())));
        }
        EXPECT_EQ(ulOut, 0xDEADu);
        // A refused packet must not leave handles behind, even if some of its entries were valid;
        // they could later be restored into an unrelated request.
        EXPECT_EQ(translator.GetHandleCount(), 0u);
    }
}

TEST(PacketTranslatorRefusal, WideningPastTheUrbLengthFieldIsRefused) {
    CPacketTranslator translator;
    auto builder = CUrbPacketBuilder::X32(URB_FUNCTION_SELECT_CONFIGURATION, 24);
    // 24 + 16 x 4000 bytes fit the 16-bit URB Length; 40 + 24 x 4000 do not.
    for (int i = 0; i < 4000; ++i) builder.Interface({static_cast<uint8_t>(i), 0, 0xFF, 0, 0, 0, {}});
    const Bytes in32 = builder.Build();
    // Confirms that the 64024 bytes of the input are stated correctly, so that the refusal below
    // is due to the widened length and not to a malformed input.
    ASSERT_EQ(Get16(in32, 16), 24 + 16 * 4000);
    EXPECT_EQ(translator.GetX64PacketSize(in32.data(), uint32_t(in32.size())), 0u);
    EXPECT_FALSE(To64(translator, in32));
}

TEST(PacketTranslatorRefusal, MissingInputOrOutput) {
    CPacketTranslator translator;
    const Bytes in32 = BulkRequest32(1);
    // Serves as a valid 64-bit input and, through its size, as the exact room that the widened
    // packet needs.
    const Bytes in64 = *To64(translator, in32);
    uint32_t ulOut = 0;
    EXPECT_FALSE(translator.ConvertTo64bit(nullptr, 100, &ulOut));
    EXPECT_FALSE(translator.ConvertTo64bit(in32.data(), 0, &ulOut));
    EXPECT_FALSE(translator.ConvertTo64bit(in32.data(), uint32_t(in32.size()), nullptr));
    EXPECT_FALSE(translator.ConvertTo32bit(nullptr, 100, &ulOut));
    EXPECT_FALSE(translator.ConvertTo32bit(in64.data(), 0, &ulOut));
    EXPECT_FALSE(translator.ConvertTo32bit(in64.data(), uint32_t(in64.size()), nullptr));
    EXPECT_EQ(translator.GetX64PacketSize(nullptr, 100), 0u);
    EXPECT_EQ(translator.GetX32PacketSize(nullptr, 100), 0u);

    Bytes out(in64.size());
    EXPECT_FALSE(translator.TranslateUrbTo64Bit(in32.data(), uint32_t(in32.size()), nullptr, 1000));
    EXPECT_FALSE(translator.TranslateUrbTo64Bit(nullptr, 100, out.data(), uint32_t(out.size())));
    // One byte too few must be refused, while the next call shows that the exact size is enough.
    EXPECT_FALSE(translator.TranslateUrbTo64Bit(in32.data(), uint32_t(in32.size()), out.data(), uint32_t(out.size() - 1)));
    EXPECT_TRUE(translator.TranslateUrbTo64Bit(in32.data(), uint32_t(in32.size()), out.data(), uint32_t(out.size())));
}

}  // namespace
}  // namespace orvex
