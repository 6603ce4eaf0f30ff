#include "server/engine/LocalDevice.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

// Every binding, restore and reset of the process, and the two counters.
CTimedMutex s_bindingLock;
int32_t s_nLiveStubBindings = 0;  // devices this process bound and has not given back
int32_t s_nStubNameCounter = 0;   // bindings since s_nLiveStubBindings was last 0

// The device whose reader runs on this thread, and that reader's session.
thread_local const CLocalDevice* t_pReaderOf = nullptr;
thread_local uint64_t t_ullReaderSession = 0;

// The device this thread is writing a packet to, and whether the driver
// queued a completion meanwhile.
thread_local const CLocalDevice* t_pWritingTo = nullptr;
thread_local bool t_bCompletionQueued = false;

std::u16string FirstString(const void* pField, size_t nBytes) { return ReadFixedUtf16Bytes(pField, nBytes); }

}  // namespace

// Holds both locks for one step, the device lock first. ResetDevice and ReloadOriginalDriver use
// the same order; the reverse in one place could leave two threads waiting for each other.
CLocalDevice::CBindingStep::CBindingStep(CLocalDevice& device) : m_device(device) {
    m_device.m_deviceLock.Lock();
    s_bindingLock.Lock();
}

CLocalDevice::CBindingStep::~CBindingStep() {
    s_bindingLock.Unlock();
    m_device.m_deviceLock.Unlock();
}

int32_t CLocalDevice::GetLiveStubBindings() {
    std::lock_guard lock(s_bindingLock);
    return s_nLiveStubBindings;
}

int32_t CLocalDevice::GetStubNameCounter() {
    std::lock_guard lock(s_bindingLock);
    return s_nStubNameCounter;
}

int64_t CLocalDevice::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The same clock as NowMs (steady_clock is CLOCK_MONOTONIC), read at the last
// tick: a stamp taken per packet must not cost a system call where the clock
// source has no fast path. It lags by less than a tick, so an idle time measured
// against NowMs can only come out a tick long.
int64_t CLocalDevice::CoarseNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CLocalDevice::CLocalDevice(IServerPlatform& platform, const DEVICE_DETAILS* pDetails, uint32_t ulMinuteMs)
    : m_platform(platform), m_ulMinuteMs(ulMinuteMs ? ulMinuteMs : 1), m_tLastActivity(NowMs()) {
    if (pDetails)
        m_details = *pDetails;
    else
        std::memset(&m_details, 0, sizeof(m_details));
    m_hDataEvent = CEvent::Create(EventReset::Auto, false);
    if (!m_hDataEvent) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::CLocalDevice CreateEvent Failed! %X", 8u);
        return;
    }
    m_hDataEvent->SetSignalFilter([this] {
        if (t_pWritingTo == this) {
            t_bCompletionQueued = true;
            return true;
        }
        return CEvent::IsServingThread() && DrainOnServingThread();
    });
}

CLocalDevice::~CLocalDevice() {
    m_deviceLock.Lock();
    CloseDeviceLocked();
    for (CThread& reader : m_aRetiredReaders) reader.Join();
    m_aRetiredReaders.clear();
    m_deviceLock.Unlock();
    m_translator.ResetHandles();
    // The filter holds this object's pointer, so it is taken off before the object goes.
    if (m_hDataEvent) m_hDataEvent->SetSignalFilter({});
}

DEVICE_DETAILS CLocalDevice::GetDetails() const {
    std::lock_guard lock(m_detailsMutex);
    return m_details;
}

void CLocalDevice::SetAvailable(uint32_t bAvailable) {
    bool bChanged = false;
    {
        std::lock_guard lock(m_detailsMutex);
        bChanged = m_details.bAvailable != bAvailable;
        m_details.bAvailable = bAvailable;
    }
    // The reader picks its wait from this; without a wake-up a client that
    // attaches and stays silent would never meet its time-out.
    if (bChanged && m_hDataEvent) m_hDataEvent->Set();
}

void CLocalDevice::SetDeviceId(uint8_t uchDeviceId) {
    std::lock_guard lock(m_detailsMutex);
    m_details.uchDeviceId = uchDeviceId;
}

uint8_t CLocalDevice::GetDeviceId() const {
    std::lock_guard lock(m_detailsMutex);
    return m_details.uchDeviceId;
}

// On any thread but the reader this blocks and returns true. The reader may get here from a
// callback while another thread holds the lock in CloseDeviceLocked and joins the reader, so it
// tries in short steps and gives up once its session is over. After false the lock is not held and
// must not be unlocked.
bool CLocalDevice::LockDevice() {
    if (t_pReaderOf != this) {
        m_deviceLock.Lock();
        return true;
    }
    while (!m_deviceLock.Lock(5)) {
        if (IsSessionOver(t_ullReaderSession)) return false;
    }
    return true;
}

bool CLocalDevice::IsOpen() const {
    std::shared_lock lock(m_handleLock);
    return m_hDevice != nullptr;
}

// Needs s_bindingLock. m_bHoldsBinding makes a second release do nothing. With two devices bound
// from a fresh start both counters are 2; after one release the live count is 1 and the name
// counter stays 2, so the next name is a new one. When the last binding goes, naming starts over.
void CLocalDevice::ReleaseBindingLocked() {
    if (!m_bHoldsBinding) return;
    m_bHoldsBinding = false;
    if (s_nLiveStubBindings > 0) --s_nLiveStubBindings;
    if (s_nLiveStubBindings == 0) s_nStubNameCounter = 0;
}

// ---- Binding and restore ------------------------------------------------------------

bool CLocalDevice::LoadStubDriver() {
    CBindingStep step(*this);
    return LoadStubDriverLocked();
}

bool CLocalDevice::LoadStubDriverLocked() {
    LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::LoadStubDriver [enter]");
    bool bRetVal = false;
    [&] {
        std::string strProgram;
        std::string strInfPath;
        if (!m_platform.GetProgramFilePath(strProgram) || !BuildStubInfPath(strProgram, strInfPath, 260)) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::LoadStubDriver GetStubInfPath Failed! ");
            return;
        }
        if (m_bRestored) {
            // The device went back to its own driver; binding it again would
            // capture a device nobody shares any more.
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::LoadStubDriver Device already given back! Failed!");
            return;
        }
        const DEVICE_DETAILS details = GetDetails();
        const std::u16string strInstanceId = GetDetailsText(details, DetailsText::InstanceId);
        const std::u16string strHardwareId = GetDetailsText(details, DetailsText::HardwareId);
        IDeviceTree& tree = m_platform.DeviceTree();

        std::string strStoredName;
        uint32_t ulError = tree.CopyInfToStore(strInfPath, strStoredName);
        if (ulError != ERROR_SUCCESS)
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::LoadStubDriver SetupCopyOEMInf Failed! %X %s", ulError,
                       strInfPath.c_str());

        // The instance ID names this one device. Devices of the same model share a hardware ID, so
        // that is only the second choice.
        ulError = tree.InstallStubForInstance(strInstanceId, strInfPath);
        bool bInstalled = ulError == ERROR_SUCCESS;
        if (!bInstalled) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::LoadStubDriver UpdateDriverForDevice Failed! %X %s", ulError,
                       strInfPath.c_str());
            ulError = tree.UpdateDriverForHardwareId(strHardwareId, strInfPath);
            bInstalled = ulError == ERROR_SUCCESS;
            if (!bInstalled)
                LogMessage(LOG_CHANNEL_ERROR,
                           "CLocalDevice::LoadStubDriver UpdateDriverForPlugAndPlayDevices Failed! %X %s", ulError,
                           strInfPath.c_str());
        }
        // A copy left in the store would bind the stub to every device installed
        // later, also after a failed binding.
        if (!strStoredName.empty()) tree.DeleteInfFromStore(strStoredName);
        if (!bInstalled) return;
        // Counted only after a successful installation, since OpenDeviceLocked derives the object
        // name from the counter. ResetDevice releases the old binding before it comes here, so the
        // device is not counted twice.
        ++s_nStubNameCounter;
        ++s_nLiveStubBindings;
        m_bHoldsBinding = true;
        bRetVal = true;
    }();
    LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::LoadStubDriver [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

bool CLocalDevice::ReloadOriginalDriver(bool bRescan) {
    if (!LockDevice()) return false;
    const bool bRetVal = ReloadOriginalDriverLocked(bRescan);
    m_deviceLock.Unlock();
    return bRetVal;
}

bool CLocalDevice::ReloadOriginalDriverLocked(bool bRescan) {
    LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::ReloadOriginalDriver [enter]");
    // The reader is waited for before the process-wide lock is taken: it may
    // itself be about to reset another device.
    CloseDeviceLocked();
    // Already back on its own driver (the session's end did it): removing the
    // node again would take it from that driver.
    if (m_bRestored) {
        LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::ReloadOriginalDriver [exit] bRetVal=1");
        return true;
    }
    // ResetDevice already holds this lock when it calls, so the lock must allow the same thread to
    // take it again.
    std::lock_guard binding(s_bindingLock);
    bool bRetVal = false;
    [&] {
        IDeviceTree& tree = m_platform.DeviceTree();
        std::unique_ptr<IDeviceInfoSet> set;
        uint32_t ulError = tree.OpenUsbDeviceSet(DeviceSetScope::All, set);
        if (ulError != ERROR_SUCCESS || !set) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReloadOriginalDriver SetupDiGetClassDevs Failed! %X", ulError);
            return;
        }
        const DEVICE_DETAILS details = GetDetails();
        const std::u16string strHardwareId = GetDetailsText(details, DetailsText::HardwareId);
        const std::u16string strInstanceId = GetDetailsText(details, DetailsText::InstanceId);
        DeviceInfoEntry entry;
        bool bFound = false;
        for (uint32_t ulMember = 0;; ++ulMember) {
            ulError = set->EnumDeviceInfo(ulMember, entry);
            if (ulError != ERROR_SUCCESS) break;
            uint8_t aHardwareIds[DEVICE_PROPERTY_FIELD_BYTES] = {};
            const uint32_t ulReadError = set->GetDeviceRegistryProperty(entry, DeviceProperty::HardwareId, aHardwareIds,
                                                                        sizeof(aHardwareIds));
            if (ulReadError != ERROR_SUCCESS) {
                LogMessage(LOG_CHANNEL_ERROR,
                           "CLocalDevice::ReloadOriginalDriver SetupDiGetDeviceRegistryProperty(SPDRP_HARDWAREID) "
                           "Failed! %X",
                           ulReadError);
                continue;
            }
            if (FirstString(aHardwareIds, sizeof(aHardwareIds)) != strHardwareId) continue;
            char16_t szInstanceId[DEVICE_INSTANCE_ID_UNITS] = {};
            if (set->GetDeviceInstanceId(entry, szInstanceId, DEVICE_INSTANCE_ID_UNITS) != CR_SUCCESS) continue;
            if (ReadFixedUtf16(szInstanceId, DEVICE_INSTANCE_ID_UNITS) != strInstanceId) continue;
            bFound = true;
            break;
        }
        if (!bFound) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReloadOriginalDriver SetupDiEnumDeviceInfo Failed! %X", ulError);
            LogMessage(LOG_CHANNEL_ERROR,
                       "CLocalDevice::ReloadOriginalDriver Failed to find device with matching hardware id");
            return;
        }
        LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::ReloadOriginalDriver Device Found (HW/DevInst Id matched!)");
        const RemoveResult removal = set->RemoveDevice(entry);
        if (removal.eFailedStage == RemoveStage::SetClassInstallParams) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReloadOriginalDriver SetupDiSetClassInstallParams Failed! %X",
                       removal.ulError);
            return;
        }
        if (removal.eFailedStage == RemoveStage::CallClassInstaller) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReloadOriginalDriver SetupDiCallClassInstaller Failed! %X",
                       removal.ulError);
            return;
        }
        // The device node is removed at this point, so the binding is given back and m_bRestored
        // set before the rescan. If the rescan fails the result is false, but the device still
        // counts as restored and a later call returns true without another rescan.
        ReleaseBindingLocked();
        m_bRestored = true;
        if (bRescan && !ReScanDevices(tree)) {
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReloadOriginalDriver ReScanDevices Failed!");
            return;
        }
        bRetVal = true;
    }();
    LogMessage(LOG_CHANNEL_TRACE, "CLocalDevice::ReloadOriginalDriver [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

bool CLocalDevice::ReScanDevices(IDeviceTree& tree) {
    const RescanResult result = tree.ReenumerateTree();
    switch (result.eFailedStage) {
        case RescanStage::None:
            return true;
        case RescanStage::ConnectMachine:
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReScanDevices CM_Connect_Machine Failed!");
            return false;
        case RescanStage::LocateRoot:
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReScanDevices CM_Locate_DevNode_Ex Failed!");
            return false;
        case RescanStage::Reenumerate:
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::ReScanDevices CM_Reenumerate_DevNode_Ex Failed!");
            return false;
    }
    return false;
}

// Ends the channel, gives up the binding, binds the stub anew and opens a new channel. After a
// restore LoadStubDriverLocked refuses, so a reset then returns false and the device stays closed.
bool CLocalDevice::ResetDevice() {
    if (!LockDevice()) {
        LogMessage(LOG_CHANNEL_ERROR, "CServerFramework::ResetDevice Device is being closed! Failed!");
        return false;
    }
    CloseDeviceLocked();
    m_translator.ResetHandles();
    bool bRetVal = false;
    {
        // Held from the release to the open, so that no other device's binding can move the name
        // counter in between. For the first and only bound device the counter goes from 1 to 0 and
        // back to 1, and the name ends in 0 again.
        std::lock_guard binding(s_bindingLock);
        ReleaseBindingLocked();
        if (!LoadStubDriverLocked()) {
            LogMessage(LOG_CHANNEL_ERROR, "CServerFramework::ResetDevice LoadStubDriver Failed!");
        } else if (!OpenDeviceLocked()) {
            LogMessage(LOG_CHANNEL_ERROR, "CServerFramework::ResetDevice OpenDevice Failed!");
            ReloadOriginalDriverLocked(true);
        } else {
            bRetVal = true;
        }
    }
    m_deviceLock.Unlock();
    return bRetVal;
}

// ---- Channel --------------------------------------------------------------------------

bool CLocalDevice::OpenDevice() {
    CBindingStep step(*this);
    return OpenDeviceLocked();
}

// Needs both locks. The object opened is that of the latest binding in the process: the first
// binding raises the counter to 1 and its name ends in 0; with the counter at 3 it ends in 2. This
// call must therefore follow the device's own binding before another device is bound.
bool CLocalDevice::OpenDeviceLocked() {
    // Signed, as the counter is: before any binding the name is that of no object.
    const std::string strName = std::string(STUB_DEVICE_NAME_PREFIX) + std::to_string(s_nStubNameCounter - 1);
    std::unique_ptr<IDeviceObjectHandle> handle;
    uint32_t ulError = m_platform.DeviceObjects().OpenDeviceObject(strName, handle);
    if (ulError != ERROR_SUCCESS || !handle) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::OpenDevice CreateFile (%s) Failed! %X", strName.c_str(), ulError);
        return false;
    }
    if (!m_hDataEvent) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::OpenDevice IOCTL_USBFUNC_REGISTER_EVENTS Failed!");
        return false;
    }
    // Drops a signal left from CloseDeviceLocked. Done after the registration, it could wipe out
    // the driver's first signal.
    m_hDataEvent->Reset();
    uint8_t aEventHandle[STUB_REGISTER_EVENTS_INPUT_BYTES];
    PutU64(aEventHandle, m_hDataEvent->HandleValue());
    ulError = handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, aEventHandle, sizeof(aEventHandle), nullptr, 0, nullptr);
    if (ulError != ERROR_SUCCESS) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::OpenDevice IOCTL_USBFUNC_REGISTER_EVENTS Failed!");
        return false;  // the handle closes here
    }
    {
        std::unique_lock lock(m_handleLock);
        m_hDevice = std::move(handle);
    }
    // The reader keeps this number; a later increment ends its session without touching the reader
    // of a newer one.
    const uint64_t ullSession = ++m_ullSession;
    if (!m_hReadThread.Start([this, ullSession] { DataReadThread(ullSession); })) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::OpenDevice CreateThread Failed! %X", 11u);
        ++m_ullSession;
        std::unique_lock lock(m_handleLock);
        m_hDevice.reset();
        return false;
    }
    return true;
}

// Taking and releasing the lock is all it does: the call returns once a binding, restore, reset or
// close running on this device is done. On a reader whose session is over it may return before
// that.
void CLocalDevice::WaitForDriverChanges() {
    if (LockDevice()) m_deviceLock.Unlock();
}

void CLocalDevice::CloseDevice() {
    if (!LockDevice()) return;
    CloseDeviceLocked();
    m_deviceLock.Unlock();
}

// Needs m_deviceLock. The order matters: the session is raised before the event is set, so the
// woken reader finds it over, and the channel is released only after the reader has been joined or
// set aside.
void CLocalDevice::CloseDeviceLocked() {
    ++m_ullSession;
    if (m_hDataEvent) m_hDataEvent->Set();
    if (m_hReadThread.IsRunning()) {
        // The close can come from a callback on the reader itself, and a thread cannot join
        // itself. It is set aside, and a later close or the destructor joins it.
        if (m_hReadThread.IsCurrent())
            m_aRetiredReaders.push_back(std::move(m_hReadThread));
        else
            m_hReadThread.Join();
    }
    for (auto it = m_aRetiredReaders.begin(); it != m_aRetiredReaders.end();) {
        if (it->IsCurrent()) {
            ++it;
        } else {
            it->Join();
            it = m_aRetiredReaders.erase(it);
        }
    }
    // The exclusive lock waits until each WriteData or DrainQueue call using the handle has let go
    // of its shared lock.
    std::unique_lock lock(m_handleLock);
    m_hDevice.reset();
}

// True with pConverted empty means that the packet goes on as it is, because the client is 64 bit;
// ulConvertedSize is then not set. Callers must test pConverted before they use the size.
bool CLocalDevice::TranslatePacket(bool bToDriver, const uint8_t* pPacket, uint32_t ulSize,
                                   std::unique_ptr<uint8_t[]>& pConverted, uint32_t& ulConvertedSize) {
    pConverted.reset();
    if (m_ulClientPlatform.load() == CLIENT_PLATFORM_64) return true;
    if (bToDriver) {
        LogMessage(LOG_CHANNEL_QUIET, "CLocalDevice::TranslatePacket Converting to 64 bit...");
        pConverted = m_translator.ConvertTo64bit(pPacket, ulSize, &ulConvertedSize);
        if (!pConverted) LogMessage(LOG_CHANNEL_QUIET_ERROR, "CLocalDevice::TranslatePacket ConvertTo64bit Failed!");
    } else {
        LogMessage(LOG_CHANNEL_QUIET, "CLocalDevice::TranslatePacket Converting to 32 bit...");
        pConverted = m_translator.ConvertTo32bit(pPacket, ulSize, &ulConvertedSize);
        if (!pConverted) LogMessage(LOG_CHANNEL_QUIET_ERROR, "CLocalDevice::TranslatePacket ConvertTo32bit Failed!");
    }
    return pConverted != nullptr;
}

bool CLocalDevice::WriteData(const uint8_t* pPacket, uint32_t ulSize) {
    if (!IsOpen()) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::WriteData m_hDevice is INVALID!");
        return false;
    }
    std::unique_ptr<uint8_t[]> pConverted;
    uint32_t ulConvertedSize = 0;
    if (!TranslatePacket(true, pPacket, ulSize, pConverted, ulConvertedSize)) return false;
    const uint8_t* pOut = pConverted ? pConverted.get() : pPacket;
    const uint32_t ulOutSize = pConverted ? ulConvertedSize : ulSize;

    std::shared_lock lock(m_handleLock);
    if (!m_hDevice) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::WriteData m_hDevice is INVALID!");
        return false;
    }
    // A completion the driver queues during the write (a request it finishes at
    // once) is sent from this thread afterwards, instead of waking the reader.
    t_pWritingTo = this;
    t_bCompletionQueued = false;
    const uint32_t ulError = m_hDevice->Control(IOCTL_USBFUNC_WRITE_PACKET, pOut, ulOutSize, nullptr, 0, nullptr);
    t_pWritingTo = nullptr;
    const uint64_t ullSession = m_ullSession.load();
    lock.unlock();
    if (t_bCompletionQueued) {
        t_bCompletionQueued = false;
        // Another drain is running (the reader): it may have looked at the
        // queue before this completion arrived, so it is woken once more.
        if (!m_drainMutex.Lock(0)) {
            m_hDataEvent->Set();
        } else {
            const bool bGoOn = DrainQueue(ullSession, true);
            m_drainMutex.Unlock();
            // A failure is the reader's to meet: it ends on it, as it always did.
            if (!bGoOn && !IsSessionOver(ullSession)) m_hDataEvent->Set();
        }
    }
    if (ulError != ERROR_SUCCESS) {
        LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::WriteData IOCTL_USBFUNC_WRITE_PACKET Failed!");
        return false;
    }
    m_tLastActivity.store(CoarseNowMs());
    return true;
}

// Runs one session: waits for the event, drains the queue, and ends when the session is over, a
// drain fails or the device has been idle too long. The two thread-local values tell LockDevice
// that a callback runs on this thread.
void CLocalDevice::DataReadThread(uint64_t ullSession) {
    t_pReaderOf = this;
    t_ullReaderSession = ullSession;
    for (;;) {
        // The options are read anew before each wait: the framework changes
        // bAvailable as clients come and go.
        uint32_t bLimited = 0;
        uint16_t usMinutes = 0;
        uint8_t uchDeviceId = 0;
        {
            std::lock_guard lock(m_detailsMutex);
            bLimited = m_details.bInactivityTimeout != 0 && m_details.bAvailable == 0;
            usMinutes = m_details.usTimeoutMinutes;
            uchDeviceId = m_details.uchDeviceId;
        }
        uint32_t ulWaitMs = CEvent::kInfinite;
        if (bLimited) {
            // Five minutes at 60000 ms give a wait of 300000. The product is taken in 64 bits, and
            // the cap just below kInfinite keeps a very long limit from turning into none at all.
            const uint64_t ullMs = static_cast<uint64_t>(usMinutes) * m_ulMinuteMs;
            ulWaitMs = ullMs >= CEvent::kInfinite ? CEvent::kInfinite - 1 : static_cast<uint32_t>(ullMs);
        }
        const bool bSignalled = m_hDataEvent->Wait(ulWaitMs);
        // Comes before the time-out test, because a close ends the wait too and must not be
        // reported as idleness.
        if (IsSessionOver(ullSession)) return;
        if (!bSignalled) {
            // A write need not wake the reader, so the real idle time is checked. With a limit of
            // 5, a wait begun at minute 0 and a write at minute 2, the wait ends at 5 with 3 idle
            // minutes and the loop goes on; the next ends at 10 with 8 and calls back.
            const int64_t llIdleMinutes = (NowMs() - m_tLastActivity.load()) / m_ulMinuteMs;
            if (llIdleMinutes >= usMinutes) {
                if (PFN_DEVICE_TIMEOUT_CALLBACK pfn = m_pfnTimeoutCallback.load()) pfn(uchDeviceId, llIdleMinutes);
                return;
            }
        }
        // Drain everything queued before waiting again.
        if (!DrainWithLock(ullSession)) return;
    }
}

// The driver's own completion thread for this device hands its completions
// on itself, saving the reader's wake-up. It never waits for a lock that a
// close may hold while it waits for this thread: when it cannot drain at once,
// the reader is woken as before.
bool CLocalDevice::DrainOnServingThread() {
    const uint64_t ullSession = m_ullSession.load();
    if (!m_drainMutex.Lock(0)) return false;
    const bool bDrained = DrainQueue(ullSession, false);
    m_drainMutex.Unlock();
    return bDrained;
}

bool CLocalDevice::DrainWithLock(uint64_t ullSession) {
    // One drainer at a time keeps the completions in the driver's order. The
    // reader waits for a writer's drain in steps, so that a close (which
    // waits for the reader) is never held up by it.
    while (!m_drainMutex.Lock(5))
        if (IsSessionOver(ullSession)) return false;
    const bool bGoOn = DrainQueue(ullSession, true);
    m_drainMutex.Unlock();
    return bGoOn;
}

bool CLocalDevice::DrainQueue(uint64_t ullSession, bool bMayWait) {
    // Everything queued now goes to the client at one go (up to a bound, so a
    // long queue does not hold memory or the first packet back), each packet
    // taken as the driver queued it, head and data apart, and sent from there.
    constexpr size_t kMaxBatchPackets = 32;
    constexpr size_t kMaxBatchBytes = 1 << 20;
    if (m_aTaken.size() < kMaxBatchPackets) m_aTaken.resize(kMaxBatchPackets);
    for (;;) {
        size_t nTaken = 0;
        size_t nBytes = 0;
        bool bGoOn = true;
        while (nTaken < kMaxBatchPackets && nBytes < kMaxBatchBytes) {
            CTakenPacket& taken = m_aTaken[nTaken];
            uint32_t ulError = ERROR_INVALID_HANDLE;
            {
                std::shared_lock lock(m_handleLock, std::defer_lock);
                if (bMayWait)
                    lock.lock();
                else if (!lock.try_lock())
                    return false;
                if (!m_hDevice || IsSessionOver(ullSession)) return false;
                ulError = m_hDevice->TakePacket(taken.vecHead, taken.vecData);
            }
            if (ulError == ERROR_NO_MORE_ITEMS) break;
            const size_t nDataSize = taken.vecHead.size() + taken.vecData.size();
            if (ulError != ERROR_SUCCESS || nDataSize == 0 || nDataSize > MAX_URB_PACKET_SIZE) {
                LogMessage(LOG_CHANNEL_ERROR,
                           "CLocalDevice::DataReadThread IOCTL_USBFUNC_READ_PACKET Failed! ulDataSize = %d, "
                           "dwBytesRet = %d",
                           static_cast<int>(nDataSize), ulError == ERROR_SUCCESS ? static_cast<int>(nDataSize) : 0);
                bGoOn = false;  // what was taken before still goes out
                break;
            }
            ++nTaken;
            nBytes += nDataSize;
        }
        if (nTaken == 0) return bGoOn;

        m_aPieces.resize(nTaken);
        const bool b32Bit = m_ulClientPlatform.load() != CLIENT_PLATFORM_64;
        for (size_t i = 0; i < nTaken; ++i) {
            CTakenPacket& taken = m_aTaken[i];
            URB_PACKET_PIECES& pieces = m_aPieces[i];
            pieces = {taken.vecHead.data(), static_cast<uint32_t>(taken.vecHead.size()), taken.vecData.data(),
                      static_cast<uint32_t>(taken.vecData.size())};
            if (!b32Bit) continue;
            // The conversion works on the packet in one piece.
            taken.vecHead.insert(taken.vecHead.end(), taken.vecData.begin(), taken.vecData.end());
            taken.vecData.clear();
            uint32_t ulConvertedSize = 0;
            pieces = {};
            if (TranslatePacket(false, taken.vecHead.data(), static_cast<uint32_t>(taken.vecHead.size()),
                                taken.pConverted, ulConvertedSize)) {
                pieces.pHead = taken.pConverted ? taken.pConverted.get() : taken.vecHead.data();
                pieces.ulHead = taken.pConverted ? ulConvertedSize : static_cast<uint32_t>(taken.vecHead.size());
            }
        }
        uint8_t uchDeviceId = 0;
        {
            std::lock_guard lock(m_detailsMutex);
            uchDeviceId = m_details.uchDeviceId;
        }
        if (PFN_DEVICE_NOTIFY_CALLBACK pfn = m_pfnNotifyCallback.load())
            pfn(uchDeviceId, m_aPieces.data(), static_cast<uint32_t>(nTaken));
        else
            LogMessage(LOG_CHANNEL_ERROR, "CLocalDevice::DataReadThread m_pfnNotifyCallback Not Registered!");
        for (size_t i = 0; i < nTaken; ++i) m_aTaken[i].pConverted.reset();
        if (!bGoOn || IsSessionOver(ullSession)) return false;
    }
}

}  // namespace orvex
