/*
 * Decodes raw descriptor bytes into plain structs, checking lengths and types before the fields
 * are read. A configuration takes two steps: its header yields the total length, and the full
 * parse repeats that header check before walking the descriptors behind it. Each parser writes its
 * output only once its checks have passed, so a false return leaves the caller's object unchanged.
 */
#include "sim/client/HostDescriptors.h"

#include <algorithm>

#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"

namespace orvex::simhost {

bool ParseDeviceDescriptor(const std::vector<uint8_t>& aBytes, CUsbDeviceInfo* pInfo) {
    if (aBytes.size() < USB_DEVICE_DESCRIPTOR_LENGTH) return false;
    const uint8_t* p = aBytes.data();
    if (p[0] < USB_DEVICE_DESCRIPTOR_LENGTH || p[1] != USB_DESCRIPTOR_DEVICE) return false;
    pInfo->usBcdUsb = GetU16(p + 2);
    pInfo->uchClass = p[4];
    pInfo->uchSubClass = p[5];
    pInfo->uchProtocol = p[6];
    pInfo->uchMaxPacketSize0 = p[7];
    pInfo->usVendorId = GetU16(p + 8);
    pInfo->usProductId = GetU16(p + 10);
    pInfo->usBcdDevice = GetU16(p + 12);
    pInfo->uchManufacturerIndex = p[14];
    pInfo->uchProductIndex = p[15];
    pInfo->uchSerialNumberIndex = p[16];
    pInfo->uchNumConfigurations = p[17];
    return true;
}

bool ParseConfigurationHeader(const std::vector<uint8_t>& aBytes, uint16_t* pusTotalLength) {
    if (aBytes.size() < USB_CONFIGURATION_DESCRIPTOR_LENGTH) return false;
    const uint8_t* p = aBytes.data();
    if (p[0] < USB_CONFIGURATION_DESCRIPTOR_LENGTH || p[1] != USB_DESCRIPTOR_CONFIGURATION) return false;
    const uint16_t usTotal = GetU16(p + 2);
    // The total includes this header, so a value below 9 could not even cover it.
    if (usTotal < USB_CONFIGURATION_DESCRIPTOR_LENGTH) return false;
    *pusTotalLength = usTotal;
    return true;
}

bool ParseConfigurationDescriptor(const std::vector<uint8_t>& aBytes, CUsbConfigurationInfo* pInfo) {
    uint16_t usTotal = 0;
    // Bytes received beyond the stated total are ignored; fewer than the total is a failure.
    if (!ParseConfigurationHeader(aBytes, &usTotal) || aBytes.size() < usTotal) return false;
    const uint8_t* p = aBytes.data();
    CUsbConfigurationInfo info;
    info.usTotalLength = usTotal;
    info.uchNumInterfaces = p[4];
    info.uchConfigurationValue = p[5];
    info.uchAttributes = p[7];
    info.uchMaxPower = p[8];

    std::vector<uint8_t> aExpectedEndpoints;  // bNumEndpoints per interface entry
    size_t nPos = p[0];
    while (nPos < usTotal) {
        if (usTotal - nPos < 2) return false;
        const uint8_t uchLength = p[nPos];
        const uint8_t uchType = p[nPos + 1];
        // A length of 0 would keep the walk on the same descriptor forever. The upper bound keeps
        // field reads inside the total: with 32 bytes in all and nPos at 25, a 7-byte endpoint
        // fits and a length of 8 is rejected.
        if (uchLength < 2 || uchLength > usTotal - nPos) return false;
        const uint8_t* d = p + nPos;
        if (uchType == USB_DESCRIPTOR_INTERFACE) {
            if (uchLength < 9) return false;
            CUsbInterfaceInfo intf;
            intf.uchNumber = d[2];
            intf.uchAlternateSetting = d[3];
            aExpectedEndpoints.push_back(d[4]);
            intf.uchClass = d[5];
            intf.uchSubClass = d[6];
            intf.uchProtocol = d[7];
            intf.uchStringIndex = d[8];
            info.aInterfaces.push_back(std::move(intf));
        } else if (uchType == USB_DESCRIPTOR_ENDPOINT) {
            // An endpoint belongs to the interface descriptor most recently seen, so one that
            // comes before any interface has no owner and fails the parse.
            if (uchLength < 7 || info.aInterfaces.empty()) return false;
            CUsbEndpointInfo ep;
            ep.uchAddress = d[2];
            ep.uchAttributes = d[3];
            ep.usMaxPacketSize = GetU16(d + 4);
            ep.uchInterval = d[6];
            info.aInterfaces.back().aEndpoints.push_back(ep);
        } else if (uchType == USB_DESCRIPTOR_HID && !info.aInterfaces.empty() && uchLength >= 9) {
            // The first class descriptor it lists is the report descriptor.
            if (d[6] == USB_DESCRIPTOR_HID_REPORT) info.aInterfaces.back().usHidReportLength = GetU16(d + 7);
        }
        // Types not handled above are skipped by their own length, as is a HID descriptor that is
        // too short or precedes every interface.
        nPos += uchLength;
    }
    // Counts can be compared only after the walk, because endpoints follow their interface. Both
    // vectors grow together, so index i means the same interface entry in each.
    for (size_t i = 0; i < info.aInterfaces.size(); ++i)
        if (info.aInterfaces[i].aEndpoints.size() != aExpectedEndpoints[i]) return false;
    *pInfo = std::move(info);
    return true;
}

bool ParseLanguageIds(const std::vector<uint8_t>& aBytes, std::vector<uint16_t>* paLanguages) {
    if (aBytes.size() < 2 || aBytes[1] != USB_DESCRIPTOR_STRING) return false;
    const size_t nLength = std::min<size_t>(aBytes[0], aBytes.size());
    // Two header bytes plus one 16-bit ID make 4, so a list without any language is refused.
    if (nLength < 4) return false;
    paLanguages->clear();
    // An odd trailing byte is dropped: with nLength 7, IDs are read at 2 and 4, and the loop stops
    // at 6.
    for (size_t i = 2; i + 1 < nLength; i += 2) paLanguages->push_back(GetU16(aBytes.data() + i));
    return true;
}

bool ParseStringDescriptor(const std::vector<uint8_t>& aBytes, std::string* pstrText) {
    // Unlike the language list, a bare 2-byte header is accepted here and gives an empty string.
    if (aBytes.size() < 2 || aBytes[1] != USB_DESCRIPTOR_STRING || aBytes[0] < 2) return false;
    const size_t nLength = std::min<size_t>(aBytes[0], aBytes.size());
    std::u16string text;
    for (size_t i = 2; i + 1 < nLength; i += 2) text.push_back(static_cast<char16_t>(GetU16(aBytes.data() + i)));
    *pstrText = Utf16ToUtf8(text);
    return true;
}

}  // namespace orvex::simhost
