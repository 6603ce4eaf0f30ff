#pragma once
// The one place a USBD status becomes the errno a Linux USB driver expects
// in its URB's status (negative, 0 for success).

#include <cstdint>

namespace orvex {

int32_t UsbdStatusToErrno(uint32_t ulUsbdStatus);

}  // namespace orvex
