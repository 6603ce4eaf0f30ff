// The linux backend over the machine itself: udev and libusb.

#include "server/platform/linux/LinuxServerPlatform.h"

namespace orvex {

// Each failure returns before the next step, so libusb is started only once udev is open. strError
// is written only on failure; on success it keeps whatever it held.
std::unique_ptr<IServerPlatform> CreateLinuxServerPlatform(std::string strProgramFilePath, std::string& strError) {
    std::unique_ptr<ILinuxUsbSystem> system = CreateUdevUsbSystem();
    if (!system) {
        strError = "udev cannot be opened";
        return nullptr;
    }
    std::unique_ptr<IUsbfsDevices> usbfs = CreateLibusbDevices();
    if (!usbfs) {
        strError = "libusb cannot be initialised";
        return nullptr;
    }
    return CreateLinuxServerPlatform(std::move(system), std::move(usbfs), std::move(strProgramFilePath));
}

}  // namespace orvex
