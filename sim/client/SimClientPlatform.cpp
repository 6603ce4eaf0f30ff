/*
 * Ties a host stack to a virtual bus as its listener and serves the client's two steps from that
 * bus: look up the device path, then open it for a handle.
 */
#include "sim/client/SimClientPlatform.h"

#include "client/platform/BusErrors.h"

namespace orvex {

CSimClientPlatform::CSimClientPlatform(const CHostStackOptions& options)
    : m_pHost(std::make_shared<CSimHostStack>(options)), m_pBus(CSimVirtualBus::Create(m_pHost)) {}

// Open hands each handle a shared pointer to the bus, so dropping m_pBus need not end it; Shutdown
// ejects the devices while m_pHost still exists.
CSimClientPlatform::~CSimClientPlatform() { m_pBus->Shutdown(); }

bool CSimClientPlatform::GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex,
                                                std::string* pstrPath, uint32_t* pulError) {
    // One bus driver instance, so only index 0 of its class exists.
    if (!(interfaceClass == GUID_DEVINTERFACE_VIRTUAL_BUS) || ulIndex != 0 || !m_pBus->IsInterfacePresent()) {
        *pulError = buserr::ERROR_NO_MORE_ITEMS;
        return false;
    }
    *pstrPath = m_pBus->DevicePath();
    *pulError = 0;
    return true;
}

std::unique_ptr<IVirtualBusHandle> CSimClientPlatform::OpenDeviceInterface(const std::string& strPath,
                                                                           uint32_t* pulError) {
    // Only the path is checked here; the bus itself decides on presence, injected errors and a
    // second open.
    if (strPath != m_pBus->DevicePath()) {
        *pulError = buserr::ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return m_pBus->Open(pulError);
}

std::unique_ptr<CSimClientPlatform> CreateSimClientPlatform(const CHostStackOptions& options) {
    return std::make_unique<CSimClientPlatform>(options);
}

}  // namespace orvex
