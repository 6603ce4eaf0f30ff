/*
 * Flattens a device's descriptors into one ordered map keyed by configuration value, interface
 * number and alternate setting. Read fills it through Add, and the lookups then work on the map
 * alone. They rely on the key order, which keeps the entries of a configuration together and,
 * within it, those of an interface.
 */
#include "server/platform/linux/UsbInterfaceTable.h"

namespace orvex {

// A device descriptor that cannot be read gives an empty table; a configuration that cannot be
// read is passed over and the others are kept.
CUsbInterfaceTable CUsbInterfaceTable::Read(libusb_device* pDevice) {
    CUsbInterfaceTable table;
    libusb_device_descriptor device{};
    if (libusb_get_device_descriptor(pDevice, &device) != LIBUSB_SUCCESS) return table;
    for (uint8_t i = 0; i < device.bNumConfigurations; ++i) {
        libusb_config_descriptor* pConfig = nullptr;
        if (libusb_get_config_descriptor(pDevice, i, &pConfig) != LIBUSB_SUCCESS) continue;
        for (int n = 0; n < pConfig->bNumInterfaces; ++n) {
            const libusb_interface& interface = pConfig->interface[n];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = interface.altsetting[a];
                UsbInterfaceInfo info;
                info.uchNumber = alt.bInterfaceNumber;
                info.uchAlternateSetting = alt.bAlternateSetting;
                info.uchClass = alt.bInterfaceClass;
                info.uchSubClass = alt.bInterfaceSubClass;
                info.uchProtocol = alt.bInterfaceProtocol;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    info.vecEndpoints.push_back(
                        UsbEndpointInfo{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
                }
                // Keyed by bConfigurationValue, not by the index i: the value is what the device
                // reports as its current configuration, and the two usually differ.
                table.Add(pConfig->bConfigurationValue, info);
            }
        }
        libusb_free_config_descriptor(pConfig);
    }
    return table;
}

// A repeated key replaces the earlier entry.
void CUsbInterfaceTable::Add(uint8_t uchConfigValue, const UsbInterfaceInfo& info) {
    m_map[{uchConfigValue, info.uchNumber, info.uchAlternateSetting}] = info;
}

// On a miss info is left as it was.
bool CUsbInterfaceTable::Find(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                              UsbInterfaceInfo& info) const {
    const auto it = m_map.find({uchConfigValue, uchInterface, uchAlt});
    if (it == m_map.end()) return false;
    info = it->second;
    return true;
}

bool CUsbInterfaceTable::HasConfiguration(uint8_t uchConfigValue) const {
    // Finds the first key not below (value, 0, 0), which may belong to a higher configuration,
    // hence the second check.
    const auto it = m_map.lower_bound({uchConfigValue, 0, 0});
    return it != m_map.end() && std::get<0>(it->first) == uchConfigValue;
}

std::vector<uint8_t> CUsbInterfaceTable::Interfaces(uint8_t uchConfigValue) const {
    std::vector<uint8_t> vecNumbers;
    for (auto it = m_map.lower_bound({uchConfigValue, 0, 0}); it != m_map.end() && std::get<0>(it->first) == uchConfigValue;
         ++it) {
        // Alternate settings of one interface are neighbours, so comparing with the last number is
        // enough: keys (1,0,0), (1,0,1), (1,2,0) give 0, 2.
        if (vecNumbers.empty() || vecNumbers.back() != std::get<1>(it->first)) vecNumbers.push_back(std::get<1>(it->first));
    }
    return vecNumbers;
}

}  // namespace orvex
