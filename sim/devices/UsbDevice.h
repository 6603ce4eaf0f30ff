#pragma once
// The interface of a simulated USB device as the simulated drivers (the
// server's stub, tests) see it: descriptors, the standard device state, and
// transfers that complete at once or stay pending until the device has data.

#include <cstdint>
#include <string>
#include <vector>

#include "common/usb/UsbTarget.h"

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
    UsbDeviceSpeed eSpeed = UsbDeviceSpeed::High;
};

// A simulated device is a USB target (common/usb/UsbTarget.h) with an
// identity, its descriptors and the bus events a test makes. Completions of
// one device are delivered one at a time, in the order the device completed
// them; Cancel completes with USBD_STATUS_CANCELED at once.
class IUsbDevice : public IUsbTarget {
public:
    virtual const UsbDeviceIdentity& Identity() const = 0;
    // The 18-byte device descriptor.
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    // The whole configuration descriptor set (configuration, interfaces,
    // class descriptors, endpoints) of configuration index uchIndex; empty
    // when there is none.
    virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t uchIndex = 0) const = 0;
    // String descriptor; index 0 is the language ID list. Empty when absent.
    virtual std::vector<uint8_t> StringDescriptor(uint8_t uchIndex, uint16_t usLangId) const = 0;

    // Port reset: unconfigured, address 0, pending transfers cancelled; the
    // device's own data (a disk's contents) stays.
    virtual void ResetPort() = 0;
    // The device left the bus: pending transfers complete with
    // USBD_STATUS_DEVICE_GONE and so does every later Submit, until ResetPort
    // (a re-plug) brings it back.
    virtual void Disconnect() = 0;
};

}  // namespace orvex::sim
