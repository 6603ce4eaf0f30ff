#pragma once
// The interface of a simulated USB device as the simulated drivers (the
// server's stub, tests) see it: descriptors, the standard device state, and
// transfers that complete at once or stay pending until the device has data.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/UsbTypes.h"

namespace orvex::sim {

enum class SimDeviceKind { Generic, Hub, Loopback, Keyboard, MassStorage };

// What identifies a device model; fixed for its lifetime.
struct UsbDeviceIdentity {
    SimDeviceKind eKind = SimDeviceKind::Generic;
    uint16_t usVendorId = 0;
    uint16_t usProductId = 0;
    uint16_t usBcdDevice = 0;
    std::u16string strManufacturer;
    std::u16string strProduct;
    std::u16string strSerialNumber;
    uint8_t uchDefaultPort = 1;  // root-hub port the machine uses unless told otherwise
};

// One endpoint of the current configuration, as a driver builds its pipe from it.
struct UsbEndpointInfo {
    uint8_t uchAddress = 0;  // with direction bit 0x80 for IN
    uint8_t uchAttributes = 0;  // transfer type in bits 0..1
    uint16_t usMaxPacketSize = 0;
    uint8_t uchInterval = 0;
};

struct UsbInterfaceInfo {
    uint8_t uchNumber = 0;
    uint8_t uchAlternateSetting = 0;
    uint8_t uchClass = 0;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    std::vector<UsbEndpointInfo> vecEndpoints;
};

// Thread safety: every method may be called from any thread, concurrently.
// Completions: a transfer's UsbCompletion is called exactly once, either
// before Submit returns or later on the thread that made it completable
// (another Submit, Cancel, AbortEndpoint, Disconnect, a test's injection such
// as a key press). It is never called while the device holds its own lock, so
// it may call back into the device; completions of one device are delivered
// one at a time, in the order the device completed them.
class IUsbDevice {
public:
    virtual ~IUsbDevice() = default;

    virtual const UsbDeviceIdentity& Identity() const = 0;
    // The 18-byte device descriptor.
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    // The whole configuration descriptor set (configuration, interfaces,
    // class descriptors, endpoints) of configuration index uchIndex; empty
    // when there is none.
    virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t uchIndex = 0) const = 0;
    // String descriptor; index 0 is the language ID list. Empty when absent.
    virtual std::vector<uint8_t> StringDescriptor(uint8_t uchIndex, uint16_t usLangId) const = 0;

    // The alternate setting uchAlt of interface uchInterface in the
    // configuration whose bConfigurationValue is uchConfigValue; false when
    // there is none.
    virtual bool DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                                   UsbInterfaceInfo& info) const = 0;

    // Starts a transfer. ullId is the caller's tag, unique among its pending
    // transfers on this device; Cancel names it. Transfers on one endpoint
    // complete in submission order. Failures arrive through `done` with a
    // USBD status: STALL_PID for a stalled request or halted endpoint,
    // INVALID_PIPE_HANDLE for an endpoint outside the current configuration,
    // DEVICE_GONE after Disconnect.
    virtual void Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) = 0;
    // Completes the pending transfer ullId with USBD_STATUS_CANCELED; false
    // when it is not pending (never submitted or already completed).
    virtual bool Cancel(uint64_t ullId) = 0;
    // Completes every pending transfer of one endpoint with USBD_STATUS_CANCELED.
    virtual void AbortEndpoint(uint8_t uchEndpoint) = 0;

    // Standard state changes a driver makes outside a control transfer (the
    // URB functions SELECT_CONFIGURATION, SELECT_INTERFACE, RESET_PIPE). Each
    // answers false when the device refuses (it would stall the request).
    // Changing the configuration or interface cancels the pending transfers
    // of the endpoints it replaces.
    virtual bool SetConfiguration(uint8_t uchValue) = 0;
    virtual bool SetInterface(uint8_t uchInterface, uint8_t uchAlt) = 0;
    virtual bool ClearHalt(uint8_t uchEndpoint) = 0;
    virtual uint8_t Configuration() const = 0;

    // Port reset: unconfigured, address 0, pending transfers cancelled; the
    // device's own data (a disk's contents) stays.
    virtual void ResetPort() = 0;
    // The device left the bus: pending transfers complete with
    // USBD_STATUS_DEVICE_GONE and so does every later Submit, until ResetPort
    // (a re-plug) brings it back.
    virtual void Disconnect() = 0;
};

}  // namespace orvex::sim
