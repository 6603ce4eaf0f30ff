/*
 * Runs one worker thread per plugged device, which enumerates it, binds the first interface with a
 * matching driver and runs that driver to its end. The bus starts this through OnDevicePlugged and
 * ends it through OnDeviceEjected; StopDevice ends it while the device stays plugged in. Results
 * go by serial number into m_mapResults through Publish, which wakes the waiters, and Finish
 * records the last state. m_mutex guards options, callback, results and slots, and is released
 * before a worker is joined, since workers take it to publish.
 */
#include "sim/client/SimHostStack.h"

#include <atomic>
#include <chrono>

#include "common/protocol/Log.h"
#include "sim/client/HostClassDriver.h"
#include "sim/client/HostEnumerator.h"

namespace orvex {

// Everything one worker uses. The worker holds a reference to the slot, so the slot must keep its
// address and live until the worker is joined. bStopRequested is atomic because the stopping
// thread sets it while the worker may read it in Finish.
struct CSimHostStack::CDeviceSlot {
    std::shared_ptr<CSimBusDevice> pBusDevice;
    std::unique_ptr<CHostUsbDevice> pUsb;
    CHostStackOptions options;
    uint64_t ullSeed = 0;
    std::atomic<bool> bStopRequested{false};
    CThread worker;
};

class CSimHostStack::CRecorder final : public IHostResultRecorder {
public:
    CRecorder(CSimHostStack& stack, uint32_t ulSerialNo) : m_stack(stack), m_ulSerialNo(ulSerialNo) {}
    void Update(const std::function<void(CHostDeviceResult&)>& fn) override { m_stack.Publish(m_ulSerialNo, fn); }

private:
    CSimHostStack& m_stack;
    const uint32_t m_ulSerialNo;
};

CSimHostStack::CSimHostStack(CHostStackOptions options) : m_options(std::move(options)) {}

CSimHostStack::~CSimHostStack() {
    std::map<uint32_t, std::unique_ptr<CDeviceSlot>> mapSlots;
    {
        std::lock_guard lock(m_mutex);
        // Swapping the slots out lets the joins below run unlocked; a worker that is still
        // publishing needs m_mutex to reach its end.
        mapSlots.swap(m_mapSlots);
    }
    for (auto& entry : mapSlots) StopAndJoin(std::move(entry.second));
}

void CSimHostStack::SetOptions(const CHostStackOptions& options) {
    std::lock_guard lock(m_mutex);
    m_options = options;
}

CHostStackOptions CSimHostStack::Options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

void CSimHostStack::SetResultCallback(HostResultCallback fnCallback) {
    std::lock_guard lock(m_mutex);
    m_fnCallback = std::move(fnCallback);
}

bool CSimHostStack::GetResult(uint32_t ulSerialNo, CHostDeviceResult* pResult) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapResults.find(ulSerialNo);
    if (it == m_mapResults.end()) return false;
    *pResult = it->second;
    return true;
}

bool CSimHostStack::WaitForResult(uint32_t ulSerialNo, uint32_t ulTimeoutMs,
                                  const std::function<bool(const CHostDeviceResult&)>& fnDone,
                                  CHostDeviceResult* pResult) {
    std::unique_lock lock(m_mutex);
    const bool bDone = m_cvResults.wait_for(lock, std::chrono::milliseconds(ulTimeoutMs), [&] {
        const auto it = m_mapResults.find(ulSerialNo);
        return it != m_mapResults.end() && fnDone(it->second);
    });
    const auto it = m_mapResults.find(ulSerialNo);
    // Copied on a time-out too, so the caller can see how far the device got; a serial without a
    // result leaves *pResult untouched.
    if (pResult && it != m_mapResults.end()) *pResult = it->second;
    return bDone;
}

bool CSimHostStack::WaitUntilFinished(uint32_t ulSerialNo, uint32_t ulTimeoutMs, CHostDeviceResult* pResult) {
    return WaitForResult(
        ulSerialNo, ulTimeoutMs, [](const CHostDeviceResult& r) { return r.IsFinished(); }, pResult);
}

bool CSimHostStack::WaitForReports(uint32_t ulSerialNo, uint64_t nReports, uint32_t ulTimeoutMs,
                                   CHostDeviceResult* pResult) {
    return WaitForResult(
        ulSerialNo, ulTimeoutMs, [nReports](const CHostDeviceResult& r) { return r.ullReportsReceived >= nReports; },
        pResult);
}

std::vector<uint32_t> CSimHostStack::ActiveSerials() const {
    std::lock_guard lock(m_mutex);
    std::vector<uint32_t> aSerials;
    // A slot stays after its worker has finished by itself, until a stop or an eject, so such
    // serials are listed too.
    for (const auto& entry : m_mapSlots) aSerials.push_back(entry.first);
    return aSerials;
}

bool CSimHostStack::StopDevice(uint32_t ulSerialNo) {
    std::unique_ptr<CDeviceSlot> pSlot;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapSlots.find(ulSerialNo);
        if (it == m_mapSlots.end()) return false;
        pSlot = std::move(it->second);
        m_mapSlots.erase(it);
    }
    StopAndJoin(std::move(pSlot));
    return true;
}

void CSimHostStack::OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) {
    const uint32_t ulSerialNo = pDevice->SerialNo();
    auto pSlot = std::make_unique<CDeviceSlot>();
    CDeviceSlot& slot = *pSlot;
    slot.pBusDevice = pDevice;
    {
        std::lock_guard lock(m_mutex);
        slot.options = m_options;
        const uint64_t ullNow = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The counter gives each plug-in its own term, and the clock varies the seed between runs
        // even when ullPatternSeed is the same.
        slot.ullSeed = m_options.ullPatternSeed ^ (++m_ullRunCounter * 0x9E3779B97F4A7C15ull) ^ ullNow;
        CHostDeviceResult result;
        result.ulSerialNo = ulSerialNo;
        // Resets the result of an earlier plug-in before the worker starts, so a later waiter
        // cannot take the old finished state for the new one.
        m_mapResults[ulSerialNo] = result;
    }
    m_cvResults.notify_all();
    slot.pUsb = std::make_unique<CHostUsbDevice>(pDevice, slot.options.ulTransferTimeoutMs);
    if (!slot.worker.Start([this, &slot] { RunDevice(slot); })) {
        LogMessage(LOG_ERROR, "CSimHostStack::OnDevicePlugged worker thread start Failed! serial=%08X", ulSerialNo);
        // No worker exists, so Finish and the result callback run on the plugging thread; the slot
        // never enters the map and is freed on return.
        Finish(slot, EHostDeviceState::Failed);
        return;
    }
    std::unique_ptr<CDeviceSlot> pReplaced;
    {
        std::lock_guard lock(m_mutex);
        auto& pEntry = m_mapSlots[ulSerialNo];
        pReplaced = std::move(pEntry);  // the bus never plugs a serial twice; kept safe anyway
        pEntry = std::move(pSlot);
    }
    if (pReplaced) StopAndJoin(std::move(pReplaced));
}

void CSimHostStack::OnDeviceEjected(const std::shared_ptr<CSimBusDevice>& pDevice) {
    std::unique_ptr<CDeviceSlot> pSlot;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapSlots.find(pDevice->SerialNo());
        // Compares the device as well as the serial, so an eject of an earlier device cannot stop
        // a later one under the same serial.
        if (it == m_mapSlots.end() || it->second->pBusDevice != pDevice) return;
        pSlot = std::move(it->second);
        m_mapSlots.erase(it);
    }
    StopAndJoin(std::move(pSlot));
}

void CSimHostStack::StopAndJoin(std::unique_ptr<CDeviceSlot> pSlot) {
    // The flag goes first, so that a driver ending because of RequestStop already finds it set
    // when it gets to Finish.
    pSlot->bStopRequested.store(true);
    if (pSlot->pUsb) pSlot->pUsb->RequestStop();
    pSlot->worker.Join();
}

void CSimHostStack::Publish(uint32_t ulSerialNo, const std::function<void(CHostDeviceResult&)>& fn) {
    {
        std::lock_guard lock(m_mutex);
        fn(m_mapResults[ulSerialNo]);
    }
    m_cvResults.notify_all();
}

void CSimHostStack::Finish(CDeviceSlot& slot, EHostDeviceState eState) {
    // A stop or an eject overrides the driver's outcome: Failed from a transfer that was cut off
    // becomes Removed.
    if (slot.bStopRequested.load() || !slot.pBusDevice->IsPresent()) eState = EHostDeviceState::Removed;
    const uint32_t ulSerialNo = slot.pBusDevice->SerialNo();
    CHostDeviceResult result;
    HostResultCallback fnCallback;
    {
        std::lock_guard lock(m_mutex);
        // A copy lets the callback run unlocked, so it may call GetResult; the stored result still
        // shows the previous state at that point.
        result = m_mapResults[ulSerialNo];
        fnCallback = m_fnCallback;
    }
    result.eState = eState;
    // Before the waiters see it: whoever waited for the end also finds the callback done.
    if (fnCallback) fnCallback(result);
    Publish(ulSerialNo, [eState](CHostDeviceResult& stored) { stored.eState = eState; });
}

void CSimHostStack::RunDevice(CDeviceSlot& slot) {
    CRecorder recorder(*this, slot.pBusDevice->SerialNo());
    CHostEnumeration enumeration;
    if (!EnumerateHostDevice(*slot.pUsb, recorder, &enumeration)) return Finish(slot, EHostDeviceState::Failed);
    if (!slot.options.bRunClassDrivers) return Finish(slot, EHostDeviceState::NoDriver);

    // The first match ends the loop with its index in nBound: with no driver for entry 0 and one
    // for entry 1, nBound is 1 and entry 2 is not tried. Without a match eDriver stays None, and
    // that alone leads to NoDriver, whatever nBound holds.
    size_t nBound = enumeration.aInterfaces.size();
    EHostDriver eDriver = EHostDriver::None;
    for (size_t i = 0; i < enumeration.aInterfaces.size() && eDriver == EHostDriver::None; ++i) {
        eDriver = MatchClassDriver(enumeration.aInterfaces[i]);
        nBound = i;
    }
    const simhost::CUsbInterfaceInfo* pDescriptor = enumeration.Descriptor(nBound);
    if (eDriver == EHostDriver::None || !pDescriptor) return Finish(slot, EHostDeviceState::NoDriver);

    const simhost::CSelectedInterface& intf = enumeration.aInterfaces[nBound];
    Publish(slot.pBusDevice->SerialNo(), [&](CHostDeviceResult& res) {
        res.eDriver = eDriver;
        res.uchDriverInterface = intf.uchInterfaceNumber;
        res.eState = EHostDeviceState::Running;
    });
    const CHostDriverContext context{*slot.pUsb, intf, *pDescriptor, slot.options, recorder, slot.ullSeed};
    EHostDeviceState eState = EHostDeviceState::Failed;
    switch (eDriver) {
        case EHostDriver::MassStorage: eState = RunMassStorageDriver(context); break;
        case EHostDriver::Loopback: eState = RunLoopbackDriver(context); break;
        case EHostDriver::Keyboard: eState = RunKeyboardDriver(context); break;
        case EHostDriver::None: break;
    }
    Finish(slot, eState);
}

}  // namespace orvex
