#pragma once
// Transfer-level types shared by every USB device a stub runs URBs on (the
// simulated devices, the machine's real ones) and the drivers that use them.
// Statuses are USBD_STATUS values.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/protocol/UrbLayout.h"

namespace orvex {

// bmRequestType parts
constexpr uint8_t USB_DIR_IN = 0x80;
constexpr uint8_t USB_TYPE_MASK = 0x60;
constexpr uint8_t USB_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_TYPE_CLASS = 0x20;
constexpr uint8_t USB_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIP_MASK = 0x1F;
constexpr uint8_t USB_RECIP_DEVICE = 0x00;
constexpr uint8_t USB_RECIP_INTERFACE = 0x01;
constexpr uint8_t USB_RECIP_ENDPOINT = 0x02;
constexpr uint8_t USB_RECIP_OTHER = 0x03;

// Standard requests
constexpr uint8_t USB_REQ_GET_STATUS = 0x00;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 0x01;
constexpr uint8_t USB_REQ_SET_FEATURE = 0x03;
constexpr uint8_t USB_REQ_SET_ADDRESS = 0x05;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 0x06;
constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 0x07;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 0x08;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 0x09;
constexpr uint8_t USB_REQ_GET_INTERFACE = 0x0A;
constexpr uint8_t USB_REQ_SET_INTERFACE = 0x0B;
constexpr uint8_t USB_REQ_SYNCH_FRAME = 0x0C;

// Feature selectors
constexpr uint16_t USB_FEATURE_ENDPOINT_HALT = 0;
constexpr uint16_t USB_FEATURE_DEVICE_REMOTE_WAKEUP = 1;

// Descriptor types
constexpr uint8_t USB_DT_DEVICE = 0x01;
constexpr uint8_t USB_DT_CONFIGURATION = 0x02;
constexpr uint8_t USB_DT_STRING = 0x03;
constexpr uint8_t USB_DT_INTERFACE = 0x04;
constexpr uint8_t USB_DT_ENDPOINT = 0x05;
constexpr uint8_t USB_DT_DEVICE_QUALIFIER = 0x06;
constexpr uint8_t USB_DT_HID = 0x21;
constexpr uint8_t USB_DT_HID_REPORT = 0x22;
constexpr uint8_t USB_DT_HUB = 0x29;

// Endpoint attributes (transfer type)
constexpr uint8_t USB_ENDPOINT_CONTROL = 0;
constexpr uint8_t USB_ENDPOINT_ISOCHRONOUS = 1;
constexpr uint8_t USB_ENDPOINT_BULK = 2;
constexpr uint8_t USB_ENDPOINT_INTERRUPT = 3;

constexpr uint16_t USB_LANGID_EN_US = 0x0409;

// The eight bytes of a control transfer's setup stage.
struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool IsIn() const { return (bmRequestType & USB_DIR_IN) != 0; }
    uint8_t Type() const { return bmRequestType & USB_TYPE_MASK; }
    uint8_t Recipient() const { return bmRequestType & USB_RECIP_MASK; }
    // From / to the 8 little-endian bytes of a setup packet.
    static UsbSetup FromBytes(const uint8_t* p);
    void ToBytes(uint8_t* p) const;
};

// One packet of an isochronous transfer: where it lies in the transfer's
// buffer, and (in the result) what the device did with it.
struct UsbIsoPacket {
    uint32_t ulOffset = 0;
    uint32_t ulLength = 0;  // request: room / bytes to send; result: bytes moved
    uint32_t ulStatus = USBD_STATUS_SUCCESS;
};

// One transfer handed to a device. Endpoint 0 (either direction bit) is the
// default pipe, where `setup` applies; any other address names an endpoint of
// the current configuration and its direction bit must match bIn.
struct UsbTransfer {
    uint8_t uchEndpoint = 0;
    bool bIn = false;
    UsbSetup setup;
    std::vector<uint8_t> vecOut;  // OUT data stage / OUT transfer data
    uint32_t ulInLength = 0;      // IN: room the host gave; the device sends at most this
    // Isochronous endpoints only: the packets, in order, within vecOut or
    // the ulInLength bytes of IN room.
    std::vector<UsbIsoPacket> vecIsoPackets;
    uint32_t ulStartFrame = 0;
    bool bIsoAsap = true;  // start at the next possible frame, not ulStartFrame
};

struct UsbTransferResult {
    uint32_t ulStatus = USBD_STATUS_SUCCESS;
    uint32_t ulActualLength = 0;  // OUT: bytes taken; IN: vecIn.size()
    std::vector<uint8_t> vecIn;   // IN data; isochronous: the whole buffer, packets at their offsets
    std::vector<UsbIsoPacket> vecIsoPackets;  // isochronous: each packet's result
    uint32_t ulStartFrame = 0;                // isochronous: the frame the transfer started in
    uint32_t ulIsoErrorCount = 0;

    static UsbTransferResult Status(uint32_t ulStatus) {
        UsbTransferResult r;
        r.ulStatus = ulStatus;
        return r;
    }
    static UsbTransferResult InData(std::vector<uint8_t> data) {
        UsbTransferResult r;
        r.ulActualLength = static_cast<uint32_t>(data.size());
        r.vecIn = std::move(data);
        return r;
    }
    static UsbTransferResult OutTaken(uint32_t ulBytes) {
        UsbTransferResult r;
        r.ulActualLength = ulBytes;
        return r;
    }
};

// Called exactly once per submitted transfer.
using UsbCompletion = std::function<void(UsbTransferResult)>;

}  // namespace orvex
