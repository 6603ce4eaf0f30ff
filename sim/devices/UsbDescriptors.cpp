/*
 * Builds USB descriptors as byte vectors and reads a configuration set back into interface and
 * endpoint records. The configuration builder appends descriptors in call order, and that order
 * carries meaning: ParseConfiguration gives an endpoint to the interface most recently seen. Total
 * length and interface count are known only at the end, so Build fills them in.
 */
#include "sim/devices/UsbDescriptors.h"

#include "common/protocol/ByteOrder.h"

namespace orvex::sim {

std::vector<uint8_t> BuildDeviceDescriptor(const UsbDeviceDescriptorFields& f) {
    std::vector<uint8_t> d(18);
    d[0] = 18;
    d[1] = USB_DT_DEVICE;
    PutU16(&d[2], f.usBcdUsb);
    d[4] = f.uchClass;
    d[5] = f.uchSubClass;
    d[6] = f.uchProtocol;
    d[7] = f.uchMaxPacketSize0;
    PutU16(&d[8], f.usVendorId);
    PutU16(&d[10], f.usProductId);
    PutU16(&d[12], f.usBcdDevice);
    d[14] = f.uchManufacturer;
    d[15] = f.uchProduct;
    d[16] = f.uchSerialNumber;
    d[17] = f.uchNumConfigurations;
    return d;
}

// Derives the qualifier from a device descriptor, which must have all 18 bytes because byte 17,
// the configuration count, is read. Version and class bytes are carried over unchanged.
std::vector<uint8_t> BuildDeviceQualifier(const std::vector<uint8_t>& dev) {
    std::vector<uint8_t> q(10);
    q[0] = 10;
    q[1] = USB_DT_DEVICE_QUALIFIER;
    q[2] = dev[2];
    q[3] = dev[3];
    q[4] = dev[4];
    q[5] = dev[5];
    q[6] = dev[6];
    q[7] = 64;
    q[8] = dev[17];
    q[9] = 0;
    return q;
}

std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text) {
    // bLength is one byte: at most 126 code units fit.
    const size_t nUnits = text.size() > 126 ? 126 : text.size();
    std::vector<uint8_t> d(2 + 2 * nUnits);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = USB_DT_STRING;
    for (size_t i = 0; i < nUnits; ++i) PutU16(&d[2 + 2 * i], static_cast<uint16_t>(text[i]));
    return d;
}

std::vector<uint8_t> BuildLanguageIdList(uint16_t usLangId) {
    std::vector<uint8_t> d(4);
    d[0] = 4;
    d[1] = USB_DT_STRING;
    PutU16(&d[2], usLangId);
    return d;
}

// Starts with the 9-byte header. The zeros at bytes 2 to 4 hold the place of the total length and
// interface count.
CConfigurationBuilder::CConfigurationBuilder(uint8_t uchValue, uint8_t uchAttributes, uint8_t uchMaxPower2mA)
    : m_vecBytes{9, USB_DT_CONFIGURATION, 0, 0, 0, uchValue, 0, uchAttributes, uchMaxPower2mA} {}

CConfigurationBuilder& CConfigurationBuilder::Interface(uint8_t uchNumber, uint8_t uchAlt, uint8_t uchNumEndpoints,
                                                        uint8_t uchClass, uint8_t uchSubClass, uint8_t uchProtocol) {
    m_vecBytes.insert(m_vecBytes.end(),
                      {9, USB_DT_INTERFACE, uchNumber, uchAlt, uchNumEndpoints, uchClass, uchSubClass, uchProtocol, 0});
    // Alternate settings belong to an interface already counted, so only setting 0 raises the
    // count.
    if (uchAlt == 0) ++m_uchInterfaces;
    return *this;
}

CConfigurationBuilder& CConfigurationBuilder::Raw(const std::vector<uint8_t>& vecDescriptor) {
    m_vecBytes.insert(m_vecBytes.end(), vecDescriptor.begin(), vecDescriptor.end());
    return *this;
}

CConfigurationBuilder& CConfigurationBuilder::Endpoint(uint8_t uchAddress, uint8_t uchAttributes,
                                                       uint16_t usMaxPacketSize, uint8_t uchInterval) {
    // The packet size goes low byte first: 512 becomes 0x00, 0x02.
    m_vecBytes.insert(m_vecBytes.end(), {7, USB_DT_ENDPOINT, uchAddress, uchAttributes,
                                         static_cast<uint8_t>(usMaxPacketSize),
                                         static_cast<uint8_t>(usMaxPacketSize >> 8), uchInterval});
    return *this;
}

std::vector<uint8_t> CConfigurationBuilder::Build() const {
    // Patching a copy leaves the builder unchanged, so more can be appended and Build called
    // again.
    std::vector<uint8_t> d = m_vecBytes;
    PutU16(&d[2], static_cast<uint16_t>(d.size()));
    d[4] = m_uchInterfaces;
    return d;
}

std::vector<UsbInterfaceInfo> ParseConfiguration(const std::vector<uint8_t>& c) {
    std::vector<UsbInterfaceInfo> vecInterfaces;
    size_t nPos = 0;
    while (nPos + 2 <= c.size()) {
        const uint8_t uchLength = c[nPos];
        // A length below 2 cannot cover the descriptor's own header, and a length of 0 would keep
        // the loop in place forever.
        if (uchLength < 2 || nPos + uchLength > c.size()) break;
        const uint8_t uchType = c[nPos + 1];
        if (uchType == USB_DT_INTERFACE && uchLength >= 9) {
            UsbInterfaceInfo info;
            info.uchNumber = c[nPos + 2];
            info.uchAlternateSetting = c[nPos + 3];
            info.uchClass = c[nPos + 5];
            info.uchSubClass = c[nPos + 6];
            info.uchProtocol = c[nPos + 7];
            vecInterfaces.push_back(info);
        } else if (uchType == USB_DT_ENDPOINT && uchLength >= 7 && !vecInterfaces.empty()) {
            UsbEndpointInfo ep;
            ep.uchAddress = c[nPos + 2];
            ep.uchAttributes = c[nPos + 3];
            ep.usMaxPacketSize = GetU16(&c[nPos + 4]);
            ep.uchInterval = c[nPos + 6];
            vecInterfaces.back().vecEndpoints.push_back(ep);
        }
        // Other descriptor types, such as class-specific ones, are stepped over by their length.
        nPos += uchLength;
    }
    return vecInterfaces;
}

}  // namespace orvex::sim
