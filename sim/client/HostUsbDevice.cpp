/*
 * Submits URB packets to the simulated bus device and matches the completions, on whichever thread
 * they arrive, to their requests. Submit records each accepted request in m_mapOutstanding; the
 * bus callback appends to the sink's queue, from which WaitFor or WaitAnyTransfer takes the
 * completion and drops the map entry. Synchronous methods submit and wait in one call, while
 * SubmitTransfer leaves the completion to a later WaitAnyTransfer. Queue and map share the sink's
 * mutex, which is not held during calls into the bus, because the callback locks it too.
 */
#include "sim/client/HostUsbDevice.h"

#include <chrono>

#include "common/protocol/UrbLayout.h"

namespace orvex {

using namespace simhost;

CHostUsbDevice::CHostUsbDevice(std::shared_ptr<CSimBusDevice> pBusDevice, uint32_t ulTimeoutMs)
    : m_pBusDevice(std::move(pBusDevice)), m_ulTimeoutMs(ulTimeoutMs), m_pSink(std::make_shared<CSink>()) {}

// Cancels but does not wait; completions that arrive later land in the shared sink.
CHostUsbDevice::~CHostUsbDevice() { RequestStop(); }

// Marked well formed so that callers read the status instead of treating the answer as garbage;
// Ok() is still false.
CUrbResult CHostUsbDevice::DeviceGone() {
    CUrbResult result;
    result.bWellFormed = true;
    result.bCompletedByBus = true;
    result.ulStatus = USBD_STATUS_DEVICE_GONE;
    return result;
}

bool CHostUsbDevice::Submit(std::vector<uint8_t> aPacket, const COutstanding& info, uint64_t* pullRequestId) {
    // The callback holds the sink and not this object, which may be gone when it runs.
    std::shared_ptr<CSink> pSink = m_pSink;
    auto fnComplete = [pSink](CHostCompletion&& completion) {
        {
            std::lock_guard lock(pSink->mutex);
            pSink->aCompletions.push_back(std::move(completion));
        }
        pSink->cv.notify_all();
    };
    uint64_t ullId = 0;
    // The completion may arrive before the map entry below exists. It then waits in the queue, and
    // the driver thread looks for it only after this method has returned.
    if (aPacket.empty() || !m_pBusDevice->Submit(std::move(aPacket), std::move(fnComplete), &ullId)) return false;
    {
        std::lock_guard lock(m_pSink->mutex);
        m_mapOutstanding[ullId] = info;
    }
    // A stop that came between the bus accepting it and the entry above.
    if (m_bStopping.load()) m_pBusDevice->Cancel(ullId);
    *pullRequestId = ullId;
    return true;
}

CHostCompletion CHostUsbDevice::WaitFor(uint64_t ullRequestId) {
    std::unique_lock lock(m_pSink->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_ulTimeoutMs);
    // Once cancelled (or with no time-out) the completion is waited for as
    // long as it takes: the bus always delivers one, at the latest at eject.
    bool bWaitUnlimited = m_ulTimeoutMs == 0;
    for (;;) {
        auto& aCompletions = m_pSink->aCompletions;
        for (auto it = aCompletions.begin(); it != aCompletions.end(); ++it) {
            // Completions of other requests stay queued for whoever waits for them.
            if (it->ullRequestId != ullRequestId) continue;
            CHostCompletion completion = std::move(*it);
            aCompletions.erase(it);
            m_mapOutstanding.erase(ullRequestId);
            return completion;
        }
        if (bWaitUnlimited) {
            m_pSink->cv.wait(lock);
        } else if (m_pSink->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            bWaitUnlimited = true;
            // Cancel may run the completion callback on this very thread, and that callback locks
            // the same mutex. If the real completion wins the race, the next pass finds it in the
            // queue like any other.
            lock.unlock();
            m_pBusDevice->Cancel(ullRequestId);
            lock.lock();
        }
    }
}

CUrbResult CHostUsbDevice::Execute(std::vector<uint8_t> aPacket, uint16_t usFunction, bool bIn, uint32_t ulLength) {
    uint64_t ullId = 0;
    if (!Submit(std::move(aPacket), COutstanding{usFunction, bIn, ulLength, false}, &ullId)) return DeviceGone();
    const CHostCompletion completion = WaitFor(ullId);
    return ParseTransferCompletion(completion.aPacket, usFunction, bIn, ulLength, completion.bCompletedByBus);
}

CUrbResult CHostUsbDevice::GetDescriptor(uint16_t usFunction, uint8_t uchType, uint8_t uchIndex, uint16_t usLanguageId,
                                         uint32_t ulLength) {
    return Execute(BuildGetDescriptor(usFunction, uchType, uchIndex, usLanguageId, ulLength), usFunction, true,
                   ulLength);
}

CUrbResult CHostUsbDevice::ClassVendorRequest(uint16_t usFunction, bool bIn, uint8_t uchRequest, uint16_t usValue,
                                              uint16_t usIndex, uint32_t ulLength, const uint8_t* pOutData) {
    return Execute(BuildClassVendorRequest(usFunction, bIn, uchRequest, usValue, usIndex, ulLength, pOutData),
                   usFunction, bIn, ulLength);
}

CUrbResult CHostUsbDevice::Transfer(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength, const uint8_t* pOutData) {
    return Execute(BuildBulkOrInterrupt(ullPipeHandle, bIn, ulLength, pOutData),
                   URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, bIn, ulLength);
}

CUrbResult CHostUsbDevice::ResetPipe(uint64_t ullPipeHandle) {
    return Execute(BuildPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ullPipeHandle),
                   URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, false, 0);
}

CSelectConfigurationResult CHostUsbDevice::SelectConfiguration(const std::vector<CSelectInterfaceRequest>& aInterfaces,
                                                               const std::vector<uint8_t>& aConfig) {
    uint64_t ullId = 0;
    // A request too large for a URB comes back empty, is refused by Submit and so reads as device
    // gone.
    auto aPacket = BuildSelectConfiguration(aInterfaces, aConfig.data(), static_cast<uint32_t>(aConfig.size()));
    // The direction and length are not used for this request; its parser works from aInterfaces.
    if (!Submit(std::move(aPacket), COutstanding{URB_FUNCTION_SELECT_CONFIGURATION, true, 0, false}, &ullId)) {
        CSelectConfigurationResult result;
        result.urb = DeviceGone();
        return result;
    }
    const CHostCompletion completion = WaitFor(ullId);
    return ParseSelectConfigurationCompletion(completion.aPacket, aInterfaces, completion.bCompletedByBus);
}

// The OUT data is copied into the packet, so the caller may reuse its buffer on return.
bool CHostUsbDevice::SubmitTransfer(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength, const uint8_t* pOutData,
                                    uint64_t* pullRequestId) {
    return Submit(BuildBulkOrInterrupt(ullPipeHandle, bIn, ulLength, pOutData),
                  COutstanding{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, bIn, ulLength, true}, pullRequestId);
}

bool CHostUsbDevice::WaitAnyTransfer(uint64_t* pullRequestId, CUrbResult* pResult) {
    std::unique_lock lock(m_pSink->mutex);
    for (;;) {
        bool bAnyOutstanding = false;
        for (const auto& entry : m_mapOutstanding) bAnyOutstanding |= entry.second.bAsync;
        // Without this check the wait below would never end when nothing is in flight.
        if (!bAnyOutstanding) return false;
        auto& aCompletions = m_pSink->aCompletions;
        for (auto it = aCompletions.begin(); it != aCompletions.end(); ++it) {
            const auto itInfo = m_mapOutstanding.find(it->ullRequestId);
            // A synchronous request's completion belongs to WaitFor.
            if (itInfo == m_mapOutstanding.end() || !itInfo->second.bAsync) continue;
            // Copied because the map entry is erased before the parser needs it.
            const COutstanding info = itInfo->second;
            const CHostCompletion completion = std::move(*it);
            aCompletions.erase(it);
            m_mapOutstanding.erase(itInfo);
            // Parsing copies the received data, and bus callbacks need not wait for that.
            lock.unlock();
            *pullRequestId = completion.ullRequestId;
            *pResult = ParseTransferCompletion(completion.aPacket, info.usFunction, info.bIn, info.ulLength,
                                               completion.bCompletedByBus);
            return true;
        }
        m_pSink->cv.wait(lock);
    }
}

// A transfer that has completed still counts until WaitAnyTransfer has collected it.
size_t CHostUsbDevice::OutstandingTransfers() const {
    std::lock_guard lock(m_pSink->mutex);
    size_t n = 0;
    for (const auto& entry : m_mapOutstanding) n += entry.second.bAsync;
    return n;
}

// The request still yields a completion, which has to be collected as usual.
void CHostUsbDevice::Cancel(uint64_t ullRequestId) { m_pBusDevice->Cancel(ullRequestId); }

void CHostUsbDevice::RequestStop() {
    // Set before the ids are gathered: a Submit that adds its entry after the snapshot sees the
    // flag and cancels the request itself. In the reverse order such a request could slip through.
    m_bStopping.store(true);
    std::vector<uint64_t> aIds;
    {
        std::lock_guard lock(m_pSink->mutex);
        for (const auto& entry : m_mapOutstanding) aIds.push_back(entry.first);
    }
    for (uint64_t ullId : aIds) m_pBusDevice->Cancel(ullId);
}

}  // namespace orvex
