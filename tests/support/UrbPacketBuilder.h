/*
 * Assembles a packet from three buffers kept apart until the end: packet header, URB and trailing
 * data. A test starts with X64 or X32, chains setters and calls Build, which joins the buffers and
 * fills in both lengths unless the test has claimed others. Setters take offsets from the start of
 * the packet, and At maps each one to the header or the URB buffer. Order matters where calls
 * overlap: a later write replaces an earlier one, and Interface appends at whatever the URB's end
 * is by then.
 */
#pragma once
// Builds URB packets in the 64-bit or 32-bit layout field by field, so tests
// say what a packet holds instead of spelling out bytes.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex::test {

using Bytes = std::vector<uint8_t>;

// The defaults give a bulk IN pipe on endpoint 1: bit 7 of 0x81 is the direction, the low bits are
// the number.
struct SPipeInfo {
    uint16_t usMaximumPacketSize = 64;
    uint8_t uchEndpointAddress = 0x81;
    uint8_t uchInterval = 0;
    uint32_t ulPipeType = UsbdPipeTypeBulk;
    uint64_t ullPipeHandle = 0;
    uint32_t ulMaximumTransferSize = 0x10000;
    uint32_t ulPipeFlags = 0;
};

// Space for an entry comes from vecPipes alone, and the two optional fields change only what the
// entry claims. One pipe with ulNumberOfPipes = 3 gives room for one pipe and a count of 3.
struct SInterfaceInfo {
    uint8_t uchNumber = 0;
    uint8_t uchAlternateSetting = 0;
    uint8_t uchClass = 0xFF;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    uint64_t ullInterfaceHandle = 0;
    std::vector<SPipeInfo> vecPipes;
    uint8_t uchReserved = 0;
    // Set to build entries whose Length or NumberOfPipes disagree with vecPipes.
    std::optional<uint16_t> usLength;
    std::optional<uint32_t> ulNumberOfPipes;
};

class CUrbPacketBuilder {
public:
    // A packet whose URB starts ulUrbSize bytes long (header included, zero filled).
    static CUrbPacketBuilder X64(uint16_t usFunction, uint32_t ulUrbSize) {
        return CUrbPacketBuilder(true, usFunction, ulUrbSize);
    }
    static CUrbPacketBuilder X32(uint16_t usFunction, uint32_t ulUrbSize) {
        return CUrbPacketBuilder(false, usFunction, ulUrbSize);
    }

    bool Is64() const { return m_b64; }
    uint32_t HeaderSize() const { return m_b64 ? URB_PACKET_HEADER64_SIZE : URB_PACKET_HEADER32_SIZE; }

    // The 32-bit layout keeps only the low 32 bits of the value.
    CUrbPacketBuilder& RequestId(uint64_t v) { return m_b64 ? U64(urb64::RequestId, v) : U32(urb32::RequestId, uint32_t(v)); }
    CUrbPacketBuilder& WordA(uint32_t v) { return U32(m_b64 ? urb64::WordA : urb32::WordA, v); }
    CUrbPacketBuilder& WordB(uint32_t v) { return U32(urb64::WordB, v); }  // 64-bit only
    CUrbPacketBuilder& WordC(uint64_t v) { return m_b64 ? U64(urb64::WordC, v) : U32(urb32::WordC, uint32_t(v)); }
    CUrbPacketBuilder& Status(uint32_t v) { return U32(m_b64 ? urb64::UrbStatus : urb32::UrbStatus, v); }
    CUrbPacketBuilder& DeviceHandle(uint64_t v) { return Ptr(m_b64 ? urb64::UsbdDeviceHandle : urb32::UsbdDeviceHandle, v); }
    CUrbPacketBuilder& UsbdFlags(uint32_t v) { return U32(m_b64 ? urb64::UsbdFlags : urb32::UsbdFlags, v); }

    // Writes at packet offsets; the URB grows when a write lies past its end.
    CUrbPacketBuilder& U8(uint32_t ulOffset, uint8_t v) { PutU8(At(ulOffset, 1), v); return *this; }
    CUrbPacketBuilder& U16(uint32_t ulOffset, uint16_t v) { PutU16(At(ulOffset, 2), v); return *this; }
    CUrbPacketBuilder& U32(uint32_t ulOffset, uint32_t v) { PutU32(At(ulOffset, 4), v); return *this; }
    CUrbPacketBuilder& U64(uint32_t ulOffset, uint64_t v) { PutU64(At(ulOffset, 8), v); return *this; }
    // A pointer or handle: 8 bytes in the 64-bit layout, the low 4 in the 32-bit one.
    CUrbPacketBuilder& Ptr(uint32_t ulOffset, uint64_t v) { return m_b64 ? U64(ulOffset, v) : U32(ulOffset, uint32_t(v)); }
    CUrbPacketBuilder& Raw(uint32_t ulOffset, const Bytes& bytes) {
        // At runs even for an empty vector, so the URB may still grow up to ulOffset.
        uint8_t* p = At(ulOffset, static_cast<uint32_t>(bytes.size()));
        for (size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i];
        return *this;
    }

    // Fills the URB body (everything after the URB header) with nonzero bytes.
    CUrbPacketBuilder& PatternBody(uint8_t uchSeed) {
        // Fills only the bytes present now, so call it before setting body fields, or it
        // overwrites them. The index counts from the URB header, not from the packet start.
        const uint32_t ulFirst = m_b64 ? urb64::UrbHeaderSize : urb32::UrbHeaderSize;
        for (uint32_t i = ulFirst; i < m_vecUrb.size(); ++i) m_vecUrb[i] = PatternByte(uchSeed, i);
        return *this;
    }
    // Public so that a test can work out the expected byte. The sum wraps at 256: seed 0x10 at
    // index 24 gives 16 + 888 = 904, which is 0x88. Seed 0xDB at index 1 gives 256, which wraps to
    // 0 and becomes 0x5A, so a patterned byte never looks like zero fill.
    static uint8_t PatternByte(uint8_t uchSeed, uint32_t i) {
        const auto b = static_cast<uint8_t>(uchSeed + i * 37u);
        return b ? b : 0x5A;
    }

    // Appends an interface entry at the current end of the URB.
    CUrbPacketBuilder& Interface(const SInterfaceInfo& info) {
        const uint32_t ulHeader = m_b64 ? urb64::InterfaceHeaderSize : urb32::InterfaceHeaderSize;
        const uint32_t ulPipeSize = m_b64 ? urb64::PipeInfoSize : urb32::PipeInfoSize;
        // Taken before the URB grows, and as a packet offset because the setters below expect one.
        const uint32_t ulEntry = HeaderSize() + static_cast<uint32_t>(m_vecUrb.size());
        const auto ulEntrySize = static_cast<uint32_t>(ulHeader + ulPipeSize * info.vecPipes.size());
        // Reserves the whole entry at once, with zeros in any gap the field writes leave. The
        // returned pointer is not kept, since growth can move the buffer.
        At(ulEntry, ulEntrySize);
        U16(ulEntry, info.usLength.value_or(static_cast<uint16_t>(ulEntrySize)));
        U8(ulEntry + 2, info.uchNumber).U8(ulEntry + 3, info.uchAlternateSetting);
        U8(ulEntry + 4, info.uchClass).U8(ulEntry + 5, info.uchSubClass).U8(ulEntry + 6, info.uchProtocol).U8(ulEntry + 7, info.uchReserved);
        Ptr(ulEntry + (m_b64 ? urb64::InterfaceHandle : urb32::InterfaceHandle), info.ullInterfaceHandle);
        U32(ulEntry + (m_b64 ? urb64::InterfaceNumberOfPipes : urb32::InterfaceNumberOfPipes),
            info.ulNumberOfPipes.value_or(static_cast<uint32_t>(info.vecPipes.size())));
        for (size_t i = 0; i < info.vecPipes.size(); ++i) {
            const SPipeInfo& pipe = info.vecPipes[i];
            const auto ulPipe = static_cast<uint32_t>(ulEntry + ulHeader + i * ulPipeSize);
            U16(ulPipe, pipe.usMaximumPacketSize).U8(ulPipe + 2, pipe.uchEndpointAddress);
            U8(ulPipe + 3, pipe.uchInterval).U32(ulPipe + 4, pipe.ulPipeType);
            // The handle sits at offset 8 in both layouts, but its width differs, so the fields
            // after it need offsets per layout.
            Ptr(ulPipe + 8, pipe.ullPipeHandle);
            U32(ulPipe + (m_b64 ? urb64::PipeMaximumTransferSize : urb32::PipeMaximumTransferSize),
                pipe.ulMaximumTransferSize);
            U32(ulPipe + (m_b64 ? urb64::PipeFlags : urb32::PipeFlags), pipe.ulPipeFlags);
        }
        return *this;
    }

    // Bytes after the URB.
    CUrbPacketBuilder& Data(const Bytes& data) {
        // Repeated calls append. The data has its own buffer, so it stays behind the URB even if
        // the URB grows later.
        m_vecData.insert(m_vecData.end(), data.begin(), data.end());
        return *this;
    }
    // Claims that disagree with the bytes present.
    CUrbPacketBuilder& UrbLength(uint16_t v) { m_usUrbLength = v; return *this; }
    CUrbPacketBuilder& PacketLength(uint32_t v) { m_ulPacketLength = v; return *this; }

    Bytes Build() const {
        Bytes packet = m_vecHeader;
        packet.insert(packet.end(), m_vecUrb.begin(), m_vecUrb.end());
        packet.insert(packet.end(), m_vecData.begin(), m_vecData.end());
        // Lengths go into the copy last, so they replace anything a setter put in those fields.
        // The URB length leaves out the trailing data: a 24-byte URB with 10 data bytes claims 24,
        // and the packet claims HeaderSize() + 34.
        PutU32(packet.data(), m_ulPacketLength.value_or(static_cast<uint32_t>(packet.size())));
        PutU16(packet.data() + HeaderSize(), m_usUrbLength.value_or(static_cast<uint16_t>(m_vecUrb.size())));
        return packet;
    }

private:
    CUrbPacketBuilder(bool b64, uint16_t usFunction, uint32_t ulUrbSize)
        : m_b64(b64), m_vecHeader(HeaderSize()), m_vecUrb(ulUrbSize) {
        // The function code follows the 2-byte URB length. Going through At makes the URB at least
        // 4 bytes long, even when ulUrbSize is smaller.
        U16(HeaderSize() + 2, usFunction);
    }

    // Only the URB buffer grows, so a write that starts in the packet header must also end there.
    // A 4-byte write 30 bytes into a 32-byte URB grows it to 34. The pointer holds only until the
    // next growth.
    uint8_t* At(uint32_t ulOffset, uint32_t ulWidth) {
        if (ulOffset < HeaderSize()) return m_vecHeader.data() + ulOffset;
        const uint32_t ulInUrb = ulOffset - HeaderSize();
        if (m_vecUrb.size() < ulInUrb + ulWidth) m_vecUrb.resize(ulInUrb + ulWidth);
        return m_vecUrb.data() + ulInUrb;
    }

    // Must stay declared before m_vecHeader, whose initialiser calls HeaderSize() and so reads
    // this flag.
    bool m_b64;
    Bytes m_vecHeader;
    Bytes m_vecUrb;  // from the URB header on
    Bytes m_vecData;
    std::optional<uint16_t> m_usUrbLength;
    std::optional<uint32_t> m_ulPacketLength;
};

}  // namespace orvex::test
