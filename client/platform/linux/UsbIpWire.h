#pragma once
// The USB/IP messages vhci-hcd exchanges with us over its socket: a 48-byte
// big-endian header per message, then the OUT data and isochronous packet
// descriptors of a submit, or the IN data and descriptors of its answer.
// Pure byte work: no sockets, so tests and the fuzzer push bytes straight in.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::usbip {

constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kIsoDescriptorSize = 16;

constexpr uint32_t CMD_SUBMIT = 1;
constexpr uint32_t CMD_UNLINK = 2;
constexpr uint32_t RET_SUBMIT = 3;
constexpr uint32_t RET_UNLINK = 4;

constexpr uint32_t DIR_OUT = 0;
constexpr uint32_t DIR_IN = 1;

// transfer_flags as the kernel sends them (its URB flags).
constexpr uint32_t URB_SHORT_NOT_OK = 0x0001;
constexpr uint32_t URB_ISO_ASAP = 0x0002;
constexpr uint32_t URB_ZERO_PACKET = 0x0040;
// Set by the kernel for its own bookkeeping; means nothing to the device.
constexpr uint32_t URB_KERNEL_INTERNAL = 0x40000;

// Bounds on what a command may announce: usb-storage sends up to 1 MiB, the
// stub takes up to 16 MiB; vhci caps isochronous packets per URB far lower.
constexpr uint32_t kMaxTransferLength = 16u << 20;
constexpr uint32_t kMaxIsoPackets = 1024;

// number_of_packets of a non-isochronous URB, as some kernels send it.
constexpr uint32_t kNoIsoPackets = 0xFFFFFFFF;

using Header = std::array<uint8_t, kHeaderSize>;

struct CCommand {
    uint32_t ulCommand = 0;  // CMD_SUBMIT or CMD_UNLINK
    uint32_t ulSeqNum = 0;
    uint32_t ulDevId = 0;
    uint32_t ulDirection = 0;
    uint32_t ulEndpoint = 0;  // number, 0..15
    // CMD_SUBMIT
    uint32_t ulTransferFlags = 0;  // URB_KERNEL_INTERNAL already masked off
    uint32_t ulTransferLength = 0;
    uint32_t ulStartFrame = 0;
    uint32_t ulIsoPackets = 0;  // 0 for a non-isochronous URB
    uint32_t ulInterval = 0;
    std::array<uint8_t, 8> auchSetup{};
    // CMD_UNLINK
    uint32_t ulUnlinkSeqNum = 0;

    bool IsIn() const { return ulDirection == DIR_IN; }
    // Bytes that follow the header: OUT data, then the packet descriptors.
    uint32_t OutDataLength() const { return IsIn() ? 0 : ulTransferLength; }
    uint32_t PayloadLength() const { return OutDataLength() + ulIsoPackets * kIsoDescriptorSize; }
};

enum class EParse { Ok, UnknownCommand, BadDirection, BadEndpoint, TooLong, TooManyPackets };

// Reads and checks one command header; on anything but Ok the stream cannot
// be followed any further (the payload length is unknown).
EParse ParseCommand(const uint8_t* pHeader, CCommand* pCommand);
const char* DescribeParse(EParse eResult);

struct CIsoDescriptor {
    uint32_t ulOffset = 0;
    uint32_t ulLength = 0;
    uint32_t ulActualLength = 0;
    int32_t lStatus = 0;
};
CIsoDescriptor ReadIsoDescriptor(const uint8_t* p);
void WriteIsoDescriptor(uint8_t* p, const CIsoDescriptor& descriptor);

struct CSubmitResult {
    int32_t lStatus = 0;  // 0 or a negative errno
    uint32_t ulActualLength = 0;
    uint32_t ulStartFrame = 0;
    uint32_t ulIsoPackets = 0;
    uint32_t ulErrorCount = 0;
};
// The answers echo the command's seqnum and devid; direction and endpoint go
// back as 0, the kernel matches answers by seqnum alone.
Header BuildRetSubmit(const CCommand& command, const CSubmitResult& result);
Header BuildRetUnlink(const CCommand& unlink, int32_t lStatus);
// A command header, as the kernel would send it (tests and fuzz seeds).
Header BuildCmdSubmit(const CCommand& command);
Header BuildCmdUnlink(uint32_t ulSeqNum, uint32_t ulDevId, uint32_t ulUnlinkSeqNum);

uint32_t GetBe32(const uint8_t* p);
void PutBe32(uint8_t* p, uint32_t v);

}  // namespace orvex::usbip
