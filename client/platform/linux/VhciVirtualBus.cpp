#include "client/platform/linux/VhciVirtualBus.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

using namespace buserr;

class CVhciBusHandle final : public IVirtualBusHandle {
public:
    explicit CVhciBusHandle(std::shared_ptr<CVhciVirtualBus> pBus) : m_pBus(std::move(pBus)) {}
    ~CVhciBusHandle() override { m_pBus->CloseHandle(); }

protected:
    bool DoControl(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                   uint32_t* pulReturned, uint32_t* pulError) override {
        return m_pBus->Control(ulCode, pIn, ulInLen, pOut, ulOutLen, pulReturned, pulError);
    }

private:
    const std::shared_ptr<CVhciVirtualBus> m_pBus;
};

std::shared_ptr<CVhciVirtualBus> CVhciVirtualBus::Create(std::shared_ptr<IVhciSystem> pSystem,
                                                         const CVhciBusOptions& options) {
    return std::shared_ptr<CVhciVirtualBus>(new CVhciVirtualBus(std::move(pSystem), options));
}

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
    return std::make_unique<CVhciBusHandle>(shared_from_this());
}

void CVhciVirtualBus::CloseHandle() {
    std::lock_guard lock(m_mutex);
    m_bOpen = false;
}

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

std::shared_ptr<CVhciBusDevice> CVhciVirtualBus::FindDevice(uint32_t ulSerialNo) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapDevices.find(ulSerialNo);
    return it == m_mapDevices.end() ? nullptr : it->second;
}

std::shared_ptr<CVhciBusDevice> CVhciVirtualBus::FindBySerialInput(const uint8_t* pIn, uint32_t ulInLen,
                                                                   uint32_t* pulError) const {
    if (ulInLen < BUS_SERIAL_INPUT_SIZE) {
        *pulError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto pDevice = FindDevice(GetU32(pIn));
    if (!pDevice) *pulError = ERROR_NO_SUCH_DEVICE;
    return pDevice;
}

bool CVhciVirtualBus::Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                              uint32_t* pulReturned, uint32_t* pulError) {
    *pulReturned = 0;
    *pulError = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_bShutDown) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
    }
    if ((ulInLen && !pIn) || (ulOutLen && !pOut)) {
        *pulError = ERROR_INVALID_PARAMETER;
        return false;
    }
    const auto* pInBytes = static_cast<const uint8_t*>(pIn);
    auto* pOutBytes = static_cast<uint8_t*>(pOut);
    switch (ulCode) {
        case IOCTL_BUSENUM_PLUGIN_HARDWARE: return PlugIn(pInBytes, ulInLen, pulError);
        case IOCTL_BUSENUM_EJECT_HARDWARE: return Eject(pInBytes, ulInLen, pulError);
        case IOCTL_BUSPDO_REGISTER_EVENTS: {
            if (ulInLen != BUS_REGISTER_EVENTS_SIZE) break;
            const auto pDevice = FindBySerialInput(pInBytes, ulInLen, pulError);
            if (!pDevice) return false;
            const uint64_t ullHandle = GetU64(pInBytes + busevents::EventHandle);
            if (!CEvent::FromHandleValue(ullHandle)) {
                *pulError = ERROR_INVALID_HANDLE;
                return false;
            }
            pDevice->RegisterEvent(ullHandle);
            return true;
        }
        case IOCTL_BUSPDO_GET_PACKET_SIZE: {
            if (ulInLen != BUS_SERIAL_INPUT_SIZE) break;
            if (ulOutLen < BUS_PACKET_SIZE_OUTPUT_SIZE) {
                *pulError = ERROR_INSUFFICIENT_BUFFER;
                return false;
            }
            const auto pDevice = FindBySerialInput(pInBytes, ulInLen, pulError);
            uint32_t ulSize = 0;
            if (!pDevice || !pDevice->NextPacketSize(&ulSize, pulError)) return false;
            PutU32(pOutBytes, ulSize);
            *pulReturned = BUS_PACKET_SIZE_OUTPUT_SIZE;
            return true;
        }
        case IOCTL_BUSPDO_READ_PACKET: {
            if (ulInLen != BUS_SERIAL_INPUT_SIZE) break;
            const auto pDevice = FindBySerialInput(pInBytes, ulInLen, pulError);
            return pDevice && pDevice->ReadPacket(pOutBytes, ulOutLen, pulReturned, pulError);
        }
        case IOCTL_BUSPDO_WRITE_PACKET: {
            constexpr uint32_t kMin = BUS_WRITE_HEADER_SIZE + urb64::MinPacketSize;
            if (ulInLen < kMin) break;
            const uint8_t* pPacket = pInBytes + buswrite::Packet;
            const uint32_t ulPacketLen = ulInLen - BUS_WRITE_HEADER_SIZE;
            const uint32_t ulUrbLen = GetU16(pPacket + urb64::UrbLength);
            if (GetU32(pPacket + urb64::PacketLength) != ulPacketLen ||
                GetU32(pPacket + urb64::WordA) != URB_PACKET_KIND_COMPLETION || ulUrbLen < urb64::UrbHeaderSize ||
                URB_PACKET_HEADER64_SIZE + ulUrbLen > ulPacketLen)
                break;
            const auto pDevice = FindBySerialInput(pInBytes, ulInLen, pulError);
            return pDevice && pDevice->WriteCompletion(pPacket, ulPacketLen, pulError);
        }
        default: *pulError = ERROR_INVALID_FUNCTION; return false;
    }
    *pulError = ERROR_INVALID_PARAMETER;
    return false;
}

bool CVhciVirtualBus::PlugIn(const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    if (ulInLen != BUS_PLUGIN_REQUEST_SIZE || GetU32(pIn + busplugin::Size) != BUS_PLUGIN_REQUEST_SIZE ||
        ReadBusMultiString(pIn + busplugin::HardwareIds, BUS_ID_FIELD_BYTES).empty()) {
        *pulError = ERROR_INVALID_PARAMETER;
        return false;
    }
    const uint32_t ulSerialNo = GetU32(pIn + busplugin::SerialNo);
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
    pDevice->Start();
    return true;
}

bool CVhciVirtualBus::Eject(const uint8_t* pIn, uint32_t ulInLen, uint32_t* pulError) {
    if (ulInLen != BUS_EJECT_REQUEST_SIZE || GetU32(pIn + buseject::Size) != BUS_EJECT_REQUEST_SIZE) {
        *pulError = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::lock_guard plugLock(m_plugMutex);
    std::shared_ptr<CVhciBusDevice> pDevice;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapDevices.find(GetU32(pIn + buseject::SerialNo));
        if (it == m_mapDevices.end()) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
        pDevice = std::move(it->second);
        m_mapDevices.erase(it);
    }
    pDevice->Eject();
    return true;
}

// ---- Platform -------------------------------------------------------------------------------

CVhciClientPlatform::CVhciClientPlatform(std::shared_ptr<IVhciSystem> pSystem, const CVhciBusOptions& options)
    : m_pBus(CVhciVirtualBus::Create(std::move(pSystem), options)) {}

CVhciClientPlatform::~CVhciClientPlatform() { m_pBus->Shutdown(); }

bool CVhciClientPlatform::GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex,
                                                 std::string* pstrPath, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    if (interfaceClass == GUID_DEVINTERFACE_VIRTUAL_BUS && ulIndex == 0) {
        if (!m_bLoadTried && !m_pBus->Ports().IsLoaded()) {
            m_bLoadTried = true;
            std::string strProblem;
            if (!m_pBus->Ports().EnsureLoaded(&strProblem))
                LogMessage(LOG_CHANNEL | LOG_ERROR, "CVhciClientPlatform %s", strProblem.c_str());
        }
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
    const std::string strAttach = m_pBus->Ports().AttachFile();
    if (strAttach.empty() || strAttach.substr(0, strAttach.rfind('/')) != strPath) {
        *pulError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return m_pBus->Open(pulError);
}

std::unique_ptr<CVhciClientPlatform> CreateVhciClientPlatform(const CVhciBusOptions& options) {
    return std::make_unique<CVhciClientPlatform>(std::make_shared<CLinuxVhciSystem>(), options);
}

bool CheckVhciUsable(IVhciSystem& system, std::string* pstrProblem) {
    CVhciPorts ports(system);
    if (!ports.EnsureLoaded(pstrProblem)) return false;
    const std::string strAttach = ports.AttachFile();
    if (strAttach.empty()) {
        *pstrProblem = "vhci-hcd is loaded but has no attach file under " + system.PlatformRoot();
        return false;
    }
    if (const int nError = system.CheckWritable(strAttach)) {
        *pstrProblem = "attaching devices needs root: " + strAttach + " is not writable (" + std::strerror(nError) +
                       "); run as root, or use --list or --simulate";
        return false;
    }
    return true;
}

}  // namespace orvex
