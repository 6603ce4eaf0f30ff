/*
 * Keeps the plugged devices by serial number, allows one open handle at a time, and puts control
 * calls through a counting and failure-injection step before the dispatch functions. Plugging,
 * ejecting and shutting down take m_plugMutex first and hold it through the listener calls, so the
 * listener sees these events one after another. m_mutex is taken inside it for short accesses to
 * the maps and flags, and is free while a device or the listener is called. After Shutdown, opens,
 * plug-ins and control calls fail.
 */
#include "sim/client/SimVirtualBus.h"

#include "client/platform/BusErrors.h"

namespace orvex {

using namespace buserr;

// Open calls shared_from_this, which needs the bus to be owned by a shared_ptr.
std::shared_ptr<CSimVirtualBus> CSimVirtualBus::Create(std::shared_ptr<ISimBusListener> pListener) {
    return std::shared_ptr<CSimVirtualBus>(new CSimVirtualBus(std::move(pListener)));
}

CSimVirtualBus::CSimVirtualBus(std::shared_ptr<ISimBusListener> pListener)
    : m_strPath("\\\\?\\ROOT#SYSTEM#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}"), m_pListener(std::move(pListener)) {}

CSimVirtualBus::~CSimVirtualBus() { Shutdown(); }

bool CSimVirtualBus::IsInterfacePresent() const {
    std::lock_guard lock(m_mutex);
    return m_bInterfacePresent && !m_bShutDown;
}

std::unique_ptr<IVirtualBusHandle> CSimVirtualBus::Open(uint32_t* pulError) {
    uint32_t ulError = 0;
    {
        std::lock_guard lock(m_mutex);
        // The order decides which error wins: a missing interface hides an injected open failure
        // without using one up, and an injected failure comes before the sharing check.
        if (m_bShutDown || !m_bInterfacePresent) {
            ulError = ERROR_FILE_NOT_FOUND;
        } else if (m_nOpenFailures > 0) {
            ulError = m_ulOpenError;
            if (m_nOpenFailures != kFailAlways) --m_nOpenFailures;
        } else if (m_bOpen) {
            ulError = ERROR_SHARING_VIOLATION;
        } else {
            m_bOpen = true;
        }
    }
    if (pulError) *pulError = ulError;
    if (ulError) return nullptr;
    return std::make_unique<CVirtualBusHandle>(shared_from_this());
}

void CSimVirtualBus::CloseHandle() {
    std::lock_guard lock(m_mutex);
    m_bOpen = false;
}

// May run twice, as the destructor calls it again: by then the map is empty and the listener is
// gone, so nothing is repeated.
void CSimVirtualBus::Shutdown() {
    std::lock_guard plugLock(m_plugMutex);
    std::map<uint32_t, std::shared_ptr<CSimBusDevice>> mapDevices;
    {
        std::lock_guard lock(m_mutex);
        m_bShutDown = true;
        mapDevices.swap(m_mapDevices);
    }
    for (auto& [ulSerial, pDevice] : mapDevices) {
        // Eject comes first because it completes the pending requests, so the listener's join of
        // the device's worker is not left waiting for a transfer.
        pDevice->Eject();
        if (m_pListener) m_pListener->OnDeviceEjected(pDevice);
    }
    m_pListener.reset();
}

void CSimVirtualBus::FailControl(uint32_t ulCode, uint32_t ulError, uint32_t nTimes) {
    std::lock_guard lock(m_mutex);
    // Zero means no failure, so the entry is erased; a stored 0 would wrap when
    // TakeInjectedFailure counts it down, and calls would go on failing.
    if (nTimes == 0)
        m_mapFailures.erase(ulCode);
    else
        m_mapFailures[ulCode] = CFailure{ulError, nTimes};
}

void CSimVirtualBus::ClearControlFailures() {
    std::lock_guard lock(m_mutex);
    m_mapFailures.clear();
}

void CSimVirtualBus::SetInterfacePresent(bool bPresent) {
    std::lock_guard lock(m_mutex);
    m_bInterfacePresent = bPresent;
}

void CSimVirtualBus::FailOpen(uint32_t ulError, uint32_t nTimes) {
    std::lock_guard lock(m_mutex);
    m_ulOpenError = ulError;
    m_nOpenFailures = nTimes;
}

bool CSimVirtualBus::Eject(uint32_t ulSerialNo) {
    uint32_t ulError = 0;
    return EjectSerial(ulSerialNo, &ulError);
}

bool CSimVirtualBus::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_bOpen;
}

std::vector<uint32_t> CSimVirtualBus::PluggedSerials() const {
    std::lock_guard lock(m_mutex);
    std::vector<uint32_t> aSerials;
    for (const auto& entry : m_mapDevices) aSerials.push_back(entry.first);
    return aSerials;
}

std::shared_ptr<CSimBusDevice> CSimVirtualBus::FindDevice(uint32_t ulSerialNo) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapDevices.find(ulSerialNo);
    return it == m_mapDevices.end() ? nullptr : it->second;
}

long CSimVirtualBus::PendingCount(uint32_t ulSerialNo) const {
    const auto pDevice = FindDevice(ulSerialNo);
    return pDevice ? static_cast<long>(pDevice->PendingCount()) : -1;
}

long CSimVirtualBus::QueuedCount(uint32_t ulSerialNo) const {
    const auto pDevice = FindDevice(ulSerialNo);
    return pDevice ? static_cast<long>(pDevice->QueuedCount()) : -1;
}

uint64_t CSimVirtualBus::ControlCount(uint32_t ulCode) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapControlCounts.find(ulCode);
    return it == m_mapControlCounts.end() ? 0 : it->second;
}

bool CSimVirtualBus::TakeInjectedFailure(uint32_t ulCode, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    // Counted before the checks, so calls that fail by injection or after shutdown show in
    // ControlCount too.
    ++m_mapControlCounts[ulCode];
    if (m_bShutDown) {
        *pulError = ERROR_NO_SUCH_DEVICE;
        return true;
    }
    const auto it = m_mapFailures.find(ulCode);
    if (it == m_mapFailures.end()) return false;
    *pulError = it->second.ulError;
    // With nTimes 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
    // third passes. The error is copied beforehand because the erase ends the entry.
    if (it->second.nTimes != kFailAlways && --it->second.nTimes == 0) m_mapFailures.erase(it);
    return true;
}

bool CSimVirtualBus::Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                             uint32_t* pulReturned, uint32_t* pulError) {
    *pulReturned = 0;
    *pulError = 0;
    if (TakeInjectedFailure(ulCode, pulError)) return false;
    return DispatchBusControl(*this, ulCode, pIn, ulInLen, pOut, ulOutLen, pulReturned, pulError);
}

bool CSimVirtualBus::TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket,
                                uint32_t* pulError, uint32_t* pulSize) {
    // Uses the code of the read control, so a failure injected for that code strikes here as well
    // as in Control, and both paths share one count.
    if (TakeInjectedFailure(IOCTL_BUSPDO_READ_PACKET, pulError)) return false;
    return DispatchTakePacket(*this, ulSerialNo, ulMaxSize, vecPacket, pulError, pulSize);
}

bool CSimVirtualBus::WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength,
                                     uint32_t* pulError) {
    if (TakeInjectedFailure(IOCTL_BUSPDO_WRITE_PACKET, pulError)) return false;
    return DispatchWriteCompletion(*this, ulSerialNo, pPacket, ulLength, pulError);
}

bool CSimVirtualBus::PlugIn(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                            std::vector<std::u16string> aCompatibleIds, uint32_t* pulError) {
    // Held until the listener returns, so an eject of this serial cannot reach the listener before
    // the plug-in has been handled there.
    std::lock_guard plugLock(m_plugMutex);
    auto pDevice = std::make_shared<CSimBusDevice>(ulSerialNo, std::move(aHardwareIds), std::move(aCompatibleIds));
    {
        std::lock_guard lock(m_mutex);
        if (m_bShutDown) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
        if (m_mapDevices.count(ulSerialNo)) {
            *pulError = ERROR_INVALID_PARAMETER;
            return false;
        }
        // Entered before the listener is told, since the host's worker may submit requests at once
        // and the driver side must then find the device.
        m_mapDevices.emplace(ulSerialNo, pDevice);
    }
    if (m_pListener) m_pListener->OnDevicePlugged(pDevice);
    return true;
}

bool CSimVirtualBus::EjectSerial(uint32_t ulSerialNo, uint32_t* pulError) {
    std::lock_guard plugLock(m_plugMutex);
    std::shared_ptr<CSimBusDevice> pDevice;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapDevices.find(ulSerialNo);
        if (m_bShutDown || it == m_mapDevices.end()) {
            *pulError = ERROR_NO_SUCH_DEVICE;
            return false;
        }
        // Leaves the map before the eject, so lookups and a second eject no longer find the
        // serial, while a new plug-in of it waits for m_plugMutex.
        pDevice = std::move(it->second);
        m_mapDevices.erase(it);
    }
    pDevice->Eject();
    if (m_pListener) m_pListener->OnDeviceEjected(pDevice);
    return true;
}

std::shared_ptr<IVirtualBusDevice> CSimVirtualBus::FindBusDevice(uint32_t ulSerialNo) const {
    return FindDevice(ulSerialNo);
}

}  // namespace orvex
