// Arbitrary bytes from a peer through the receive framing. Every payload handed
// over is read to its last byte, so a length that overstates the buffer shows
// up under ASan; the events must end the stream in their fixed order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/protocol/Packet.h"
#include "common/protocol/PacketFraming.h"

namespace {

class CFuzzSource final : public orvex::IPacketSource {
public:
    CFuzzSource(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    // Reads of varying lengths, taken from the data itself, so that packets
    // are split at every place a network could split them.
    size_t ReadSome(uint8_t* pBuffer, size_t nMax) override {
        if (m_nPos >= m_nSize) return 0;
        const size_t nChunk = 1 + m_pData[m_nPos] % 64 * 37;
        const size_t n = std::min({nMax, nChunk, m_nSize - m_nPos});
        std::memcpy(pBuffer, m_pData + m_nPos, n);
        m_nPos += n;
        return n;
    }
    size_t Consumed() const { return m_nPos; }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

void Check(bool bCondition) {
    if (!bCondition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CFuzzSource source(pData, nSize);
    size_t nPacketBytes = 0;
    bool bClosed = false;
    bool bNetworkError = false;
    volatile uint8_t uchSink = 0;
    orvex::RunPacketLoop(source, [&](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
        Check(!bClosed);  // nothing after CONNECTION_CLOSE
        if (pPayload == nullptr) {
            Check(ulLength == 0);
            if (ulType == orvex::PType_NetworkError) {
                Check(!bNetworkError);
                bNetworkError = true;
            } else {
                Check(ulType == orvex::PType_ConnectionClose);
                bClosed = true;
            }
            return;
        }
        Check(!bNetworkError);
        uint8_t uchSum = 0;
        for (uint32_t i = 0; i < ulLength; ++i) uchSum = static_cast<uint8_t>(uchSum + pPayload[i]);
        uchSink = static_cast<uint8_t>(uchSink ^ uchSum);
        nPacketBytes += orvex::PACKET_HEADER_SIZE + ulLength;
        Check(orvex::IsValidPacketSize(orvex::PACKET_HEADER_SIZE + ulLength));
    });
    Check(bClosed && bNetworkError);  // the default allocator does not fail here
    Check(nPacketBytes <= source.Consumed());
    return 0;
}
