/*
 * Builds URB request packets as flat byte vectors and turns completion packets back into checked
 * results. Each builder starts from NewPacket, which lays out header, URB and optional OUT data,
 * and then writes its own fields at fixed offsets. Both parsers run CheckCompletionHeader first
 * and prove further lengths against the real packet size before they follow them. A failed check
 * returns with bWellFormed still false. Nothing is remembered between calls, so the caller hands
 * the parser what it asked for in the request.
 */
#include "sim/client/HostUrb.h"

#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex::simhost {

namespace {
// UrbLength covers the URB alone, PacketLength everything: a 512-byte bulk OUT has UrbLength 128
// and PacketLength header + 128 + 512. With a null pOutData no bytes are appended, which is how an
// IN request announces a length without carrying data.
std::vector<uint8_t> NewPacket(uint16_t usFunction, uint16_t usUrbLength, uint32_t ulOutLength,
                               const uint8_t* pOutData) {
    // Only the header and URB are zeroed; the OUT data is copied in once.
    std::vector<uint8_t> aPacket;
    aPacket.reserve(URB_PACKET_HEADER64_SIZE + usUrbLength + (pOutData ? ulOutLength : 0));
    aPacket.resize(URB_PACKET_HEADER64_SIZE + usUrbLength, 0);
    if (pOutData && ulOutLength) aPacket.insert(aPacket.end(), pOutData, pOutData + ulOutLength);
    PutU32(aPacket.data() + urb64::PacketLength, static_cast<uint32_t>(aPacket.size()));
    PutU16(aPacket.data() + urb64::UrbLength, usUrbLength);
    PutU16(aPacket.data() + urb64::UrbFunction, usFunction);
    return aPacket;
}

void PutTransferFields(std::vector<uint8_t>& aPacket, uint32_t ulFlags, uint32_t ulLength) {
    PutU32(aPacket.data() + urb64::TransferFlags, ulFlags);
    PutU32(aPacket.data() + urb64::TransferBufferLength, ulLength);
    // A zero-length transfer names no buffer.
    PutU64(aPacket.data() + urb64::TransferBuffer, ulLength ? kTransferBufferToken : 0);
}

// An IN request accepts a short answer, so fewer bytes than asked for is not an error; the parser
// reports the real count in ulActualLength.
uint32_t DirectionFlags(bool bIn) { return bIn ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0; }

// Smallest URB a completion of this function may declare. Control and class/vendor requests share
// the default, since their URBs are 136 bytes long as well. A bulk completion that declares 120
// bytes fails against 128.
uint16_t MinimumUrbLength(uint16_t usFunction) {
    switch (usFunction) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return kUrbBulkTransferLength;
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return kUrbPipeRequestLength;
        default: return kUrbDescriptorRequestLength;
    }
}

// Header checks every completion must pass; the URB length on success.
bool CheckCompletionHeader(const std::vector<uint8_t>& aPacket, uint16_t usFunction, uint32_t ulMinUrb,
                           uint32_t* pulUrbLength) {
    const size_t nSize = aPacket.size();
    // Must come first: the reads below need a whole packet header and URB header in the buffer.
    if (nSize < URB_PACKET_HEADER64_SIZE + urb64::UrbHeaderSize) return false;
    const uint8_t* p = aPacket.data();
    // The declared length has to match exactly, so both a truncated and a padded packet are
    // refused.
    if (GetU32(p + urb64::PacketLength) != nSize) return false;
    if (GetU32(p + urb64::WordA) != URB_PACKET_KIND_COMPLETION) return false;
    if (GetU16(p + urb64::UrbFunction) != usFunction) return false;
    const uint32_t ulUrbLength = GetU16(p + urb64::UrbLength);
    // The lower bound guarantees the fields the parsers read by offset, the upper one that the URB
    // lies inside the packet. The URB length comes from a 16-bit field, so the sum cannot wrap.
    if (ulUrbLength < ulMinUrb || URB_PACKET_HEADER64_SIZE + ulUrbLength > nSize) return false;
    *pulUrbLength = ulUrbLength;
    return true;
}
}  // namespace

std::vector<uint8_t> BuildGetDescriptor(uint16_t usFunction, uint8_t uchType, uint8_t uchIndex, uint16_t usLanguageId,
                                        uint32_t ulLength) {
    auto aPacket = NewPacket(usFunction, kUrbDescriptorRequestLength, 0, nullptr);
    PutTransferFields(aPacket, DirectionFlags(true), ulLength);
    PutU8(aPacket.data() + urb64::DescriptorIndex, uchIndex);
    PutU8(aPacket.data() + urb64::DescriptorType, uchType);
    PutU16(aPacket.data() + urb64::DescriptorLanguageId, usLanguageId);
    return aPacket;
}

// The eight setup bytes are copied as given. The length inside them has to agree with ulLength,
// because neither is derived from the other here. No pipe handle is written; the default-pipe flag
// takes its place.
std::vector<uint8_t> BuildControlTransfer(const uint8_t auchSetup[8], bool bIn, uint32_t ulLength,
                                          const uint8_t* pOutData) {
    auto aPacket =
        NewPacket(URB_FUNCTION_CONTROL_TRANSFER, kUrbControlTransferLength, ulLength, bIn ? nullptr : pOutData);
    PutTransferFields(aPacket, DirectionFlags(bIn) | USBD_DEFAULT_PIPE_TRANSFER, ulLength);
    std::memcpy(aPacket.data() + urb64::SetupPacket, auchSetup, 8);
    return aPacket;
}

std::vector<uint8_t> BuildClassVendorRequest(uint16_t usFunction, bool bIn, uint8_t uchRequest, uint16_t usValue,
                                             uint16_t usIndex, uint32_t ulLength, const uint8_t* pOutData) {
    // OUT data passed along with bIn set is ignored.
    auto aPacket = NewPacket(usFunction, kUrbVendorClassLength, ulLength, bIn ? nullptr : pOutData);
    PutTransferFields(aPacket, DirectionFlags(bIn), ulLength);
    PutU8(aPacket.data() + urb64::VendorRequest, uchRequest);
    PutU16(aPacket.data() + urb64::VendorValue, usValue);
    PutU16(aPacket.data() + urb64::VendorIndex, usIndex);
    return aPacket;
}

std::vector<uint8_t> BuildBulkOrInterrupt(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength,
                                          const uint8_t* pOutData) {
    auto aPacket =
        NewPacket(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kUrbBulkTransferLength, ulLength, bIn ? nullptr : pOutData);
    PutU64(aPacket.data() + urb64::TransferPipeHandle, ullPipeHandle);
    PutTransferFields(aPacket, DirectionFlags(bIn), ulLength);
    return aPacket;
}

std::vector<uint8_t> BuildPipeRequest(uint16_t usFunction, uint64_t ullPipeHandle) {
    auto aPacket = NewPacket(usFunction, kUrbPipeRequestLength, 0, nullptr);
    PutU64(aPacket.data() + urb64::PipeRequestHandle, ullPipeHandle);
    return aPacket;
}

std::vector<uint8_t> BuildSelectConfiguration(const std::vector<CSelectInterfaceRequest>& aInterfaces,
                                              const uint8_t* pConfigDescriptor, uint32_t ulConfigLength) {
    uint32_t ulUrbLength = kUrbSelectConfigurationBase;
    for (const auto& intf : aInterfaces)
        ulUrbLength += kUrbInterfaceEntryBase + kUrbPipeEntryLength * intf.ulNumberOfPipes;
    // UrbLength is a 16-bit field. An oversized request gives an empty packet, which
    // CHostUsbDevice::Submit refuses. One interface with two pipes needs 40 + 24 + 2 * 24 = 112
    // bytes.
    if (ulUrbLength > 0xFFFF) return {};
    auto aPacket = NewPacket(URB_FUNCTION_SELECT_CONFIGURATION, static_cast<uint16_t>(ulUrbLength), ulConfigLength,
                             pConfigDescriptor);
    PutU64(aPacket.data() + urb64::ConfigurationDescriptor, kConfigurationDescriptorToken);
    // Points into the packet's own storage, so the vector must not grow while the entries are
    // written.
    uint8_t* pEntry = aPacket.data() + urb64::FirstInterface;
    for (const auto& intf : aInterfaces) {
        const uint32_t ulEntryLength = kUrbInterfaceEntryBase + kUrbPipeEntryLength * intf.ulNumberOfPipes;
        PutU16(pEntry + urb64::InterfaceLength, static_cast<uint16_t>(ulEntryLength));
        PutU8(pEntry + urb64::InterfaceNumber, intf.uchInterfaceNumber);
        PutU8(pEntry + urb64::InterfaceAlternateSetting, intf.uchAlternateSetting);
        PutU32(pEntry + urb64::InterfaceNumberOfPipes, intf.ulNumberOfPipes);
        // The transfer size is the one pipe field a request fills in; the rest of each entry stays
        // zero for the completion to fill.
        for (uint32_t i = 0; i < intf.ulNumberOfPipes; ++i)
            PutU32(pEntry + urb64::InterfacePipes + kUrbPipeEntryLength * i + urb64::PipeMaximumTransferSize,
                   kRequestedMaximumTransferSize);
        // Entries vary in length with their pipe count, so each one is stepped over by its own
        // length.
        pEntry += ulEntryLength;
    }
    return aPacket;
}

// usFunction, bIn and ulRequestedLength must be those of the request. A well-formed result can
// still carry a failure status, so callers that need success test Ok().
CUrbResult ParseTransferCompletion(const std::vector<uint8_t>& aPacket, uint16_t usFunction, bool bIn,
                                   uint32_t ulRequestedLength, bool bCompletedByBus) {
    CUrbResult result;
    result.bCompletedByBus = bCompletedByBus;
    uint32_t ulUrbLength = 0;
    if (!CheckCompletionHeader(aPacket, usFunction, MinimumUrbLength(usFunction), &ulUrbLength)) return result;
    const uint8_t* p = aPacket.data();
    result.ulStatus = GetU32(p + urb64::UrbStatus);
    const bool bPipeRequest =
        usFunction == URB_FUNCTION_ABORT_PIPE || usFunction == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // Pipe requests move no data, so their ulActualLength stays 0.
    if (!bPipeRequest) {
        const uint32_t ulActual = GetU32(p + urb64::TransferBufferLength);
        if (ulActual > ulRequestedLength) return result;
        if (bIn && ulActual) {
            // IN data starts after the URB length the completion itself declares, which may be
            // above the minimum. With a 128-byte URB and 13 bytes moved out of 512 asked for, it
            // is the 13 bytes at header + 128.
            const size_t nDataAt = URB_PACKET_HEADER64_SIZE + ulUrbLength;
            // Cannot wrap: the header check has shown that the URB ends within the packet.
            if (aPacket.size() - nDataAt < ulActual) return result;
            result.aData.assign(aPacket.begin() + nDataAt, aPacket.begin() + nDataAt + ulActual);
        }
        result.ulActualLength = ulActual;
    }
    result.bWellFormed = true;
    return result;
}

// aAsked must be the list the request was built from, in the same order, because entries are
// matched by position.
CSelectConfigurationResult ParseSelectConfigurationCompletion(const std::vector<uint8_t>& aPacket,
                                                              const std::vector<CSelectInterfaceRequest>& aAsked,
                                                              bool bCompletedByBus) {
    CSelectConfigurationResult result;
    result.urb.bCompletedByBus = bCompletedByBus;
    uint32_t ulUrbLength = 0;
    if (!CheckCompletionHeader(aPacket, URB_FUNCTION_SELECT_CONFIGURATION, kUrbSelectConfigurationBase, &ulUrbLength))
        return result;
    const uint8_t* p = aPacket.data();
    result.urb.ulStatus = GetU32(p + urb64::UrbStatus);
    // A refused configuration is still a readable answer; it just has no handles or interfaces to
    // take over.
    if (result.urb.ulStatus != USBD_STATUS_SUCCESS) {
        result.urb.bWellFormed = true;
        return result;
    }
    result.ullConfigurationHandle = GetU64(p + urb64::ConfigurationHandle);
    const uint32_t ulUrbEnd = URB_PACKET_HEADER64_SIZE + ulUrbLength;
    uint32_t ulPos = urb64::FirstInterface;
    for (const auto& asked : aAsked) {
        // Room is checked twice: here for the fixed part, so that the count and length can be
        // read, and below for the whole entry with its pipes.
        if (ulUrbEnd - ulPos < kUrbInterfaceEntryBase) return result;
        const uint8_t* pEntry = p + ulPos;
        const uint32_t ulPipes = GetU32(pEntry + urb64::InterfaceNumberOfPipes);
        const uint32_t ulEntryLength = GetU16(pEntry + urb64::InterfaceLength);
        // The pipe count must equal the requested one before it bounds the loop below. On a
        // mismatch, interfaces already read stay in the result, so callers must look at
        // bWellFormed before using them.
        if (ulPipes != asked.ulNumberOfPipes ||
            ulEntryLength != kUrbInterfaceEntryBase + kUrbPipeEntryLength * ulPipes || ulUrbEnd - ulPos < ulEntryLength)
            return result;
        CSelectedInterface intf;
        intf.uchInterfaceNumber = GetU8(pEntry + urb64::InterfaceNumber);
        intf.uchAlternateSetting = GetU8(pEntry + urb64::InterfaceAlternateSetting);
        intf.uchClass = GetU8(pEntry + urb64::InterfaceClass);
        intf.uchSubClass = GetU8(pEntry + urb64::InterfaceSubClass);
        intf.uchProtocol = GetU8(pEntry + urb64::InterfaceProtocol);
        intf.ullInterfaceHandle = GetU64(pEntry + urb64::InterfaceHandle);
        for (uint32_t i = 0; i < ulPipes; ++i) {
            const uint8_t* pPipe = pEntry + urb64::InterfacePipes + kUrbPipeEntryLength * i;
            CSelectedPipe pipe;
            pipe.usMaximumPacketSize = GetU16(pPipe + urb64::PipeMaximumPacketSize);
            pipe.uchEndpointAddress = GetU8(pPipe + urb64::PipeEndpointAddress);
            pipe.uchInterval = GetU8(pPipe + urb64::PipeInterval);
            pipe.ulPipeType = GetU32(pPipe + urb64::PipeType);
            pipe.ullPipeHandle = GetU64(pPipe + urb64::PipeHandle);
            pipe.ulMaximumTransferSize = GetU32(pPipe + urb64::PipeMaximumTransferSize);
            intf.aPipes.push_back(pipe);
        }
        result.aInterfaces.push_back(std::move(intf));
        // Moves on by the length just verified, so ulPos never passes ulUrbEnd.
        ulPos += ulEntryLength;
    }
    result.urb.bWellFormed = true;
    return result;
}

}  // namespace orvex::simhost
