/*
 * Planning and writing are separate steps, so a request can be sized before its buffer exists.
 * PlanSubmit picks a URB function and its lengths from the command and the device model, the OUT
 * data goes in at DataOffset(), and WriteSubmitUrb then fills in the header and URB around it. On
 * the way back, MapCompletion runs the packet through ReadCompletion's length checks and turns it
 * into a status, descriptors and pointers into that same packet. Nothing is remembered between
 * calls, but the model must not change between plan and write, because the writer walks it again.
 */
#include "client/platform/linux/UsbIpUrbMapping.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/platform/linux/UsbdStatusErrno.h"
#include "common/protocol/ByteOrder.h"
#include "common/usb/UsbTypes.h"

namespace orvex {

namespace {
// Stand-ins for buffer addresses: never dereferenced, but a transfer with data
// names a buffer, and a configuration request naming none unconfigures.
constexpr uint64_t kTransferBufferToken = 0xFFFFB00000001000ull;
constexpr uint64_t kConfigurationToken = 0xFFFFB00000002000ull;

// Direction OUT and type "standard" are both zero bits in bmRequestType, so comparing the whole
// byte with the recipient also rules out class and vendor requests that share the request number.
bool IsStandardOut(const UsbSetup& s, uint8_t uchRecipient, uint8_t uchRequest) {
    return s.bmRequestType == uchRecipient && s.bRequest == uchRequest;
}

// The lengths and function stay 0 in such a plan, so bAnswerNow has to be checked before the plan
// is used to size or write a packet.
CSubmitPlan Answer(int32_t lStatus) {
    CSubmitPlan plan;
    plan.bAnswerNow = true;
    plan.lAnswerStatus = lStatus;
    return plan;
}

// Requests that change configuration or pipe state get their own URB functions, because their
// completions or pipe handles matter to the model. Everything else passes through as a raw control
// transfer.
CSubmitPlan PlanDefaultPipe(const usbip::CCommand& c, const CUsbIpDeviceModel& model) {
    const UsbSetup s = UsbSetup::FromBytes(c.auchSetup.data());
    CSubmitPlan plan;
    if (IsStandardOut(s, USB_RECIP_DEVICE, USB_REQ_SET_CONFIGURATION)) {
        plan.usFunction = URB_FUNCTION_SELECT_CONFIGURATION;
        plan.uchConfigValue = static_cast<uint8_t>(s.wValue);
        plan.ulUrbLength = urb64::SelectConfigurationUrbSize;
        // Marks the trailer as WriteSubmitUrb's to fill from the model, not as data taken from the
        // command.
        plan.bTrailerIsOutData = false;
        // Value 0 unconfigures the device, so the URB keeps its base size with no interface
        // entries and no descriptor behind it.
        if (plan.uchConfigValue == 0) return plan;
        const auto* pConfig = model.FindConfiguration(plan.uchConfigValue);
        if (!pConfig) return Answer(-EPIPE);
        // Reserves one entry per alternate-0 interface. Interfaces with 2 and 1 endpoints add two
        // headers and three pipe infos. WriteSubmitUrb repeats this sum while writing, so both
        // must change together.
        for (const auto& [uchInterface, uchEndpoints] : model.FirstSettings(plan.uchConfigValue))
            plan.ulUrbLength += urb64::InterfaceHeaderSize + uchEndpoints * urb64::PipeInfoSize;
        plan.ulTrailerLength = static_cast<uint32_t>(pConfig->size());
        return plan;
    }
    if (IsStandardOut(s, USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE)) {
        const int nEndpoints = model.EndpointCount(model.ConfigurationValue(), static_cast<uint8_t>(s.wIndex),
                                                   static_cast<uint8_t>(s.wValue));
        // A handle exists only after a configuration was selected. An alternate setting with 0
        // endpoints is valid, as often used for idle isochronous interfaces; only -1, an unknown
        // setting, is refused.
        if (model.ConfigurationHandle() == 0 || nEndpoints < 0) return Answer(-EPIPE);
        plan.usFunction = URB_FUNCTION_SELECT_INTERFACE;
        plan.ulUrbLength = urb64::SelectInterfaceUrbSize + static_cast<uint32_t>(nEndpoints) * urb64::PipeInfoSize;
        return plan;
    }
    // The low byte of wIndex is the endpoint address with its direction bit, so 0x81 means
    // endpoint 1 IN. If the model has no pipe for it, the request falls through and goes out as an
    // ordinary control transfer.
    if (IsStandardOut(s, USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE) && s.wValue == USB_FEATURE_ENDPOINT_HALT) {
        if (const CUsbIpPipe* pPipe = model.FindPipe(static_cast<uint8_t>(s.wIndex))) {
            plan.usFunction = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
            plan.ulUrbLength = urb64::PipeRequestUrbSize;
            plan.ullPipeHandle = pPipe->ullHandle;
            return plan;
        }
    }
    plan.usFunction = URB_FUNCTION_CONTROL_TRANSFER_EX;
    plan.ulUrbLength = urb64::ControlRequestUrbSize;
    plan.ulTrailerLength = c.OutDataLength();
    return plan;
}

// A zero-length transfer names no buffer at all, so the token is written only when there is data.
void WriteTransferFields(uint8_t* p, uint64_t ullPipe, uint32_t ulFlags, uint32_t ulLength) {
    PutU64(p + urb64::TransferPipeHandle, ullPipe);
    PutU32(p + urb64::TransferFlags, ulFlags);
    PutU32(p + urb64::TransferBufferLength, ulLength);
    PutU64(p + urb64::TransferBuffer, ulLength ? kTransferBufferToken : 0);
}

// The two flags have opposite senses: the kernel marks the transfers where a short result is an
// error, the URB marks those where it is allowed.
uint32_t TransferFlagsOf(const usbip::CCommand& c) {
    uint32_t ulFlags = c.IsIn() ? USBD_TRANSFER_DIRECTION_IN : 0;
    if (!(c.ulTransferFlags & usbip::URB_SHORT_NOT_OK)) ulFlags |= USBD_SHORT_TRANSFER_OK;
    return ulFlags;
}

// ReadCompletion uses this to know whether a length field must be present, and MapCompletion to
// stop early for functions that carry no data.
bool HasTransferLength(uint16_t usFunction) {
    return usFunction == URB_FUNCTION_CONTROL_TRANSFER_EX || usFunction == URB_FUNCTION_CONTROL_TRANSFER ||
           usFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || usFunction == URB_FUNCTION_ISOCH_TRANSFER;
}
}  // namespace

CSubmitPlan PlanSubmit(const usbip::CCommand& c, const CUsbIpDeviceModel& model) {
    if (c.ulEndpoint == 0) return PlanDefaultPipe(c, model);
    // The kernel sends number and direction apart while the model looks up by address: endpoint 2
    // IN becomes 0x82.
    const uint8_t uchAddress = static_cast<uint8_t>(c.ulEndpoint | (c.IsIn() ? USB_DIR_IN : 0));
    const CUsbIpPipe* pPipe = model.FindPipe(uchAddress);
    // Only endpoint 0 is served as a control pipe, so any other pipe of that type is stalled like
    // a missing one.
    if (!pPipe || pPipe->ulPipeType == UsbdPipeTypeControl) return Answer(-EPIPE);
    CSubmitPlan plan;
    plan.ullPipeHandle = pPipe->ullHandle;
    plan.ulTrailerLength = c.OutDataLength();
    if (pPipe->ulPipeType == UsbdPipeTypeIsochronous) {
        if (c.ulIsoPackets == 0) return Answer(-EINVAL);
        plan.usFunction = URB_FUNCTION_ISOCH_TRANSFER;
        // The packet array is part of the URB itself, so OUT data starts after it and DataOffset()
        // moves with the packet count.
        plan.ulUrbLength = urb64::IsochTransferUrbSize + c.ulIsoPackets * ISOCH_PACKET_DESCRIPTOR_SIZE;
    } else {
        plan.usFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        plan.ulUrbLength = urb64::BulkOrInterruptTransferUrbSize;
    }
    return plan;
}

// The buffer must hold plan.PacketSize() bytes, and the plan must be one that was not answered at
// once.
void WriteSubmitUrb(const usbip::CCommand& c, const CSubmitPlan& plan, const CUsbIpDeviceModel& model,
                    const uint8_t* pIsoDescriptors, uint8_t* p) {
    // Clears only up to the end of the URB. OUT data may already sit right behind it and would be
    // wiped by clearing the whole packet. Fields not written below rely on these zeros.
    std::memset(p, 0, URB_PACKET_HEADER64_SIZE + plan.ulUrbLength);
    PutU32(p + urb64::PacketLength, plan.PacketSize());
    PutU16(p + urb64::UrbLength, static_cast<uint16_t>(plan.ulUrbLength));
    PutU16(p + urb64::UrbFunction, plan.usFunction);
    switch (plan.usFunction) {
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            // The descriptor field stays 0, which is what asks for unconfiguring.
            if (plan.uchConfigValue == 0) break;
            PutU64(p + urb64::ConfigurationDescriptor, kConfigurationToken);
            uint32_t ulPos = urb64::FirstInterface;
            // The alternate setting of each entry is left at 0 from the clearing above, which is
            // right because FirstSettings lists only alternate-0 interfaces.
            for (const auto& [uchInterface, uchEndpoints] : model.FirstSettings(plan.uchConfigValue)) {
                const uint32_t ulEntry = urb64::InterfaceHeaderSize + uchEndpoints * urb64::PipeInfoSize;
                PutU16(p + ulPos + urb64::InterfaceLength, static_cast<uint16_t>(ulEntry));
                p[ulPos + urb64::InterfaceNumber] = uchInterface;
                PutU32(p + ulPos + urb64::InterfaceNumberOfPipes, uchEndpoints);
                ulPos += ulEntry;
            }
            const auto* pConfig = model.FindConfiguration(plan.uchConfigValue);
            if (pConfig) std::memcpy(p + plan.DataOffset(), pConfig->data(), pConfig->size());
            break;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            const UsbSetup s = UsbSetup::FromBytes(c.auchSetup.data());
            PutU64(p + urb64::SelectInterfaceConfigurationHandle, model.ConfigurationHandle());
            uint8_t* pEntry = p + urb64::SelectInterfaceInterface;
            // Works back from the planned URB length instead of asking the model again, so the
            // entry and its pipe count agree with the space reserved.
            const uint32_t ulEntry = plan.ulUrbLength - (urb64::SelectInterfaceInterface - urb64::Urb);
            PutU16(pEntry + urb64::InterfaceLength, static_cast<uint16_t>(ulEntry));
            pEntry[urb64::InterfaceNumber] = static_cast<uint8_t>(s.wIndex);
            pEntry[urb64::InterfaceAlternateSetting] = static_cast<uint8_t>(s.wValue);
            PutU32(pEntry + urb64::InterfaceNumberOfPipes, (ulEntry - urb64::InterfaceHeaderSize) / urb64::PipeInfoSize);
            break;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            PutU64(p + urb64::PipeRequestHandle, plan.ullPipeHandle);
            break;
        case URB_FUNCTION_CONTROL_TRANSFER_EX:
            // Endpoint 0 has no pipe handle in the model; the flag tells the server to use the
            // default pipe instead.
            WriteTransferFields(p, 0, TransferFlagsOf(c) | USBD_DEFAULT_PIPE_TRANSFER, c.ulTransferLength);
            std::memcpy(p + urb64::SetupPacket, c.auchSetup.data(), 8);
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            WriteTransferFields(p, plan.ullPipeHandle, TransferFlagsOf(c), c.ulTransferLength);
            break;
        case URB_FUNCTION_ISOCH_TRANSFER: {
            uint32_t ulFlags = TransferFlagsOf(c);
            if (c.ulTransferFlags & usbip::URB_ISO_ASAP) ulFlags |= USBD_START_ISO_TRANSFER_ASAP;
            WriteTransferFields(p, plan.ullPipeHandle, ulFlags, c.ulTransferLength);
            PutU32(p + urb64::IsochStartFrame, c.ulStartFrame);
            PutU32(p + urb64::IsochNumberOfPackets, c.ulIsoPackets);
            for (uint32_t i = 0; i < c.ulIsoPackets; ++i) {
                // Only offset and length are carried over. The third word of each entry, the
                // status that MapCompletion reads back, stays 0 in the request.
                const auto d = usbip::ReadIsoDescriptor(pIsoDescriptors + i * usbip::kIsoDescriptorSize);
                uint8_t* pOut = p + urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE;
                PutU32(pOut, d.ulOffset);
                PutU32(pOut + 4, d.ulLength);
            }
            break;
        }
        default: break;
    }
}

// Builds a made-up kernel command so that WriteSubmitUrb can be reused. The empty model and null
// descriptors are fine because the control case reads neither. A setup packet with wLength 18
// gives a transfer length of 18 and no trailer.
void BuildControlInRequest(const uint8_t auchSetup[8], std::vector<uint8_t>& aPacket) {
    usbip::CCommand c;
    c.ulDirection = usbip::DIR_IN;
    std::memcpy(c.auchSetup.data(), auchSetup, 8);
    c.ulTransferLength = UsbSetup::FromBytes(auchSetup).wLength;
    CSubmitPlan plan;
    plan.usFunction = URB_FUNCTION_CONTROL_TRANSFER_EX;
    plan.ulUrbLength = urb64::ControlRequestUrbSize;
    aPacket.resize(plan.PacketSize());
    WriteSubmitUrb(c, plan, CUsbIpDeviceModel{}, nullptr, aPacket.data());
}

void BuildSpeedQuery(std::vector<uint8_t>& aPacket) {
    aPacket.assign(URB_SPEED_QUERY_SIZE, 0);
    PutU32(aPacket.data() + urb64::PacketLength, URB_SPEED_QUERY_SIZE);
    PutU32(aPacket.data() + urb64::WordA, URB_PACKET_KIND_SPEED_QUERY);
    PutU16(aPacket.data() + urb64::UrbLength, urb64::UrbHeaderSize);
}

// The view is written only on success, and its pData points into the packet, so it lasts no longer
// than the packet does.
bool ReadCompletion(const uint8_t* p, uint32_t ulLength, CCompletionView* pView) {
    if (ulLength < urb64::MinPacketSize) return false;
    const uint32_t ulUrbEnd = urb64::Urb + GetU16(p + urb64::UrbLength);
    // The URB states its own length, so it must cover the fixed fields and still end inside the
    // packet before anything is read through it.
    if (ulUrbEnd < urb64::MinPacketSize || ulUrbEnd > ulLength) return false;
    CCompletionView v;
    v.ulUsbdStatus = GetU32(p + urb64::UrbStatus);
    v.usFunction = GetU16(p + urb64::UrbFunction);
    v.ulUrbEnd = ulUrbEnd;
    if (HasTransferLength(v.usFunction)) {
        // Without this a short URB would have its length field read from the data that follows it.
        if (ulUrbEnd < urb64::TransferBufferLength + 4) return false;
        v.ulTransferLength = GetU32(p + urb64::TransferBufferLength);
    }
    v.pData = p + ulUrbEnd;
    v.ulDataLength = ulLength - ulUrbEnd;
    *pView = v;
    return true;
}

// The segments point into the completion packet, which must stay alive until they have been sent.
void MapCompletion(const usbip::CCommand& c, const uint8_t* p, uint32_t ulLength, CRetSubmitParts* pParts) {
    pParts->result = usbip::CSubmitResult{};
    pParts->aSegments.clear();
    pParts->aIsoDescriptors.clear();
    usbip::CSubmitResult& r = pParts->result;
    CCompletionView v;
    if (!ReadCompletion(p, ulLength, &v)) {
        r.lStatus = -EPROTO;
        return;
    }
    r.lStatus = UsbdStatusToErrno(v.ulUsbdStatus);
    if (v.usFunction == URB_FUNCTION_ISOCH_TRANSFER) {
        // A URB too short to reach the packet array counts as 0 packets and is refused below.
        const uint32_t ulPackets = v.ulUrbEnd >= urb64::IsochPackets ? GetU32(p + urb64::IsochNumberOfPackets) : 0;
        // The count must match the command's, since the kernel expects one descriptor for each
        // packet it sent. The 64-bit product keeps the size check from wrapping.
        if (ulPackets == 0 || ulPackets != c.ulIsoPackets ||
            v.ulUrbEnd < urb64::IsochPackets + uint64_t{ulPackets} * ISOCH_PACKET_DESCRIPTOR_SIZE) {
            r = usbip::CSubmitResult{};
            r.lStatus = -EPROTO;
            return;
        }
        r.ulStartFrame = GetU32(p + urb64::IsochStartFrame);
        r.ulErrorCount = GetU32(p + urb64::IsochErrorCount);
        r.ulIsoPackets = ulPackets;
        pParts->aIsoDescriptors.resize(ulPackets * usbip::kIsoDescriptorSize);
        for (uint32_t i = 0; i < ulPackets; ++i) {
            const uint8_t* pIn = p + urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE;
            usbip::CIsoDescriptor d;
            d.ulOffset = GetU32(pIn);
            // A completion gives offsets but no requested lengths, so each packet ends where the
            // next begins and the last at the transfer length. Offsets 0, 192 and 384 in a
            // 576-byte transfer give 192 bytes each. An offset that runs backwards gives 0.
            const uint32_t ulEnd = std::min(
                i + 1 < ulPackets ? GetU32(pIn + ISOCH_PACKET_DESCRIPTOR_SIZE) : c.ulTransferLength, c.ulTransferLength);
            d.ulLength = ulEnd >= d.ulOffset ? ulEnd - d.ulOffset : 0;
            // The word that held the requested length in the request holds the actual length here.
            d.ulActualLength = std::min(GetU32(pIn + 4), d.ulLength);
            d.lStatus = UsbdStatusToErrno(GetU32(pIn + 8));
            if (c.IsIn()) {
                // The kernel takes IN packets back to back and spreads them itself.
                const uint64_t ullEnd = static_cast<uint64_t>(d.ulOffset) + d.ulActualLength;
                // A packet reaching past the received data is reported as empty, without failing
                // its neighbours.
                if (ullEnd > v.ulDataLength) d.ulActualLength = 0;
                if (d.ulActualLength) pParts->aSegments.emplace_back(v.pData + d.ulOffset, d.ulActualLength);
            }
            r.ulActualLength += d.ulActualLength;
            usbip::WriteIsoDescriptor(&pParts->aIsoDescriptors[i * usbip::kIsoDescriptorSize], d);
        }
        // Packets out of order could claim more than the buffer holds.
        if (r.ulActualLength > c.ulTransferLength) {
            // For example, offsets 0, 100, 0 in a 100-byte transfer give lengths 100, 0 and 100,
            // so full packets add up to 200.
            pParts->aSegments.clear();
            pParts->aIsoDescriptors.clear();
            r = usbip::CSubmitResult{};
            r.lStatus = -EPROTO;
        }
        return;
    }
    if (!HasTransferLength(v.usFunction)) return;
    const uint32_t ulActual = v.ulTransferLength;
    // OUT completions need no data behind the URB, so only IN is checked against what arrived.
    if (ulActual > c.ulTransferLength || (c.IsIn() && ulActual > v.ulDataLength)) {
        r.lStatus = -EPROTO;
        return;
    }
    r.ulActualLength = ulActual;
    if (c.IsIn() && ulActual) pParts->aSegments.emplace_back(v.pData, ulActual);
}

}  // namespace orvex
