#include "common/protocol/PacketFraming.h"

#include <cstring>
#include <new>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/Packet.h"

namespace orvex {

std::unique_ptr<uint8_t[]> AllocatePacketBuffer(uint32_t ulSize) {
    // Not value-initialised: every byte is overwritten by the read.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[ulSize]);
}

namespace {

enum class ReceiveResult {
    Delivered,    // at least one packet may have gone to the sink; read on
    ReadFailed,   // the stream ended or failed
    InvalidSize,  // ulPacketSize below 8 or above MAX_PACKET_SIZE; nothing was allocated
    OutOfMemory,  // a packet's buffer could not be allocated
};

class CPacketReceiver {
public:
    CPacketReceiver(IPacketSource& source, PacketAllocator pfnAllocate)
        : m_source(source), m_pfnAllocate(pfnAllocate), m_pBuffer(new (std::nothrow) uint8_t[RECEIVE_BUFFER_BYTES]) {}

    ReceiveResult Receive(const PacketSink& sink) {
        if (!m_pBuffer) return ReceiveResult::OutOfMemory;
        const size_t nRead = m_source.ReadSome(m_pBuffer.get() + m_nEnd, RECEIVE_BUFFER_BYTES - m_nEnd);
        if (nRead == 0) return ReceiveResult::ReadFailed;
        m_nEnd += nRead;
        while (m_nEnd - m_nStart >= sizeof(uint32_t)) {
            const uint8_t* pPacket = m_pBuffer.get() + m_nStart;
            const uint32_t ulPacketSize = GetU32(pPacket);
            // Checked before anything is allocated: the size comes straight from the peer.
            if (!IsValidPacketSize(ulPacketSize)) {
                LogMessage(0x13, "CProtocol::PacketReadThread Invalid ulPacketSize = %u", ulPacketSize);
                return ReceiveResult::InvalidSize;
            }
            if (ulPacketSize > RECEIVE_BUFFER_BYTES) return ReceiveLarge(ulPacketSize, sink);
            if (m_nEnd - m_nStart < ulPacketSize) break;
            m_nStart += ulPacketSize;
            sink(GetU32(pPacket + PACKET_OFS_TYPE), ulPacketSize - PACKET_HEADER_SIZE, pPacket + PACKET_OFS_PAYLOAD);
        }
        // What is left is the start of a packet: move it to the front, so the
        // rest of it fits behind.
        if (m_nStart == m_nEnd) {
            m_nStart = m_nEnd = 0;
        } else if (m_nStart > 0) {
            std::memmove(m_pBuffer.get(), m_pBuffer.get() + m_nStart, m_nEnd - m_nStart);
            m_nEnd -= m_nStart;
            m_nStart = 0;
        }
        return ReceiveResult::Delivered;
    }

private:
    // The packet at m_nStart does not fit the receive buffer: it is read into
    // its own buffer, straight from the stream.
    ReceiveResult ReceiveLarge(uint32_t ulPacketSize, const PacketSink& sink) {
        if (m_nLargeSize < ulPacketSize) {
            m_pLarge.reset();
            m_nLargeSize = 0;
            m_pLarge = m_pfnAllocate(ulPacketSize);
            if (!m_pLarge) {
                LogMessage(0x13, "CProtocol::PacketReadThread malloc(ulPacketSize) Failed! ulPacketSize = %d",
                           static_cast<int>(ulPacketSize));
                return ReceiveResult::OutOfMemory;
            }
            m_nLargeSize = ulPacketSize;
        }
        // The receive buffer holds no more than this one packet's start: it
        // was the last one parsed, and it does not fit.
        size_t nHave = m_nEnd - m_nStart;
        std::memcpy(m_pLarge.get(), m_pBuffer.get() + m_nStart, nHave);
        m_nStart = m_nEnd = 0;
        while (nHave < ulPacketSize) {
            const size_t nRead = m_source.ReadSome(m_pLarge.get() + nHave, ulPacketSize - nHave);
            if (nRead == 0) return ReceiveResult::ReadFailed;
            nHave += nRead;
        }
        sink(GetU32(m_pLarge.get() + PACKET_OFS_TYPE), ulPacketSize - PACKET_HEADER_SIZE,
             m_pLarge.get() + PACKET_OFS_PAYLOAD);
        if (m_nLargeSize > KEPT_PACKET_BUFFER_BYTES) {
            m_pLarge.reset();
            m_nLargeSize = 0;
        }
        return ReceiveResult::Delivered;
    }

    IPacketSource& m_source;
    const PacketAllocator m_pfnAllocate;
    const std::unique_ptr<uint8_t[]> m_pBuffer;
    size_t m_nStart = 0;  // first byte not yet handed over
    size_t m_nEnd = 0;    // end of what was read
    std::unique_ptr<uint8_t[]> m_pLarge;
    size_t m_nLargeSize = 0;
};

}  // namespace

void RunPacketLoop(IPacketSource& source, const PacketSink& sink, PacketAllocator pfnAllocate) {
    CPacketReceiver receiver(source, pfnAllocate);
    ReceiveResult result;
    do {
        result = receiver.Receive(sink);
    } while (result == ReceiveResult::Delivered);
    if (result != ReceiveResult::OutOfMemory) sink(PType_NetworkError, 0, nullptr);
    sink(PType_ConnectionClose, 0, nullptr);
}

}  // namespace orvex
