/*
 * Presents the kernel's vhci-hcd as the client's virtual bus. A client asks the platform for the
 * interface path and opens it for the one handle; Control then passes requests to the shared
 * decoder, which calls back into the bus to plug in, eject or find devices. m_plugMutex spans a
 * whole plug-in, eject or shutdown, while m_mutex guards the flags and the device map for short
 * moments. Where both are needed, m_plugMutex comes first.
 */
#include "client/platform/linux/VhciVirtualBus.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/platform/BusErrors.h"
#include "common/protocol/Log.h"

namespace orvex {

using namespace buserr;

std::shared_ptr<CVhciVirtualBus> CVhciVirtualBus::Create(std::shared_ptr<IVhciSystem> pSystem,
                                                         const CVhciBusOptions& options) {
    // std::make_shared could not reach the private constructor. Open relies on the shared owner
    // made here, since it calls shared_from_this.
    return std::shared_ptr<CVhciVirtualBus>(new CVhciVirtualBus(std::move(pSystem), options));
}

// The low 16 bits of the process id form the high half, and PlugIn adds one before each use:
// process 4660 (0x1234) starts at 0x12340000 and its first device gets 0x12340001. m_ports is
// built from *m_pSystem, so m_pSystem must stay declared before it.
CVhciVirtualBus::CVhciVirtualBus(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options)
    : m_pSystem(std::move(pSystem)),
      m_options(options),
      m_ports(*m_pSystem),
      // Opaque to the kernel; distinct per process so a port can be told apart by it.
      m_ulNextDevId((static_cast<uint32_t>(::getpid()) & 0xFFFF) << 16) {}

CVhciVirtualBus::~CVhciVirtualBus() { Shutdown(); }

std::unique_ptr<IVirtualBusHandle> CVhciVirtualBus::Open(uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    if (m_bShutDown) {
        *pulError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (m_bOpen) {
        *pulError = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    m_bOpen = true;
    *pulError = 0;
    return std::make_unique<CVirtualBusHandle>(shared_from_this());
}

void CVhciVirtualBus::CloseHandle() {
    std::lock_guard lock(m_mutex);
    m_bOpen = false;
}

// The map is emptied under m_mutex, but the devices are ejected after its release, so lookups and
// handle calls need not wait for them. A second run finds an empty map.
void CVhciVirtualBus::Shutdown() {
    std::lock_guard plugLock(m_plugMutex);
    std::map<uint32_t, std::shared_ptr<CVhciBusDevice>> mapDevices;
    {
        std::lock_guard lock(m_mutex);
        m_bShutDown = true;
        mapDevices.swap(m_mapDevices);
    }
    for (auto& [ulSerial, pDevice] : mapDevices) pDevice->Eject();
}

// Locks m_mutex, which is not recursive, so a caller must not hold it; PlugIn calls this under
// m_plugMutex alone. The shared pointer keeps the device alive for the caller even if it is
// ejected meanwhile.
std::shared_ptr<CVhciBusDevice> CVhciVirtualBus::FindDevice(uint32_t ulSerialNo) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapDevices.find(ulSerialNo);
    return it == m_mapDevices.end() ? nullptr : it->second;
}

std::shared_ptr<IVirtualBusDevice> CVhciVirtualBus::FindBusDevice(uint32_t ulSerialNo) const {
    return FindDevice(ulSerialNo);
}

bool CVhciVirtualBus::Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                              uint32_t* pulReturned, uint32_t* pulError) {
    *pulReturned = 0;
    *pulError = 0;
    {
        // The lock ends with this block because the dispatch below leads back to methods that take
        // m_mutex themselves; holding it across that call would deadlock.
        std::lock_guard lock(m_mutex);
        if (m_bShutDown) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
    }
    return DispatchBusControl(*this, ulCode, pIn, ulInLen, pOut, ulOutLen, pulReturned, pulError);
}

bool CVhciVirtualBus::PlugIn(uint32_t ulSerialNo, std::vector<std::u16string> /*aHardwareIds*/,
                             std::vector<std::u16string> /*aCompatibleIds*/, uint32_t* pulError) {
    std::lock_guard plugLock(m_plugMutex);
    if (FindDevice(ulSerialNo)) {
        *pulError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // The speed is known only once the device answers, so here only a bus
    // with no free port at all is refused.
    if (!m_ports.HasFreePort(false) && !m_ports.HasFreePort(true)) {
        LogMessage(LOG_CHANNEL | LOG_ERROR, "CVhciVirtualBus::PlugIn no free vhci port (vhci-hcd %s)",
                   m_ports.IsLoaded() ? "has every port in use" : "is not loaded");
        *pulError = ERROR_GEN_FAILURE;
        return false;
    }
    std::shared_ptr<CVhciBusDevice> pDevice;
    {
        std::lock_guard lock(m_mutex);
        const uint32_t ulDevId = ++m_ulNextDevId;
        pDevice = std::make_shared<CVhciBusDevice>(ulSerialNo, ulDevId, m_ports, m_options);
        m_mapDevices.emplace(ulSerialNo, pDevice);
    }
    // The device is already in the map, so it can be found by its serial from the moment it
    // starts. True means started, not yet attached.
    pDevice->Start();
    return true;
}

bool CVhciVirtualBus::EjectSerial(uint32_t ulSerialNo, uint32_t* pulError) {
    std::lock_guard plugLock(m_plugMutex);
    std::shared_ptr<CVhciBusDevice> pDevice;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapDevices.find(ulSerialNo);
        if (it == m_mapDevices.end()) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
        // Taken out of the map before the eject, so lookups stop finding it at once. m_plugMutex
        // is still held, so the serial can be plugged in again only after Eject returns.
        pDevice = std::move(it->second);
        m_mapDevices.erase(it);
    }
    pDevice->Eject();
    return true;
}

// ---- Platform -------------------------------------------------------------------------------

CVhciClientPlatform::CVhciClientPlatform(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options)
    : m_pBus(CVhciVirtualBus::Create(std::move(pSystem), options)) {}

// Others may still share ownership of the bus, so dropping m_pBus alone need not eject the
// devices.
CVhciClientPlatform::~CVhciClientPlatform() { m_pBus->Shutdown(); }

bool CVhciClientPlatform::GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex,
                                                 std::string* pstrPath, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    if (interfaceClass == GUID_DEVINTERFACE_VIRTUAL_BUS && ulIndex == 0) {
        if (!m_bLoadTried && !m_pBus->Ports().IsLoaded()) {
            // Set before the attempt, so a failed load is not repeated each time a caller looks
            // for the bus.
            m_bLoadTried = true;
            std::string strProblem;
            if (!m_pBus->Ports().EnsureLoaded(&strProblem))
                LogMessage(LOG_CHANNEL | LOG_ERROR, "CVhciClientPlatform %s", strProblem.c_str());
        }
        // Asked on each call, whether or not a load was tried. An attach file
        // /sys/devices/platform/vhci_hcd.0/attach gives the path /sys/devices/platform/vhci_hcd.0.
        const std::string strAttach = m_pBus->Ports().AttachFile();
        if (!strAttach.empty()) {
            *pstrPath = strAttach.substr(0, strAttach.rfind('/'));
            *pulError = 0;
            return true;
        }
    }
    *pulError = ERROR_NO_MORE_ITEMS;
    return false;
}

std::unique_ptr<IVirtualBusHandle> CVhciClientPlatform::OpenDeviceInterface(const std::string& strPath,
                                                                            uint32_t* pulError) {
    // The folder is worked out afresh and compared as plain text, so a path from an earlier lookup
    // fails once the controller is gone, and so does one with a trailing slash.
    const std::string strAttach = m_pBus->Ports().AttachFile();
    if (strAttach.empty() || strAttach.substr(0, strAttach.rfind('/')) != strPath) {
        *pulError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return m_pBus->Open(pulError);
}

std::unique_ptr<CVhciClientPlatform> CreateVhciClientPlatform(const CVhciBusOptions& options) {
    return std::make_unique<CVhciClientPlatform>(CreateVhciSystem(), options);
}

// Stops at the first obstacle, in the order a user must clear them: module, attach file, write
// permission. It uses its own CVhciPorts, so no bus is needed.
bool CheckVhciUsable(IVhciSystem& system, std::string* pstrProblem) {
    CVhciPorts ports(system);
    if (!ports.EnsureLoaded(pstrProblem)) return false;
    const std::string strAttach = ports.AttachFile();
    if (strAttach.empty()) {
        *pstrProblem = "vhci-hcd is loaded but has no attach file under " + system.PlatformRoot();
        return false;
    }
    if (const int nError = system.CheckWritable(strAttach)) {
        *pstrProblem = "attaching devices needs root or the orvex group: " + strAttach + " is not writable (" +
                       std::strerror(nError) +
                       "); run as root, or as a member of the orvex group with orvex-vhci-helper.socket running, "
                       "or use --list or --simulate";
        return false;
    }
    return true;
}

}  // namespace orvex
