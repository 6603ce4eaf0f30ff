// Arbitrary bytes as a 32-bit URB packet from a client, widened by a
// translator that already knows a configuration's 64-bit handles. Whatever it
// accepts must widen to exactly the announced size, narrow back to the
// packet's own length, and widen again to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/PacketTranslator.h"
#include "common/protocol/UrbLayout.h"

namespace {

// A SELECT_CONFIGURATION completion: one interface with two pipes whose
// handles have their high halves set, as the stub hands them out.
std::vector<uint8_t> ConfigurationCompletion() {
    using namespace orvex;
    const uint32_t ulUrb = urb64::SelectConfigurationUrbSize + urb64::InterfaceHeaderSize + 2 * urb64::PipeInfoSize;
    std::vector<uint8_t> packet(URB_PACKET_HEADER64_SIZE + ulUrb);
    uint8_t* p = packet.data();
    PutU32(p + urb64::PacketLength, static_cast<uint32_t>(packet.size()));
    PutU32(p + urb64::WordA, URB_PACKET_KIND_COMPLETION);
    PutU16(p + urb64::UrbLength, static_cast<uint16_t>(ulUrb));
    PutU16(p + urb64::UrbFunction, URB_FUNCTION_SELECT_CONFIGURATION);
    PutU64(p + urb64::ConfigurationHandle, 0xA000000100000001ull);
    uint8_t* pEntry = p + urb64::FirstInterface;
    PutU16(pEntry + urb64::InterfaceLength, urb64::InterfaceHeaderSize + 2 * urb64::PipeInfoSize);
    PutU64(pEntry + urb64::InterfaceHandle, 0xB000000100000002ull);
    PutU32(pEntry + urb64::InterfaceNumberOfPipes, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
        PutU16(pPipe + urb64::PipeMaximumPacketSize, 512);
        PutU8(pPipe + urb64::PipeEndpointAddress, static_cast<uint8_t>(i ? 0x02 : 0x81));
        PutU32(pPipe + urb64::PipeType, UsbdPipeTypeBulk);
        PutU64(pPipe + urb64::PipeHandle, 0xC000000100000003ull + i);
    }
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::vector<uint8_t> completion = ConfigurationCompletion();
    if (nSize > UINT32_MAX) return 0;
    const auto ulLength = static_cast<uint32_t>(nSize);
    orvex::CPacketTranslator translator;
    uint32_t ulSeedLength = 0;
    if (!translator.ConvertTo32bit(completion.data(), static_cast<uint32_t>(completion.size()), &ulSeedLength))
        abort();

    uint32_t ulX64Length = 0;
    const auto pX64 = translator.ConvertTo64bit(pData, ulLength, &ulX64Length);
    const uint32_t ulAnnounced = translator.GetX64PacketSize(pData, ulLength);
    if (!pX64) {
        // Refused as malformed, or its widened URB would not fit its 16-bit Length.
        if (ulAnnounced != 0) abort();
        return 0;
    }
    if (ulX64Length != ulAnnounced || orvex::GetU32(pX64.get()) != ulX64Length) abort();

    uint32_t ulX32Length = 0;
    const auto pX32 = translator.ConvertTo32bit(pX64.get(), ulX64Length, &ulX32Length);
    if (!pX32 || ulX32Length != orvex::GetU32(pData)) abort();

    uint32_t ulAgainLength = 0;
    const auto pAgain = translator.ConvertTo64bit(pX32.get(), ulX32Length, &ulAgainLength);
    if (!pAgain || ulAgainLength != ulX64Length || std::memcmp(pAgain.get(), pX64.get(), ulX64Length) != 0)
        abort();
    return 0;
}
