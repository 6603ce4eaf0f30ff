/*
 * Models a hub whose ports each have an attachment flag, a host-controlled power bit and a latched
 * change bit. SetPortConnected and the host's port power requests alter this state, and a visible
 * change goes through SetChangeLocked, which latches it and lets ServiceLocked complete a waiting
 * status-change transfer. The host then reads the port status and clears the change bit. Until it
 * does, later runs of ServiceLocked report the same port again.
 */
#include "sim/devices/SimHubDevice.h"

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
constexpr uint8_t kHubReqGetStatus = 0x00;
constexpr uint8_t kHubReqClearFeature = 0x01;
constexpr uint8_t kHubReqSetFeature = 0x03;
constexpr uint8_t kHubReqGetDescriptor = 0x06;
constexpr uint16_t kPortFeaturePower = 8;
constexpr uint16_t kPortFeatureConnectionChange = 16;
constexpr uint16_t kPortStatusConnection = 0x0001;
constexpr uint16_t kPortStatusEnable = 0x0002;
constexpr uint16_t kPortStatusPower = 0x0100;
constexpr uint16_t kPortStatusHighSpeed = 0x0400;
constexpr uint16_t kPortChangeConnection = 0x0001;
constexpr uint8_t kStatusChangeEndpoint = 0x81;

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

// The hub's own bit and four port bits fit the endpoint's one-byte packet. More than seven ports
// would need a second byte here and a wider uchChanged in ServiceLocked.
std::vector<uint8_t> ConfigurationSet() {
    // Self-powered with remote wake-up; the status-change endpoint carries one
    // bit per port plus the hub's own.
    return CConfigurationBuilder(1, 0xE0, 0)
        .Interface(0, 0, 1, 0x09, 0x00, 0x00)
        .Endpoint(0x81, USB_ENDPOINT_INTERRUPT, 1, 12)
        .Build();
}

std::vector<uint8_t> HubDescriptor() {
    // The leading 9 is the descriptor's own length and must follow the number of bytes listed.
    return {9, USB_DT_HUB, SIM_HUB_PORTS, 0x09, 0x00, 50, 100, 0x00, 0xFF};
}

UsbDeviceIdentity IdentityOf(const SimDeviceOptions& options) {
    return SimDeviceIdentity(SimDeviceKind::Hub, options);
}
}  // namespace

CSimHubDevice::CSimHubDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(IdentityOf(options), DeviceDescriptorOf(IdentityOf(options)), ConfigurationSet(),
                      StandardStrings(IdentityOf(options))) {}

// Power and pending changes are dropped, so the host has to power the ports again. m_abConnected
// stays, because attachment does not depend on the configuration; powering an occupied port then
// raises a fresh change.
void CSimHubDevice::OnConfigurationChangedLocked() {
    for (auto& usStatus : m_ausPortStatus) usStatus = 0;
    for (auto& usChange : m_ausPortChange) usChange = 0;
}

void CSimHubDevice::SetPortConnected(uint8_t uchPort, bool bConnected) {
    if (uchPort < 1 || uchPort > SIM_HUB_PORTS) return;
    RunLocked([&] {
        const size_t nIndex = uchPort - 1u;
        // Repeating the present state raises no change.
        if (m_abConnected[nIndex] == bConnected) return;
        m_abConnected[nIndex] = bConnected;
        // An unpowered port only records the attachment. The host learns of it when it sets the
        // power feature.
        if (m_ausPortStatus[nIndex] & kPortStatusPower) SetChangeLocked(nIndex);
    });
}

// The connection bits are worked out on each read and not stored, so they cannot disagree with
// m_abConnected. A powered port with a device shows 0x0100 + 0x0001 + 0x0002 + 0x0400 = 0x0503, an
// empty powered one 0x0100. Enable appears without a port reset from the host.
uint16_t CSimHubDevice::PortStatusLocked(size_t nIndex) const {
    uint16_t usStatus = m_ausPortStatus[nIndex];
    // An unpowered port sees nothing; the devices below are high speed, as the hub.
    if ((usStatus & kPortStatusPower) && m_abConnected[nIndex])
        usStatus |= kPortStatusConnection | kPortStatusEnable | kPortStatusHighSpeed;
    return usStatus;
}

void CSimHubDevice::SetChangeLocked(size_t nIndex) {
    m_ausPortChange[nIndex] |= kPortChangeConnection;
    ServiceLocked();
}

// Gathers the changed ports into one byte: changes on ports 2 and 4 give 0x04 + 0x10 = 0x14. At
// most one transfer completes per call, and the change bits are left set for the host to clear.
void CSimHubDevice::ServiceLocked() {
    uint8_t uchChanged = 0;
    for (size_t i = 0; i < SIM_HUB_PORTS; ++i)
        if (m_ausPortChange[i]) uchChanged |= static_cast<uint8_t>(1u << (i + 1));
    if (uchChanged == 0 || !IsConfiguredLocked()) return;
    auto& queue = QueueLocked(kStatusChangeEndpoint);
    // With no transfer waiting nothing is lost, since the change stays latched for a later call.
    if (queue.empty()) return;
    CompleteFrontLocked(kStatusChangeEndpoint, UsbTransferResult::InData({uchChanged}));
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
            // The hub itself reports no status and no change, in line with bit 0 of the bitmap
            // staying clear.
            r.vecIn = {0, 0, 0, 0};
            return true;
        case kHubReqClearFeature:
        case kHubReqSetFeature:
            // Hub-level features are accepted without effect.
            return !s.IsIn();
        default:
            return false;
        }
    }
    // Ports count from 1, so the range is checked before the subtraction; a wIndex of 0 would
    // otherwise wrap to a huge index.
    if (s.Recipient() != USB_RECIP_OTHER || s.wIndex < 1 || s.wIndex > SIM_HUB_PORTS) return false;
    const size_t nIndex = s.wIndex - 1u;
    uint16_t& usStatus = m_ausPortStatus[nIndex];
    switch (s.bRequest) {
    case kHubReqGetStatus: {
        if (!s.IsIn()) return false;
        const uint16_t usShown = PortStatusLocked(nIndex), usChange = m_ausPortChange[nIndex];
        // Status, then change, each low byte first: 0x0503 with a connection change goes out as 03
        // 05 01 00.
        r.vecIn = {static_cast<uint8_t>(usShown), static_cast<uint8_t>(usShown >> 8), static_cast<uint8_t>(usChange),
                   static_cast<uint8_t>(usChange >> 8)};
        return true;
    }
    case kHubReqSetFeature:
        if (s.IsIn()) return false;
        // Powering a port that already has power raises no second change. Other features are
        // acknowledged without effect.
        if (s.wValue == kPortFeaturePower && !(usStatus & kPortStatusPower)) {
            usStatus |= kPortStatusPower;
            // Power brings a device already there into sight.
            if (m_abConnected[nIndex]) SetChangeLocked(nIndex);
        }
        return true;
    case kHubReqClearFeature:
        if (s.IsIn()) return false;
        if (s.wValue == kPortFeaturePower) {
            // Losing power hides an attached device, which counts as a connection change. The test
            // has to come before the status is zeroed, as it reads the power bit.
            if ((usStatus & kPortStatusPower) && m_abConnected[nIndex]) SetChangeLocked(nIndex);
            usStatus = 0;
        }
        // This acknowledgement by the host is what stops ServiceLocked from reporting the port
        // again.
        if (s.wValue == kPortFeatureConnectionChange) m_ausPortChange[nIndex] &= static_cast<uint16_t>(~kPortChangeConnection);
        return true;
    default:
        return false;
    }
}

}  // namespace orvex::sim
