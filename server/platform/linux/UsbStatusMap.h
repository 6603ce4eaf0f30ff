#pragma once
// What libusb and the kernel report, translated once: to the USBD status a
// completion carries, and to the platform error a Take or GiveBack returns.

#include <cstdint>
#include <string_view>

#include "common/protocol/UrbLayout.h"

namespace orvex {

enum class UsbfsResultKind {
    TransferStatus,  // enum libusb_transfer_status of a finished transfer or packet
    LibusbError,     // enum libusb_error of a call (0 = success)
    Errno,           // an errno of a system call or a usbfs URB status (negated or not)
};

uint32_t UsbdStatusOf(UsbfsResultKind kind, int iCode);

enum class UsbfsOperation {
    Take,      // contract values: ACCESS_DENIED, NO_SUCH_DEVINST, SHARING_VIOLATION, GEN_FAILURE
    GiveBack,  // contract values: DEVICE_NOT_CONNECTED, GEN_FAILURE
};

// kind is LibusbError or Errno.
uint32_t PlatformErrorOf(UsbfsOperation operation, UsbfsResultKind kind, int iCode);

// A device's speed from its sysfs "speed" file ("1.5", "12", "480", "5000",
// "10000", "20000"), or from enum libusb_speed.
UsbDeviceSpeed SpeedOfSysfs(std::string_view strSpeed);
UsbDeviceSpeed SpeedOfLibusb(int iSpeed);

}  // namespace orvex
