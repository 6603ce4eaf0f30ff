#pragma once
// The kernel's USB/IP commands as URB request packets for the server, and
// the server's completions as the kernel's answers. Pure byte work over a
// device model; the device feeding it owns the buffers and the ordering.
//
//   default pipe, SET_CONFIGURATION       -> SELECT_CONFIGURATION + configuration descriptor
//   default pipe, SET_INTERFACE           -> SELECT_INTERFACE
//   default pipe, CLEAR_FEATURE(HALT) ep  -> SYNC_RESET_PIPE_AND_CLEAR_STALL on ep's pipe
//   default pipe, anything else           -> CONTROL_TRANSFER_EX with its setup packet
//   bulk / interrupt endpoint             -> BULK_OR_INTERRUPT_TRANSFER on its pipe
//   isochronous endpoint                  -> ISOCH_TRANSFER on its pipe
// Commands that cannot be mapped (no such configuration, no pipe for the
// endpoint) are answered at once with -EPIPE, as a device would stall them.

#include <cstdint>
#include <utility>
#include <vector>

#include "client/platform/linux/UsbIpDeviceModel.h"
#include "client/platform/linux/UsbIpWire.h"

namespace orvex {

struct CSubmitPlan {
    bool bAnswerNow = false;  // no URB: answer the kernel with lAnswerStatus
    int32_t lAnswerStatus = 0;
    uint16_t usFunction = 0;
    uint32_t ulUrbLength = 0;
    uint32_t ulTrailerLength = 0;  // bytes after the URB
    bool bTrailerIsOutData = true;  // else the configuration descriptor
    uint8_t uchConfigValue = 0;     // SELECT_CONFIGURATION
    uint64_t ullPipeHandle = 0;

    uint32_t PacketSize() const { return URB_PACKET_HEADER64_SIZE + ulUrbLength + ulTrailerLength; }
    // Where the command's OUT data goes in the packet.
    uint32_t DataOffset() const { return URB_PACKET_HEADER64_SIZE + ulUrbLength; }
};

CSubmitPlan PlanSubmit(const usbip::CCommand& command, const CUsbIpDeviceModel& model);

// Writes the packet header (request id 0, kind 0: the bus fills both) and the
// URB of a planned request, and the configuration descriptor after it; the OUT
// data is expected in place already. pIsoDescriptors: the command's
// descriptors (16 bytes each), for ISOCH_TRANSFER.
void WriteSubmitUrb(const usbip::CCommand& command, const CSubmitPlan& plan, const CUsbIpDeviceModel& model,
                    const uint8_t* pIsoDescriptors, uint8_t* pPacket);

// A control request on the default pipe the bus makes itself
// (CONTROL_TRANSFER_EX, IN, no OUT data).
void BuildControlInRequest(const uint8_t auchSetup[8], std::vector<uint8_t>& aPacket);
void BuildSpeedQuery(std::vector<uint8_t>& aPacket);

// A completion's fixed parts, checked against its length.
struct CCompletionView {
    uint32_t ulUsbdStatus = 0;
    uint16_t usFunction = 0;
    uint32_t ulUrbEnd = 0;  // offset of the data after the URB
    uint32_t ulTransferLength = 0;  // TransferBufferLength, for the functions that carry one
    const uint8_t* pData = nullptr;
    uint32_t ulDataLength = 0;
};
bool ReadCompletion(const uint8_t* pPacket, uint32_t ulLength, CCompletionView* pView);

// The kernel's answer to one command: RET_SUBMIT fields, the IN data as
// pieces of the completion packet in wire order, the isochronous descriptors.
// Reused from answer to answer.
struct CRetSubmitParts {
    usbip::CSubmitResult result;
    std::vector<std::pair<const uint8_t*, uint32_t>> aSegments;
    std::vector<uint8_t> aIsoDescriptors;
};
// A completion that does not fit its command (IN data missing, more than was
// asked for) answers -EPROTO with no data.
void MapCompletion(const usbip::CCommand& command, const uint8_t* pPacket, uint32_t ulLength, CRetSubmitParts* pParts);

}  // namespace orvex
