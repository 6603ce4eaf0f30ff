// Cost of one URB packet conversion for a 32-bit client: every packet of such
// a client pays one in each direction.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/PacketTranslator.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {
namespace {

// The upper half is not zero, so the 32-bit form of this handle, 0x12345678, does not give back
// the full value by itself. Widening has to get the upper half from what the translator has seen
// before.
constexpr uint64_t kPipeHandle = 0xFFFFC00012345678ull;

// A bulk IN packet: a request (no data) or its completion carrying nData bytes.
std::vector<uint8_t> BulkPacket64(uint32_t ulKind, uint32_t nData) {
    // The size is header, fixed URB part and data together. Every byte not written below, the data
    // included, keeps the 0x5A fill.
    std::vector<uint8_t> packet(URB_PACKET_HEADER64_SIZE + urb64::BulkOrInterruptTransferUrbSize + nData, 0x5A);
    uint8_t* p = packet.data();
    // The length counts the whole packet, its own header and the data included.
    PutU32(p + urb64::PacketLength, static_cast<uint32_t>(packet.size()));
    PutU64(p + urb64::RequestId, 0x1234);
    PutU32(p + urb64::WordA, ulKind);
    PutU32(p + urb64::WordB, 0);
    PutU64(p + urb64::WordC, 0);
    // The URB's own length covers the fixed structure alone and leaves out the nData bytes behind
    // it.
    PutU16(p + urb64::UrbLength, urb64::BulkOrInterruptTransferUrbSize);
    PutU16(p + urb64::UrbFunction, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    PutU32(p + urb64::UrbStatus, USBD_STATUS_SUCCESS);
    PutU64(p + urb64::TransferPipeHandle, kPipeHandle);
    PutU32(p + urb64::TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    // A request carries no data but still has to ask for some, so 0 becomes 512 here; a completion
    // states the bytes it really carries.
    PutU32(p + urb64::TransferBufferLength, nData ? nData : 512);
    return packet;
}

// Describes the same transfer as BulkPacket64 in the 32-bit layout, so that the two directions
// convert matching packets. The values must be kept in step with that function.
std::vector<uint8_t> BulkPacket32(uint32_t ulKind, uint32_t nData) {
    std::vector<uint8_t> packet(URB_PACKET_HEADER32_SIZE + urb32::BulkOrInterruptTransferUrbSize + nData, 0x5A);
    uint8_t* p = packet.data();
    PutU32(p + urb32::PacketLength, static_cast<uint32_t>(packet.size()));
    PutU32(p + urb32::RequestId, 0x1234);
    PutU32(p + urb32::WordA, ulKind);
    PutU32(p + urb32::WordC, 0);
    PutU16(p + urb32::UrbLength, urb32::BulkOrInterruptTransferUrbSize);
    PutU16(p + urb32::UrbFunction, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    PutU32(p + urb32::UrbStatus, USBD_STATUS_SUCCESS);
    // The cast keeps the low half: 0xFFFFC00012345678 goes into the packet as 0x12345678.
    PutU32(p + urb32::TransferPipeHandle, static_cast<uint32_t>(kPipeHandle));
    PutU32(p + urb32::TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    PutU32(p + urb32::TransferBufferLength, nData ? nData : 512);
    return packet;
}

// The translator holds the handles of a typical configuration, so widening
// pays for a real search.
void KnowTypicalHandles(CPacketTranslator& translator) {
    const uint32_t ulPipes = 4;
    // One interface with four pipes: the pipe entries follow the interface header directly, so the
    // URB grows by PipeInfoSize for each.
    const uint32_t ulUrb = urb64::SelectConfigurationUrbSize + urb64::InterfaceHeaderSize + ulPipes * urb64::PipeInfoSize;
    std::vector<uint8_t> packet(URB_PACKET_HEADER64_SIZE + ulUrb);
    uint8_t* p = packet.data();
    PutU32(p + urb64::PacketLength, static_cast<uint32_t>(packet.size()));
    PutU16(p + urb64::UrbLength, static_cast<uint16_t>(ulUrb));
    PutU16(p + urb64::UrbFunction, URB_FUNCTION_SELECT_CONFIGURATION);
    PutU64(p + urb64::ConfigurationHandle, 0xFFFFC00000000100ull);
    uint8_t* pEntry = p + urb64::FirstInterface;
    // The interface's length takes in its pipe entries as well as its header, and must agree with
    // the pipe count written below.
    PutU16(pEntry + urb64::InterfaceLength, static_cast<uint16_t>(urb64::InterfaceHeaderSize + ulPipes * urb64::PipeInfoSize));
    PutU64(pEntry + urb64::InterfaceHandle, 0xFFFFC00000000200ull);
    PutU32(pEntry + urb64::InterfaceNumberOfPipes, ulPipes);
    // The first three pipes get handles ending in 300, 301 and 302, and the last gets kPipeHandle,
    // so a search in pipe order passes the others before it matches.
    for (uint32_t i = 0; i < ulPipes; ++i)
        PutU64(pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize + urb64::PipeHandle,
               i + 1 == ulPipes ? kPipeHandle : 0xFFFFC00000000300ull + i);
    uint32_t ulLength = 0;
    // The converted packet is dropped; the call is made for the handles the translator keeps from
    // it. It must come before any bulk packet is widened.
    translator.ConvertTo32bit(packet.data(), static_cast<uint32_t>(packet.size()), &ulLength);
}

// Times widening. The translator is filled before the loop, so that learning the handles is not
// part of the measured time.
void To64(benchmark::State& state, std::vector<uint8_t> packet) {
    CPacketTranslator translator;
    KnowTypicalHandles(translator);
    uint32_t ulLength = 0;
    for (auto _ : state) {
        // The result lives for one iteration, so releasing it is timed along with the conversion.
        auto converted = translator.ConvertTo64bit(packet.data(), static_cast<uint32_t>(packet.size()), &ulLength);
        benchmark::DoNotOptimize(converted.get());
    }
    // This looks at the length left by the last call, where 0 counts as a refusal. The packet is
    // the same in each iteration, so one check after the loop keeps the timed part short.
    if (ulLength == 0) state.SkipWithError("conversion refused");
    // The rate is based on the input packet's size, so the two directions divide by different
    // sizes for the same transfer.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}

// Times narrowing, with the translator prepared exactly as in To64 so that both directions start
// from the same state.
void To32(benchmark::State& state, std::vector<uint8_t> packet) {
    CPacketTranslator translator;
    KnowTypicalHandles(translator);
    uint32_t ulLength = 0;
    for (auto _ : state) {
        auto converted = translator.ConvertTo32bit(packet.data(), static_cast<uint32_t>(packet.size()), &ulLength);
        benchmark::DoNotOptimize(converted.get());
    }
    if (ulLength == 0) state.SkipWithError("conversion refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}

// Without data, the request runs show the cost of rewriting the header and URB alone.
void BM_BulkRequest32To64(benchmark::State& state) { To64(state, BulkPacket32(URB_PACKET_KIND_REQUEST, 0)); }
void BM_BulkRequest64To32(benchmark::State& state) { To32(state, BulkPacket64(URB_PACKET_KIND_REQUEST, 0)); }
// The completions add 512 data bytes to the same header and URB, so the gap to the request runs
// shows what carrying the data costs.
void BM_BulkCompletion512_32To64(benchmark::State& state) { To64(state, BulkPacket32(URB_PACKET_KIND_COMPLETION, 512)); }
void BM_BulkCompletion512_64To32(benchmark::State& state) { To32(state, BulkPacket64(URB_PACKET_KIND_COMPLETION, 512)); }

BENCHMARK(BM_BulkRequest32To64);
BENCHMARK(BM_BulkRequest64To32);
BENCHMARK(BM_BulkCompletion512_32To64);
BENCHMARK(BM_BulkCompletion512_64To32);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
