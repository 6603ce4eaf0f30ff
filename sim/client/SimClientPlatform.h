#pragma once
// The client platform on the simulated machine: one virtual bus driver with
// its interface present, and the host stack that drives whatever is plugged
// into it. Programs and tests build it through CreateSimClientPlatform and
// hand it to the client engine as its IClientPlatform; tests keep the
// concrete type to inspect and steer the bus and read the host's results.

#include <memory>

#include "client/platform/VirtualBus.h"
#include "sim/client/HostStackOptions.h"
#include "sim/client/SimHostStack.h"
#include "sim/client/SimVirtualBus.h"

namespace orvex {

class CSimClientPlatform final : public IClientPlatform {
public:
    explicit CSimClientPlatform(const CHostStackOptions& options = {});
    // Unloads the bus: every device is ejected and every host thread joined.
    ~CSimClientPlatform() override;

    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex, std::string* pstrPath,
                                uint32_t* pulError) override;
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string& strPath, uint32_t* pulError) override;

    CSimVirtualBus& Bus() { return *m_pBus; }
    CSimHostStack& Host() { return *m_pHost; }

private:
    std::shared_ptr<CSimHostStack> m_pHost;
    std::shared_ptr<CSimVirtualBus> m_pBus;
};

std::unique_ptr<CSimClientPlatform> CreateSimClientPlatform(const CHostStackOptions& options = {});

}  // namespace orvex
