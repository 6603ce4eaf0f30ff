#pragma once
// The machine's USB devices taken from their kernel drivers through usbfs,
// and given back. The linux device tree decides when a device is taken or
// given back; this decides how, and runs the stub's transfers on it.

#include <cstdint>
#include <memory>
#include <string>

#include "common/usb/UsbTarget.h"

namespace orvex {

struct UsbfsAddress {
    uint8_t uchBusNumber = 0;      // sysfs busnum
    uint8_t uchDeviceAddress = 0;  // sysfs devnum
    std::string strSysPath;        // the device's sysfs folder (/sys/bus/usb/devices/2-1)
};

// A device every interface of which this process holds. Any thread.
class IHeldUsbDevice {
public:
    // A device not given back yet is given back, as GiveBack does.
    virtual ~IHeldUsbDevice() = default;

    // What the stub runs URB packets on; lives as long as the caller keeps it.
    virtual std::shared_ptr<IUsbTarget> Target() const = 0;

    // Completes the pending transfers as cancelled, releases every interface
    // and reconnects the kernel drivers (USBDEVFS_CONNECT). Blocks until the
    // kernel has bound them (well under a second). Later transfers on the
    // target complete with USBD_STATUS_DEVICE_GONE. Idempotent. Result:
    // ERROR_SUCCESS, ERROR_DEVICE_NOT_CONNECTED (the device left meanwhile)
    // or ERROR_GEN_FAILURE (the reconnect failed; the device stays driverless).
    virtual uint32_t GiveBack() = 0;

    // The device left the bus (a udev removal): pending and later transfers
    // complete with USBD_STATUS_DEVICE_GONE; nothing is given back. Idempotent.
    virtual void MarkGone() = 0;
};

class IUsbfsDevices {
public:
    virtual ~IUsbfsDevices() = default;

    // Opens the device's usbfs node and takes every interface of its current
    // configuration from its kernel driver (disconnect and claim). Blocks while
    // the kernel unbinds (0.1 to 0.3 s). On failure `held` stays empty and
    // nothing stays claimed. Failures: ERROR_ACCESS_DENIED (no write access to
    // the node), ERROR_NO_SUCH_DEVINST (no device at the address),
    // ERROR_SHARING_VIOLATION (an interface is held by another usbfs user),
    // ERROR_GEN_FAILURE (anything else).
    virtual uint32_t Take(const UsbfsAddress& address, std::unique_ptr<IHeldUsbDevice>& held) = 0;
};

// The real thing: one libusb context with its event thread. Null when libusb
// cannot be initialised.
std::unique_ptr<IUsbfsDevices> CreateLibusbDevices();

}  // namespace orvex
