#include "client/engine/LocalDevice.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/Packet.h"

namespace orvex::client {

namespace {
constexpr uint32_t LOG_DEV_INFO = 0x45;
constexpr uint32_t LOG_DEV_ERROR = 0x43;

// Set while this thread writes a completion to the bus for the engine.
thread_local bool t_bInEngineWrite = false;

// The first string of an ID field, for the log.
std::string FirstId(const std::array<uint8_t, BUS_ID_FIELD_BYTES>& field) {
    return Utf16ToUtf8(ReadFixedUtf16Bytes(field.data(), field.size()));
}
}  // namespace

std::atomic<uint16_t> CLocalDevice::s_usSerialCounter{0};
std::mutex CLocalDevice::s_busMutex;
std::shared_ptr<IVirtualBusHandle> CLocalDevice::m_hVirtualBus;

CLocalDevice::CLocalDevice(std::shared_ptr<CServerLink> hConnection, uint8_t uchDeviceId, const void* pHardwareId,
                           const void* pCompatibleId)
    : m_hConnection(std::move(hConnection)) {
    const uint16_t usCounter = s_usSerialCounter.fetch_add(1);
    m_ulSerialNo = (static_cast<uint32_t>(usCounter) << 16) | uchDeviceId;
    if (pHardwareId) std::memcpy(m_szHardwareId.data(), pHardwareId, m_szHardwareId.size());
    if (pCompatibleId) std::memcpy(m_szCompatibleId.data(), pCompatibleId, m_szCompatibleId.size());
    try {
        m_hDataEvent = CEvent::Create(EventReset::Auto);
    } catch (const std::bad_alloc&) {
        // The registration then names no event and PlugIn fails there.
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::CLocalDevice CreateEvent Failed! %X", ENOMEM);
    }
    if (m_hDataEvent) m_hDataEvent->SetSignalFilter([this] { return DrainOnSignal(); });
}

CLocalDevice::~CLocalDevice() {
    if (m_bPluggedIn) {
        PlugOut();
        return;
    }
    if (m_hDataEvent) m_hDataEvent->SetSignalFilter({});
    m_bStopReader = true;
    if (m_hDataEvent) m_hDataEvent->Set();
    m_hReadThread.Join();
}

std::shared_ptr<IVirtualBusHandle> CLocalDevice::BusHandle() {
    std::lock_guard lock(s_busMutex);
    return m_hVirtualBus;
}

void CLocalDevice::OpenVirtualBus(IClientPlatform& platform) {
    LogMessage(LOG_DEV_INFO, "CLocalDevice::OpenVirtualBus [enter]");
    std::string strPath;
    uint32_t ulError = 0;
    if (!platform.GetDeviceInterfacePath(GUID_DEVINTERFACE_VIRTUAL_BUS, 0, &strPath, &ulError)) {
        // The device set exists here but holds no interface of the class.
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::OpenVirtualBus SetupDiEnumDeviceInterfaces Failed! %X", ulError);
    } else if (std::unique_ptr<IVirtualBusHandle> pHandle = platform.OpenDeviceInterface(strPath, &ulError)) {
        std::lock_guard lock(s_busMutex);
        m_hVirtualBus = std::move(pHandle);
    } else {
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::OpenVirtualBus CreateFile Failed! %X", ulError);
    }
    LogMessage(LOG_DEV_INFO, "CLocalDevice::OpenVirtualBus [exit]");
}

void CLocalDevice::CloseVirtualBus() {
    LogMessage(LOG_DEV_INFO, "CLocalDevice::CloseVirtualBus [enter]");
    std::shared_ptr<IVirtualBusHandle> pHandle;
    {
        std::lock_guard lock(s_busMutex);
        pHandle = std::move(m_hVirtualBus);
        m_hVirtualBus.reset();
    }
    pHandle.reset();  // closed outside the lock; a device still plugged in keeps its own reference
    LogMessage(LOG_DEV_INFO, "CLocalDevice::CloseVirtualBus [exit]");
}

bool CLocalDevice::IsVirtualBusOpen() { return BusHandle() != nullptr; }

bool CLocalDevice::PlugIn() {
    LogMessage(LOG_DEV_INFO, "CLocalDevice::PlugIn [enter]");
    bool bRetVal = false;
    uint32_t ulError = 0;
    uint32_t ulReturned = 0;
    m_pBus = BusHandle();
    if (!m_pBus) {
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::PlugIn m_hVirtualBus Invalid!");
    } else {
        // Both ID fields go whole, as the record holds them.
        BusPluginRequest request{};
        PutU32(request.data() + busplugin::Size, BUS_PLUGIN_REQUEST_SIZE);
        PutU32(request.data() + busplugin::SerialNo, m_ulSerialNo);
        std::memcpy(request.data() + busplugin::HardwareIds, m_szHardwareId.data(), BUS_ID_FIELD_BYTES);
        std::memcpy(request.data() + busplugin::CompatibleIds, m_szCompatibleId.data(), BUS_ID_FIELD_BYTES);
        LogMessage(LOG_DEV_INFO, "CLocalDevice::PlugIn [info] HW ID=[%s] Compat ID=[%s]", FirstId(m_szHardwareId).c_str(),
                   FirstId(m_szCompatibleId).c_str());
        if (!m_pBus->Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, request.data(), static_cast<uint32_t>(request.size()), nullptr,
                             0, &ulReturned, &ulError)) {
            LogMessage(LOG_DEV_ERROR, "CLocalDevice::PlugIn IOCTL_BUSENUM_PLUGIN_HARDWARE Failed! %X", ulError);
        } else {
            m_bPluggedIn = true;
            if (m_hDataEvent) m_hDataEvent->Reset();
            const BusRegisterEventsRequest registration =
                BuildBusRegisterEvents(m_ulSerialNo, m_hDataEvent ? m_hDataEvent->HandleValue() : 0);
            if (!m_pBus->Control(IOCTL_BUSPDO_REGISTER_EVENTS, registration.data(),
                                 static_cast<uint32_t>(registration.size()), nullptr, 0, &ulReturned, &ulError)) {
                LogMessage(LOG_DEV_ERROR, "CLocalDevice::PlugIn IOCTL_BUSPDO_REGISTER_EVENTS Failed!");
                PlugOut();
            } else {
                m_bStopReader = false;
                if (!m_hReadThread.Start([this] { DataReadThread(this); })) {
                    LogMessage(LOG_DEV_ERROR, "CLocalDevice::OpenDevice CreateThread Failed! %X", EAGAIN);
                    PlugOut();
                } else {
                    if (m_pBus->SignalsOutsideItsLocks()) m_bDrainOnSignal = true;
                    bRetVal = true;
                }
            }
        }
    }
    LogMessage(LOG_DEV_INFO, "CLocalDevice::PlugIn [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

bool CLocalDevice::PlugOut() {
    LogMessage(LOG_DEV_INFO, "CLocalDevice::PlugOut [enter]");
    // From here the reader alone drains, and no queuing thread is left in
    // this device once the filter is cleared.
    m_bDrainOnSignal = false;
    if (m_hDataEvent) m_hDataEvent->SetSignalFilter({});
    bool bRetVal = false;
    const std::shared_ptr<IVirtualBusHandle> pBus = m_pBus ? m_pBus : BusHandle();
    if (!pBus) {
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::PlugOut m_hVirtualBus Invalid!");
    } else {
        const BusEjectRequest request = BuildBusEjectRequest(m_ulSerialNo);
        uint32_t ulReturned = 0;
        bRetVal = pBus->Control(IOCTL_BUSENUM_EJECT_HARDWARE, request.data(), static_cast<uint32_t>(request.size()),
                                nullptr, 0, &ulReturned);
        if (!bRetVal) LogMessage(LOG_DEV_ERROR, "CLocalDevice::PlugOut IOCTL_BUSENUM_EJECT_HARDWARE Failed!");
    }
    m_bPluggedIn = false;
    // The reader is typically waiting for the event: wake it so it sees the stop.
    m_bStopReader = true;
    if (m_hDataEvent) m_hDataEvent->Set();
    m_hReadThread.Join();
    LogMessage(LOG_DEV_INFO, "CLocalDevice::PlugOut [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

bool CLocalDevice::WriteData(const uint8_t* pData, uint32_t ulLength) {
    const std::shared_ptr<IVirtualBusHandle> pBus = m_pBus ? m_pBus : BusHandle();
    if (!pBus) {
        LogMessage(LOG_DEV_ERROR, "CLocalDevice::WriteData m_hVirtualBus is INVALID!");
        return false;
    }
    t_bInEngineWrite = true;
    const bool bRetVal = pBus->WriteCompletion(m_ulSerialNo, pData, ulLength);
    t_bInEngineWrite = false;
    if (!bRetVal) LogMessage(LOG_DEV_ERROR, "CLocalDevice::WriteData IOCTL_BUSPDO_WRITE_PACKET Failed!");
    return bRetVal;
}

void CLocalDevice::DataReadThread(CLocalDevice* pDevice) {
    for (;;) {
        pDevice->m_hDataEvent->Wait();
        if (pDevice->m_bStopReader) return;
        // The queuing thread may be draining: wait for it in steps, so a stop
        // is never held up by it.
        while (!pDevice->m_drainMutex.Lock(5))
            if (pDevice->m_bStopReader) return;
        const bool bGoOn = pDevice->DrainQueue();
        pDevice->m_drainMutex.Unlock();
        if (!bGoOn) return;
    }
}

bool CLocalDevice::DrainOnSignal() {
    // Not on the engine's own threads: a completion written to the bus may
    // queue a new request at once, under locks the send path needs.
    if (!m_bDrainOnSignal || t_bInEngineWrite || !m_drainMutex.Lock(0)) return false;
    const bool bGoOn = DrainQueue();
    m_drainMutex.Unlock();
    // A failure is the reader's to meet: the signal wakes it and it ends on it.
    return bGoOn;
}

bool CLocalDevice::DrainQueue() {
    // Drain the queue; wait again only when the driver reports no packet.
    // Each packet is moved out of the driver's queue and sent from there.
    for (;;) {
        uint32_t ulError = 0;
        uint32_t ulDataSize = 0;
        // A size no URB_REQ can carry is refused like an allocation that fails.
        if (!m_pBus->TakePacket(m_ulSerialNo, MAX_URB_PACKET_SIZE, m_vecPacket, &ulError, &ulDataSize)) {
            if (ulError == buserr::ERROR_NO_MORE_ITEMS) return true;
            if (ulError == buserr::ERROR_INSUFFICIENT_BUFFER)
                LogMessage(LOG_DEV_ERROR, "CLocalDevice::DataReadThread malloc(ulDataSize=%d) Failed!",
                           static_cast<int>(ulDataSize));
            else
                LogMessage(LOG_DEV_ERROR,
                           "CLocalDevice::DataReadThread IOCTL_BUSPDO_READ_PACKET Failed! ulDataSize = %d, dwBytesRet = %d",
                           static_cast<int>(ulDataSize), static_cast<int>(m_vecPacket.size()));
            return false;
        }
        if (m_pfnNotifyCallback && m_hConnection)
            m_pfnNotifyCallback(*m_hConnection, m_ulSerialNo, static_cast<uint32_t>(m_vecPacket.size()),
                                m_vecPacket.data());
        else
            LogMessage(LOG_DEV_ERROR, "CLocalDevice::DataReadThread m_pfnNotifyCallback Not Registered!");
        if (m_bStopReader) return false;
    }
}

}  // namespace orvex::client
