#pragma once
// Builds the five simulated device kinds. Each kind has its own VID/PID,
// manufacturer, product, serial number and default root-hub port; options
// change the serial (two devices of one kind) and the port.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/devices/UsbDeviceModel.h"

namespace orvex::sim {

struct SimDeviceOptions {
    std::u16string strSerialNumber;  // empty: the kind's own serial
    uint8_t uchPort = 0;             // 0: the kind's own port
    uint64_t ullDiskBytes = 8ull << 20;               // mass storage: RAM disk size (whole 512-byte blocks)
    uint64_t ullLoopbackBufferBytes = 16ull << 20;    // loopback: OUT data held before OUT transfers wait
};

std::shared_ptr<CUsbDeviceModel> CreateSimDevice(SimDeviceKind eKind, const SimDeviceOptions& options = {});

// "generic", "hub", "loopback", "keyboard", "storage".
const char* SimDeviceKindName(SimDeviceKind eKind);
bool ParseSimDeviceKind(std::string_view name, SimDeviceKind& eKind);

// The kind's identity with the options applied (what CreateSimDevice uses).
UsbDeviceIdentity SimDeviceIdentity(SimDeviceKind eKind, const SimDeviceOptions& options = {});

}  // namespace orvex::sim
