#include "sim/devices/SimHubDevice.h"

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
constexpr uint8_t kHubReqGetStatus = 0x00;
constexpr uint8_t kHubReqClearFeature = 0x01;
constexpr uint8_t kHubReqSetFeature = 0x03;
constexpr uint8_t kHubReqGetDescriptor = 0x06;
constexpr uint16_t kPortFeaturePower = 8;
constexpr uint16_t kPortStatusPower = 0x0100;

std::vector<uint8_t> DeviceDescriptorOf(const UsbDeviceIdentity& id) {
    UsbDeviceDescriptorFields f;
    f.uchClass = 0x09;
    f.uchSubClass = 0x00;
    f.uchProtocol = 0x01;  // high speed, single transaction translator
    f.usVendorId = id.usVendorId;
    f.usProductId = id.usProductId;
    f.usBcdDevice = id.usBcdDevice;
    return BuildDeviceDescriptor(f);
}

std::vector<uint8_t> ConfigurationSet() {
    // Self-powered with remote wake-up; the status-change endpoint carries one
    // bit per port plus the hub's own.
    return CConfigurationBuilder(1, 0xE0, 0)
        .Interface(0, 0, 1, 0x09, 0x00, 0x00)
        .Endpoint(0x81, USB_ENDPOINT_INTERRUPT, 1, 12)
        .Build();
}

std::vector<uint8_t> HubDescriptor() {
    return {9, USB_DT_HUB, SIM_HUB_PORTS, 0x09, 0x00, 50, 100, 0x00, 0xFF};
}

UsbDeviceIdentity IdentityOf(const SimDeviceOptions& options) {
    return SimDeviceIdentity(SimDeviceKind::Hub, options);
}
}  // namespace

CSimHubDevice::CSimHubDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(IdentityOf(options), DeviceDescriptorOf(IdentityOf(options)), ConfigurationSet(),
                      StandardStrings(IdentityOf(options))) {}

void CSimHubDevice::OnConfigurationChangedLocked() {
    for (auto& usStatus : m_ausPortStatus) usStatus = 0;
}

bool CSimHubDevice::OnControlRequestLocked(const UsbSetup& s, const std::vector<uint8_t>&, UsbTransferResult& r) {
    if (s.Type() != USB_TYPE_CLASS) return false;
    if (s.Recipient() == USB_RECIP_DEVICE) {
        switch (s.bRequest) {
        case kHubReqGetDescriptor:
            if (!s.IsIn() || (s.wValue >> 8) != USB_DT_HUB) return false;
            r.vecIn = HubDescriptor();
            return true;
        case kHubReqGetStatus:
            if (!s.IsIn()) return false;
            r.vecIn = {0, 0, 0, 0};
            return true;
        case kHubReqClearFeature:
        case kHubReqSetFeature:
            return !s.IsIn();
        default:
            return false;
        }
    }
    if (s.Recipient() != USB_RECIP_OTHER || s.wIndex < 1 || s.wIndex > SIM_HUB_PORTS) return false;
    uint16_t& usStatus = m_ausPortStatus[s.wIndex - 1];
    switch (s.bRequest) {
    case kHubReqGetStatus:
        if (!s.IsIn()) return false;
        // Nothing is ever connected below this hub: no change bits.
        r.vecIn = {static_cast<uint8_t>(usStatus), static_cast<uint8_t>(usStatus >> 8), 0, 0};
        return true;
    case kHubReqSetFeature:
        if (s.wValue == kPortFeaturePower) usStatus |= kPortStatusPower;
        return !s.IsIn();
    case kHubReqClearFeature:
        if (s.wValue == kPortFeaturePower) usStatus = 0;
        return !s.IsIn();
    default:
        return false;
    }
}

}  // namespace orvex::sim
