#pragma once
// One device object of the stub driver ("\\.\kvdev<N>"): it runs the URB
// packets written to it on its USB target (a simulated device, or a real one
// through usbfs) and queues completions, signalling the registered event.
//
// Packet contract (64-bit layout): URB_PACKET_HEADER64 + URB + data. Word A
// 0 = request, 1 = completion (what the stub queues), 2 = cancel of the
// pending request ulRequestId, which then completes exactly once: with
// USBD_STATUS_CANCELED, or with its data when it finished first. 3 = speed
// query, completed with the target's speed (common/protocol/UrbLayout.h).
// A completion is the request's header (kind 1) and URB with UrbStatus and
// the actual TransferBufferLength set, then the IN data (SELECT_CONFIGURATION:
// the configuration descriptor the request carried). Control functions reach
// the default pipe; bulk, interrupt and isochronous transfers name their
// pipe by PipeHandle. SELECT_CONFIGURATION / SELECT_INTERFACE fill
// ConfigurationHandle, InterfaceHandle and each pipe; handles are 64-bit
// values with the high half set. A request the stub cannot parse (URB shorter
// than its function's structure, data missing) completes with
// USBD_STATUS_INVALID_PARAMETER, an unknown function with
// USBD_STATUS_INVALID_URB_FUNCTION, a pipe handle of no current pipe with
// USBD_STATUS_INVALID_PIPE_HANDLE.
//
// When the device goes (unplugged, node removed) every pending request
// completes with USBD_STATUS_DEVICE_GONE; the object leaves the namespace;
// an open handle can still read what is queued, while REGISTER_EVENTS and
// WRITE_PACKET fail with ERROR_DEVICE_NOT_CONNECTED. Closing the handle
// cancels the pending requests and drops the queue.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/Event.h"
#include "common/usb/UsbTarget.h"
#include "server/platform/DeviceObjects.h"

namespace orvex {

class CStubUrbRunner;

// Largest TransferBufferLength the stub accepts (and reports in each pipe's
// MaximumTransferSize).
constexpr uint32_t STUB_MAX_TRANSFER_SIZE = 16u << 20;

class CStubDeviceObject : public std::enable_shared_from_this<CStubDeviceObject> {
public:
    static std::shared_ptr<CStubDeviceObject> Create(std::shared_ptr<IUsbTarget> target, uint32_t ulNumber);
    virtual ~CStubDeviceObject();
    CStubDeviceObject(const CStubDeviceObject&) = delete;
    CStubDeviceObject& operator=(const CStubDeviceObject&) = delete;

    uint32_t Number() const { return m_ulNumber; }
    const std::shared_ptr<IUsbTarget>& Target() const { return m_target; }

    // Exclusive open: ERROR_SHARING_VIOLATION while open, ERROR_FILE_NOT_FOUND once gone.
    uint32_t Open(std::unique_ptr<IDeviceObjectHandle>& handle);
    // The device left: see above. Idempotent.
    void MarkGone();

    bool IsOpen() const;
    bool IsGone() const;
    size_t QueuedPackets() const;
    size_t PendingRequests() const;

protected:
    CStubDeviceObject(std::shared_ptr<IUsbTarget> target, uint32_t ulNumber);
    // Called before each control request; a nonzero result fails the request
    // with that error (the sim's fault injection).
    virtual uint32_t BeforeControl(uint32_t /*ulCode*/) { return ERROR_SUCCESS; }

private:
    class CHandle;
    struct CPendingRequest {
        uint64_t ullTransferId = 0;
        std::vector<uint8_t> vecRequestUrb;  // header + URB, for the completion
    };
    // A completion waiting for the reader: its header and URB, then the IN data
    // kept as the target handed it over, so that the packet is put together
    // only once, in the reader's buffer.
    struct CQueuedPacket {
        std::vector<uint8_t> vecHead;
        std::vector<uint8_t> vecData;
        size_t Size() const { return vecHead.size() + vecData.size(); }
    };

    uint32_t Control(uint64_t ullOpenId, uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut,
                     uint32_t ulOutBytes, uint32_t* pulReturned);
    void Close(uint64_t ullOpenId);
    uint32_t RegisterEvents(const void* pIn, uint32_t ulInBytes);
    uint32_t WritePacket(const uint8_t* pPacket, uint32_t ulBytes);
    uint32_t GetPacketSize(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned);
    uint32_t ReadPacket(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned);
    uint32_t TakePacket(uint64_t ullOpenId, std::vector<uint8_t>& vecHead, std::vector<uint8_t>& vecData);
    void QueueLocked(std::vector<uint8_t> vecPacket, std::vector<uint8_t> vecData = {});
    void OnTransferDone(uint64_t ullRequestId, uint64_t ullTransferId, UsbTransferResult result);

    const std::shared_ptr<IUsbTarget> m_target;
    const uint32_t m_ulNumber;
    const std::unique_ptr<CStubUrbRunner> m_runner;

    mutable std::mutex m_mutex;  // never held while calling the target
    uint64_t m_ullOpenId = 0;    // nonzero while open
    uint64_t m_ullNextOpenId = 1;
    uint64_t m_ullNextTransferId = 1;
    bool m_bGone = false;
    std::shared_ptr<CEvent> m_event;
    std::deque<CQueuedPacket> m_dqQueue;
    std::map<uint64_t, CPendingRequest> m_mapPending;  // by ulRequestId
};

}  // namespace orvex
