/*
 * Decodes the bus control requests: DispatchBusControl clears the outputs, refuses null buffers
 * that claim a length, and passes each code to a helper that checks sizes before reading fields.
 * The helpers then call the driver, or find a device by serial number and call that.
 * IVirtualBusHandle works from the other end, encoding requests and sending them through Control,
 * while the IVirtualBusDriver defaults reach the device without building a request buffer. A
 * packet is taken in two steps, a size query and then a read.
 */
#include "client/platform/VirtualBusDispatch.h"

#include <cstring>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusLayout.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

using namespace buserr;

namespace {

// Sets the error and returns false together, so a failed check can end in a single return
// statement.
bool Fail(uint32_t ulError, uint32_t* pulError) {
    *pulError = ulError;
    return false;
}

// The serial number leads every per-device input.
std::shared_ptr<IVirtualBusDevice> FindBySerialInput(const IVirtualBusDriver& driver, const uint8_t* pIn,
                                                     uint32_t ulInLen, uint32_t* pulError) {
    // Longer inputs pass, because an event registration carries a handle after the serial number.
    // Callers compare the exact size themselves beforehand.
    if (ulInLen < BUS_SERIAL_INPUT_SIZE) {
        *pulError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto pDevice = driver.FindBusDevice(GetU32(pIn));
    if (!pDevice) *pulError = ERROR_NO_SUCH_DEVICE;
    return pDevice;
}

bool PlugIn(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    // The length is compared first, so the Size field is read only once all 1048 bytes are known
    // to be present. Both must agree.
    if (ulInLen != BUS_PLUGIN_REQUEST_SIZE || GetU32(pIn + busplugin::Size) != BUS_PLUGIN_REQUEST_SIZE)
        return Fail(ERROR_INVALID_PARAMETER, pulError);
    // Reading is bounded to the 520-byte field, so a list without a terminator ends at offset 528
    // instead of running on into the compatible IDs.
    auto aHardwareIds = ReadBusMultiString(pIn + busplugin::HardwareIds, BUS_ID_FIELD_BYTES);
    // Nothing could ever be installed on a device without a hardware ID.
    if (aHardwareIds.empty()) return Fail(ERROR_INVALID_PARAMETER, pulError);
    // An empty compatible ID list is passed on as it is; only the hardware IDs are mandatory.
    return driver.PlugIn(GetU32(pIn + busplugin::SerialNo), std::move(aHardwareIds),
                         ReadBusMultiString(pIn + busplugin::CompatibleIds, BUS_ID_FIELD_BYTES), pulError);
}

bool Eject(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    // The eight reserved bytes after the serial number are not looked at, whatever they hold.
    if (ulInLen != BUS_EJECT_REQUEST_SIZE || GetU32(pIn + buseject::Size) != BUS_EJECT_REQUEST_SIZE)
        return Fail(ERROR_INVALID_PARAMETER, pulError);
    return driver.EjectSerial(GetU32(pIn + buseject::SerialNo), pulError);
}

bool RegisterEvents(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    if (ulInLen != BUS_REGISTER_EVENTS_SIZE) return Fail(ERROR_INVALID_PARAMETER, pulError);
    // The device is looked up before the handle is checked, so an unknown serial number gives
    // ERROR_NO_SUCH_DEVICE even if the handle is bad too.
    const auto pDevice = FindBySerialInput(driver, pIn, ulInLen, pulError);
    if (!pDevice) return false;
    const uint64_t ullHandle = GetU64(pIn + busevents::EventHandle);
    // This check is what lets RegisterEvent rely on the value naming a live event.
    if (!CEvent::FromHandleValue(ullHandle)) return Fail(ERROR_INVALID_HANDLE, pulError);
    pDevice->RegisterEvent(ullHandle);
    return true;
}

bool GetPacketSize(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut, uint32_t ulOutLen,
                   uint32_t* pulReturned, uint32_t* pulError) {
    if (ulInLen != BUS_SERIAL_INPUT_SIZE) return Fail(ERROR_INVALID_PARAMETER, pulError);
    // Output room is checked before the lookup, so a short buffer is reported ahead of a missing
    // device.
    if (ulOutLen < BUS_PACKET_SIZE_OUTPUT_SIZE) return Fail(ERROR_INSUFFICIENT_BUFFER, pulError);
    const auto pDevice = FindBySerialInput(driver, pIn, ulInLen, pulError);
    uint32_t ulSize = 0;
    // An empty queue is a success that returns size 0. A missing device fails with the error set
    // by the lookup, any other failure with the one from NextPacketSize.
    if (!pDevice || !pDevice->NextPacketSize(&ulSize, pulError)) return false;
    PutU32(pOut, ulSize);
    *pulReturned = BUS_PACKET_SIZE_OUTPUT_SIZE;
    return true;
}

bool ReadPacket(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut, uint32_t ulOutLen,
                uint32_t* pulReturned, uint32_t* pulError) {
    if (ulInLen != BUS_SERIAL_INPUT_SIZE) return Fail(ERROR_INVALID_PARAMETER, pulError);
    const auto pDevice = FindBySerialInput(driver, pIn, ulInLen, pulError);
    // The output room is left for the device to judge. pOut can be null here when ulOutLen is 0.
    return pDevice && pDevice->ReadPacket(pOut, ulOutLen, pulReturned, pulError);
}

bool WritePacket(IVirtualBusDriver& driver, const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    // Besides requiring a minimal packet, this keeps the subtraction of the header size below from
    // wrapping.
    if (ulInLen < BUS_WRITE_HEADER_SIZE + urb64::MinPacketSize) return Fail(ERROR_INVALID_PARAMETER, pulError);
    return DispatchWriteCompletion(driver, GetU32(pIn + buswrite::SerialNo), pIn + buswrite::Packet,
                                   ulInLen - BUS_WRITE_HEADER_SIZE, pulError);
}

}  // namespace

// On ERROR_INSUFFICIENT_BUFFER *pulSize still holds the size needed: a 100-byte packet with
// ulMaxSize 64 returns false with *pulSize 100 and vecPacket untouched.
bool IVirtualBusDevice::TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                                   uint32_t* pulSize) {
    if (!NextPacketSize(pulSize, pulError)) return false;
    // NextPacketSize treats an empty queue as success with size 0; here it must become a failure,
    // since there is no packet to hand over.
    if (*pulSize == 0) return Fail(ERROR_NO_MORE_ITEMS, pulError);
    if (*pulSize > ulMaxSize) return Fail(ERROR_INSUFFICIENT_BUFFER, pulError);
    vecPacket.resize(*pulSize);
    uint32_t ulReturned = 0;
    if (!ReadPacket(vecPacket.data(), *pulSize, &ulReturned, pulError)) {
        vecPacket.clear();
        return false;
    }
    // The vector takes the length ReadPacket reported, while *pulSize keeps the queried one.
    vecPacket.resize(ulReturned);
    return true;
}

bool IVirtualBusDriver::TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket,
                                   uint32_t* pulError, uint32_t* pulSize) {
    return DispatchTakePacket(*this, ulSerialNo, ulMaxSize, vecPacket, pulError, pulSize);
}

bool IVirtualBusDriver::WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength,
                                        uint32_t* pulError) {
    return DispatchWriteCompletion(*this, ulSerialNo, pPacket, ulLength, pulError);
}

bool DispatchTakePacket(IVirtualBusDriver& driver, uint32_t ulSerialNo, uint32_t ulMaxSize,
                        std::vector<uint8_t>& vecPacket, uint32_t* pulError, uint32_t* pulSize) {
    const auto pDevice = driver.FindBusDevice(ulSerialNo);
    // *pulSize stays as the caller set it when there is no device; CVirtualBusHandle zeroes it
    // before the call.
    if (!pDevice) return Fail(ERROR_NO_SUCH_DEVICE, pulError);
    return pDevice->TakePacket(ulMaxSize, vecPacket, pulError, pulSize);
}

bool DispatchWriteCompletion(IVirtualBusDriver& driver, uint32_t ulSerialNo, const uint8_t* pPacket,
                             uint32_t ulPacketLen, uint32_t* pulError) {
    // The minimum length must hold before any header field is read.
    if (!pPacket || ulPacketLen < urb64::MinPacketSize) return Fail(ERROR_INVALID_PARAMETER, pulError);
    const uint32_t ulUrbLen = GetU16(pPacket + urb64::UrbLength);
    // The stated packet length must match the bytes given exactly, but the URB only has to fit, so
    // bytes may follow it. All of this comes before the lookup, so a malformed packet gives
    // ERROR_INVALID_PARAMETER even for an unknown serial number.
    if (GetU32(pPacket + urb64::PacketLength) != ulPacketLen ||
        GetU32(pPacket + urb64::WordA) != URB_PACKET_KIND_COMPLETION || ulUrbLen < urb64::UrbHeaderSize ||
        URB_PACKET_HEADER64_SIZE + ulUrbLen > ulPacketLen)
        return Fail(ERROR_INVALID_PARAMETER, pulError);
    const auto pDevice = driver.FindBusDevice(ulSerialNo);
    if (!pDevice) return Fail(ERROR_NO_SUCH_DEVICE, pulError);
    return pDevice->WriteCompletion(pPacket, ulPacketLen, pulError);
}

bool IVirtualBusHandle::TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket,
                                   uint32_t* pulError, uint32_t* pulSize) {
    *pulSize = 0;
    const BusSerialInput input = BuildBusSerialInput(ulSerialNo);
    uint8_t aSize[BUS_PACKET_SIZE_OUTPUT_SIZE] = {};
    uint32_t ulReturned = 0;
    uint32_t ulError = 0;
    // A reply shorter than four bytes also counts as an empty queue, since aSize would not hold a
    // whole number.
    if (!Control(IOCTL_BUSPDO_GET_PACKET_SIZE, input.data(), BUS_SERIAL_INPUT_SIZE, aSize, sizeof aSize, &ulReturned,
                 &ulError) ||
        ulReturned < sizeof aSize || GetU32(aSize) == 0)
        // A size query that fails is taken for an empty queue, as the reader always did.
        return Fail(ERROR_NO_MORE_ITEMS, pulError);
    *pulSize = GetU32(aSize);
    // *pulSize is already set, so the caller learns how much room to offer next time.
    if (*pulSize > ulMaxSize) return Fail(ERROR_INSUFFICIENT_BUFFER, pulError);
    vecPacket.resize(*pulSize);
    if (!Control(IOCTL_BUSPDO_READ_PACKET, input.data(), BUS_SERIAL_INPUT_SIZE, vecPacket.data(), *pulSize,
                 &ulReturned, pulError)) {
        vecPacket.clear();
        return false;
    }
    // Stricter than IVirtualBusDevice::TakePacket: a count other than the queried size is a
    // failure. vecPacket is resized to the reported count even so, so callers must go by the
    // result and not by the vector being filled.
    if (ulReturned != *pulSize) {
        vecPacket.resize(ulReturned);
        return Fail(ERROR_INVALID_PARAMETER, pulError);
    }
    return true;
}

bool IVirtualBusHandle::WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength,
                                        uint32_t* pulError) {
    // The request must be one contiguous buffer with the serial number in front, so the packet is
    // copied: 100 packet bytes make a 104-byte request.
    std::vector<uint8_t> vecRequest(BUS_WRITE_HEADER_SIZE + static_cast<size_t>(ulLength));
    PutU32(vecRequest.data() + buswrite::SerialNo, ulSerialNo);
    if (ulLength) std::memcpy(vecRequest.data() + buswrite::Packet, pPacket, ulLength);
    uint32_t ulReturned = 0;
    return Control(IOCTL_BUSPDO_WRITE_PACKET, vecRequest.data(), static_cast<uint32_t>(vecRequest.size()), nullptr, 0,
                   &ulReturned, pulError);
}

bool DispatchBusControl(IVirtualBusDriver& driver, uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut,
                        uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) {
    *pulReturned = 0;
    *pulError = 0;
    // A null pointer is accepted with length 0. The helpers compare input lengths before touching
    // the input, so such a null is never read.
    if ((ulInLen && !pIn) || (ulOutLen && !pOut)) return Fail(ERROR_INVALID_PARAMETER, pulError);
    const auto* pInBytes = static_cast<const uint8_t*>(pIn);
    auto* pOutBytes = static_cast<uint8_t*>(pOut);
    // Only the size query and the packet read are given the output buffer and pulReturned; for the
    // other codes *pulReturned stays 0 even on success.
    switch (ulCode) {
        case IOCTL_BUSENUM_PLUGIN_HARDWARE: return PlugIn(driver, pInBytes, ulInLen, pulError);
        case IOCTL_BUSENUM_EJECT_HARDWARE: return Eject(driver, pInBytes, ulInLen, pulError);
        case IOCTL_BUSPDO_REGISTER_EVENTS: return RegisterEvents(driver, pInBytes, ulInLen, pulError);
        case IOCTL_BUSPDO_GET_PACKET_SIZE:
            return GetPacketSize(driver, pInBytes, ulInLen, pOutBytes, ulOutLen, pulReturned, pulError);
        case IOCTL_BUSPDO_READ_PACKET:
            return ReadPacket(driver, pInBytes, ulInLen, pOutBytes, ulOutLen, pulReturned, pulError);
        case IOCTL_BUSPDO_WRITE_PACKET: return WritePacket(driver, pInBytes, ulInLen, pulError);
        default: return Fail(ERROR_INVALID_FUNCTION, pulError);
    }
}

}  // namespace orvex
