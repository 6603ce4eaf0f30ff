#pragma once
// The simulated host side of the client machine: for every device plugged
// into the virtual bus it runs a worker thread that enumerates the device
// through URBs and binds a class driver by interface class, and it keeps
// each device's results for tests and programs.
//
// Threads: one worker per plugged-in device, started at plug-in and joined
// at eject (or stop, or destruction); nothing of a device runs after its
// eject has returned.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/Thread.h"
#include "sim/client/HostDeviceResult.h"
#include "sim/client/HostStackOptions.h"
#include "sim/client/HostUsbDevice.h"
#include "sim/client/SimVirtualBus.h"

namespace orvex {

class CSimHostStack : public ISimBusListener {
public:
    explicit CSimHostStack(CHostStackOptions options = {});
    ~CSimHostStack() override;
    CSimHostStack(const CSimHostStack&) = delete;
    CSimHostStack& operator=(const CSimHostStack&) = delete;

    // Applies to devices plugged in afterwards.
    void SetOptions(const CHostStackOptions& options);
    CHostStackOptions Options() const;

    // Called on the device's worker thread when the device reaches its
    // finished state (IsFinished), with no lock held, before the waiters
    // below see that state. It must not eject or stop devices itself.
    void SetResultCallback(HostResultCallback fnCallback);

    // The latest result for that serial number (kept after eject until the
    // serial is plugged in again). False when it was never plugged in.
    bool GetResult(uint32_t ulSerialNo, CHostDeviceResult* pResult) const;
    // Blocks until the device's result is finished, or the time-out passes.
    bool WaitUntilFinished(uint32_t ulSerialNo, uint32_t ulTimeoutMs, CHostDeviceResult* pResult);
    // Blocks until a keyboard driver on the device has received nReports.
    bool WaitForReports(uint32_t ulSerialNo, uint64_t nReports, uint32_t ulTimeoutMs, CHostDeviceResult* pResult);
    // Blocks until fnDone holds for the device's result (evaluated under the
    // stack's lock at every update: keep it to reading fields).
    bool WaitForResult(uint32_t ulSerialNo, uint32_t ulTimeoutMs,
                       const std::function<bool(const CHostDeviceResult&)>& fnDone, CHostDeviceResult* pResult);
    // Serial numbers with a worker (plugged in and not stopped).
    std::vector<uint32_t> ActiveSerials() const;
    // Stops the class driver of a device that stays plugged in: its pending
    // requests are cancelled, and this returns once the worker has ended,
    // which needs the device side to complete the cancelled requests (or an
    // eject). False when the device has no worker.
    bool StopDevice(uint32_t ulSerialNo);

    // ISimBusListener
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override;
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>& pDevice) override;

private:
    struct CDeviceSlot;
    class CRecorder;

    void RunDevice(CDeviceSlot& slot);
    void Publish(uint32_t ulSerialNo, const std::function<void(CHostDeviceResult&)>& fn);
    void Finish(CDeviceSlot& slot, EHostDeviceState eState);
    void StopAndJoin(std::unique_ptr<CDeviceSlot> pSlot);

    mutable std::mutex m_mutex;
    std::condition_variable m_cvResults;
    CHostStackOptions m_options;
    HostResultCallback m_fnCallback;
    std::map<uint32_t, CHostDeviceResult> m_mapResults;
    std::map<uint32_t, std::unique_ptr<CDeviceSlot>> m_mapSlots;
    uint64_t m_ullRunCounter = 0;
};

}  // namespace orvex
