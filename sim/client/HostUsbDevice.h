#pragma once
// A USB device as the host stack's drivers see it: URBs submitted to the
// virtual bus device and their completions, synchronously or several in
// flight. Used by one driver thread at a time; RequestStop may come from any
// thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/client/HostUrb.h"
#include "sim/client/SimBusDevice.h"

namespace orvex {

class CHostUsbDevice {
public:
    // ulTimeoutMs: how long a synchronous request may take before it is
    // cancelled; 0 waits as long as it takes (eject completes everything).
    CHostUsbDevice(std::shared_ptr<CSimBusDevice> pBusDevice, uint32_t ulTimeoutMs);
    ~CHostUsbDevice();
    CHostUsbDevice(const CHostUsbDevice&) = delete;
    CHostUsbDevice& operator=(const CHostUsbDevice&) = delete;

    // ---- Synchronous requests ------------------------------------------------
    // A request the bus refuses (device gone) reads as USBD_STATUS_DEVICE_GONE.
    simhost::CUrbResult GetDescriptor(uint16_t usFunction, uint8_t uchType, uint8_t uchIndex, uint16_t usLanguageId,
                                      uint32_t ulLength);
    simhost::CUrbResult ClassVendorRequest(uint16_t usFunction, bool bIn, uint8_t uchRequest, uint16_t usValue,
                                           uint16_t usIndex, uint32_t ulLength, const uint8_t* pOutData);
    simhost::CUrbResult Transfer(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength, const uint8_t* pOutData);
    // Clears a halted endpoint (SYNC_RESET_PIPE_AND_CLEAR_STALL).
    simhost::CUrbResult ResetPipe(uint64_t ullPipeHandle);
    simhost::CSelectConfigurationResult SelectConfiguration(
        const std::vector<simhost::CSelectInterfaceRequest>& aInterfaces, const std::vector<uint8_t>& aConfig);

    // ---- Several in flight -----------------------------------------------------
    bool SubmitTransfer(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength, const uint8_t* pOutData,
                        uint64_t* pullRequestId);
    // The next completion of a submitted transfer, in arrival order. False
    // when none is outstanding.
    bool WaitAnyTransfer(uint64_t* pullRequestId, simhost::CUrbResult* pResult);
    size_t OutstandingTransfers() const;
    void Cancel(uint64_t ullRequestId);

    // Cancels whatever is outstanding and makes drivers stop at their next check.
    void RequestStop();
    bool IsStopping() const { return m_bStopping.load(); }
    bool IsPresent() const { return m_pBusDevice->IsPresent(); }
    uint32_t SerialNo() const { return m_pBusDevice->SerialNo(); }

private:
    struct COutstanding {
        uint16_t usFunction;
        bool bIn;
        uint32_t ulLength;
        bool bAsync;
    };
    // Outlives this object inside the bus's callbacks.
    struct CSink {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<CHostCompletion> aCompletions;
    };

    bool Submit(std::vector<uint8_t> aPacket, const COutstanding& info, uint64_t* pullRequestId);
    // Waits for this request's completion; on time-out cancels it and waits on.
    CHostCompletion WaitFor(uint64_t ullRequestId);
    simhost::CUrbResult Execute(std::vector<uint8_t> aPacket, uint16_t usFunction, bool bIn, uint32_t ulLength);
    static simhost::CUrbResult DeviceGone();

    const std::shared_ptr<CSimBusDevice> m_pBusDevice;
    const uint32_t m_ulTimeoutMs;
    const std::shared_ptr<CSink> m_pSink;
    std::atomic<bool> m_bStopping{false};
    std::map<uint64_t, COutstanding> m_mapOutstanding;  // guarded by m_pSink->mutex
};

}  // namespace orvex
