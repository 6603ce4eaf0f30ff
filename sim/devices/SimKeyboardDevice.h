#pragma once
// A HID boot keyboard: interface class 3, subclass 1, protocol 1, the boot
// report descriptor, 8-byte input reports on interrupt IN 0x81 (an IN waits
// until a report exists), the LED output report, and the HID class requests
// GET_REPORT, SET_REPORT, GET_IDLE, SET_IDLE, GET_PROTOCOL, SET_PROTOCOL.

#include <array>

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_KEYBOARD_EP_IN = 0x81;
constexpr uint8_t HID_MOD_LEFT_SHIFT = 0x02;
// HID usage IDs of the keyboard page
constexpr uint8_t HID_KEY_A = 0x04;
constexpr uint8_t HID_KEY_ENTER = 0x28;

using HidKeyboardReport = std::array<uint8_t, 8>;

class CSimKeyboardDevice : public CUsbDeviceModel {
public:
    explicit CSimKeyboardDevice(const SimDeviceOptions& options = {});

    // A press and a release: queues the report with the key down, then the
    // all-keys-up report. Reports wait for interrupt IN transfers; a pending
    // one completes at once. Any thread.
    void InjectKeyPress(uint8_t uchUsage, uint8_t uchModifiers = 0);
    // One raw input report.
    void InjectReport(const HidKeyboardReport& report);

    size_t QueuedReports() const;
    uint8_t LedState() const;
    uint8_t Protocol() const;  // 0 boot, 1 report
    uint8_t IdleRate() const;

    static const std::vector<uint8_t>& ReportDescriptor();

protected:
    bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                UsbTransferResult& r) override;
    void ServiceLocked() override;
    void OnConfigurationChangedLocked() override;

private:
    std::deque<HidKeyboardReport> m_dqReports;
    HidKeyboardReport m_lastReport{};
    uint8_t m_uchLeds = 0;
    uint8_t m_uchProtocol = 1;
    uint8_t m_uchIdle = 0;
};

}  // namespace orvex::sim
