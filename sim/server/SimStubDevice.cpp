#include "sim/server/SimStubDevice.h"

#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "sim/server/SimUrbRunner.h"

namespace orvex::sim {

class CSimStubDevice::CHandle : public IDeviceObjectHandle {
public:
    CHandle(std::shared_ptr<CSimStubDevice> stub, uint64_t ullOpenId) : m_stub(std::move(stub)), m_ullOpenId(ullOpenId) {}
    ~CHandle() override { m_stub->Close(m_ullOpenId); }

    uint32_t Control(uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut, uint32_t ulOutBytes,
                     uint32_t* pulReturned) override {
        return m_stub->Control(m_ullOpenId, ulCode, pIn, ulInBytes, pOut, ulOutBytes, pulReturned);
    }

private:
    const std::shared_ptr<CSimStubDevice> m_stub;
    const uint64_t m_ullOpenId;
};

std::shared_ptr<CSimStubDevice> CSimStubDevice::Create(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber,
                                                       std::shared_ptr<CSimFaults> faults) {
    return std::shared_ptr<CSimStubDevice>(new CSimStubDevice(std::move(device), ulNumber, std::move(faults)));
}

CSimStubDevice::CSimStubDevice(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber, std::shared_ptr<CSimFaults> faults)
    : m_device(std::move(device)),
      m_ulNumber(ulNumber),
      m_faults(std::move(faults)),
      m_runner(std::make_unique<CSimUrbRunner>(m_device)) {}

CSimStubDevice::~CSimStubDevice() {
    // Transfers still at the device would otherwise complete into nothing
    // useful; their completions find this object gone and are dropped.
    for (const auto& [ullRequestId, pending] : m_mapPending) m_device->Cancel(pending.ullTransferId);
}

uint32_t CSimStubDevice::Open(std::unique_ptr<IDeviceObjectHandle>& handle) {
    std::lock_guard lock(m_mutex);
    if (m_bGone) return ERROR_FILE_NOT_FOUND;
    if (m_ullOpenId != 0) return ERROR_SHARING_VIOLATION;
    m_ullOpenId = m_ullNextOpenId++;
    handle = std::make_unique<CHandle>(shared_from_this(), m_ullOpenId);
    return ERROR_SUCCESS;
}

void CSimStubDevice::Close(uint64_t ullOpenId) {
    std::map<uint64_t, CPendingRequest> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_ullOpenId != ullOpenId) return;
        m_ullOpenId = 0;
        pending.swap(m_mapPending);
        m_dqQueue.clear();
        m_event.reset();
    }
    for (const auto& [ullRequestId, request] : pending) m_device->Cancel(request.ullTransferId);
}

void CSimStubDevice::MarkGone() {
    std::map<uint64_t, CPendingRequest> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_bGone) return;
        m_bGone = true;
        pending.swap(m_mapPending);
        for (const auto& [ullRequestId, request] : pending)
            QueueLocked(CSimUrbRunner::CompleteWithStatus(request.vecRequestUrb, USBD_STATUS_DEVICE_GONE));
    }
    for (const auto& [ullRequestId, request] : pending) m_device->Cancel(request.ullTransferId);
}

bool CSimStubDevice::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_ullOpenId != 0;
}

bool CSimStubDevice::IsGone() const {
    std::lock_guard lock(m_mutex);
    return m_bGone;
}

size_t CSimStubDevice::QueuedPackets() const {
    std::lock_guard lock(m_mutex);
    return m_dqQueue.size();
}

size_t CSimStubDevice::PendingRequests() const {
    std::lock_guard lock(m_mutex);
    return m_mapPending.size();
}

bool CSimStubDevice::FaultMade(SimStep eStep, uint32_t& ulError) {
    return m_faults && m_faults->Take(eStep, m_ulNumber, u"", ulError);
}

uint32_t CSimStubDevice::Control(uint64_t ullOpenId, uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut,
                                 uint32_t ulOutBytes, uint32_t* pulReturned) {
    if (pulReturned != nullptr) *pulReturned = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_ullOpenId != ullOpenId) return ERROR_INVALID_HANDLE;
    }
    if ((pIn == nullptr && ulInBytes != 0) || (pOut == nullptr && ulOutBytes != 0)) return ERROR_INVALID_PARAMETER;
    uint32_t ulError = ERROR_SUCCESS;
    switch (ulCode) {
    case IOCTL_USBFUNC_REGISTER_EVENTS:
        if (FaultMade(SimStep::RegisterEvents, ulError)) return ulError;
        return RegisterEvents(pIn, ulInBytes);
    case IOCTL_USBFUNC_WRITE_PACKET:
        if (FaultMade(SimStep::WritePacket, ulError)) return ulError;
        return WritePacket(static_cast<const uint8_t*>(pIn), ulInBytes);
    case IOCTL_USBFUNC_GET_PACKET_SIZE:
        if (FaultMade(SimStep::GetPacketSize, ulError)) return ulError;
        return GetPacketSize(pOut, ulOutBytes, pulReturned);
    case IOCTL_USBFUNC_READ_PACKET:
        if (FaultMade(SimStep::ReadPacket, ulError)) return ulError;
        return ReadPacket(pOut, ulOutBytes, pulReturned);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

uint32_t CSimStubDevice::RegisterEvents(const void* pIn, uint32_t ulInBytes) {
    if (ulInBytes != STUB_REGISTER_EVENTS_INPUT_BYTES) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<CEvent> event = CEvent::FromHandleValue(GetU64(static_cast<const uint8_t*>(pIn)));
    if (!event) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(m_mutex);
    if (m_bGone) return ERROR_DEVICE_NOT_CONNECTED;
    m_event = std::move(event);
    if (!m_dqQueue.empty()) m_event->Set();
    return ERROR_SUCCESS;
}

uint32_t CSimStubDevice::WritePacket(const uint8_t* p, uint32_t ulBytes) {
    if (ulBytes < URB_PACKET_HEADER64_SIZE || GetU32(p + urb64::PacketLength) != ulBytes) return ERROR_INVALID_PARAMETER;
    const uint64_t ullRequestId = GetU64(p + urb64::RequestId);
    const uint32_t ulKind = GetU32(p + urb64::WordA);
    {
        std::lock_guard lock(m_mutex);
        if (m_bGone) return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (ulKind == URB_PACKET_KIND_CANCEL) {
        uint64_t ullTransferId = 0;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_mapPending.find(ullRequestId);
            // Already completed: its completion is queued or read; nothing to do.
            if (it == m_mapPending.end()) return ERROR_SUCCESS;
            ullTransferId = it->second.ullTransferId;
        }
        m_device->Cancel(ullTransferId);
        return ERROR_SUCCESS;
    }
    if (ulKind != URB_PACKET_KIND_REQUEST) return ERROR_INVALID_PARAMETER;
    if (ulBytes < urb64::Body) return ERROR_INVALID_PARAMETER;
    const uint32_t ulUrbLength = GetU16(p + urb64::UrbLength);
    if (ulUrbLength < urb64::UrbHeaderSize || ulUrbLength > ulBytes - urb64::Urb) return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard lock(m_mutex);
        if (m_mapPending.count(ullRequestId) != 0) return ERROR_INVALID_PARAMETER;
    }

    CSimUrbRunner::CPlan plan = m_runner->Run(p, ulBytes);
    uint64_t ullTransferId = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!plan.bSubmit) {
            QueueLocked(std::move(plan.vecCompletion));
            return ERROR_SUCCESS;
        }
        if (m_mapPending.count(ullRequestId) != 0) return ERROR_INVALID_PARAMETER;
        ullTransferId = m_ullNextTransferId++;
        if (m_bGone) {
            QueueLocked(CSimUrbRunner::CompleteWithStatus(plan.vecRequest, USBD_STATUS_DEVICE_GONE));
            return ERROR_SUCCESS;
        }
        m_mapPending[ullRequestId] = CPendingRequest{ullTransferId, std::move(plan.vecRequest)};
    }
    std::weak_ptr<CSimStubDevice> weak = weak_from_this();
    m_device->Submit(ullTransferId, std::move(plan.transfer), [weak, ullRequestId, ullTransferId](UsbTransferResult r) {
        if (auto stub = weak.lock()) stub->OnTransferDone(ullRequestId, ullTransferId, std::move(r));
    });
    return ERROR_SUCCESS;
}

void CSimStubDevice::OnTransferDone(uint64_t ullRequestId, uint64_t ullTransferId, UsbTransferResult result) {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapPending.find(ullRequestId);
    // Closed, gone or cancelled by a close since: nobody waits for it.
    if (it == m_mapPending.end() || it->second.ullTransferId != ullTransferId) return;
    std::vector<uint8_t> vecHead = std::move(it->second.vecRequestUrb);
    m_mapPending.erase(it);
    CSimUrbRunner::MakeCompletionHead(vecHead, result);
    QueueLocked(std::move(vecHead), std::move(result.vecIn));
}

void CSimStubDevice::QueueLocked(std::vector<uint8_t> vecPacket, std::vector<uint8_t> vecData) {
    if (m_ullOpenId == 0) return;
    m_dqQueue.push_back(CQueuedPacket{std::move(vecPacket), std::move(vecData)});
    if (m_event) m_event->Set();
}

uint32_t CSimStubDevice::GetPacketSize(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned) {
    if (ulOutBytes < STUB_GET_PACKET_SIZE_OUTPUT_BYTES) return ERROR_INSUFFICIENT_BUFFER;
    std::lock_guard lock(m_mutex);
    PutU32(static_cast<uint8_t*>(pOut), m_dqQueue.empty() ? 0 : static_cast<uint32_t>(m_dqQueue.front().Size()));
    if (pulReturned != nullptr) *pulReturned = STUB_GET_PACKET_SIZE_OUTPUT_BYTES;
    return ERROR_SUCCESS;
}

uint32_t CSimStubDevice::ReadPacket(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned) {
    std::lock_guard lock(m_mutex);
    if (m_dqQueue.empty()) return ERROR_NO_MORE_ITEMS;
    const CQueuedPacket& packet = m_dqQueue.front();
    const size_t nSize = packet.Size();
    if (ulOutBytes < nSize) return ERROR_INSUFFICIENT_BUFFER;
    if (ulOutBytes > nSize) return ERROR_INVALID_PARAMETER;
    auto* pBytes = static_cast<uint8_t*>(pOut);
    std::memcpy(pBytes, packet.vecHead.data(), packet.vecHead.size());
    if (!packet.vecData.empty()) std::memcpy(pBytes + packet.vecHead.size(), packet.vecData.data(), packet.vecData.size());
    if (pulReturned != nullptr) *pulReturned = static_cast<uint32_t>(nSize);
    m_dqQueue.pop_front();
    return ERROR_SUCCESS;
}

}  // namespace orvex::sim
