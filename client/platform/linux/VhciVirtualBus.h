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
#include "client/platform/VirtualBusDispatch.h"
#include "client/platform/linux/VhciBusDevice.h"
#include "client/platform/linux/VhciPorts.h"
#include "client/platform/linux/VhciSystem.h"

namespace orvex {

class CVhciVirtualBus final : public IVirtualBusDriver, public std::enable_shared_from_this<CVhciVirtualBus> {
public:
    static std::shared_ptr<CVhciVirtualBus> Create(std::shared_ptr<IVhciSystem> pSystem,
                                                   const CVhciBusOptions& options = {});
    ~CVhciVirtualBus() override;
    CVhciVirtualBus(const CVhciVirtualBus&) = delete;
    CVhciVirtualBus& operator=(const CVhciVirtualBus&) = delete;

    CVhciPorts& Ports() { return m_ports; }
    // Exclusive: ERROR_SHARING_VIOLATION while a handle is open,
    // ERROR_FILE_NOT_FOUND once shut down.
    std::unique_ptr<IVirtualBusHandle> Open(uint32_t* pulError);
    bool Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                 uint32_t* pulReturned, uint32_t* pulError) override;
    // Ejects every device. Idempotent; the destructor runs it.
    void Shutdown();

    std::shared_ptr<CVhciBusDevice> FindDevice(uint32_t ulSerialNo) const;

private:
    CVhciVirtualBus(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options);

    // IVirtualBusDriver: reached through the handle and the shared decoder.
    void CloseHandle() override;
    // The IDs are not kept: the device's own descriptors name it to the kernel.
    bool PlugIn(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                std::vector<std::u16string> aCompatibleIds, uint32_t* pulError) override;
    bool EjectSerial(uint32_t ulSerialNo, uint32_t* pulError) override;
    std::shared_ptr<IVirtualBusDevice> FindBusDevice(uint32_t ulSerialNo) const override;
    bool SignalsOutsideItsLocks() const override { return true; }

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
