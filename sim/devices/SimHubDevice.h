#pragma once
// A high-speed hub (device class 09) with four empty downstream ports: hub
// descriptor, hub and port status, port features; its status-change
// interrupt endpoint stays pending since nothing is ever attached below it.

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_HUB_PORTS = 4;

class CSimHubDevice : public CUsbDeviceModel {
public:
    explicit CSimHubDevice(const SimDeviceOptions& options = {});

protected:
    bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                UsbTransferResult& r) override;
    void OnConfigurationChangedLocked() override;

private:
    uint16_t m_ausPortStatus[SIM_HUB_PORTS] = {};
};

}  // namespace orvex::sim
