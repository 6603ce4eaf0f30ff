#pragma once
// The seam between the linux device tree and the system: the USB devices as
// udev and sysfs describe them, the kernel's drivers_probe file, the folder
// of the runtime record and the hot-plug monitor. The tree's tests put a
// fake behind it; CreateUdevUsbSystem is the real one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

// One interface of the device's current configuration ("2-1:1.0").
struct SysUsbInterface {
    std::string strName;    // sysfs name: BUSID:CFG.IF, what drivers_probe takes
    uint8_t uchNumber = 0;  // bInterfaceNumber
    uint8_t uchClass = 0;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    std::string strDriver;  // bound kernel driver; empty when none
};

// A device of subsystem usb, devtype usb_device.
struct SysUsbDevice {
    std::string strBusId;    // sysfs name: "2-1.4", "usb2" for a root hub
    std::string strSysPath;  // "/sys/devices/pci0000:00/.../usb2/2-1"
    uint8_t uchBusNumber = 0;
    uint8_t uchDeviceAddress = 0;
    uint16_t usVendorId = 0;
    uint16_t usProductId = 0;
    uint16_t usBcdDevice = 0;
    uint8_t uchClass = 0;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    uint8_t uchConfiguration = 0;  // bConfigurationValue; 0 when unconfigured
    std::string strProduct;
    std::string strManufacturer;
    std::string strSerial;
    std::string strModelFromDatabase;  // the hardware database's model name
    std::vector<SysUsbInterface> vecInterfaces;
};

// Stops its thread when destroyed; the destructor waits for a callback in flight.
class IUsbHotplugMonitor {
public:
    virtual ~IUsbHotplugMonitor() = default;
};

class ILinuxUsbSystem {
public:
    virtual ~ILinuxUsbSystem() = default;

    // Every present USB device; false when the system cannot be asked. Any thread.
    virtual bool EnumerateUsbDevices(std::vector<SysUsbDevice>& vecDevices) = 0;

    // Asks the kernel to bind a driver to one interface ("2-1:1.0"). Result
    // ERROR_SUCCESS, ERROR_ACCESS_DENIED or ERROR_GEN_FAILURE.
    virtual uint32_t WriteDriversProbe(const std::string& strInterface) = 0;

    // The folder of the runtime record (ORVEX_RUNTIME_DIR, else /run/orvex).
    virtual std::string RuntimeDirectory() const = 0;

    // Calls onChange on a thread of its own after a USB device arrived or
    // left, until the monitor is destroyed. Null when the system cannot
    // monitor.
    virtual std::unique_ptr<IUsbHotplugMonitor> StartMonitor(std::function<void()> onChange) = 0;
};

// libudev and sysfs. The monitor listens to udevd's events when udevd runs,
// else to the kernel's own.
std::unique_ptr<ILinuxUsbSystem> CreateUdevUsbSystem();

}  // namespace orvex
