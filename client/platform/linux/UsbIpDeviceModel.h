#pragma once
// What the bus knows of one remote device to translate the kernel's commands:
// its descriptors, and the pipes the server handed out in the last
// SELECT_CONFIGURATION / SELECT_INTERFACE completions. Not thread-safe: its
// device guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/protocol/UrbLayout.h"

namespace orvex {

constexpr uint32_t USB_DEVICE_DESCRIPTOR_SIZE = 18;

struct CUsbIpPipe {
    bool bValid = false;
    uint64_t ullHandle = 0;
    uint32_t ulPipeType = UsbdPipeTypeControl;
    uint8_t uchInterface = 0;
};

class CUsbIpDeviceModel {
public:
    // An 18-byte device descriptor; false when it is not one.
    bool SetDeviceDescriptor(const uint8_t* p, uint32_t ulLength);
    bool HasDeviceDescriptor() const { return m_bHasDevice; }
    uint16_t BcdUsb() const;
    uint8_t MaxPacketSize0() const { return m_aDevice[7]; }
    uint8_t NumConfigurations() const { return m_aDevice[17]; }

    // A whole configuration descriptor (wTotalLength bytes); false otherwise.
    bool StoreConfiguration(const uint8_t* p, uint32_t ulLength);
    const std::vector<uint8_t>* FindConfiguration(uint8_t uchValue) const;
    // bNumEndpoints of an interface setting of a stored configuration, or -1.
    int EndpointCount(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlternate) const;
    // The alternate-0 interfaces of a configuration, with their endpoint counts.
    std::vector<std::pair<uint8_t, uint8_t>> FirstSettings(uint8_t uchConfigValue) const;
    // Every stored configuration has a mass-storage interface whose settings are all USB
    // Attached SCSI, with no bulk-only (or control/bulk) one that usb-storage could take
    // instead; at SuperSpeed the uas driver needs streams for it.
    bool OffersOnlyUas() const;

    // From a successful completion (whole packet, lengths already checked by
    // the caller against the packet size).
    void ApplySelectConfiguration(const uint8_t* pPacket, uint32_t ulLength, uint8_t uchConfigValue);
    void ApplySelectInterface(const uint8_t* pPacket, uint32_t ulLength);

    uint64_t ConfigurationHandle() const { return m_ullConfigurationHandle; }
    uint8_t ConfigurationValue() const { return m_uchConfigurationValue; }
    // uchAddress with its direction bit; endpoint 0 has no pipe.
    const CUsbIpPipe* FindPipe(uint8_t uchAddress) const;

private:
    void ApplyInterfaceEntry(const uint8_t* pEntry, uint32_t ulRoom);
    static size_t PipeSlot(uint8_t uchAddress) { return (uchAddress & 0x0F) | ((uchAddress & 0x80) ? 16 : 0); }

    std::array<uint8_t, USB_DEVICE_DESCRIPTOR_SIZE> m_aDevice{};
    bool m_bHasDevice = false;
    std::map<uint8_t, std::vector<uint8_t>> m_mapConfigurations;  // by bConfigurationValue
    uint64_t m_ullConfigurationHandle = 0;
    uint8_t m_uchConfigurationValue = 0;
    std::array<CUsbIpPipe, 32> m_aPipes{};
};

}  // namespace orvex

namespace orvex {
// The speed a device's descriptor suggests when the server cannot tell:
// USB 3 descriptors mean SuperSpeed; an 8-byte default pipe is low or full
// speed and full is the safe side; anything else high speed.
UsbDeviceSpeed GuessSpeedFromDescriptor(uint16_t usBcdUsb, uint8_t uchMaxPacketSize0);
}  // namespace orvex
