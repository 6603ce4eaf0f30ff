/*
 * Builds request packets as byte vectors, sends them through a stub object's control codes and
 * parses the completions that come back. A packet is a header, then the URB, then the payload, and
 * UrbRequest lays down that frame for the more specific builders. CStubHarness opens the stub and
 * registers an event, after which Configure must run before pipes can be used, since it returns
 * their handles. Run covers requests that complete at once, while Write with Read or TryRead
 * serves those that wait or overlap.
 */
#pragma once
// URB packets (64-bit layout) for driving a stub device object in tests, and
// a harness that owns one opened stub object over a device.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "server/platform/DeviceObjects.h"
#include "sim/devices/UsbDescriptors.h"
#include "sim/server/SimStubDevice.h"

namespace orvex::sim::test {

// URB lengths for pipe transfers and control requests. They exclude the payload, which starts
// right behind the URB.
constexpr uint32_t kUrbBulk = 128;
constexpr uint32_t kUrbControl = 136;

inline std::vector<uint8_t> UrbRequest(uint64_t ullId, uint16_t usFunction, uint32_t ulUrbLength,
                                       const std::vector<uint8_t>& vecData = {}) {
    // The vector starts zeroed, so fields a builder does not set are 0. BulkOut relies on this for
    // its transfer flags, where a missing IN bit means OUT.
    std::vector<uint8_t> p(urb64::Urb + ulUrbLength + vecData.size());
    PutU32(&p[urb64::PacketLength], static_cast<uint32_t>(p.size()));
    PutU64(&p[urb64::RequestId], ullId);
    PutU32(&p[urb64::WordA], URB_PACKET_KIND_REQUEST);
    // This field counts the URB without payload and has 16 bits, while PacketLength covers the
    // whole packet. A bulk OUT of 3 bytes has URB length 128 and a packet of urb64::Urb + 131
    // bytes.
    PutU16(&p[urb64::UrbLength], static_cast<uint16_t>(ulUrbLength));
    PutU16(&p[urb64::UrbFunction], usFunction);
    std::copy(vecData.begin(), vecData.end(), p.begin() + urb64::Urb + ulUrbLength);
    return p;
}

inline std::vector<uint8_t> CancelPacket(uint64_t ullId) {
    // A cancel is just a header: the id names the request to cancel, and no URB follows.
    std::vector<uint8_t> p(URB_PACKET_HEADER64_SIZE);
    PutU32(&p[urb64::PacketLength], static_cast<uint32_t>(p.size()));
    PutU64(&p[urb64::RequestId], ullId);
    PutU32(&p[urb64::WordA], URB_PACKET_KIND_CANCEL);
    return p;
}

inline std::vector<uint8_t> ControlIn(uint64_t ullId, const UsbSetup& setup, uint32_t ulLength) {
    auto p = UrbRequest(ullId, URB_FUNCTION_CONTROL_TRANSFER, kUrbControl);
    // An IN request carries no payload, just the length it is ready to accept. The short-transfer
    // flag allows the device to return less.
    PutU32(&p[urb64::TransferFlags], USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    PutU32(&p[urb64::TransferBufferLength], ulLength);
    setup.ToBytes(&p[urb64::SetupPacket]);
    return p;
}

inline std::vector<uint8_t> ControlOut(uint64_t ullId, const UsbSetup& setup, const std::vector<uint8_t>& vecData) {
    auto p = UrbRequest(ullId, URB_FUNCTION_CONTROL_TRANSFER, kUrbControl, vecData);
    // The length is taken from the payload, so the two cannot disagree. The length inside the
    // setup packet is left to the caller.
    PutU32(&p[urb64::TransferBufferLength], static_cast<uint32_t>(vecData.size()));
    setup.ToBytes(&p[urb64::SetupPacket]);
    return p;
}

inline std::vector<uint8_t> GetDescriptor(uint64_t ullId, uint8_t uchType, uint8_t uchIndex, uint16_t usLangId,
                                          uint32_t ulLength) {
    auto p = UrbRequest(ullId, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, kUrbControl);
    PutU32(&p[urb64::TransferBufferLength], ulLength);
    p[urb64::DescriptorIndex] = uchIndex;
    p[urb64::DescriptorType] = uchType;
    PutU16(&p[urb64::DescriptorLanguageId], usLangId);
    return p;
}

inline std::vector<uint8_t> BulkIn(uint64_t ullId, uint64_t ullPipe, uint32_t ulLength) {
    auto p = UrbRequest(ullId, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kUrbBulk);
    PutU64(&p[urb64::TransferPipeHandle], ullPipe);
    PutU32(&p[urb64::TransferFlags], USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    PutU32(&p[urb64::TransferBufferLength], ulLength);
    return p;
}

inline std::vector<uint8_t> BulkOut(uint64_t ullId, uint64_t ullPipe, const std::vector<uint8_t>& vecData) {
    auto p = UrbRequest(ullId, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kUrbBulk, vecData);
    PutU64(&p[urb64::TransferPipeHandle], ullPipe);
    PutU32(&p[urb64::TransferBufferLength], static_cast<uint32_t>(vecData.size()));
    return p;
}

// SELECT_CONFIGURATION for alternate setting 0 of every interface of the
// descriptor, with room for each interface's pipes; the descriptor follows.
inline std::vector<uint8_t> SelectConfiguration(uint64_t ullId, const std::vector<uint8_t>& vecConfig) {
    std::vector<UsbInterfaceInfo> vecInterfaces;
    for (const auto& info : ParseConfiguration(vecConfig))
        if (info.uchAlternateSetting == 0) vecInterfaces.push_back(info);
    // Starts with the fixed part of the URB in front of the first interface entry. The loop then
    // adds one header per interface and one pipe record per endpoint, so the device can write its
    // pipe handles into the space.
    uint32_t ulUrbLength = urb64::FirstInterface - urb64::Urb;
    for (const auto& info : vecInterfaces)
        ulUrbLength += urb64::InterfaceHeaderSize + urb64::PipeInfoSize * static_cast<uint32_t>(info.vecEndpoints.size());
    auto p = UrbRequest(ullId, URB_FUNCTION_SELECT_CONFIGURATION, ulUrbLength, vecConfig);
    PutU64(&p[urb64::ConfigurationDescriptor], 0x00007FF612340000ull);  // the client's pointer, carried only
    uint32_t ulPos = urb64::FirstInterface;
    for (const auto& info : vecInterfaces) {
        // Must match the size added above for the same interface, because it also moves ulPos to
        // the next entry. Entries have no fixed size: one with two endpoints is a pipe record
        // longer than one with a single endpoint.
        const auto usLength = static_cast<uint16_t>(urb64::InterfaceHeaderSize + urb64::PipeInfoSize * info.vecEndpoints.size());
        PutU16(&p[ulPos + urb64::InterfaceLength], usLength);
        p[ulPos + urb64::InterfaceNumber] = info.uchNumber;
        ulPos += usLength;
    }
    return p;
}

// A completion split into the fields tests compare. vecPacket keeps the raw bytes, which Configure
// needs to read the interface entries.
struct CCompletion {
    uint64_t ullId = 0;
    uint32_t ulKind = 0;
    uint32_t ulStatus = 0;
    uint32_t ulLength = 0;  // TransferBufferLength
    std::vector<uint8_t> vecPacket;
    std::vector<uint8_t> vecData;  // after the URB
};

inline CCompletion ParseCompletion(const std::vector<uint8_t>& p) {
    CCompletion c;
    c.vecPacket = p;
    // A packet too short for the common URB fields keeps its raw bytes, and the other fields stay
    // 0 or empty.
    if (p.size() < urb64::Body) return c;
    c.ullId = GetU64(&p[urb64::RequestId]);
    c.ulKind = GetU32(&p[urb64::WordA]);
    c.ulStatus = GetU32(&p[urb64::UrbStatus]);
    // Not each kind of URB is long enough to have this field, in which case the length stays 0.
    if (p.size() >= urb64::TransferBufferLength + 4) c.ulLength = GetU32(&p[urb64::TransferBufferLength]);
    // The payload is found through the URB length stated in the packet, so it works for URBs of
    // different sizes. If that length runs past the packet, vecData stays empty.
    const uint32_t ulEnd = urb64::Urb + GetU16(&p[urb64::UrbLength]);
    if (ulEnd <= p.size()) c.vecData.assign(p.begin() + ulEnd, p.end());
    return c;
}

// One stub object over a device, opened, with an auto-reset event registered.
class CStubHarness {
public:
    explicit CStubHarness(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber = 0)
        : CStubHarness(CSimStubDevice::Create(std::move(device), ulNumber)) {}
    // Takes an existing stub object, so a test can share or prepare one. The other constructor
    // wraps a device in a new stub and ends up here.
    explicit CStubHarness(std::shared_ptr<CStubDeviceObject> stub)
        : m_stub(std::move(stub)), m_event(CEvent::Create(EventReset::Auto)) {
        EXPECT_EQ(m_stub->Open(m_handle), ERROR_SUCCESS);
        uint8_t auchHandle[8];
        // The event is handed over as a 64-bit handle value. Reads in this class do not wait on
        // it; a test that needs to wait goes through Event().
        PutU64(auchHandle, m_event->HandleValue());
        EXPECT_EQ(m_handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchHandle, 8, nullptr, 0, nullptr), ERROR_SUCCESS);
    }

    IDeviceObjectHandle& Handle() { return *m_handle; }
    CEvent& Event() { return *m_event; }
    const std::shared_ptr<CStubDeviceObject>& Stub() { return m_stub; }

    uint32_t Write(const std::vector<uint8_t>& p) {
        return m_handle->Control(IOCTL_USBFUNC_WRITE_PACKET, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, nullptr);
    }
    // Size of the next packet to be read, or 0 when nothing is queued. Tests use 0 as the sign
    // that a request is still pending.
    uint32_t PacketSize() {
        uint8_t auchSize[4] = {};
        uint32_t ulReturned = 0;
        EXPECT_EQ(m_handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, &ulReturned), ERROR_SUCCESS);
        return GetU32(auchSize);
    }
    // The oldest queued packet; false when none is queued.
    bool TryRead(CCompletion& c) {
        // The size has to be asked for first, because the read below needs a buffer that fits the
        // packet.
        const uint32_t ulSize = PacketSize();
        if (ulSize == 0) return false;
        std::vector<uint8_t> p(ulSize);
        uint32_t ulReturned = 0;
        EXPECT_EQ(m_handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, p.data(), ulSize, &ulReturned), ERROR_SUCCESS);
        EXPECT_EQ(ulReturned, ulSize);
        c = ParseCompletion(p);
        return true;
    }
    CCompletion Read() {
        CCompletion c;
        // Does not wait: with an empty queue the test is marked as failed and the caller gets a
        // default completion with id 0.
        EXPECT_TRUE(TryRead(c)) << "no completion queued";
        return c;
    }
    // Writes a request that completes at once and reads its completion.
    CCompletion Run(const std::vector<uint8_t>& p) {
        EXPECT_EQ(Write(p), ERROR_SUCCESS);
        CCompletion c = Read();
        // The oldest queued packet is the one read, so the queue must be empty before Run is
        // called. A completion left over from an earlier request would show up here as a wrong id.
        EXPECT_EQ(c.ullId, GetU64(&p[urb64::RequestId]));
        return c;
    }
    // Selects the device's configuration; gives the pipe handles by endpoint address.
    std::map<uint8_t, uint64_t> Configure(const std::vector<uint8_t>& vecConfig) {
        const CCompletion c = Run(SelectConfiguration(900, vecConfig));
        EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
        std::map<uint8_t, uint64_t> mapPipes;
        const uint32_t ulEnd = urb64::Urb + GetU16(&c.vecPacket[urb64::UrbLength]);
        // Walks the interface entries of the completed URB. Their length and pipe count come from
        // the packet, and the request itself never filled in a pipe count, so the numbers read
        // here are the device's answer.
        for (uint32_t ulPos = urb64::FirstInterface; ulPos < ulEnd;) {
            const uint8_t* pEntry = &c.vecPacket[ulPos];
            const uint32_t ulPipes = GetU32(pEntry + urb64::InterfaceNumberOfPipes);
            for (uint32_t i = 0; i < ulPipes; ++i) {
                const uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
                // Endpoint addresses include the direction bit, so an IN and an OUT endpoint with
                // the same number get separate map entries.
                mapPipes[pPipe[urb64::PipeEndpointAddress]] = GetU64(pPipe + urb64::PipeHandle);
            }
            ulPos += GetU16(pEntry + urb64::InterfaceLength);
        }
        return mapPipes;
    }

private:
    std::shared_ptr<CStubDeviceObject> m_stub;
    std::shared_ptr<CEvent> m_event;
    // Declared last so that it is destroyed first, while the event registered with it and the stub
    // it was opened on still exist.
    std::unique_ptr<IDeviceObjectHandle> m_handle;
};

}  // namespace orvex::sim::test
