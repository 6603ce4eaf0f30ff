/*
 * Turns a URB packet into a plan: either a completion that is ready now, or a transfer for the
 * target plus the request bytes to complete later. Select requests change the device and hand out
 * new configuration, interface and pipe handles; bulk, isochronous and pipe requests find their
 * endpoint through those pipe handles, so a configuration has to be selected first. Other
 * control-style functions are rewritten as a setup packet for the default pipe. When a transfer
 * ends, its result is written into the saved request bytes. The mutex guards the handles and the
 * pipe map.
 */
#include "server/platform/stub/StubUrbRunner.h"

#include <algorithm>
#include <atomic>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "server/platform/stub/StubDeviceObject.h"

namespace orvex {

namespace {

// Sizes of the 64-bit URB structures, up to the last field the stub reads.
constexpr uint32_t kUrbTransferSize = 128;     // bulk/interrupt, get configuration
constexpr uint32_t kUrbControlSize = 136;      // with the setup packet or its fields
constexpr uint32_t kUrbPipeRequestSize = 32;   // abort / reset pipe
constexpr uint32_t kUrbFrameNumberSize = 28;
constexpr uint32_t kUrbSelectConfigSize = 40;  // before the interface entries
constexpr uint32_t kUrbSelectInterfaceSize = 32 + urb64::InterfaceHeaderSize;

// Tells which functions carry TransferBufferLength. MakeCompletionHead writes the actual length
// just for these, because other URBs may use that offset for something else or end before it; Run
// also uses it to tell known functions from unknown ones.
bool HasTransferBuffer(uint16_t usFunction) {
    switch (usFunction) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        return true;
    default:
        return false;
    }
}

// The setup packet a control-request function stands for; false for other functions.
bool SetupOf(uint16_t usFunction, const uint8_t* p, uint32_t ulLength, bool bFlagsIn, UsbSetup& s) {
    // The setup field has 16 bits, so a larger buffer is capped: 70000 becomes 65535, where a
    // plain cast would leave 4464.
    const auto wLength = static_cast<uint16_t>(std::min<uint32_t>(ulLength, 0xFFFF));
    // The type goes in the high byte of wValue and the index in the low one: type 3 with index 2
    // gives 0x0302.
    auto descriptor = [&](uint8_t uchRequestType, uint8_t uchRequest) {
        s.bmRequestType = uchRequestType;
        s.bRequest = uchRequest;
        s.wValue = static_cast<uint16_t>((p[urb64::DescriptorType] << 8) | p[urb64::DescriptorIndex]);
        s.wIndex = GetU16(p + urb64::DescriptorLanguageId);
        s.wLength = wLength;
    };
    auto feature = [&](uint8_t uchRecipient, uint8_t uchRequest) {
        s.bmRequestType = uchRecipient;
        s.bRequest = uchRequest;
        s.wValue = GetU16(p + urb64::FeatureSelector);
        s.wIndex = GetU16(p + urb64::FeatureIndex);
        s.wLength = 0;
    };
    auto status = [&](uint8_t uchRecipient) {
        s.bmRequestType = static_cast<uint8_t>(0x80 | uchRecipient);
        s.bRequest = 0x00;
        s.wValue = 0;
        s.wIndex = GetU16(p + urb64::StatusIndex);
        s.wLength = wLength;
    };
    // The argument holds type and recipient; the direction bit is added from the caller's flag,
    // since these functions can go either way. VENDOR_INTERFACE becomes 0x41 for OUT and 0xC1 for
    // IN, CLASS_INTERFACE 0x21 and 0xA1.
    auto vendorClass = [&](uint8_t uchTypeRecipient) {
        s.bmRequestType = static_cast<uint8_t>((bFlagsIn ? 0x80 : 0x00) | uchTypeRecipient);
        s.bRequest = p[urb64::VendorRequest];
        s.wValue = GetU16(p + urb64::VendorValue);
        s.wIndex = GetU16(p + urb64::VendorIndex);
        s.wLength = wLength;
    };
    switch (usFunction) {
    // The caller supplies the eight setup bytes itself here, so ulLength and bFlagsIn do not enter
    // them.
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: s = UsbSetup::FromBytes(p + urb64::SetupPacket); return true;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: descriptor(0x80, 0x06); return true;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: descriptor(0x81, 0x06); return true;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: descriptor(0x82, 0x06); return true;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE: descriptor(0x00, 0x07); return true;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE: descriptor(0x01, 0x07); return true;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: descriptor(0x02, 0x07); return true;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE: feature(0x00, 0x03); return true;
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE: feature(0x01, 0x03); return true;
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: feature(0x02, 0x03); return true;
    case URB_FUNCTION_SET_FEATURE_TO_OTHER: feature(0x03, 0x03); return true;
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: feature(0x00, 0x01); return true;
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: feature(0x01, 0x01); return true;
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: feature(0x02, 0x01); return true;
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: feature(0x03, 0x01); return true;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: status(0x00); return true;
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE: status(0x01); return true;
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: status(0x02); return true;
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: status(0x03); return true;
    case URB_FUNCTION_VENDOR_DEVICE: vendorClass(0x40); return true;
    case URB_FUNCTION_VENDOR_INTERFACE: vendorClass(0x41); return true;
    case URB_FUNCTION_VENDOR_ENDPOINT: vendorClass(0x42); return true;
    case URB_FUNCTION_VENDOR_OTHER: vendorClass(0x43); return true;
    case URB_FUNCTION_CLASS_DEVICE: vendorClass(0x20); return true;
    case URB_FUNCTION_CLASS_INTERFACE: vendorClass(0x21); return true;
    case URB_FUNCTION_CLASS_ENDPOINT: vendorClass(0x22); return true;
    case URB_FUNCTION_CLASS_OTHER: vendorClass(0x23); return true;
    case URB_FUNCTION_GET_CONFIGURATION:
        s = {0x80, 0x08, 0, 0, wLength};
        return true;
    case URB_FUNCTION_GET_INTERFACE:
        // The interface number is read from the field that the status functions use for their
        // index.
        s = {0x81, 0x0A, 0, GetU16(p + urb64::StatusIndex), wLength};
        return true;
    default:
        return false;
    }
}

// Functions whose data stage direction the function itself fixes.
bool FixedDirectionIn(uint16_t usFunction, bool& bIn) {
    // For a function not listed, bIn keeps the caller's value. Run relies on this and ignores the
    // result, so for raw control, vendor, class and bulk transfers the direction flag decides.
    switch (usFunction) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        bIn = true;
        return true;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        bIn = false;
        return true;
    default:
        return false;
    }
}

// The device, interface and endpoint feature codes are consecutive, set before clear, so a range
// test covers them; the two OTHER codes lie outside the range and are named.
bool IsFeatureFunction(uint16_t usFunction) {
    return (usFunction >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && usFunction <= URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) ||
           usFunction == URB_FUNCTION_CLEAR_FEATURE_TO_OTHER || usFunction == URB_FUNCTION_SET_FEATURE_TO_OTHER;
}

// The low two bits name the type. Isochronous endpoints carry more in the bits above, so 0x05 must
// still come out as isochronous.
uint32_t PipeTypeOf(uint8_t uchAttributes) {
    switch (uchAttributes & 0x03) {
    case USB_ENDPOINT_ISOCHRONOUS: return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_BULK: return UsbdPipeTypeBulk;
    case USB_ENDPOINT_INTERRUPT: return UsbdPipeTypeInterrupt;
    default: return UsbdPipeTypeControl;
    }
}

}  // namespace

CStubUrbRunner::CStubUrbRunner(std::shared_ptr<IUsbTarget> target) : m_target(std::move(target)) {}

uint64_t CStubUrbRunner::NewHandle() {
    // High half set, so a 32-bit client only ever sees half of it; the low
    // half is unique in the process and never 0.
    static std::atomic<uint32_t> s_ulNext{0};
    // The counter moves in steps of 16: the first handle is 0xFFFFA7C110000000, the next
    // 0xFFFFA7C110000010. The remainder keeps the sum at or below 0xEFFFFFF0, so the addition does
    // not wrap to 0.
    const uint32_t ulLow = 0x10000000u + (s_ulNext.fetch_add(1) * 0x10u) % 0xE0000000u;
    return 0xFFFFA7C100000000ull | ulLow;
}

std::vector<uint8_t> CStubUrbRunner::Complete(const std::vector<uint8_t>& vecRequest, const UsbTransferResult& result) {
    std::vector<uint8_t> packet;
    packet.reserve(vecRequest.size() + result.vecIn.size());
    packet.assign(vecRequest.begin(), vecRequest.end());
    // Filled before the data is appended, because MakeCompletionHead adds the data size to the
    // size of the vector it is given; in the other order the data would count twice.
    MakeCompletionHead(packet, result);
    packet.insert(packet.end(), result.vecIn.begin(), result.vecIn.end());
    return packet;
}

void CStubUrbRunner::MakeCompletionHead(std::vector<uint8_t>& vecHead, const UsbTransferResult& result) {
    PutU32(&vecHead[urb64::PacketLength], static_cast<uint32_t>(vecHead.size() + result.vecIn.size()));
    PutU32(&vecHead[urb64::WordA], URB_PACKET_KIND_COMPLETION);
    PutU32(&vecHead[urb64::WordB], 0);
    PutU32(&vecHead[urb64::UrbStatus], result.ulStatus);
    const uint16_t usFunction = GetU16(&vecHead[urb64::UrbFunction]);
    // A URB refused for being too short is echoed as well, so the field may lie beyond its end.
    if (HasTransferBuffer(usFunction) && vecHead.size() >= urb64::TransferBufferLength + 4)
        PutU32(&vecHead[urb64::TransferBufferLength], result.ulActualLength);
    if (usFunction == URB_FUNCTION_ISOCH_TRANSFER && vecHead.size() >= urb64::IsochPackets) {
        const size_t nRoom = (vecHead.size() - urb64::IsochPackets) / ISOCH_PACKET_DESCRIPTOR_SIZE;
        // Takes the smallest of the results delivered, the descriptors that fit and the count the
        // request names. With 8 results, room for 6 and a count of 10, six are written, so a wrong
        // count cannot lead past the vector.
        const size_t nPackets = std::min<size_t>({result.vecIsoPackets.size(), nRoom,
                                                  GetU32(&vecHead[urb64::IsochNumberOfPackets])});
        for (size_t i = 0; i < nPackets; ++i) {
            uint8_t* pDescriptor = &vecHead[urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE];
            PutU32(pDescriptor + 4, result.vecIsoPackets[i].ulLength);
            PutU32(pDescriptor + 8, result.vecIsoPackets[i].ulStatus);
        }
        // A transfer that failed as a whole, without packet results, has no frame data to report,
        // so the request's values remain.
        if (result.ulStatus == USBD_STATUS_SUCCESS || !result.vecIsoPackets.empty()) {
            PutU32(&vecHead[urb64::IsochStartFrame], result.ulStartFrame);
            PutU32(&vecHead[urb64::IsochErrorCount], result.ulIsoErrorCount);
        }
    }
}

std::vector<uint8_t> CStubUrbRunner::CompleteWithStatus(const std::vector<uint8_t>& vecRequest, uint32_t ulStatus) {
    return Complete(vecRequest, UsbTransferResult::Status(ulStatus));
}

// bSubmit is not set here, which makes WritePacket queue vecCompletion at once instead of going to
// the target.
CStubUrbRunner::CPlan CStubUrbRunner::Immediate(const std::vector<uint8_t>& vecRequest, uint32_t ulStatus) {
    CPlan plan;
    plan.vecCompletion = CompleteWithStatus(vecRequest, ulStatus);
    return plan;
}

// Expects what WritePacket has checked: the packet holds a URB header, and the URB ends within
// ulBytes. A bad request comes back as a completion with an error status, not as a failed call, so
// the client learns of it through the queue.
CStubUrbRunner::CPlan CStubUrbRunner::Run(const uint8_t* p, uint32_t ulBytes) {
    const uint32_t ulUrbLength = GetU16(p + urb64::UrbLength);
    const uint16_t usFunction = GetU16(p + urb64::UrbFunction);
    std::vector<uint8_t> vecRequest(p, p + urb64::Urb + ulUrbLength);
    const uint8_t* pData = p + urb64::Urb + ulUrbLength;
    const uint32_t ulDataBytes = ulBytes - (urb64::Urb + ulUrbLength);

    switch (usFunction) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        if (ulUrbLength < kUrbSelectConfigSize) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        return SelectConfiguration(p, ulBytes, std::move(vecRequest));
    case URB_FUNCTION_SELECT_INTERFACE:
        if (ulUrbLength < kUrbSelectInterfaceSize) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        return SelectInterface(std::move(vecRequest));
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        if (ulUrbLength < kUrbPipeRequestSize) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        // Copied out so that the lock is free again when the target is called.
        CPipe pipe;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_mapPipes.find(GetU64(p + urb64::PipeRequestHandle));
            if (it == m_mapPipes.end()) return Immediate(vecRequest, USBD_STATUS_INVALID_PIPE_HANDLE);
            pipe = it->second;
        }
        if (usFunction == URB_FUNCTION_ABORT_PIPE) {
            m_target->AbortEndpoint(pipe.uchEndpoint);
            return Immediate(vecRequest, USBD_STATUS_SUCCESS);
        }
        return Immediate(vecRequest, m_target->ClearHalt(pipe.uchEndpoint) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        if (ulUrbLength < kUrbFrameNumberSize) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        PutU32(&vecRequest[urb64::Body], m_target->CurrentFrameNumber());
        return Immediate(vecRequest, USBD_STATUS_SUCCESS);
    }
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_GET_FRAME_LENGTH:
    case URB_FUNCTION_SET_FRAME_LENGTH:
        return Immediate(vecRequest, USBD_STATUS_NOT_SUPPORTED);
    default:
        break;
    }

    const bool bBulk = usFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    UsbSetup setup;
    if (!bBulk && !HasTransferBuffer(usFunction) && !IsFeatureFunction(usFunction)) {
        return Immediate(vecRequest, USBD_STATUS_INVALID_URB_FUNCTION);
    }
    // Leaves before the size check below, because this URB ends in a descriptor array and is
    // measured in Isochronous.
    if (usFunction == URB_FUNCTION_ISOCH_TRANSFER) return Isochronous(p, ulBytes, std::move(vecRequest));
    // GET_CONFIGURATION has no setup fields to read, so the shorter size is enough for it.
    if (ulUrbLength < (bBulk || usFunction == URB_FUNCTION_GET_CONFIGURATION ? kUrbTransferSize : kUrbControlSize))
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);

    const uint32_t ulFlags = GetU32(p + urb64::TransferFlags);
    // Feature requests have no data stage; whatever lies at that offset of their URB must not be
    // taken as a length.
    const uint32_t ulLength = IsFeatureFunction(usFunction) ? 0 : GetU32(p + urb64::TransferBufferLength);
    bool bIn = (ulFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    FixedDirectionIn(usFunction, bIn);
    // Checked before vecOut is sized, so one request cannot ask for more than 16 MiB.
    // FillInterfaceLocked reports the same limit for each pipe.
    if (ulLength > STUB_MAX_TRANSFER_SIZE) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    // OUT data must follow the URB in full: a length of 512 with 500 bytes behind it is refused.
    // Surplus bytes are ignored.
    if (!bIn && ulDataBytes < ulLength) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);

    CPlan plan;
    plan.bSubmit = true;
    plan.transfer.bIn = bIn;
    if (bIn) plan.transfer.ulInLength = ulLength;
    else plan.transfer.vecOut.assign(pData, pData + ulLength);

    if (bBulk) {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapPipes.find(GetU64(p + urb64::TransferPipeHandle));
        if (it == m_mapPipes.end()) return Immediate(vecRequest, USBD_STATUS_INVALID_PIPE_HANDLE);
        plan.transfer.uchEndpoint = it->second.uchEndpoint;
        // The flag must agree with the direction bit of the endpoint address: an IN request on
        // endpoint 0x02 is refused. So is an isochronous pipe, whose transfers need packet
        // descriptors.
        if ((it->second.uchAttributes & 0x03) == USB_ENDPOINT_ISOCHRONOUS ||
            ((plan.transfer.uchEndpoint & USB_DIR_IN) != 0) != bIn)
            return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    } else {
        // Just the two raw control functions can name a pipe. For them the default-pipe flag or a
        // zero handle selects the default pipe; the others go there whatever their handle field
        // holds.
        const bool bDefault = (ulFlags & USBD_DEFAULT_PIPE_TRANSFER) != 0 || GetU64(p + urb64::TransferPipeHandle) == 0 ||
                              (usFunction != URB_FUNCTION_CONTROL_TRANSFER && usFunction != URB_FUNCTION_CONTROL_TRANSFER_EX);
        // The devices have no control pipes besides the default one.
        if (!bDefault) return Immediate(vecRequest, USBD_STATUS_INVALID_PIPE_HANDLE);
        if (!SetupOf(usFunction, p, ulLength, bIn, setup)) return Immediate(vecRequest, USBD_STATUS_INVALID_URB_FUNCTION);
        plan.transfer.uchEndpoint = bIn ? USB_DIR_IN : 0x00;
        plan.transfer.setup = setup;
    }
    // Moved last, since the error returns above still need the bytes. WritePacket stores them
    // until the transfer is done.
    plan.vecRequest = std::move(vecRequest);
    return plan;
}

// Packet i runs from its Offset to the next packet's (the last to the end of
// the buffer), as the platform's stack computes packet lengths.
CStubUrbRunner::CPlan CStubUrbRunner::Isochronous(const uint8_t* p, uint32_t ulBytes, std::vector<uint8_t> vecRequest) {
    const uint32_t ulUrbLength = GetU16(p + urb64::UrbLength);
    const uint32_t ulUrbEnd = urb64::Urb + ulUrbLength;
    if (ulUrbEnd < urb64::IsochPackets) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    const uint32_t ulPackets = GetU32(p + urb64::IsochNumberOfPackets);
    // Dividing the room, rather than multiplying the count, keeps a huge count from overflowing.
    // Where 8 descriptors fit, a count of 9 is refused.
    if (ulPackets == 0 || ulPackets > (ulUrbEnd - urb64::IsochPackets) / ISOCH_PACKET_DESCRIPTOR_SIZE)
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    const uint32_t ulFlags = GetU32(p + urb64::TransferFlags);
    const uint32_t ulLength = GetU32(p + urb64::TransferBufferLength);
    const bool bIn = (ulFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (ulLength > STUB_MAX_TRANSFER_SIZE || (!bIn && ulBytes - ulUrbEnd < ulLength))
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);

    CPlan plan;
    plan.bSubmit = true;
    plan.transfer.bIn = bIn;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapPipes.find(GetU64(p + urb64::TransferPipeHandle));
        if (it == m_mapPipes.end() || (it->second.uchAttributes & 0x03) != USB_ENDPOINT_ISOCHRONOUS)
            return Immediate(vecRequest, USBD_STATUS_INVALID_PIPE_HANDLE);
        if (((it->second.uchEndpoint & USB_DIR_IN) != 0) != bIn) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        plan.transfer.uchEndpoint = it->second.uchEndpoint;
    }
    plan.transfer.vecIsoPackets.resize(ulPackets);
    for (uint32_t i = 0; i < ulPackets; ++i) {
        const uint32_t ulOffset = GetU32(p + urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE);
        const uint32_t ulEnd = i + 1 < ulPackets ? GetU32(p + urb64::IsochPackets + (i + 1) * ISOCH_PACKET_DESCRIPTOR_SIZE)
                                                 : ulLength;
        // Offsets must not fall and must stay within the buffer. With offsets 0, 1024 and 1536 and
        // a length of 2048, the packets are 1024, 512 and 512 bytes. Equal neighbours give an
        // empty packet; 1024 followed by 512 is refused, as the subtraction below would wrap.
        if (ulOffset > ulEnd || ulEnd > ulLength) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        plan.transfer.vecIsoPackets[i] = UsbIsoPacket{ulOffset, ulEnd - ulOffset, USBD_STATUS_SUCCESS};
    }
    plan.transfer.bIsoAsap = (ulFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
    plan.transfer.ulStartFrame = GetU32(p + urb64::IsochStartFrame);
    if (bIn) plan.transfer.ulInLength = ulLength;
    else plan.transfer.vecOut.assign(p + ulUrbEnd, p + ulUrbEnd + ulLength);
    plan.vecRequest = std::move(vecRequest);
    return plan;
}

// Writes one selected interface into its entry and registers new pipe handles for it. The caller
// holds m_mutex, has checked that the entry length covers the header and the endpoints, and has
// removed the interface's old pipes; left in the map, their handles would still reach endpoints.
// pEntry points into the request, so the values return with the completion.
bool CStubUrbRunner::FillInterfaceLocked(uint8_t* pEntry, const UsbInterfaceInfo& info) {
    const uint32_t ulCapacity = (GetU16(pEntry + urb64::InterfaceLength) - urb64::InterfaceHeaderSize) / urb64::PipeInfoSize;
    if (info.vecEndpoints.size() > ulCapacity) return false;
    pEntry[urb64::InterfaceClass] = info.uchClass;
    pEntry[urb64::InterfaceSubClass] = info.uchSubClass;
    pEntry[urb64::InterfaceProtocol] = info.uchProtocol;
    const uint64_t ullInterfaceHandle = NewHandle();
    m_mapInterfaceHandles[info.uchNumber] = ullInterfaceHandle;
    PutU64(pEntry + urb64::InterfaceHandle, ullInterfaceHandle);
    PutU32(pEntry + urb64::InterfaceNumberOfPipes, static_cast<uint32_t>(info.vecEndpoints.size()));
    for (size_t i = 0; i < info.vecEndpoints.size(); ++i) {
        const UsbEndpointInfo& ep = info.vecEndpoints[i];
        uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
        const uint64_t ullPipeHandle = NewHandle();
        m_mapPipes[ullPipeHandle] = CPipe{ep.uchAddress, info.uchNumber, ep.uchAttributes};
        PutU16(pPipe + urb64::PipeMaximumPacketSize, ep.usMaxPacketSize);
        pPipe[urb64::PipeEndpointAddress] = ep.uchAddress;
        pPipe[urb64::PipeInterval] = ep.uchInterval;
        PutU32(pPipe + urb64::PipeType, PipeTypeOf(ep.uchAttributes));
        PutU64(pPipe + urb64::PipeHandle, ullPipeHandle);
        PutU32(pPipe + urb64::PipeMaximumTransferSize, STUB_MAX_TRANSFER_SIZE);
    }
    return true;
}

// Pipes of other interfaces keep their handles; a later request on a dropped one completes with
// USBD_STATUS_INVALID_PIPE_HANDLE.
void CStubUrbRunner::DropInterfacePipesLocked(uint8_t uchInterface) {
    std::erase_if(m_mapPipes, [&](const auto& entry) { return entry.second.uchInterface == uchInterface; });
}

// Works in the order check, change, publish: the entries are validated, then the device is
// switched, then the old handles are replaced. m_mutex is held throughout, so a pipe lookup in Run
// meets either the old pipes or the new ones.
CStubUrbRunner::CPlan CStubUrbRunner::SelectConfiguration(const uint8_t* p, uint32_t ulBytes,
                                                        std::vector<uint8_t> vecRequest) {
    const uint32_t ulUrbEnd = static_cast<uint32_t>(vecRequest.size());
    std::lock_guard lock(m_mutex);
    // The client's pointer serves as a flag alone, since the descriptor itself comes as data. Null
    // asks for the unconfigured state; afterwards no pipe handle is known, and SelectInterface
    // refuses until a new selection.
    if (GetU64(p + urb64::ConfigurationDescriptor) == 0) {
        m_target->SetConfiguration(0);
        m_ullConfigurationHandle = 0;
        m_uchConfigurationValue = 0;
        m_mapInterfaceHandles.clear();
        m_mapPipes.clear();
        PutU64(&vecRequest[urb64::ConfigurationHandle], 0);
        return Immediate(vecRequest, USBD_STATUS_SUCCESS);
    }
    // The configuration descriptor follows the URB.
    const uint8_t* pDescriptor = p + ulUrbEnd;
    const uint32_t ulDescriptorBytes = ulBytes - ulUrbEnd;
    // Nine bytes are the fixed part of a configuration descriptor; byte 1 is its type and byte 5
    // the value that selects it.
    if (ulDescriptorBytes < 9 || pDescriptor[1] != 0x02) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    const uint8_t uchValue = pDescriptor[5];

    // Check every interface entry before the device changes.
    std::vector<std::pair<uint32_t, UsbInterfaceInfo>> vecEntries;
    // ulPos counts from the start of the packet, not of the URB, as vecRequest includes the
    // header.
    for (uint32_t ulPos = urb64::FirstInterface; ulPos < ulUrbEnd;) {
        if (ulUrbEnd - ulPos < urb64::InterfaceHeaderSize) return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        const uint16_t usEntryLength = GetU16(&vecRequest[ulPos + urb64::InterfaceLength]);
        // The lower bound also makes the loop advance; an entry length of 0 would keep it at the
        // same place.
        if (usEntryLength < urb64::InterfaceHeaderSize || usEntryLength > ulUrbEnd - ulPos)
            return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        UsbInterfaceInfo info;
        if (!m_target->DescribeInterface(uchValue, vecRequest[ulPos + urb64::InterfaceNumber],
                                         vecRequest[ulPos + urb64::InterfaceAlternateSetting], info) ||
            info.vecEndpoints.size() > (usEntryLength - urb64::InterfaceHeaderSize) / urb64::PipeInfoSize)
            return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
        vecEntries.emplace_back(ulPos, info);
        ulPos += usEntryLength;
    }
    if (vecEntries.empty() || !m_target->SetConfiguration(uchValue))
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    // Setting 0 is in force once a configuration is set, so just the other settings need a
    // request.
    for (const auto& [ulPos, info] : vecEntries)
        if (info.uchAlternateSetting != 0 && !m_target->SetInterface(info.uchNumber, info.uchAlternateSetting))
            return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);

    m_mapInterfaceHandles.clear();
    m_mapPipes.clear();
    m_uchConfigurationValue = uchValue;
    m_ullConfigurationHandle = NewHandle();
    PutU64(&vecRequest[urb64::ConfigurationHandle], m_ullConfigurationHandle);
    for (const auto& [ulPos, info] : vecEntries) FillInterfaceLocked(&vecRequest[ulPos], info);

    CPlan plan;
    plan.vecCompletion = Complete(vecRequest, UsbTransferResult::InData(std::vector<uint8_t>(pDescriptor, pDescriptor + ulDescriptorBytes)));
    PutU32(&plan.vecCompletion[urb64::UrbStatus], USBD_STATUS_SUCCESS);
    return plan;
}

CStubUrbRunner::CPlan CStubUrbRunner::SelectInterface(std::vector<uint8_t> vecRequest) {
    std::lock_guard lock(m_mutex);
    // Handle 0 stands for unconfigured and is tested by itself; a request carrying 0 would
    // otherwise match.
    if (m_ullConfigurationHandle == 0 ||
        GetU64(&vecRequest[urb64::SelectInterfaceConfigurationHandle]) != m_ullConfigurationHandle)
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    uint8_t* pEntry = &vecRequest[urb64::SelectInterfaceInterface];
    const uint32_t ulRoom = static_cast<uint32_t>(vecRequest.size()) - urb64::SelectInterfaceInterface;
    const uint16_t usEntryLength = GetU16(pEntry + urb64::InterfaceLength);
    if (usEntryLength < urb64::InterfaceHeaderSize || usEntryLength > ulRoom)
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    UsbInterfaceInfo info;
    // The endpoint count is compared with the entry before SetInterface runs, so an entry with too
    // few pipe slots is refused while the device is unchanged.
    if (!m_target->DescribeInterface(m_uchConfigurationValue, pEntry[urb64::InterfaceNumber],
                                     pEntry[urb64::InterfaceAlternateSetting], info) ||
        info.vecEndpoints.size() > (usEntryLength - urb64::InterfaceHeaderSize) / urb64::PipeInfoSize ||
        !m_target->SetInterface(info.uchNumber, info.uchAlternateSetting))
        return Immediate(vecRequest, USBD_STATUS_INVALID_PARAMETER);
    // Must come before the fill, which registers the new pipes under the same interface number; in
    // the other order they would be dropped too.
    DropInterfacePipesLocked(info.uchNumber);
    FillInterfaceLocked(pEntry, info);
    return Immediate(vecRequest, USBD_STATUS_SUCCESS);
}

}  // namespace orvex
