#pragma once
// Bringing a newly plugged-in device up the way an operating system does:
// its device, configuration and string descriptors, then its first
// configuration selected with every interface at alternate setting 0.

#include <cstdint>
#include <vector>

#include "sim/client/HostDescriptors.h"
#include "sim/client/HostDeviceResult.h"
#include "sim/client/HostUrb.h"
#include "sim/client/HostUsbDevice.h"

namespace orvex {

struct CHostEnumeration {
    simhost::CUsbDeviceInfo device;
    simhost::CUsbConfigurationInfo configuration;
    std::vector<uint8_t> aConfigurationBytes;
    uint64_t ullConfigurationHandle = 0;
    std::vector<simhost::CSelectedInterface> aInterfaces;  // as selected, with their pipes
    // The descriptor of aInterfaces[i] (alternate setting 0).
    const simhost::CUsbInterfaceInfo* Descriptor(size_t i) const;
};

// False when a step the device cannot work without failed; the reason is
// recorded. Strings are optional: a device without them enumerates.
bool EnumerateHostDevice(CHostUsbDevice& device, IHostResultRecorder& recorder, CHostEnumeration* pEnumeration);

}  // namespace orvex
