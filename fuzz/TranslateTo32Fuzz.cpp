// Arbitrary bytes as a 64-bit URB packet from the stub driver. Whatever the
// translator accepts must narrow to exactly the announced size, widen back to
// the packet's own length, and narrow again to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/PacketTranslator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > UINT32_MAX) return 0;
    const auto ulLength = static_cast<uint32_t>(nSize);
    orvex::CPacketTranslator translator;

    uint32_t ulX32Length = 0;
    const auto pX32 = translator.ConvertTo32bit(pData, ulLength, &ulX32Length);
    const uint32_t ulAnnounced = translator.GetX32PacketSize(pData, ulLength);
    if (!pX32) {
        if (ulAnnounced != 0) abort();
        return 0;
    }
    if (ulX32Length != ulAnnounced || orvex::GetU32(pX32.get()) != ulX32Length) abort();

    uint32_t ulX64Length = 0;
    const auto pX64 = translator.ConvertTo64bit(pX32.get(), ulX32Length, &ulX64Length);
    if (!pX64 || ulX64Length != orvex::GetU32(pData)) abort();

    uint32_t ulAgainLength = 0;
    const auto pAgain = translator.ConvertTo32bit(pX64.get(), ulX64Length, &ulAgainLength);
    if (!pAgain || ulAgainLength != ulX32Length || std::memcmp(pAgain.get(), pX32.get(), ulX32Length) != 0)
        abort();
    return 0;
}
