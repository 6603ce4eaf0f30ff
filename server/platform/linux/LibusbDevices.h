#pragma once
// IUsbfsDevices on libusb: one context and its event thread for every device
// this process holds. Take opens the device's usbfs node itself and hands the
// descriptor to libusb (libusb_wrap_sys_device), so a device that udev has
// just announced is taken without waiting for libusb's own discovery of it.

#include <memory>
#include <string>

#include "server/platform/linux/UsbfsDevices.h"

namespace orvex {

// strUsbfsRoot: where the nodes BBB/DDD are (/dev/bus/usb); a test points it
// elsewhere. Null when libusb cannot be initialised.
std::unique_ptr<IUsbfsDevices> CreateLibusbDevices(const std::string& strUsbfsRoot);

// The node of a device: ROOT/BBB/DDD with three decimal digits each.
std::string UsbfsNodePath(const std::string& strUsbfsRoot, uint8_t uchBus, uint8_t uchAddress);

}  // namespace orvex
