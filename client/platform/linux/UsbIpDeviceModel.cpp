/*
 * Holds a USB device's descriptors and its current pipes, and answers questions about both.
 * Descriptors are checked when stored, and each configuration is kept whole under its value, so
 * later lookups walk the raw bytes. Select-configuration packets rebuild the pipe table, while
 * select-interface packets replace the pipes of one interface; FindPipe reads the result.
 * GuessSpeedFromDescriptor stands apart and uses no stored state.
 */
#include "client/platform/linux/UsbIpDeviceModel.h"

#include <algorithm>
#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/usb/UsbTypes.h"

namespace orvex {

namespace {
constexpr uint8_t kClassMassStorage = 0x08;
// USB Attached SCSI, a protocol value within the mass storage class.
constexpr uint8_t kProtocolUas = 0x62;

// Calls fn(descriptor) for each interface descriptor of a configuration.
template <class Fn>
void ForEachInterfaceDescriptor(const std::vector<uint8_t>& aConfig, Fn fn) {
    for (size_t i = 0; i + 2 <= aConfig.size();) {
        const uint8_t uchLength = aConfig[i];
        // A length of 0 would loop forever, and one reaching past the end would let fn read
        // outside the vector. The walk stops there and keeps what it has already reported.
        if (uchLength < 2 || i + uchLength > aConfig.size()) break;
        // Callers read up to p[7], so an interface descriptor shorter than the standard 9 bytes is
        // skipped.
        if (aConfig[i + 1] == USB_DT_INTERFACE && uchLength >= 9) fn(&aConfig[i]);
        i += uchLength;
    }
}

// Calls fn(interface, alternate, endpoints) for each interface descriptor of a configuration.
template <class Fn>
void ForEachInterface(const std::vector<uint8_t>& aConfig, Fn fn) {
    // By the USB layout these bytes are the interface number, the alternate setting and the
    // endpoint count.
    ForEachInterfaceDescriptor(aConfig, [&](const uint8_t* p) { fn(p[2], p[3], p[4]); });
}

bool HasUasOnlyInterface(const std::vector<uint8_t>& aConfig) {
    // Per interface number: bit 0 a UAS setting, bit 1 a setting of another protocol.
    std::map<uint8_t, int> mapSeen;
    ForEachInterfaceDescriptor(aConfig, [&](const uint8_t* p) {
        if (p[5] == kClassMassStorage) mapSeen[p[2]] |= p[7] == kProtocolUas ? 1 : 2;
    });
    // An interface with both a UAS and another setting holds 1 | 2 = 3 and does not count; only a
    // value of exactly 1 does. One such interface is enough.
    return std::any_of(mapSeen.begin(), mapSeen.end(), [](const auto& e) { return e.second == 1; });
}
}  // namespace

bool CUsbIpDeviceModel::SetDeviceDescriptor(const uint8_t* p, uint32_t ulLength) {
    // A refused descriptor leaves the one stored earlier in place.
    if (ulLength < USB_DEVICE_DESCRIPTOR_SIZE || p[0] < USB_DEVICE_DESCRIPTOR_SIZE || p[1] != USB_DT_DEVICE) return false;
    std::memcpy(m_aDevice.data(), p, USB_DEVICE_DESCRIPTOR_SIZE);
    m_bHasDevice = true;
    return true;
}

uint16_t CUsbIpDeviceModel::BcdUsb() const { return GetU16(&m_aDevice[2]); }

bool CUsbIpDeviceModel::StoreConfiguration(const uint8_t* p, uint32_t ulLength) {
    if (ulLength < 9 || p[1] != USB_DT_CONFIGURATION) return false;
    const uint16_t usTotal = GetU16(p + 2);
    // The descriptor's total length must equal the bytes given, so a read of only the 9-byte
    // header of a larger configuration is not stored as the whole.
    if (usTotal < 9 || usTotal != ulLength) return false;
    // Byte 5 is the configuration value. Storing the same value again replaces the earlier copy.
    m_mapConfigurations[p[5]].assign(p, p + ulLength);
    return true;
}

// The pointer leads into the map: it survives storing other configurations, but storing this value
// again rewrites the vector behind it.
const std::vector<uint8_t>* CUsbIpDeviceModel::FindConfiguration(uint8_t uchValue) const {
    const auto it = m_mapConfigurations.find(uchValue);
    return it == m_mapConfigurations.end() ? nullptr : &it->second;
}

// Returns -1 for an unknown configuration or setting, which keeps it apart from a setting with 0
// endpoints. If a setting appears twice, the first one counts.
int CUsbIpDeviceModel::EndpointCount(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlternate) const {
    const auto* pConfig = FindConfiguration(uchConfigValue);
    if (!pConfig) return -1;
    int nCount = -1;
    ForEachInterface(*pConfig, [&](uint8_t uchNumber, uint8_t uchAlt, uint8_t uchEndpoints) {
        if (nCount < 0 && uchNumber == uchInterface && uchAlt == uchAlternate) nCount = uchEndpoints;
    });
    return nCount;
}

// Lists (interface number, endpoint count) for alternate setting 0, in descriptor order and once
// per interface.
std::vector<std::pair<uint8_t, uint8_t>> CUsbIpDeviceModel::FirstSettings(uint8_t uchConfigValue) const {
    std::vector<std::pair<uint8_t, uint8_t>> aSettings;
    const auto* pConfig = FindConfiguration(uchConfigValue);
    if (!pConfig) return aSettings;
    ForEachInterface(*pConfig, [&](uint8_t uchNumber, uint8_t uchAlt, uint8_t uchEndpoints) {
        if (uchAlt == 0 && std::none_of(aSettings.begin(), aSettings.end(),
                                        [&](const auto& s) { return s.first == uchNumber; }))
            aSettings.emplace_back(uchNumber, uchEndpoints);
    });
    return aSettings;
}

bool CUsbIpDeviceModel::OffersOnlyUas() const {
    // all_of is true for an empty map, so a device without stored configurations has to be ruled
    // out first.
    return !m_mapConfigurations.empty() &&
           std::all_of(m_mapConfigurations.begin(), m_mapConfigurations.end(),
                       [](const auto& e) { return HasUasOnlyInterface(e.second); });
}

// ulRoom must be at least InterfaceHeaderSize, or the subtraction below wraps; both callers check
// this.
void CUsbIpDeviceModel::ApplyInterfaceEntry(const uint8_t* pEntry, uint32_t ulRoom) {
    const uint8_t uchInterface = pEntry[urb64::InterfaceNumber];
    // The new setting may have fewer endpoints, so the interface's old pipes go first, or stale
    // handles would remain.
    for (auto& pipe : m_aPipes)
        if (pipe.bValid && pipe.uchInterface == uchInterface) pipe = CUsbIpPipe{};
    const uint32_t ulPipes = GetU32(pEntry + urb64::InterfaceNumberOfPipes);
    // The pipe count comes from the packet, so it is capped by the whole pipe records that fit in
    // the entry.
    const uint32_t ulFit = (ulRoom - urb64::InterfaceHeaderSize) / urb64::PipeInfoSize;
    for (uint32_t i = 0; i < std::min(ulPipes, ulFit); ++i) {
        const uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
        const uint8_t uchAddress = pPipe[urb64::PipeEndpointAddress];
        // The low four bits are the endpoint number, so 0x81 is endpoint 1 IN. Endpoint 0, the
        // default control pipe, is not recorded.
        if ((uchAddress & 0x0F) == 0) continue;
        CUsbIpPipe& slot = m_aPipes[PipeSlot(uchAddress)];
        slot.bValid = true;
        slot.ullHandle = GetU64(pPipe + urb64::PipeHandle);
        slot.ulPipeType = GetU32(pPipe + urb64::PipeType);
        slot.uchInterface = uchInterface;
    }
}

void CUsbIpDeviceModel::ApplySelectConfiguration(const uint8_t* p, uint32_t ulLength, uint8_t uchConfigValue) {
    // Cleared before any check, so no pipe of the previous configuration survives an early return.
    m_aPipes.fill(CUsbIpPipe{});
    const uint32_t ulUrbEnd = std::min<uint32_t>(ulLength, urb64::Urb + GetU16(p + urb64::UrbLength));
    // A URB that ends before the interface list is taken as leaving the device unconfigured.
    if (ulUrbEnd < urb64::FirstInterface) {
        m_ullConfigurationHandle = 0;
        m_uchConfigurationValue = 0;
        return;
    }
    m_ullConfigurationHandle = GetU64(p + urb64::ConfigurationHandle);
    m_uchConfigurationValue = m_ullConfigurationHandle ? uchConfigValue : 0;
    // ulPos never passes ulUrbEnd, because an entry longer than the rest ends the loop, so the
    // unsigned difference cannot wrap. The minimum entry size also guarantees progress.
    for (uint32_t ulPos = urb64::FirstInterface; ulUrbEnd - ulPos >= urb64::InterfaceHeaderSize;) {
        const uint16_t usEntry = GetU16(p + ulPos + urb64::InterfaceLength);
        if (usEntry < urb64::InterfaceHeaderSize || usEntry > ulUrbEnd - ulPos) break;
        ApplyInterfaceEntry(p + ulPos, usEntry);
        ulPos += usEntry;
    }
}

void CUsbIpDeviceModel::ApplySelectInterface(const uint8_t* p, uint32_t ulLength) {
    const uint32_t ulUrbEnd = std::min<uint32_t>(ulLength, urb64::Urb + GetU16(p + urb64::UrbLength));
    // Unlike a configuration change, a packet that is too short leaves the table as it was.
    if (ulUrbEnd < urb64::SelectInterfaceInterface + urb64::InterfaceHeaderSize) return;
    const uint32_t ulRoom = ulUrbEnd - urb64::SelectInterfaceInterface;
    const uint16_t usEntry = GetU16(p + urb64::SelectInterfaceInterface + urb64::InterfaceLength);
    if (usEntry < urb64::InterfaceHeaderSize || usEntry > ulRoom) return;
    ApplyInterfaceEntry(p + urb64::SelectInterfaceInterface, usEntry);
}

// The pointer refers to the table itself, so a later select packet can change or clear what it
// shows.
const CUsbIpPipe* CUsbIpDeviceModel::FindPipe(uint8_t uchAddress) const {
    const CUsbIpPipe& pipe = m_aPipes[PipeSlot(uchAddress)];
    return pipe.bValid ? &pipe : nullptr;
}

}  // namespace orvex

namespace orvex {
UsbDeviceSpeed GuessSpeedFromDescriptor(uint16_t usBcdUsb, uint8_t uchMaxPacketSize0) {
    // Must come first: from USB 3.0 on the packet size field is an exponent, 9 meaning 512 bytes,
    // and cannot be compared as a byte count.
    if (usBcdUsb >= 0x0300) return UsbDeviceSpeed::Super;
    // A size of 8 gives Full whatever the USB version below 3.0; other sizes give High, so 0x0200
    // with 64 is High.
    if (uchMaxPacketSize0 == 8) return UsbDeviceSpeed::Full;
    return UsbDeviceSpeed::High;
}
}  // namespace orvex
