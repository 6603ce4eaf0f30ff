#pragma once
// Cuts a byte stream into packets: size word, size check, the rest of the
// packet, hand-over. Knows nothing of sockets or threads, so tests and the
// fuzzer feed it bytes directly; CProtocol's receive thread feeds it a socket.
//
// Reads are buffered: each read takes whatever the stream has (up to the
// receive buffer's size) and every complete packet in it is handed over from
// where it lies, so a burst of small packets costs one read, not two per
// packet. A packet larger than the receive buffer gets a buffer of its own,
// kept for the next large packet when it is not huge.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvex {

class IPacketSource {
public:
    virtual ~IPacketSource() = default;
    // Places between 1 and nMax bytes at pBuffer and returns their number;
    // 0 when the stream failed or ended.
    virtual size_t ReadSome(uint8_t* pBuffer, size_t nMax) = 0;
};

// Receives each complete packet (its type, ulPacketSize - 8 and the bytes after
// the header; the payload is valid only during the call and never null) and the
// end-of-connection events (PType_NetworkError, PType_ConnectionClose; length 0,
// payload null).
using PacketSink = std::function<void(uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload)>;

// Returns a buffer of ulSize bytes, or null when there is no memory.
using PacketAllocator = std::unique_ptr<uint8_t[]> (*)(uint32_t ulSize);
std::unique_ptr<uint8_t[]> AllocatePacketBuffer(uint32_t ulSize);

// Packets up to this size are handed over from the receive buffer itself.
constexpr size_t RECEIVE_BUFFER_BYTES = 256 * 1024;
// A larger packet's own buffer is kept for the next one up to this size.
constexpr size_t KEPT_PACKET_BUFFER_BYTES = 4 * 1024 * 1024;

// Hands packets to the sink until the stream ends or breaks, then ends the
// connection: NETWORK_ERROR (for a failed read or an invalid size, not after an
// allocation failure), then CONNECTION_CLOSE as the very last call. A size
// below 8 or above MAX_PACKET_SIZE ends it before anything is allocated.
void RunPacketLoop(IPacketSource& source, const PacketSink& sink,
                   PacketAllocator pfnAllocate = AllocatePacketBuffer);

}  // namespace orvex
