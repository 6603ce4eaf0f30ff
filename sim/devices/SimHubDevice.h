#pragma once
// A high-speed hub (device class 09) with four downstream ports: hub
// descriptor, hub and port status, port features. The machine tells it which
// ports hold a device; a powered port shows its connection, and a connection
// change is set in the port's change bits and completes the status-change
// interrupt endpoint with the bitmap of changed ports (bit n: port n).

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_HUB_PORTS = 4;

class CSimHubDevice : public CUsbDeviceModel {
public:
    explicit CSimHubDevice(const SimDeviceOptions& options = {});

    // A device was attached to (or detached from) port uchPort, 1..SIM_HUB_PORTS.
    void SetPortConnected(uint8_t uchPort, bool bConnected);

protected:
    bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                UsbTransferResult& r) override;
    void OnConfigurationChangedLocked() override;
    void ServiceLocked() override;

private:
    uint16_t PortStatusLocked(size_t nIndex) const;
    void SetChangeLocked(size_t nIndex);

    uint16_t m_ausPortStatus[SIM_HUB_PORTS] = {};  // the bits the host sets (power)
    uint16_t m_ausPortChange[SIM_HUB_PORTS] = {};
    bool m_abConnected[SIM_HUB_PORTS] = {};
};

}  // namespace orvex::sim
