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

ReceiveResult ReceivePacket(IPacketSource& source, const PacketSink& sink, PacketAllocator pfnAllocate) {
    uint8_t sizeWord[4];
    if (!source.ReadExact(sizeWord, sizeof sizeWord)) return ReceiveResult::ReadFailed;
    const uint32_t ulPacketSize = GetU32(sizeWord);
    // Checked before anything is allocated: the size comes straight from the peer.
    if (!IsValidPacketSize(ulPacketSize)) {
        LogMessage(0x13, "CProtocol::PacketReadThread Invalid ulPacketSize = %u", ulPacketSize);
        return ReceiveResult::InvalidSize;
    }
    std::unique_ptr<uint8_t[]> pPacket = pfnAllocate(ulPacketSize);
    if (!pPacket) {
        LogMessage(0x13, "CProtocol::PacketReadThread malloc(ulPacketSize) Failed! ulPacketSize = %d",
                   static_cast<int>(ulPacketSize));
        return ReceiveResult::OutOfMemory;
    }
    std::memcpy(pPacket.get(), sizeWord, sizeof sizeWord);
    if (!source.ReadExact(pPacket.get() + sizeof sizeWord, ulPacketSize - sizeof sizeWord))
        return ReceiveResult::ReadFailed;
    sink(GetU32(pPacket.get() + PACKET_OFS_TYPE), ulPacketSize - PACKET_HEADER_SIZE,
         pPacket.get() + PACKET_OFS_PAYLOAD);
    return ReceiveResult::Delivered;
}

void RunPacketLoop(IPacketSource& source, const PacketSink& sink, PacketAllocator pfnAllocate) {
    ReceiveResult result;
    do {
        result = ReceivePacket(source, sink, pfnAllocate);
    } while (result == ReceiveResult::Delivered);
    if (result != ReceiveResult::OutOfMemory) sink(PType_NetworkError, 0, nullptr);
    sink(PType_ConnectionClose, 0, nullptr);
}

}  // namespace orvex
