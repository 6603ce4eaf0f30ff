#pragma once
// Every configuration's interfaces and endpoints of one device, read once
// from its descriptors, so that looking one up never touches the device.

#include <libusb.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "common/usb/UsbTarget.h"

namespace orvex {

class CUsbInterfaceTable {
public:
    // From the descriptors libusb holds for the device.
    static CUsbInterfaceTable Read(libusb_device* pDevice);
    void Add(uint8_t uchConfigValue, const UsbInterfaceInfo& info);

    bool Find(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt, UsbInterfaceInfo& info) const;
    bool HasConfiguration(uint8_t uchConfigValue) const;
    // The interface numbers of a configuration, ascending.
    std::vector<uint8_t> Interfaces(uint8_t uchConfigValue) const;

private:
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, UsbInterfaceInfo> m_map;
};

}  // namespace orvex
