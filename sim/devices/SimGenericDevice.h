#pragma once
// A device with control requests only: one vendor interface without
// endpoints. Vendor request 0x01 (IN) reads back the bytes that vendor request
// 0x02 (OUT) stored, up to 64.

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_GENERIC_VENDOR_READ = 0x01;
constexpr uint8_t SIM_GENERIC_VENDOR_WRITE = 0x02;

class CSimGenericDevice : public CUsbDeviceModel {
public:
    explicit CSimGenericDevice(const SimDeviceOptions& options = {});

protected:
    bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                UsbTransferResult& r) override;

private:
    std::vector<uint8_t> m_vecVendorData;
};

}  // namespace orvex::sim
