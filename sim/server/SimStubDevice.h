#pragma once
// One device object of the simulated stub driver ("\\.\kvdev<N>"): it runs
// the URB packets written to it against its device and queues completions,
// signalling the registered event.
//
// Packet contract (64-bit layout): URB_PACKET_HEADER64 + URB + data. Word A
// 0 = request, 1 = completion (what the stub queues), 2 = cancel of the
// pending request ulRequestId, which then completes with USBD_STATUS_CANCELED.
// A completion is the request's header (kind 1) and URB with UrbStatus and
// the actual TransferBufferLength set, then the IN data (SELECT_CONFIGURATION:
// the configuration descriptor the request carried). Control functions reach
// the default pipe; bulk/interrupt transfers name their pipe by PipeHandle.
// SELECT_CONFIGURATION / SELECT_INTERFACE fill ConfigurationHandle,
// InterfaceHandle and each pipe; handles are 64-bit values with the high half
// set. A request the stub cannot parse (URB shorter than its function's
// structure, data missing) completes with USBD_STATUS_INVALID_PARAMETER, an
// unknown function with USBD_STATUS_INVALID_URB_FUNCTION, a pipe handle of no
// current pipe with USBD_STATUS_INVALID_PIPE_HANDLE.
//
// When the device goes (unplugged, node removed) every pending request
// completes with USBD_STATUS_DEVICE_GONE; the object leaves the namespace;
// an open handle can still read what is queued, while REGISTER_EVENTS and
// WRITE_PACKET fail with ERROR_DEVICE_NOT_CONNECTED. Closing the handle
// cancels the pending requests and drops the queue.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <vector>

#include "common/platform/Event.h"
#include "server/platform/DeviceObjects.h"
#include "sim/devices/UsbDevice.h"
#include "sim/server/SimFaults.h"

namespace orvex::sim {

class CSimUrbRunner;

// Largest TransferBufferLength the stub accepts (and reports in each pipe's
// MaximumTransferSize).
constexpr uint32_t SIM_STUB_MAX_TRANSFER_SIZE = 16u << 20;

class CSimStubDevice : public std::enable_shared_from_this<CSimStubDevice> {
public:
    // faults may be null (no faults are made).
    static std::shared_ptr<CSimStubDevice> Create(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber,
                                                  std::shared_ptr<CSimFaults> faults = nullptr);
    ~CSimStubDevice();
    CSimStubDevice(const CSimStubDevice&) = delete;
    CSimStubDevice& operator=(const CSimStubDevice&) = delete;

    uint32_t Number() const { return m_ulNumber; }
    const std::shared_ptr<IUsbDevice>& Device() const { return m_device; }

    // Exclusive open: ERROR_SHARING_VIOLATION while open, ERROR_FILE_NOT_FOUND once gone.
    uint32_t Open(std::unique_ptr<IDeviceObjectHandle>& handle);
    // The device left: see above. Idempotent.
    void MarkGone();

    bool IsOpen() const;
    bool IsGone() const;
    size_t QueuedPackets() const;
    size_t PendingRequests() const;

private:
    class CHandle;
    struct CPendingRequest {
        uint64_t ullTransferId = 0;
        std::vector<uint8_t> vecRequestUrb;  // header + URB, for the completion
    };

    CSimStubDevice(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber, std::shared_ptr<CSimFaults> faults);

    uint32_t Control(uint64_t ullOpenId, uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut,
                     uint32_t ulOutBytes, uint32_t* pulReturned);
    void Close(uint64_t ullOpenId);
    uint32_t RegisterEvents(const void* pIn, uint32_t ulInBytes);
    uint32_t WritePacket(const uint8_t* pPacket, uint32_t ulBytes);
    uint32_t GetPacketSize(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned);
    uint32_t ReadPacket(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned);
    // A completion waiting for the reader: its header and URB, then the IN data
    // kept as the device handed it over, so that the packet is put together
    // only once, in the reader's buffer.
    struct CQueuedPacket {
        std::vector<uint8_t> vecHead;
        std::vector<uint8_t> vecData;
        size_t Size() const { return vecHead.size() + vecData.size(); }
    };

    void QueueLocked(std::vector<uint8_t> vecPacket, std::vector<uint8_t> vecData = {});
    void OnTransferDone(uint64_t ullRequestId, uint64_t ullTransferId, UsbTransferResult result);
    bool FaultMade(SimStep eStep, uint32_t& ulError);

    const std::shared_ptr<IUsbDevice> m_device;
    const uint32_t m_ulNumber;
    const std::shared_ptr<CSimFaults> m_faults;
    const std::unique_ptr<CSimUrbRunner> m_runner;

    mutable std::mutex m_mutex;  // never held while calling the device
    uint64_t m_ullOpenId = 0;    // nonzero while open
    uint64_t m_ullNextOpenId = 1;
    uint64_t m_ullNextTransferId = 1;
    bool m_bGone = false;
    std::shared_ptr<CEvent> m_event;
    std::deque<CQueuedPacket> m_dqQueue;
    std::map<uint64_t, CPendingRequest> m_mapPending;  // by ulRequestId
};

}  // namespace orvex::sim
