/*
 * Keeps the requests of one simulated bus device between the host side that submits them and the
 * reader that takes packets and writes completions. A request goes from Queued to AtReader when
 * its packet is handed over, and to CancelSent if it is cancelled after that. WriteCompletion,
 * Cancel of a queued request, or Eject ends it by removing it from m_mapPending under m_mutex, so
 * its callback runs once. Callbacks run outside the lock and are counted, so that Eject can wait
 * for them.
 */
#include "sim/client/SimBusDevice.h"

#include <algorithm>
#include <cstring>

#include "client/platform/BusErrors.h"
#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

namespace {
constexpr uint32_t kMinPacket = URB_PACKET_HEADER64_SIZE + urb64::UrbHeaderSize;

// Goes by the function code alone: one range without its two reserved codes, and
// CONTROL_TRANSFER_EX, which lies outside that range.
bool HasTransferBufferLength(uint16_t usFunction) {
    if (usFunction == URB_FUNCTION_CONTROL_TRANSFER_EX) return true;
    if (usFunction < URB_FUNCTION_CONTROL_TRANSFER || usFunction > URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE)
        return false;
    return usFunction != URB_FUNCTION_RESERVED_0X0016 && usFunction != URB_FUNCTION_RESERVE_0X001D;
}
}  // namespace

// aRequestHead is the packet header and URB without OUT data, hence the new PacketLength. The
// request id and function stay as they were, so the completion still matches its request.
std::vector<uint8_t> MakeCancelledCompletion(const std::vector<uint8_t>& aRequestHead) {
    std::vector<uint8_t> aPacket = aRequestHead;
    PutU32(aPacket.data() + urb64::PacketLength, static_cast<uint32_t>(aPacket.size()));
    PutU32(aPacket.data() + urb64::WordA, URB_PACKET_KIND_COMPLETION);
    PutU32(aPacket.data() + urb64::UrbStatus, USBD_STATUS_CANCELED);
    const uint16_t usFunction = GetU16(aPacket.data() + urb64::UrbFunction);
    // The request's length would otherwise read as bytes moved: a cancelled 512-byte IN would
    // claim 512 bytes with no data behind them, and ParseTransferCompletion would call it
    // malformed.
    if (HasTransferBufferLength(usFunction) && aPacket.size() >= urb64::TransferBufferLength + 4)
        PutU32(aPacket.data() + urb64::TransferBufferLength, 0);
    return aPacket;
}

CSimBusDevice::CSimBusDevice(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                             std::vector<std::u16string> aCompatibleIds)
    : m_ulSerialNo(ulSerialNo), m_aHardwareIds(std::move(aHardwareIds)), m_aCompatibleIds(std::move(aCompatibleIds)) {}

// Outside the device's lock: whoever the event wakes may read the queue at once.
void CSimBusDevice::Signal(uint64_t ullEventHandle) {
    // Zero stands for no registered event.
    if (ullEventHandle == 0) return;
    if (auto pEvent = CEvent::FromHandleValue(ullEventHandle)) pEvent->Set();
}

// The caller must have raised m_nCallbacksRunning under the lock that removed the request. The
// callback itself runs unlocked, so it may submit again, but it must not call Eject, which would
// wait for this same callback.
void CSimBusDevice::RunCallback(HostCompletionFn& fn, CHostCompletion&& completion) {
    if (fn) fn(std::move(completion));
    std::lock_guard lock(m_mutex);
    if (--m_nCallbacksRunning == 0) m_cvCallbacksDone.notify_all();
}

bool CSimBusDevice::Submit(std::vector<uint8_t> aPacket, HostCompletionFn fnComplete, uint64_t* pullRequestId) {
    if (aPacket.size() < kMinPacket || aPacket.size() > UINT32_MAX) return false;
    const uint32_t ulUrbLength = GetU16(aPacket.data() + urb64::UrbLength);
    // Makes sure that the header and URB copied into aRequestHead below are really there.
    if (ulUrbLength < urb64::UrbHeaderSize || URB_PACKET_HEADER64_SIZE + ulUrbLength > aPacket.size()) return false;

    std::unique_lock lock(m_mutex);
    if (!m_bPresent) return false;
    // Zero and ids still pending are passed over, which matters once the counter wraps.
    uint64_t ullId = m_ullNextRequestId;
    while (ullId == 0 || m_mapPending.count(ullId)) ++ullId;
    m_ullNextRequestId = ullId + 1;

    // These header fields belong to the bus and are overwritten whatever the caller put there.
    PutU32(aPacket.data() + urb64::PacketLength, static_cast<uint32_t>(aPacket.size()));
    PutU64(aPacket.data() + urb64::RequestId, ullId);
    PutU32(aPacket.data() + urb64::WordA, URB_PACKET_KIND_REQUEST);
    PutU32(aPacket.data() + urb64::WordB, 0);
    PutU64(aPacket.data() + urb64::WordC, 0);

    CPending pending;
    pending.fnComplete = std::move(fnComplete);
    // Enough to build a cancelled completion or a cancel packet later. A 64 KiB bulk OUT keeps
    // only its header and 128-byte URB here, while the data travels in the queue.
    pending.aRequestHead.assign(aPacket.begin(), aPacket.begin() + URB_PACKET_HEADER64_SIZE + ulUrbLength);
    m_mapPending.emplace(ullId, std::move(pending));
    m_aQueue.push_back(CQueued{ullId, false, std::move(aPacket)});
    // Written before the lock is released, since the request can complete before this call
    // returns.
    if (pullRequestId) *pullRequestId = ullId;
    const uint64_t ullEvent = m_ullEventHandle;
    lock.unlock();
    Signal(ullEvent);
    return true;
}

// True means the request was still pending, not that it will end as cancelled: once the reader has
// it, its real completion may still come. False means it is unknown or already completed.
bool CSimBusDevice::Cancel(uint64_t ullRequestId) {
    HostCompletionFn fn;
    CHostCompletion completion;
    {
        std::unique_lock lock(m_mutex);
        const auto it = m_mapPending.find(ullRequestId);
        if (it == m_mapPending.end()) return false;
        CPending& pending = it->second;
        // One cancel packet per request is enough.
        if (pending.eState == EState::CancelSent) return true;
        // The reader has the request, so it is told to cancel and the request stays pending until
        // it answers or the device is ejected.
        if (pending.eState == EState::AtReader) {
            std::vector<uint8_t> aCancel(URB_PACKET_HEADER64_SIZE + urb64::UrbHeaderSize, 0);
            // Copying the start of the request keeps its id and function. The URB length is then
            // cut to the bare header, as no URB body follows.
            std::memcpy(aCancel.data(), pending.aRequestHead.data(), aCancel.size());
            PutU32(aCancel.data() + urb64::PacketLength, static_cast<uint32_t>(aCancel.size()));
            PutU32(aCancel.data() + urb64::WordA, URB_PACKET_KIND_CANCEL);
            PutU16(aCancel.data() + urb64::UrbLength, static_cast<uint16_t>(urb64::UrbHeaderSize));
            m_aQueue.push_back(CQueued{ullRequestId, true, std::move(aCancel)});
            pending.eState = EState::CancelSent;
            const uint64_t ullEvent = m_ullEventHandle;
            lock.unlock();
            Signal(ullEvent);
            return true;
        }
        // Still queued: the device never saw it.
        const auto itQueued = std::find_if(m_aQueue.begin(), m_aQueue.end(), [&](const CQueued& q) {
            return q.ullRequestId == ullRequestId && !q.bCancel;
        });
        if (itQueued != m_aQueue.end()) m_aQueue.erase(itQueued);
        fn = std::move(pending.fnComplete);
        completion.ullRequestId = ullRequestId;
        completion.aPacket = MakeCancelledCompletion(pending.aRequestHead);
        completion.bCompletedByBus = true;
        m_mapPending.erase(it);
        // Raised under the same lock as the removal; otherwise an Eject in between would find
        // neither the request nor its callback and return too early.
        ++m_nCallbacksRunning;
    }
    RunCallback(fn, std::move(completion));
    return true;
}

bool CSimBusDevice::IsPresent() const {
    std::lock_guard lock(m_mutex);
    return m_bPresent;
}

size_t CSimBusDevice::PendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_mapPending.size();
}

size_t CSimBusDevice::QueuedCount() const {
    std::lock_guard lock(m_mutex);
    return m_aQueue.size();
}

void CSimBusDevice::RegisterEvent(uint64_t ullEventHandle) {
    bool bWaiting = false;
    {
        std::lock_guard lock(m_mutex);
        m_ullEventHandle = ullEventHandle;
        bWaiting = !m_aQueue.empty();
    }
    // Enumeration starts at plug-in, before the reader registers: without
    // this signal those first packets would wait for a signal that never comes.
    if (bWaiting) Signal(ullEventHandle);
}

// An empty queue is a success with size 0; only an ejected device is an error.
bool CSimBusDevice::NextPacketSize(uint32_t* pulSize, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    if (!m_bPresent) {
        *pulError = buserr::ERROR_NO_SUCH_DEVICE;
        return false;
    }
    *pulSize = m_aQueue.empty() ? 0 : static_cast<uint32_t>(m_aQueue.front().aPacket.size());
    return true;
}

// Runs with m_mutex held, fnDeliver included. A packet that does not fit stays at the front: 700
// bytes offered to a 512-byte buffer fail with *pulSize 700, and the reader can retry with more
// room.
bool CSimBusDevice::HandOverLocked(uint32_t ulMaxSize, uint32_t* pulError, uint32_t* pulSize,
                                   const std::function<void(std::vector<uint8_t>&)>& fnDeliver) {
    if (!m_bPresent) {
        *pulError = buserr::ERROR_NO_SUCH_DEVICE;
        return false;
    }
    if (m_aQueue.empty()) {
        *pulError = buserr::ERROR_NO_MORE_ITEMS;
        return false;
    }
    // The size is taken before delivery because TakePacket moves the packet's bytes away.
    CQueued& front = m_aQueue.front();
    *pulSize = static_cast<uint32_t>(front.aPacket.size());
    if (*pulSize > ulMaxSize) {
        *pulError = buserr::ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    fnDeliver(front.aPacket);
    if (!front.bCancel) {
        // From here on WriteCompletion accepts an answer for this request. A cancel packet changes
        // no state, as its request is already in CancelSent.
        const auto it = m_mapPending.find(front.ullRequestId);
        if (it != m_mapPending.end() && it->second.eState == EState::Queued) it->second.eState = EState::AtReader;
    }
    m_aQueue.pop_front();
    return true;
}

bool CSimBusDevice::ReadPacket(uint8_t* pOut, uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    // A null buffer counts as length 0, so the call reports the size needed and the packet stays
    // queued.
    return HandOverLocked(pOut ? ulOutLen : 0, pulError, pulReturned,
                          [&](std::vector<uint8_t>& aPacket) { std::memcpy(pOut, aPacket.data(), aPacket.size()); });
}

bool CSimBusDevice::TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                               uint32_t* pulSize) {
    std::lock_guard lock(m_mutex);
    return HandOverLocked(ulMaxSize, pulError, pulSize,
                          [&](std::vector<uint8_t>& aPacket) { vecPacket = std::move(aPacket); });
}

// The packet must hold at least the header, since the request id is read from it first. Its other
// contents go to the callback unchecked, and the host side's parsers validate them.
bool CSimBusDevice::WriteCompletion(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) {
    const uint64_t ullId = GetU64(pPacket + urb64::RequestId);
    HostCompletionFn fn;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapPending.find(ullId);
        if (!m_bPresent) {
            *pulError = buserr::ERROR_NO_SUCH_DEVICE;
            return false;
        }
        // A request the reader has not yet taken cannot be answered, and a second completion for
        // the same id finds no entry.
        if (it == m_mapPending.end() || it->second.eState == EState::Queued) {
            *pulError = buserr::ERROR_NOT_FOUND;
            return false;
        }
        fn = std::move(it->second.fnComplete);
        m_mapPending.erase(it);
        // A cancel still queued for it has nothing left to cancel.
        m_aQueue.erase(std::remove_if(m_aQueue.begin(), m_aQueue.end(),
                                      [&](const CQueued& q) { return q.bCancel && q.ullRequestId == ullId; }),
                       m_aQueue.end());
        ++m_nCallbacksRunning;
    }
    CHostCompletion completion;
    completion.ullRequestId = ullId;
    completion.aPacket.assign(pPacket, pPacket + ulLength);
    RunCallback(fn, std::move(completion));
    return true;
}

void CSimBusDevice::Eject() {
    std::map<uint64_t, CPending> mapPending;
    uint64_t ullEvent = 0;
    {
        std::unique_lock lock(m_mutex);
        if (!m_bPresent) {
            // A second Eject also returns only after the callbacks of the first have finished.
            m_cvCallbacksDone.wait(lock, [this] { return m_nCallbacksRunning == 0; });
            return;
        }
        m_bPresent = false;
        mapPending.swap(m_mapPending);
        m_aQueue.clear();
        // The whole batch is counted before the first callback runs, so a concurrent Eject cannot
        // see zero between two of them.
        m_nCallbacksRunning += static_cast<int>(mapPending.size());
        ullEvent = m_ullEventHandle;
        // Signals from here on have no event to set.
        m_ullEventHandle = 0;
    }
    // Lets a reader blocked on the event find out the device is gone.
    Signal(ullEvent);
    for (auto& [ullId, pending] : mapPending) {
        CHostCompletion completion;
        completion.ullRequestId = ullId;
        completion.aPacket = MakeCancelledCompletion(pending.aRequestHead);
        completion.bCompletedByBus = true;
        RunCallback(pending.fnComplete, std::move(completion));
    }
    // Callbacks started by Cancel or WriteCompletion on other threads may still be running. Once
    // this wait ends, no callback of this device runs any more.
    std::unique_lock lock(m_mutex);
    m_cvCallbacksDone.wait(lock, [this] { return m_nCallbacksRunning == 0; });
}

}  // namespace orvex
