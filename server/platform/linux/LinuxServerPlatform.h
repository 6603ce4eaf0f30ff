#pragma once
// The linux backend of the server platform: the machine's own USB devices.

#include <memory>
#include <string>

#include "server/platform/ServerPlatform.h"
#include "server/platform/linux/LinuxUsbSystem.h"
#include "server/platform/linux/UsbfsDevices.h"

namespace orvex {

// Over the given system and usbfs (a test's fakes); strProgramFilePath is
// what GetProgramFilePath answers (empty: it fails).
std::unique_ptr<IServerPlatform> CreateLinuxServerPlatform(std::unique_ptr<ILinuxUsbSystem> system,
                                                           std::unique_ptr<IUsbfsDevices> usbfs,
                                                           std::string strProgramFilePath);

// Over udev and libusb; null (with the reason in strError) when either
// cannot be started.
std::unique_ptr<IServerPlatform> CreateLinuxServerPlatform(std::string strProgramFilePath, std::string& strError);

}  // namespace orvex
