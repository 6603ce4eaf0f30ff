#pragma once
// The client's virtual bus on Linux: the kernel's vhci-hcd behind the bus
// driver's interface (client/platform/VirtualBus.h). Each plugged-in device is
// a CVhciBusDevice; the bus keeps them until they are ejected or the bus
// shuts down, whether or not a handle is open.
//
// The interface path is the vhci controller folder holding the attach file.
// PLUGIN_HARDWARE fails with ERROR_GEN_FAILURE when vhci-hcd is missing or
// no port of either hub is free; a device whose attach fails later (no free
// port of its own speed, the attach refused) stays on the bus as Failed,
// with the reason in the log.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/platform/VirtualBus.h"
#include "client/platform/linux/VhciBusDevice.h"
#include "client/platform/linux/VhciPorts.h"
#include "client/platform/linux/VhciSystem.h"

namespace orvex {

class CVhciVirtualBus : public std::enable_shared_from_this<CVhciVirtualBus> {
public:
    static std::shared_ptr<CVhciVirtualBus> Create(std::shared_ptr<IVhciSystem> pSystem,
                                                   const CVhciBusOptions& options = {});
    ~CVhciVirtualBus();
    CVhciVirtualBus(const CVhciVirtualBus&) = delete;
    CVhciVirtualBus& operator=(const CVhciVirtualBus&) = delete;

    CVhciPorts& Ports() { return m_ports; }
    // Exclusive: ERROR_SHARING_VIOLATION while a handle is open,
    // ERROR_FILE_NOT_FOUND once shut down.
    std::unique_ptr<IVirtualBusHandle> Open(uint32_t* pulError);
    bool Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                 uint32_t* pulReturned, uint32_t* pulError);
    // Ejects every device. Idempotent; the destructor runs it.
    void Shutdown();

    std::shared_ptr<CVhciBusDevice> FindDevice(uint32_t ulSerialNo) const;

private:
    CVhciVirtualBus(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options);
    friend class CVhciBusHandle;
    void CloseHandle();

    bool PlugIn(const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError);
    bool Eject(const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError);
    std::shared_ptr<CVhciBusDevice> FindBySerialInput(const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) const;

    const std::shared_ptr<IVhciSystem> m_pSystem;
    const CVhciBusOptions m_options;
    CVhciPorts m_ports;

    std::mutex m_plugMutex;  // one plug-in or eject at a time
    mutable std::mutex m_mutex;
    bool m_bShutDown = false;
    bool m_bOpen = false;
    uint32_t m_ulNextDevId;
    std::map<uint32_t, std::shared_ptr<CVhciBusDevice>> m_mapDevices;
};

// The client platform over vhci-hcd: one bus, found when the module is
// loaded (the platform tries modprobe once when it is not).
class CVhciClientPlatform final : public IClientPlatform {
public:
    explicit CVhciClientPlatform(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options = {});
    ~CVhciClientPlatform() override;

    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex, std::string* pstrPath,
                                uint32_t* pulError) override;
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string& strPath, uint32_t* pulError) override;

    CVhciVirtualBus& Bus() { return *m_pBus; }

private:
    std::shared_ptr<CVhciVirtualBus> m_pBus;
    bool m_bLoadTried = false;
    std::mutex m_mutex;
};

std::unique_ptr<CVhciClientPlatform> CreateVhciClientPlatform(const CVhciBusOptions& options = {});

// Whether this process can attach devices through vhci-hcd (loading the
// module when it is missing); false with a message for the user.
bool CheckVhciUsable(IVhciSystem& system, std::string* pstrProblem);

}  // namespace orvex
