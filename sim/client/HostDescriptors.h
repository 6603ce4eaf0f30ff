#pragma once
// Reading standard USB descriptors as a host receives them. Every length is
// the device's claim and is checked against the bytes actually received.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::simhost {

constexpr uint8_t USB_DESCRIPTOR_DEVICE = 0x01;
constexpr uint8_t USB_DESCRIPTOR_CONFIGURATION = 0x02;
constexpr uint8_t USB_DESCRIPTOR_STRING = 0x03;
constexpr uint8_t USB_DESCRIPTOR_INTERFACE = 0x04;
constexpr uint8_t USB_DESCRIPTOR_ENDPOINT = 0x05;
constexpr uint8_t USB_DESCRIPTOR_HID = 0x21;
constexpr uint8_t USB_DESCRIPTOR_HID_REPORT = 0x22;

constexpr uint32_t USB_DEVICE_DESCRIPTOR_LENGTH = 18;
constexpr uint32_t USB_CONFIGURATION_DESCRIPTOR_LENGTH = 9;

constexpr uint8_t USB_ENDPOINT_DIRECTION_IN = 0x80;
constexpr uint8_t USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr uint8_t USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

struct CUsbDeviceInfo {
    uint16_t usBcdUsb = 0;
    uint8_t uchClass = 0, uchSubClass = 0, uchProtocol = 0;
    uint8_t uchMaxPacketSize0 = 0;
    uint16_t usVendorId = 0, usProductId = 0, usBcdDevice = 0;
    uint8_t uchManufacturerIndex = 0, uchProductIndex = 0, uchSerialNumberIndex = 0;
    uint8_t uchNumConfigurations = 0;
};

struct CUsbEndpointInfo {
    uint8_t uchAddress = 0;
    uint8_t uchAttributes = 0;
    uint16_t usMaxPacketSize = 0;
    uint8_t uchInterval = 0;
    bool IsIn() const { return (uchAddress & USB_ENDPOINT_DIRECTION_IN) != 0; }
    uint8_t Type() const { return uchAttributes & USB_ENDPOINT_TYPE_MASK; }
};

struct CUsbInterfaceInfo {
    uint8_t uchNumber = 0, uchAlternateSetting = 0;
    uint8_t uchClass = 0, uchSubClass = 0, uchProtocol = 0;
    uint8_t uchStringIndex = 0;
    uint16_t usHidReportLength = 0;  // from a HID descriptor, 0 without one
    std::vector<CUsbEndpointInfo> aEndpoints;
};

struct CUsbConfigurationInfo {
    uint16_t usTotalLength = 0;
    uint8_t uchNumInterfaces = 0;
    uint8_t uchConfigurationValue = 0;
    uint8_t uchAttributes = 0;
    uint8_t uchMaxPower = 0;
    std::vector<CUsbInterfaceInfo> aInterfaces;  // every alternate setting, in order
};

bool ParseDeviceDescriptor(const std::vector<uint8_t>& aBytes, CUsbDeviceInfo* pInfo);
// The first 9 bytes: the total length to ask for next.
bool ParseConfigurationHeader(const std::vector<uint8_t>& aBytes, uint16_t* pusTotalLength);
// The whole configuration: interfaces and endpoints, each endpoint count
// matching its interface's bNumEndpoints.
bool ParseConfigurationDescriptor(const std::vector<uint8_t>& aBytes, CUsbConfigurationInfo* pInfo);
// String descriptor 0: the language IDs.
bool ParseLanguageIds(const std::vector<uint8_t>& aBytes, std::vector<uint16_t>* paLanguages);
// Any other string descriptor, as UTF-8.
bool ParseStringDescriptor(const std::vector<uint8_t>& aBytes, std::string* pstrText);

}  // namespace orvex::simhost
