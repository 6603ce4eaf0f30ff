#pragma once
// Builders for standard USB descriptors, little-endian as on the wire.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/UsbDevice.h"

namespace orvex::sim {

struct UsbDeviceDescriptorFields {
    uint16_t usBcdUsb = 0x0200;
    uint8_t uchClass = 0;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    uint8_t uchMaxPacketSize0 = 64;
    uint16_t usVendorId = 0;
    uint16_t usProductId = 0;
    uint16_t usBcdDevice = 0;
    uint8_t uchManufacturer = 1;
    uint8_t uchProduct = 2;
    uint8_t uchSerialNumber = 3;
    uint8_t uchNumConfigurations = 1;
};

std::vector<uint8_t> BuildDeviceDescriptor(const UsbDeviceDescriptorFields& f);
// The device qualifier a high-speed device gives (its other-speed view).
std::vector<uint8_t> BuildDeviceQualifier(const std::vector<uint8_t>& vecDeviceDescriptor);
std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text);
std::vector<uint8_t> BuildLanguageIdList(uint16_t usLangId = USB_LANGID_EN_US);

// Appends interfaces, class-specific descriptors and endpoints in order and
// fills wTotalLength and bNumInterfaces at Build.
class CConfigurationBuilder {
public:
    CConfigurationBuilder(uint8_t uchValue, uint8_t uchAttributes, uint8_t uchMaxPower2mA);
    CConfigurationBuilder& Interface(uint8_t uchNumber, uint8_t uchAlt, uint8_t uchNumEndpoints, uint8_t uchClass,
                                     uint8_t uchSubClass, uint8_t uchProtocol);
    CConfigurationBuilder& Raw(const std::vector<uint8_t>& vecDescriptor);
    CConfigurationBuilder& Endpoint(uint8_t uchAddress, uint8_t uchAttributes, uint16_t usMaxPacketSize,
                                    uint8_t uchInterval);
    std::vector<uint8_t> Build() const;

private:
    std::vector<uint8_t> m_vecBytes;
    uint8_t m_uchInterfaces = 0;
};

// The interfaces and endpoints of a configuration descriptor set; stops at
// the first descriptor that runs past the end.
std::vector<UsbInterfaceInfo> ParseConfiguration(const std::vector<uint8_t>& vecConfiguration);

}  // namespace orvex::sim
