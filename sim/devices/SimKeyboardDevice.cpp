/*
 * Plays a keyboard by pairing two queues: input reports injected by the caller and interrupt IN
 * transfers from the host. The inject methods append under RunLocked and call ServiceLocked, which
 * matches the oldest report with the oldest transfer until either queue is empty. The report
 * delivered last is kept to answer GET_REPORT. Class requests set the LED, protocol and idle
 * values, which the getters read under m_mutex.
 */
#include "sim/devices/SimKeyboardDevice.h"

#include <algorithm>

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidGetIdle = 0x02;
constexpr uint8_t kHidGetProtocol = 0x03;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidSetIdle = 0x0A;
constexpr uint8_t kHidSetProtocol = 0x0B;
constexpr uint8_t kReportInput = 1;
constexpr uint8_t kReportOutput = 2;

// The shared identity is changed to full speed here, and the constructor takes its identity from
// this helper throughout, so that the speed and the descriptors agree.
UsbDeviceIdentity IdentityOf(const SimDeviceOptions& options) {
    UsbDeviceIdentity identity = SimDeviceIdentity(SimDeviceKind::Keyboard, options);
    identity.eSpeed = UsbDeviceSpeed::Full;
    return identity;
}

std::vector<uint8_t> DeviceDescriptorOf(const UsbDeviceIdentity& id) {
    UsbDeviceDescriptorFields f;
    f.usBcdUsb = 0x0110;  // full speed only: no device qualifier
    f.uchMaxPacketSize0 = 8;
    f.usVendorId = id.usVendorId;
    f.usProductId = id.usProductId;
    f.usBcdDevice = id.usBcdDevice;
    return BuildDeviceDescriptor(f);
}

std::vector<uint8_t> HidDescriptor() {
    // The length is taken from the report descriptor itself, so editing that array cannot leave a
    // stale size for the host. Its 63 bytes give 0x3F and 0x00, low byte first.
    const auto nReport = static_cast<uint16_t>(CSimKeyboardDevice::ReportDescriptor().size());
    return {9, USB_DT_HID, 0x11, 0x01, 0x00, 1, USB_DT_HID_REPORT, static_cast<uint8_t>(nReport),
            static_cast<uint8_t>(nReport >> 8)};
}

// The HID descriptor has to sit between the interface and its endpoint, so the order of these
// calls matters.
std::vector<uint8_t> ConfigurationSet() {
    return CConfigurationBuilder(1, 0xA0, 50)
        .Interface(0, 0, 1, 0x03, 0x01, 0x01)
        .Raw(HidDescriptor())
        .Endpoint(SIM_KEYBOARD_EP_IN, USB_ENDPOINT_INTERRUPT, 8, 10)
        .Build();
}
}  // namespace

// The local static is built on first use, which C++ makes thread-safe, and the reference stays
// valid afterwards. The input fields add up to 1 + 1 + 6 = 8 bytes and must keep matching
// HidKeyboardReport.
const std::vector<uint8_t>& CSimKeyboardDevice::ReportDescriptor() {
    // The boot keyboard report: modifiers, reserved byte, six key slots; five LEDs out.
    static const std::vector<uint8_t> kDescriptor = {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
        0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
        0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
        0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
    return kDescriptor;
}

CSimKeyboardDevice::CSimKeyboardDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(IdentityOf(options), DeviceDescriptorOf(IdentityOf(options)), ConfigurationSet(),
                      StandardStrings(IdentityOf(options))) {}

// Both reports are queued in one locked step, so no other injected report can land between press
// and release. HID_KEY_A with HID_MOD_LEFT_SHIFT queues 02 00 04 00 00 00 00 00, then eight zeros.
void CSimKeyboardDevice::InjectKeyPress(uint8_t uchUsage, uint8_t uchModifiers) {
    RunLocked([&] {
        m_dqReports.push_back({uchModifiers, 0, uchUsage, 0, 0, 0, 0, 0});
        m_dqReports.push_back({});
        ServiceLocked();
    });
}

void CSimKeyboardDevice::InjectReport(const HidKeyboardReport& report) {
    RunLocked([&] {
        m_dqReports.push_back(report);
        ServiceLocked();
    });
}

size_t CSimKeyboardDevice::QueuedReports() const {
    std::lock_guard lock(m_mutex);
    return m_dqReports.size();
}

uint8_t CSimKeyboardDevice::LedState() const {
    std::lock_guard lock(m_mutex);
    return m_uchLeds;
}

uint8_t CSimKeyboardDevice::Protocol() const {
    std::lock_guard lock(m_mutex);
    return m_uchProtocol;
}

uint8_t CSimKeyboardDevice::IdleRate() const {
    std::lock_guard lock(m_mutex);
    return m_uchIdle;
}

// Returns to the report protocol and idle rate 0. The LEDs and the reports still queued are kept.
void CSimKeyboardDevice::OnConfigurationChangedLocked() {
    m_uchProtocol = 1;
    m_uchIdle = 0;
}

void CSimKeyboardDevice::ServiceLocked() {
    auto& queue = QueueLocked(SIM_KEYBOARD_EP_IN);
    while (!queue.empty() && !m_dqReports.empty()) {
        // Updated on delivery and not on injection, so GET_REPORT does not reveal reports that
        // still wait. Before the first delivery it is all zeros.
        m_lastReport = m_dqReports.front();
        m_dqReports.pop_front();
        // A short transfer gets only the start of the report: with ulInLength 4, bytes 0 to 3 are
        // sent and the rest is dropped, as the report has already left the queue.
        const size_t n = std::min<size_t>(queue.front().transfer.ulInLength, m_lastReport.size());
        CompleteFrontLocked(SIM_KEYBOARD_EP_IN,
                            UsbTransferResult::InData(std::vector<uint8_t>(m_lastReport.begin(), m_lastReport.begin() + n)));
    }
}

bool CSimKeyboardDevice::OnControlRequestLocked(const UsbSetup& s, const std::vector<uint8_t>& vecOut,
                                                UsbTransferResult& r) {
    if (s.Recipient() != USB_RECIP_INTERFACE || s.wIndex != 0) return false;
    // Descriptor reads are answered before the configuration check below, because a host may fetch
    // them while the device is still unconfigured.
    if (s.Type() == USB_TYPE_STANDARD) {
        if (s.bRequest != USB_REQ_GET_DESCRIPTOR || !s.IsIn()) return false;
        if ((s.wValue >> 8) == USB_DT_HID) r.vecIn = HidDescriptor();
        else if ((s.wValue >> 8) == USB_DT_HID_REPORT) r.vecIn = ReportDescriptor();
        else return false;
        return true;
    }
    if (s.Type() != USB_TYPE_CLASS || !IsConfiguredLocked()) return false;
    // The high byte of wValue selects the report type, so 0x0200 means the output report. The low
    // byte is ignored.
    const uint8_t uchReportType = static_cast<uint8_t>(s.wValue >> 8);
    switch (s.bRequest) {
    case kHidGetReport:
        if (!s.IsIn()) return false;
        if (uchReportType == kReportInput) r.vecIn.assign(m_lastReport.begin(), m_lastReport.end());
        else if (uchReportType == kReportOutput) r.vecIn = {m_uchLeds};
        else return false;
        return true;
    case kHidSetReport:
        // An output report needs at least one byte, both announced and received, since vecOut[0]
        // is read next.
        if (s.IsIn() || uchReportType != kReportOutput || s.wLength < 1 || vecOut.empty()) return false;
        m_uchLeds = vecOut[0];
        return true;
    case kHidGetIdle:
        if (!s.IsIn()) return false;
        r.vecIn = {m_uchIdle};
        return true;
    case kHidSetIdle:
        if (s.IsIn()) return false;
        // The rate is in the high byte: 0x7D00 stores 0x7D. It is only kept for GET_IDLE; no
        // repeated reports are timed from it.
        m_uchIdle = static_cast<uint8_t>(s.wValue >> 8);
        return true;
    case kHidGetProtocol:
        if (!s.IsIn()) return false;
        r.vecIn = {m_uchProtocol};
        return true;
    case kHidSetProtocol:
        // The whole wValue is checked before narrowing; 0x0100 would otherwise be cut to 0 and
        // pass as the boot protocol.
        if (s.IsIn() || s.wValue > 1) return false;
        m_uchProtocol = static_cast<uint8_t>(s.wValue);
        return true;
    default:
        return false;
    }
}

}  // namespace orvex::sim
