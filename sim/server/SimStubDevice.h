#pragma once
// The simulated stub driver's device object: the stub's device object over a
// simulated device, with the sim's fault injection on its control requests.

#include <cstdint>
#include <memory>

#include "server/platform/stub/StubDeviceObject.h"
#include "sim/devices/UsbDevice.h"
#include "sim/server/SimFaults.h"

namespace orvex::sim {

class CSimStubDevice : public CStubDeviceObject {
public:
    // faults may be null (no faults are made).
    static std::shared_ptr<CSimStubDevice> Create(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber,
                                                  std::shared_ptr<CSimFaults> faults = nullptr);

    const std::shared_ptr<IUsbDevice>& Device() const { return m_device; }

protected:
    uint32_t BeforeControl(uint32_t ulCode) override;

private:
    CSimStubDevice(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber, std::shared_ptr<CSimFaults> faults);

    const std::shared_ptr<IUsbDevice> m_device;
    const std::shared_ptr<CSimFaults> m_faults;
};

}  // namespace orvex::sim
