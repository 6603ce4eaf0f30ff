#pragma once
// Vendor-class loopback: every bulk OUT transfer (0x01) is echoed on bulk IN
// (0x81). Each OUT transfer is one message; an IN transfer takes the next
// message, or as much of it as fits (the rest stays for the next IN), so short
// and zero-length transfers come back as they went. An IN waits until a
// message exists; an OUT waits while the held data would exceed the buffer.

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_LOOPBACK_EP_OUT = 0x01;
constexpr uint8_t SIM_LOOPBACK_EP_IN = 0x81;

class CSimLoopbackDevice : public CUsbDeviceModel {
public:
    explicit CSimLoopbackDevice(const SimDeviceOptions& options = {});

    uint64_t HeldBytes() const;

protected:
    void ServiceLocked() override;
    void OnConfigurationChangedLocked() override;

private:
    const uint64_t m_ullCapacity;
    std::deque<std::vector<uint8_t>> m_dqMessages;
    size_t m_nFrontOffset = 0;  // bytes of the front message already sent
    uint64_t m_ullHeld = 0;
};

}  // namespace orvex::sim
