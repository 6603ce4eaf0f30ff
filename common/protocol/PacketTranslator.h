#pragma once
// Rewrites URB packets between the 64-bit layout the stub driver uses and the
// 32-bit layout of a 32-bit client. One translator per shared device: the
// device's read thread narrows completions while the client's receive thread
// widens requests, so the handle book is the only shared state and has a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvex {

class CPacketTranslator {
public:
    CPacketTranslator();
    CPacketTranslator(const CPacketTranslator&) = delete;
    CPacketTranslator& operator=(const CPacketTranslator&) = delete;

    // 64-bit packet (a completion from the stub driver) -> 32-bit packet.
    // The input is only read, up to its own length word, which must not exceed
    // ulLength. Returns a new packet of *pulConvertedLength bytes, or null
    // (leaving *pulConvertedLength alone) when the input is missing, claims more
    // bytes than it holds, or cannot be represented. Configuration, interface
    // and pipe handles met are remembered for ConvertTo64bit. Any thread.
    std::unique_ptr<uint8_t[]> ConvertTo32bit(const uint8_t* pPacket, uint32_t ulLength,
                                              uint32_t* pulConvertedLength);
    // 32-bit packet (a request from the client) -> 64-bit packet; same contract.
    // Pipe and configuration handles are restored to their full 64-bit values.
    std::unique_ptr<uint8_t[]> ConvertTo64bit(const uint8_t* pPacket, uint32_t ulLength,
                                              uint32_t* pulConvertedLength);

    // Size the converted packet will have; 0 when the packet is missing or
    // malformed, or (64-bit) when its URB would outgrow the 16-bit URB Length.
    uint32_t GetX32PacketSize(const uint8_t* pX64Packet, uint32_t ulLength) const;
    uint32_t GetX64PacketSize(const uint8_t* pX32Packet, uint32_t ulLength) const;

    // Writes the URB, its body and the bytes after it (not the packet header)
    // into a caller's buffer of at least the Get*PacketSize bytes. False when a
    // buffer is missing, the input is malformed or the output is too small.
    bool TranslateUrbTo32Bit(const uint8_t* pX64Packet, uint32_t ulX64Length, uint8_t* pX32Packet,
                             uint32_t ulX32Length);
    bool TranslateUrbTo64Bit(const uint8_t* pX32Packet, uint32_t ulX32Length, uint8_t* pX64Packet,
                             uint32_t ulX64Length);

    // Forgets every remembered handle; the shared device's reset calls it.
    void ResetHandles();
    size_t GetHandleCount() const;

private:
    // Appends a narrowed handle unless it is already listed.
    void KeepHandle(uint64_t ullHandle);
    // The earliest listed value with these low 32 bits, else the value zero-extended.
    uint64_t RestoreHandle(uint32_t ulHandle) const;

    mutable std::mutex m_mutexHandles;
    // Every handle narrowed to 32 bits, in the order first met; guarded by m_mutexHandles.
    std::vector<uint64_t> m_vecHandles;
};

}  // namespace orvex
