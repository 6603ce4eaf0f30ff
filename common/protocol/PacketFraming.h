#pragma once
// Cuts a byte stream into packets: size word, size check, buffer, the rest of
// the packet, hand-over. Knows nothing of sockets or threads, so tests and the
// fuzzer feed it bytes directly; CProtocol's receive thread feeds it a socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvex {

class IPacketSource {
public:
    virtual ~IPacketSource() = default;
    // Places exactly nLength bytes at pBuffer; false when the stream failed or
    // ended first (what was read is then lost).
    virtual bool ReadExact(uint8_t* pBuffer, size_t nLength) = 0;
};

// Receives each complete packet (its type, ulPacketSize - 8 and the bytes after
// the header; the payload is valid only during the call and never null) and the
// end-of-connection events (PType_NetworkError, PType_ConnectionClose; length 0,
// payload null).
using PacketSink = std::function<void(uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload)>;

// Returns a buffer of ulSize bytes, or null when there is no memory.
using PacketAllocator = std::unique_ptr<uint8_t[]> (*)(uint32_t ulSize);
std::unique_ptr<uint8_t[]> AllocatePacketBuffer(uint32_t ulSize);

enum class ReceiveResult {
    Delivered,    // one packet went to the sink
    ReadFailed,   // the stream ended or failed
    InvalidSize,  // ulPacketSize below 8 or above MAX_PACKET_SIZE; nothing was allocated
    OutOfMemory,  // the packet's buffer could not be allocated
};

// Reads one packet and hands it to the sink.
ReceiveResult ReceivePacket(IPacketSource& source, const PacketSink& sink,
                            PacketAllocator pfnAllocate = AllocatePacketBuffer);

// Hands packets to the sink until the stream ends or breaks, then ends the
// connection: NETWORK_ERROR (for a failed read or an invalid size, not after an
// allocation failure), then CONNECTION_CLOSE as the very last call.
void RunPacketLoop(IPacketSource& source, const PacketSink& sink,
                   PacketAllocator pfnAllocate = AllocatePacketBuffer);

}  // namespace orvex
