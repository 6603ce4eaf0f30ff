#pragma once
// One virtual device on the simulated virtual bus: the queue of packets that
// wait for the reader, and the requests the host side has pending on it.
//
// Two sides use it. The host side (the host stack) submits URB request
// packets and receives their completions. The driver side (the bus's control
// codes, on behalf of the reader) takes packets off the queue and writes
// completions back. A request is pending from Submit until its completion has
// been delivered; its ulRequestId is unique among the device's pending requests.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/VirtualBusDispatch.h"

namespace orvex {

struct CHostCompletion {
    uint64_t ullRequestId = 0;
    // The completion packet: URB_PACKET_HEADER64, the URB with its status
    // and actual lengths, IN data after the URB. Not yet validated beyond
    // its header and URB length: the host stack checks what it reads.
    std::vector<uint8_t> aPacket;
    // True when the bus completed the request itself (cancelled before it
    // reached the device, or the device was ejected).
    bool bCompletedByBus = false;
};

// Called exactly once per accepted request, on the thread that completes it
// (a writer of IOCTL_BUSPDO_WRITE_PACKET, a canceller, or the ejecting
// thread), with no bus lock held. Must not block; may call Submit/Cancel.
using HostCompletionFn = std::function<void(CHostCompletion&&)>;

class CSimBusDevice final : public IVirtualBusDevice {
public:
    CSimBusDevice(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                  std::vector<std::u16string> aCompatibleIds);
    CSimBusDevice(const CSimBusDevice&) = delete;
    CSimBusDevice& operator=(const CSimBusDevice&) = delete;

    uint32_t SerialNo() const { return m_ulSerialNo; }
    const std::vector<std::u16string>& HardwareIds() const { return m_aHardwareIds; }
    const std::vector<std::u16string>& CompatibleIds() const { return m_aCompatibleIds; }

    // ---- Host side (any thread) -------------------------------------------
    // Queues a URB request packet for the reader and signals the registered
    // event. The bus fills the header: length word, a fresh ulRequestId,
    // word A 0 (request), words B and C 0. The packet must hold the header
    // and a URB header whose length fits in it.
    // False, and fnComplete is never called, when the device has been
    // ejected or the packet is malformed.
    bool Submit(std::vector<uint8_t> aPacket, HostCompletionFn fnComplete, uint64_t* pullRequestId);
    // A request still queued is taken back and completed at once with
    // USBD_STATUS_CANCELED. One the reader already took gets a cancel packet
    // (word A 2, its ulRequestId) queued behind it, once; it then completes
    // with whatever completion the device side writes. False when the
    // request is not pending.
    bool Cancel(uint64_t ullRequestId);

    // ---- Inspection ---------------------------------------------------------
    bool IsPresent() const;
    size_t PendingCount() const;  // submitted and not yet completed
    size_t QueuedCount() const;   // packets waiting for the reader (cancels included)

    // ---- Driver side (called by the bus's control codes) --------------------
    // Replaces the registered event; signals it when packets already wait.
    void RegisterEvent(uint64_t ullEventHandle) override;
    // ERROR_NO_SUCH_DEVICE once ejected.
    bool NextPacketSize(uint32_t* pulSize, uint32_t* pulError) override;
    // ERROR_NO_SUCH_DEVICE once ejected; ERROR_NO_MORE_ITEMS on an empty queue; ERROR_INSUFFICIENT_BUFFER when
    // the buffer is smaller than the packet, which then stays queued.
    bool ReadPacket(uint8_t* pOut, uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) override;
    bool TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError, uint32_t* pulSize) override;
    // The packet is a completion whose header and URB length were checked by
    // the bus. ERROR_NOT_FOUND when it matches no request the reader took,
    // ERROR_NO_SUCH_DEVICE once ejected.
    bool WriteCompletion(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) override;
    // Marks the device gone, completes every pending request with
    // USBD_STATUS_CANCELED and returns once no completion callback of this
    // device runs any more. Signals the registered event once. Idempotent.
    void Eject();

private:
    enum class EState { Queued, AtReader, CancelSent };
    struct CPending {
        HostCompletionFn fnComplete;
        std::vector<uint8_t> aRequestHead;  // header + URB, for completions the bus makes
        EState eState = EState::Queued;
    };
    struct CQueued {
        uint64_t ullRequestId;
        bool bCancel;
        std::vector<uint8_t> aPacket;
    };

    static void Signal(uint64_t ullEventHandle);
    // The oldest packet, when it fits ulMaxSize, goes to fnDeliver and off the
    // queue; its request is then at the reader. m_mutex held.
    bool HandOverLocked(uint32_t ulMaxSize, uint32_t* pulError, uint32_t* pulSize,
                        const std::function<void(std::vector<uint8_t>&)>& fnDeliver);
    void RunCallback(HostCompletionFn& fn, CHostCompletion&& completion);

    const uint32_t m_ulSerialNo;
    const std::vector<std::u16string> m_aHardwareIds;
    const std::vector<std::u16string> m_aCompatibleIds;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvCallbacksDone;
    bool m_bPresent = true;
    uint64_t m_ullEventHandle = 0;
    uint64_t m_ullNextRequestId = 1;
    int m_nCallbacksRunning = 0;
    std::deque<CQueued> m_aQueue;
    std::map<uint64_t, CPending> m_mapPending;
};

// The completion the bus makes for a request it cancels itself: the request's
// header and URB with word A 1, status USBD_STATUS_CANCELED and, for the
// transfer functions, TransferBufferLength 0; no data.
std::vector<uint8_t> MakeCancelledCompletion(const std::vector<uint8_t>& aRequestHead);

}  // namespace orvex
