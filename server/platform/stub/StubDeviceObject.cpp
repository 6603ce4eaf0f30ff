/*
 * Puts one USB target behind a handle that one opener at a time can hold, and carries URB packets
 * to the target and completions back. A written packet is parsed, planned by the runner and either
 * answered at once or entered in the pending map and submitted; the target's callback later turns
 * the entry into a queued completion, which the holder reads in order. The mutex guards the open
 * id, gone flag, event, queue and pending map, and is released before calls into the target,
 * because the callback takes it too.
 */
#include "server/platform/stub/StubDeviceObject.h"

#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "server/platform/stub/StubUrbRunner.h"

namespace orvex {

// Ties an open to its id: the shared pointer keeps the stub alive while the handle exists, and
// destruction closes that open. The id goes along with each call, to be checked against the
// current open.
class CStubDeviceObject::CHandle : public IDeviceObjectHandle {
public:
    CHandle(std::shared_ptr<CStubDeviceObject> stub, uint64_t ullOpenId) : m_stub(std::move(stub)), m_ullOpenId(ullOpenId) {}
    ~CHandle() override { m_stub->Close(m_ullOpenId); }

    uint32_t Control(uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut, uint32_t ulOutBytes,
                     uint32_t* pulReturned) override {
        return m_stub->Control(m_ullOpenId, ulCode, pIn, ulInBytes, pOut, ulOutBytes, pulReturned);
    }
    uint32_t TakePacket(std::vector<uint8_t>& vecHead, std::vector<uint8_t>& vecData) override {
        return m_stub->TakePacket(m_ullOpenId, vecHead, vecData);
    }

private:
    const std::shared_ptr<CStubDeviceObject> m_stub;
    const uint64_t m_ullOpenId;
};

// Uses new because the constructor is protected and std::make_shared could not reach it. The
// object has to live in a shared_ptr, since Open and WritePacket call shared_from_this and
// weak_from_this.
std::shared_ptr<CStubDeviceObject> CStubDeviceObject::Create(std::shared_ptr<IUsbTarget> target, uint32_t ulNumber) {
    return std::shared_ptr<CStubDeviceObject>(new CStubDeviceObject(std::move(target), ulNumber));
}

CStubDeviceObject::CStubDeviceObject(std::shared_ptr<IUsbTarget> target, uint32_t ulNumber)
    : m_target(std::move(target)), m_ulNumber(ulNumber), m_runner(std::make_unique<CStubUrbRunner>(m_target)) {}

CStubDeviceObject::~CStubDeviceObject() {
    // Transfers still at the device would otherwise complete into nothing
    // useful; their completions find this object gone and are dropped.
    for (const auto& [ullRequestId, pending] : m_mapPending) m_target->Cancel(pending.ullTransferId);
}

uint32_t CStubDeviceObject::Open(std::unique_ptr<IDeviceObjectHandle>& handle) {
    std::lock_guard lock(m_mutex);
    if (m_bGone) return ERROR_FILE_NOT_FOUND;
    if (m_ullOpenId != 0) return ERROR_SHARING_VIOLATION;
    // Ids count up from 1 and 0 means closed, so a late Close of an earlier open does not match
    // the current one.
    m_ullOpenId = m_ullNextOpenId++;
    handle = std::make_unique<CHandle>(shared_from_this(), m_ullOpenId);
    return ERROR_SUCCESS;
}

void CStubDeviceObject::Close(uint64_t ullOpenId) {
    std::map<uint64_t, CPendingRequest> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_ullOpenId != ullOpenId) return;
        m_ullOpenId = 0;
        // With the requests swapped out under the lock, completions that arrive from now on find
        // no entry and OnTransferDone drops them; the cancels then run without the lock.
        pending.swap(m_mapPending);
        m_dqQueue.clear();
        m_event.reset();
    }
    for (const auto& [ullRequestId, request] : pending) m_target->Cancel(request.ullTransferId);
}

void CStubDeviceObject::MarkGone() {
    std::map<uint64_t, CPendingRequest> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_bGone) return;
        m_bGone = true;
        pending.swap(m_mapPending);
        // The map is already empty here, so the callbacks that the cancels below cause find no
        // entry and each request is answered once. The event stays registered, so the reader is
        // woken for these packets.
        for (const auto& [ullRequestId, request] : pending)
            QueueLocked(CStubUrbRunner::CompleteWithStatus(request.vecRequestUrb, USBD_STATUS_DEVICE_GONE));
    }
    for (const auto& [ullRequestId, request] : pending) m_target->Cancel(request.ullTransferId);
}

bool CStubDeviceObject::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_ullOpenId != 0;
}

bool CStubDeviceObject::IsGone() const {
    std::lock_guard lock(m_mutex);
    return m_bGone;
}

size_t CStubDeviceObject::QueuedPackets() const {
    std::lock_guard lock(m_mutex);
    return m_dqQueue.size();
}

size_t CStubDeviceObject::PendingRequests() const {
    std::lock_guard lock(m_mutex);
    return m_mapPending.size();
}

uint32_t CStubDeviceObject::Control(uint64_t ullOpenId, uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut,
                                 uint32_t ulOutBytes, uint32_t* pulReturned) {
    if (pulReturned != nullptr) *pulReturned = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_ullOpenId != ullOpenId) return ERROR_INVALID_HANDLE;
    }
    if ((pIn == nullptr && ulInBytes != 0) || (pOut == nullptr && ulOutBytes != 0)) return ERROR_INVALID_PARAMETER;
    if (const uint32_t ulError = BeforeControl(ulCode); ulError != ERROR_SUCCESS) return ulError;
    switch (ulCode) {
    case IOCTL_USBFUNC_REGISTER_EVENTS:
        return RegisterEvents(pIn, ulInBytes);
    case IOCTL_USBFUNC_WRITE_PACKET:
        return WritePacket(static_cast<const uint8_t*>(pIn), ulInBytes);
    case IOCTL_USBFUNC_GET_PACKET_SIZE:
        return GetPacketSize(pOut, ulOutBytes, pulReturned);
    case IOCTL_USBFUNC_READ_PACKET:
        return ReadPacket(pOut, ulOutBytes, pulReturned);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

uint32_t CStubDeviceObject::RegisterEvents(const void* pIn, uint32_t ulInBytes) {
    if (ulInBytes != STUB_REGISTER_EVENTS_INPUT_BYTES) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<CEvent> event = CEvent::FromHandleValue(GetU64(static_cast<const uint8_t*>(pIn)));
    if (!event) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(m_mutex);
    if (m_bGone) return ERROR_DEVICE_NOT_CONNECTED;
    m_event = std::move(event);
    // Packets queued before the registration signalled nothing, so the reader could otherwise wait
    // for them forever.
    if (!m_dqQueue.empty()) m_event->Set();
    return ERROR_SUCCESS;
}

uint32_t CStubDeviceObject::WritePacket(const uint8_t* p, uint32_t ulBytes) {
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
            // No completion is queued here: the entry stays in the map, and OnTransferDone answers
            // the request when the target reports the end of the transfer.
            ullTransferId = it->second.ullTransferId;
        }
        m_target->Cancel(ullTransferId);
        return ERROR_SUCCESS;
    }
    if (ulKind == URB_PACKET_KIND_SPEED_QUERY) {
        if (ulBytes < URB_SPEED_QUERY_SIZE) return ERROR_INVALID_PARAMETER;
        std::vector<uint8_t> vecHead(p, p + URB_SPEED_QUERY_SIZE);
        // UrbLength has not been checked for a speed query, so the caller's value is replaced
        // before the head is echoed.
        PutU16(&vecHead[urb64::UrbLength], urb64::UrbHeaderSize);
        std::vector<uint8_t> vecSpeed(4);
        PutU32(vecSpeed.data(), static_cast<uint32_t>(m_target->Speed()));
        CStubUrbRunner::MakeCompletionHead(vecHead, UsbTransferResult::InData(vecSpeed));
        std::lock_guard lock(m_mutex);
        QueueLocked(std::move(vecHead), std::move(vecSpeed));
        return ERROR_SUCCESS;
    }
    if (ulKind != URB_PACKET_KIND_REQUEST) return ERROR_INVALID_PARAMETER;
    if (ulBytes < urb64::Body) return ERROR_INVALID_PARAMETER;
    const uint32_t ulUrbLength = GetU16(p + urb64::UrbLength);
    // Run copies the header plus ulUrbLength bytes and takes the rest as data, so a URB length
    // beyond the packet would make it read outside the buffer.
    if (ulUrbLength < urb64::UrbHeaderSize || ulUrbLength > ulBytes - urb64::Urb) return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard lock(m_mutex);
        // A duplicate id is refused before Run, which may already change the device's
        // configuration.
        if (m_mapPending.count(ullRequestId) != 0) return ERROR_INVALID_PARAMETER;
    }

    CStubUrbRunner::CPlan plan = m_runner->Run(p, ulBytes);
    uint64_t ullTransferId = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!plan.bSubmit) {
            QueueLocked(std::move(plan.vecCompletion));
            return ERROR_SUCCESS;
        }
        // The lock was dropped during Run, so another thread may have entered the same id or the
        // device may have gone; both are checked again.
        if (m_mapPending.count(ullRequestId) != 0) return ERROR_INVALID_PARAMETER;
        ullTransferId = m_ullNextTransferId++;
        if (m_bGone) {
            QueueLocked(CStubUrbRunner::CompleteWithStatus(plan.vecRequest, USBD_STATUS_DEVICE_GONE));
            return ERROR_SUCCESS;
        }
        // Entered before Submit, so that a completion arriving during that call already finds its
        // request.
        m_mapPending[ullRequestId] = CPendingRequest{ullTransferId, std::move(plan.vecRequest)};
    }
    std::weak_ptr<CStubDeviceObject> weak = weak_from_this();
    m_target->Submit(ullTransferId, std::move(plan.transfer), [weak, ullRequestId, ullTransferId](UsbTransferResult r) {
        if (auto stub = weak.lock()) stub->OnTransferDone(ullRequestId, ullTransferId, std::move(r));
    });
    return ERROR_SUCCESS;
}

void CStubDeviceObject::OnTransferDone(uint64_t ullRequestId, uint64_t ullTransferId, UsbTransferResult result) {
    std::lock_guard lock(m_mutex);
    // Request ids are the caller's and can recur, transfer ids count up. If request 7 ran as
    // transfer 1, the handle was closed, and a new open sent request 7 as transfer 2, the late end
    // of transfer 1 finds id 2 and is ignored.
    const auto it = m_mapPending.find(ullRequestId);
    // Closed, gone or cancelled by a close since: nobody waits for it.
    if (it == m_mapPending.end() || it->second.ullTransferId != ullTransferId) return;
    std::vector<uint8_t> vecHead = std::move(it->second.vecRequestUrb);
    m_mapPending.erase(it);
    CStubUrbRunner::MakeCompletionHead(vecHead, result);
    QueueLocked(std::move(vecHead), std::move(result.vecIn));
}

// The caller holds m_mutex. Without an open handle the packet is dropped, so that the next open
// starts without old completions.
void CStubDeviceObject::QueueLocked(std::vector<uint8_t> vecPacket, std::vector<uint8_t> vecData) {
    if (m_ullOpenId == 0) return;
    m_dqQueue.push_back(CQueuedPacket{std::move(vecPacket), std::move(vecData)});
    if (m_event) m_event->Set();
}

uint32_t CStubDeviceObject::GetPacketSize(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned) {
    if (ulOutBytes < STUB_GET_PACKET_SIZE_OUTPUT_BYTES) return ERROR_INSUFFICIENT_BUFFER;
    std::lock_guard lock(m_mutex);
    PutU32(static_cast<uint8_t*>(pOut), m_dqQueue.empty() ? 0 : static_cast<uint32_t>(m_dqQueue.front().Size()));
    if (pulReturned != nullptr) *pulReturned = STUB_GET_PACKET_SIZE_OUTPUT_BYTES;
    return ERROR_SUCCESS;
}

// Hands over the stored vectors without joining them, so it needs no size query. It bypasses
// Control and therefore checks the open id and calls BeforeControl itself, with the read code.
uint32_t CStubDeviceObject::TakePacket(uint64_t ullOpenId, std::vector<uint8_t>& vecHead, std::vector<uint8_t>& vecData) {
    if (const uint32_t ulError = BeforeControl(IOCTL_USBFUNC_READ_PACKET); ulError != ERROR_SUCCESS) return ulError;
    std::lock_guard lock(m_mutex);
    if (m_ullOpenId != ullOpenId) return ERROR_INVALID_HANDLE;
    if (m_dqQueue.empty()) return ERROR_NO_MORE_ITEMS;
    vecHead = std::move(m_dqQueue.front().vecHead);
    vecData = std::move(m_dqQueue.front().vecData);
    m_dqQueue.pop_front();
    return ERROR_SUCCESS;
}

uint32_t CStubDeviceObject::ReadPacket(void* pOut, uint32_t ulOutBytes, uint32_t* pulReturned) {
    std::lock_guard lock(m_mutex);
    if (m_dqQueue.empty()) return ERROR_NO_MORE_ITEMS;
    const CQueuedPacket& packet = m_dqQueue.front();
    const size_t nSize = packet.Size();
    // The buffer must match exactly: for a 200-byte packet, 199 and 201 bytes both fail, with
    // different errors, and the packet stays at the front for another try.
    if (ulOutBytes < nSize) return ERROR_INSUFFICIENT_BUFFER;
    if (ulOutBytes > nSize) return ERROR_INVALID_PARAMETER;
    auto* pBytes = static_cast<uint8_t*>(pOut);
    std::memcpy(pBytes, packet.vecHead.data(), packet.vecHead.size());
    if (!packet.vecData.empty()) std::memcpy(pBytes + packet.vecHead.size(), packet.vecData.data(), packet.vecData.size());
    if (pulReturned != nullptr) *pulReturned = static_cast<uint32_t>(nSize);
    m_dqQueue.pop_front();
    return ERROR_SUCCESS;
}

}  // namespace orvex
