/*
 * Runs one USB device through libusb: it claims the interfaces of the active configuration,
 * carries out transfers asynchronously and finally returns the device to its kernel drivers.
 * Submit starts a transfer and files it in m_mapPending; the event thread ends it in Finish, which
 * builds the result and calls the completion. m_stateMutex serialises the slow changes of
 * configuration, interface and ownership, while m_mutex guards the pending transfers and the
 * endpoint map and is not held while a completion runs. Where both are needed, m_stateMutex is
 * taken first. GiveBack does its work once; transfers submitted after it complete as device gone.
 */
#include "server/platform/linux/LibusbTarget.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

#include "server/platform/PlatformErrors.h"
#include "server/platform/linux/UsbStatusMap.h"

namespace orvex {

namespace {

// The most one bulk or interrupt submission carries. A longer transfer reuses its libusb_transfer
// for one piece after another, and the caller sees a single completion.
constexpr uint32_t kPieceBytes = 1u << 20;
// Idle usbfs memory one device keeps: two 1 MiB buffers and small ones,
// within the kernel's machine-wide 16 MiB.
constexpr size_t kMaxIdleBytes = 3u << 20;
// A cancelled URB comes back as soon as the controller has unlinked it; this
// only bounds a device that never lets go.
constexpr auto kCancelWait = std::chrono::seconds(5);

// Prefers the speed the kernel publishes in sysfs and asks libusb only when that file is missing
// or its text is not recognised. With an empty path the name would be "/speed" at the root, so its
// content is not used.
UsbDeviceSpeed ReadSpeed(const std::string& strSysPath, libusb_device* pDevice) {
    std::ifstream file(strSysPath + "/speed");
    std::string strSpeed;
    if (!strSysPath.empty() && std::getline(file, strSpeed)) {
        const UsbDeviceSpeed speed = SpeedOfSysfs(strSpeed);
        if (speed != UsbDeviceSpeed::Unknown) return speed;
    }
    return SpeedOfLibusb(libusb_get_device_speed(pDevice));
}

// Masks off the direction bit: 0x00 and 0x80 are both the default pipe, 0x81 is not.
bool IsDefaultPipe(uint8_t uchEndpoint) { return (uchEndpoint & 0x7F) == 0; }

}  // namespace

// One transfer in flight. m_mapPending owns it and libusb holds its raw address as user_data, so
// it must stay on the heap at a fixed place until Finish has taken it out of the map.
struct CLibusbTarget::CTransfer {
    CLibusbTarget* pTarget = nullptr;
    uint64_t ullId = 0;
    uint8_t uchEndpoint = 0;
    bool bIn = false;
    bool bControl = false;
    bool bCancelRequested = false;
    libusb_transfer* pTransfer = nullptr;
    CUsbBufferPool::CBuffer buffer;  // from the pool, or empty when vecPieces holds the data
    std::vector<uint8_t> vecPieces;  // a transfer above kPieceBytes, run piece by piece
    uint32_t ulLength = 0;           // data bytes asked for
    uint32_t ulDone = 0;             // bytes of the pieces finished
    std::vector<UsbIsoPacket> vecIso;
    uint32_t ulIsoBase = 0;  // the first packet's offset in the caller's buffer
    uint32_t ulStartFrame = 0;
    UsbCompletion done;
};

// Until the object exists, each early return must undo the libusb handle by hand; the descriptor
// closes with its CUniqueFd. Once constructed, the object owns both, and a failed claim is undone
// through GiveBack. The target argument is set only on success.
uint32_t CLibusbTarget::Take(std::shared_ptr<CLibusbContext> context, CUniqueFd fd, const std::string& strSysPath,
                             std::shared_ptr<CLibusbTarget>& target) {
    libusb_device_handle* pHandle = nullptr;
    const int iWrap = libusb_wrap_sys_device(context->Get(), static_cast<intptr_t>(fd.Get()), &pHandle);
    if (iWrap != LIBUSB_SUCCESS) return PlatformErrorOf(UsbfsOperation::Take, UsbfsResultKind::LibusbError, iWrap);
    libusb_device* pDevice = libusb_get_device(pHandle);
    int iConfiguration = 0;
    if (const int rc = libusb_get_configuration(pHandle, &iConfiguration); rc != LIBUSB_SUCCESS) {
        libusb_close(pHandle);
        return PlatformErrorOf(UsbfsOperation::Take, UsbfsResultKind::LibusbError, rc);
    }
    CUsbInterfaceTable table = CUsbInterfaceTable::Read(pDevice);
    const UsbDeviceSpeed speed = ReadSpeed(strSysPath, pDevice);
    std::shared_ptr<CLibusbTarget> held(new CLibusbTarget(std::move(context), std::move(fd), pHandle, std::move(table),
                                                          speed, static_cast<uint8_t>(iConfiguration)));
    uint32_t ulResult = ERROR_SUCCESS;
    {
        std::lock_guard state(held->m_stateMutex);
        ulResult = held->ClaimAllLocked();
        if (ulResult != ERROR_SUCCESS) {
            // Releasing with auto-detach on gives the drivers taken so far back.
            held->ReleaseAllLocked();
        } else {
            std::lock_guard lock(held->m_mutex);
            held->RebuildEndpointsLocked();
        }
    }
    if (ulResult != ERROR_SUCCESS) {
        // The drivers are back already, so marking the device gone makes GiveBack skip the
        // reattachment and only free the pool, the handle and the descriptor. Both calls take
        // locks of their own and so come after the block above.
        held->MarkGone();
        held->GiveBack();
        return ulResult;
    }
    target = std::move(held);
    return ERROR_SUCCESS;
}

// The configuration found at the start is kept twice: m_uchConfiguration follows later changes,
// m_uchOriginalConfiguration stays as what GiveBack restores.
CLibusbTarget::CLibusbTarget(std::shared_ptr<CLibusbContext> context, CUniqueFd fd, libusb_device_handle* pHandle,
                             CUsbInterfaceTable table, UsbDeviceSpeed speed, uint8_t uchConfiguration)
    : m_context(std::move(context)),
      m_fd(std::move(fd)),
      m_pHandle(pHandle),
      m_table(std::move(table)),
      m_speed(speed),
      m_uchOriginalConfiguration(uchConfiguration),
      m_pool(pHandle, kMaxIdleBytes),
      m_uchConfiguration(uchConfiguration) {}

CLibusbTarget::~CLibusbTarget() { GiveBack(); }

// ---- Claims ---------------------------------------------------------------

uint32_t CLibusbTarget::ClaimAllLocked() {
    // With auto-detach, libusb takes each interface with USBDEVFS_DISCONNECT_CLAIM
    // (except from another usbfs user), and a release gives the driver back.
    libusb_set_auto_detach_kernel_driver(m_pHandle, 1);
    // Stops at the first interface that cannot be had. Those claimed before it remain in
    // m_vecClaimed, so that the caller can release exactly these.
    for (const uint8_t uchInterface : m_table.Interfaces(m_uchConfiguration)) {
        if (std::find(m_vecClaimed.begin(), m_vecClaimed.end(), uchInterface) != m_vecClaimed.end()) continue;
        const int rc = libusb_claim_interface(m_pHandle, uchInterface);
        if (rc != LIBUSB_SUCCESS) return PlatformErrorOf(UsbfsOperation::Take, UsbfsResultKind::LibusbError, rc);
        m_vecClaimed.push_back(uchInterface);
    }
    return ERROR_SUCCESS;
}

// Whether a release also reattaches the kernel driver depends on the auto-detach setting at that
// moment, so callers choose it first. The caller holds m_stateMutex.
void CLibusbTarget::ReleaseAllLocked() {
    for (const uint8_t uchInterface : m_vecClaimed) libusb_release_interface(m_pHandle, uchInterface);
    m_vecClaimed.clear();
}

// Recomputes which endpoint addresses accept transfers from the configuration and the current
// alternate settings. An interface without an entry in m_mapAltSettings gets 0, the setting it
// starts with. Needs m_mutex, because StartLocked looks endpoints up in this map.
void CLibusbTarget::RebuildEndpointsLocked() {
    m_mapEndpoints.clear();
    for (const uint8_t uchInterface : m_table.Interfaces(m_uchConfiguration)) {
        UsbInterfaceInfo info;
        if (!m_table.Find(m_uchConfiguration, uchInterface, m_mapAltSettings[uchInterface], info)) continue;
        for (const UsbEndpointInfo& ep : info.vecEndpoints) m_mapEndpoints[ep.uchAddress] = ep.uchAttributes;
    }
}

// Cancels the matching transfers and waits up to kCancelWait for them to finish. Cancelling is
// only a request: each transfer still ends through Finish, which needs m_mutex, and the wait lets
// go of it. After a time-out matching transfers may still be pending, so a caller that cannot
// accept this has to loop, as GiveBack does.
template <typename Match>
void CLibusbTarget::CancelAndWait(std::unique_lock<std::mutex>& lock, Match match) {
    for (auto& [ullId, pending] : m_mapPending) {
        if (!match(*pending) || pending->bCancelRequested) continue;
        pending->bCancelRequested = true;
        libusb_cancel_transfer(pending->pTransfer);
    }
    // Completions run on this very thread, so waiting here would hold up the ones waited for.
    if (m_context->IsEventThread()) return;
    // Until the completions have been handed on too: an abort's own completion
    // must follow those of the transfers it cancelled.
    m_cvCompleted.wait_for(lock, kCancelWait, [&] {
        return m_nDelivering == 0 &&
               std::none_of(m_mapPending.begin(), m_mapPending.end(), [&](const auto& entry) { return match(*entry.second); });
    });
}

// ---- Descriptors and state ----------------------------------------------------

bool CLibusbTarget::DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                                      UsbInterfaceInfo& info) const {
    return m_table.Find(uchConfigValue, uchInterface, uchAlt, info);
}

uint8_t CLibusbTarget::Configuration() const {
    std::lock_guard lock(m_mutex);
    return m_uchConfiguration;
}

// A millisecond count of the host's steady clock, not a number read from the bus. It wraps to 0
// after 2^32 ms, about 49.7 days.
uint32_t CLibusbTarget::CurrentFrameNumber() const {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Value 0 unconfigures the device; other values must be in its descriptors. Transfers on the
// default pipe keep running, since that pipe belongs to no configuration. False can also mean that
// the device did switch but an interface of the new configuration could not be claimed.
bool CLibusbTarget::SetConfiguration(uint8_t uchValue) {
    std::lock_guard state(m_stateMutex);
    if (m_bGivenBack || (uchValue != 0 && !m_table.HasConfiguration(uchValue))) return false;
    {
        std::unique_lock lock(m_mutex);
        if (m_bGone || m_bClosing) return false;
        CancelAndWait(lock, [](const CTransfer& t) { return !t.bControl; });
    }
    // With auto-detach on, each release would bind the kernel driver again, and the kernel refuses
    // to change the configuration while an interface is in use.
    libusb_set_auto_detach_kernel_driver(m_pHandle, 0);
    ReleaseAllLocked();
    // -1 is usbfs's "unconfigured"; 0 could name a configuration numbered 0.
    const int rc = libusb_set_configuration(m_pHandle, uchValue == 0 ? -1 : uchValue);
    if (rc == LIBUSB_SUCCESS) {
        std::lock_guard lock(m_mutex);
        m_uchConfiguration = uchValue;
        // A new configuration starts with each interface at alternate setting 0, which is what a
        // missing entry stands for.
        m_mapAltSettings.clear();
    }
    // Whatever the device answered, this process holds what is configured now.
    const uint32_t ulClaim = ClaimAllLocked();
    std::lock_guard lock(m_mutex);
    RebuildEndpointsLocked();
    return rc == LIBUSB_SUCCESS && ulClaim == ERROR_SUCCESS;
}

// The new setting must exist before anything is disturbed. Then the transfers on the old setting's
// endpoints are cancelled, as those endpoints may vanish with the switch. The maps change only
// after the device has accepted, so a refusal leaves the old endpoints usable.
bool CLibusbTarget::SetInterface(uint8_t uchInterface, uint8_t uchAlt) {
    std::lock_guard state(m_stateMutex);
    if (m_bGivenBack) return false;
    UsbInterfaceInfo next;
    UsbInterfaceInfo old;
    {
        std::unique_lock lock(m_mutex);
        if (m_bGone || m_bClosing || !m_table.Find(m_uchConfiguration, uchInterface, uchAlt, next)) return false;
        if (m_table.Find(m_uchConfiguration, uchInterface, m_mapAltSettings[uchInterface], old)) {
            CancelAndWait(lock, [&](const CTransfer& t) {
                return std::any_of(old.vecEndpoints.begin(), old.vecEndpoints.end(),
                                   [&](const UsbEndpointInfo& ep) { return ep.uchAddress == t.uchEndpoint; });
            });
        }
    }
    const int rc = libusb_set_interface_alt_setting(m_pHandle, uchInterface, uchAlt);
    if (rc != LIBUSB_SUCCESS) return false;
    std::lock_guard lock(m_mutex);
    m_mapAltSettings[uchInterface] = uchAlt;
    RebuildEndpointsLocked();
    return true;
}

// m_stateMutex is held across the libusb call, which keeps GiveBack from closing the handle under
// it; m_mutex is released first, so completions go on meanwhile.
bool CLibusbTarget::ClearHalt(uint8_t uchEndpoint) {
    std::lock_guard state(m_stateMutex);
    if (m_bGivenBack) return false;
    {
        std::lock_guard lock(m_mutex);
        if (m_bGone || m_bClosing) return false;
        // A stalled default pipe recovers at the next setup packet by itself.
        if (IsDefaultPipe(uchEndpoint)) return true;
        if (m_mapEndpoints.count(uchEndpoint) == 0) return false;
    }
    return libusb_clear_halt(m_pHandle, uchEndpoint) == LIBUSB_SUCCESS;
}

// ---- Transfers ----------------------------------------------------------------

bool CLibusbTarget::RunStandardRequest(const UsbTransfer& transfer, bool& bOk) {
    const UsbSetup& s = transfer.setup;
    if (s.Type() != USB_TYPE_STANDARD || s.IsIn()) return false;
    if (s.Recipient() == USB_RECIP_DEVICE && s.bRequest == USB_REQ_SET_CONFIGURATION) {
        bOk = SetConfiguration(static_cast<uint8_t>(s.wValue));
        return true;
    }
    if (s.Recipient() == USB_RECIP_INTERFACE && s.bRequest == USB_REQ_SET_INTERFACE) {
        bOk = SetInterface(static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue));
        return true;
    }
    if (s.Recipient() == USB_RECIP_ENDPOINT && s.bRequest == USB_REQ_CLEAR_FEATURE &&
        s.wValue == USB_FEATURE_ENDPOINT_HALT) {
        bOk = ClearHalt(static_cast<uint8_t>(s.wIndex));
        return true;
    }
    return false;
}

// A transfer that cannot start, or a standard request handled here, completes on the calling
// thread before this returns; the others complete on the event thread. Such a request also blocks
// the caller until the device has answered. It runs before m_mutex is taken because its handlers
// take m_stateMutex first.
void CLibusbTarget::Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) {
    if (IsDefaultPipe(transfer.uchEndpoint)) {
        bool bOk = false;
        if (RunStandardRequest(transfer, bOk)) {
            // A device gone meanwhile fails the call; say so rather than stall.
            uint32_t ulStatus = bOk ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
            {
                std::lock_guard lock(m_mutex);
                if (!bOk && (m_bGone || m_bClosing)) ulStatus = USBD_STATUS_DEVICE_GONE;
            }
            done(UsbTransferResult::Status(ulStatus));
            return;
        }
    }
    uint32_t ulStatus = USBD_STATUS_SUCCESS;
    {
        std::lock_guard lock(m_mutex);
        ulStatus = StartLocked(ullId, transfer, done);
    }
    if (ulStatus != USBD_STATUS_SUCCESS) done(UsbTransferResult::Status(ulStatus));
}

// On success the transfer is in flight and owns `done`; otherwise the status
// to complete it with.
uint32_t CLibusbTarget::StartLocked(uint64_t ullId, UsbTransfer& transfer, UsbCompletion& done) {
    if (m_bGone || m_bClosing) return USBD_STATUS_DEVICE_GONE;
    // The id is the key for Cancel and Finish, so it can be used again only once the earlier
    // transfer has left the map.
    if (m_mapPending.count(ullId) != 0) return USBD_STATUS_INVALID_PARAMETER;
    const uint8_t uchEp = transfer.uchEndpoint;
    const bool bControl = IsDefaultPipe(uchEp);
    uint8_t uchType = USB_ENDPOINT_CONTROL;
    if (!bControl) {
        const auto it = m_mapEndpoints.find(uchEp);
        if (it == m_mapEndpoints.end()) return USBD_STATUS_INVALID_PIPE_HANDLE;
        if (((uchEp & USB_DIR_IN) != 0) != transfer.bIn) return USBD_STATUS_INVALID_PARAMETER;
        uchType = it->second & 0x03;
        // Refuses an isochronous transfer without packets as well as packets on a bulk or
        // interrupt endpoint.
        if ((uchType == USB_ENDPOINT_ISOCHRONOUS) == transfer.vecIsoPackets.empty()) return USBD_STATUS_INVALID_PARAMETER;
    }

    auto pending = std::make_unique<CTransfer>();
    CTransfer& t = *pending;
    t.pTarget = this;
    t.ullId = ullId;
    t.uchEndpoint = uchEp;
    t.bIn = transfer.bIn;
    t.bControl = bControl;
    t.ulLength = transfer.bIn ? transfer.ulInLength : static_cast<uint32_t>(transfer.vecOut.size());
    t.pTransfer = libusb_alloc_transfer(static_cast<int>(transfer.vecIsoPackets.size()));
    if (t.pTransfer == nullptr) return USBD_STATUS_REQUEST_FAILED;
    // Undoes what was prepared so far. The caller's completion has not been moved yet, so Submit
    // can still call it with the status returned.
    auto fail = [&](uint32_t ulStatus) {
        m_pool.Put(t.buffer);
        libusb_free_transfer(t.pTransfer);
        return ulStatus;
    };

    if (bControl) {
        const UsbSetup& s = transfer.setup;
        // The setup packet's direction decides the data stage; never ask the
        // device for more than the caller has room for, nor send more than it gave.
        t.bIn = s.IsIn();
        // An IN setup packet in a transfer without an input buffer gets no room at all. With
        // wLength 255 and room for 18 bytes, the device is asked for 18.
        const uint32_t ulRoom = t.bIn ? (transfer.bIn ? transfer.ulInLength : 0)
                                      : static_cast<uint32_t>(transfer.vecOut.size());
        const auto wLength = static_cast<uint16_t>(std::min<uint32_t>(s.wLength, ulRoom));
        t.ulLength = wLength;
        t.buffer = m_pool.Get(LIBUSB_CONTROL_SETUP_SIZE + wLength);
        if (t.buffer.pData == nullptr) return fail(USBD_STATUS_REQUEST_FAILED);
        libusb_fill_control_setup(t.buffer.pData, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, wLength);
        if (!t.bIn && wLength != 0) std::memcpy(t.buffer.pData + LIBUSB_CONTROL_SETUP_SIZE, transfer.vecOut.data(), wLength);
        libusb_fill_control_transfer(t.pTransfer, m_pHandle, t.buffer.pData, &CLibusbTarget::OnTransferDone, &t, 0);
    } else if (uchType == USB_ENDPOINT_ISOCHRONOUS) {
        t.vecIso = std::move(transfer.vecIsoPackets);
        // Offsets count from the start of the caller's buffer, but only the part from the first
        // packet on is copied. Packets of 1024 bytes at 512 and 1536 end at 2560, which gives a
        // base of 512 and a USB buffer of 2048 bytes.
        t.ulIsoBase = t.vecIso.front().ulOffset;
        // libusb lays the packets out back to back, as the caller's must be.
        uint64_t ullEnd = t.ulIsoBase;
        for (const UsbIsoPacket& packet : t.vecIso) {
            if (packet.ulOffset != ullEnd) return fail(USBD_STATUS_INVALID_PARAMETER);
            ullEnd += packet.ulLength;
        }
        // The sum is kept in 64 bits, so large packet lengths cannot wrap around and pass this
        // check.
        if (ullEnd > t.ulLength) return fail(USBD_STATUS_INVALID_PARAMETER);
        const auto ulBytes = static_cast<uint32_t>(ullEnd - t.ulIsoBase);
        t.buffer = m_pool.Get(ulBytes);
        if (t.buffer.pData == nullptr) return fail(USBD_STATUS_REQUEST_FAILED);
        if (!t.bIn && ulBytes != 0) std::memcpy(t.buffer.pData, transfer.vecOut.data() + t.ulIsoBase, ulBytes);
        libusb_fill_iso_transfer(t.pTransfer, m_pHandle, uchEp, t.buffer.pData, static_cast<int>(ulBytes),
                                 static_cast<int>(t.vecIso.size()), &CLibusbTarget::OnTransferDone, &t, 0);
        for (size_t i = 0; i < t.vecIso.size(); ++i) t.pTransfer->iso_packet_desc[i].length = t.vecIso[i].ulLength;
        t.ulStartFrame = CurrentFrameNumber();
    } else {
        unsigned char* pData = nullptr;
        int iLength = static_cast<int>(t.ulLength);
        // Exactly 1 MiB still fits a pool buffer; one byte more goes through vecPieces, where
        // output data is moved in rather than copied. Only the first piece is set up here, and
        // Finish submits the rest.
        if (t.ulLength > kPieceBytes) {
            if (t.bIn) t.vecPieces.resize(t.ulLength);
            else t.vecPieces = std::move(transfer.vecOut);
            pData = t.vecPieces.data();
            iLength = static_cast<int>(kPieceBytes);
        } else {
            t.buffer = m_pool.Get(t.ulLength);
            if (t.buffer.pData == nullptr) return fail(USBD_STATUS_REQUEST_FAILED);
            if (!t.bIn && t.ulLength != 0) std::memcpy(t.buffer.pData, transfer.vecOut.data(), t.ulLength);
            pData = t.buffer.pData;
        }
        if (uchType == USB_ENDPOINT_BULK)
            libusb_fill_bulk_transfer(t.pTransfer, m_pHandle, uchEp, pData, iLength, &CLibusbTarget::OnTransferDone, &t, 0);
        else
            libusb_fill_interrupt_transfer(t.pTransfer, m_pHandle, uchEp, pData, iLength, &CLibusbTarget::OnTransferDone,
                                           &t, 0);
    }

    if (const int rc = libusb_submit_transfer(t.pTransfer); rc != LIBUSB_SUCCESS)
        return fail(UsbdStatusOf(UsbfsResultKind::LibusbError, rc));
    // The transfer may already have finished, but Finish waits for m_mutex, held here, so it finds
    // the completion and the map entry in place. Moving the completion only after the submission
    // leaves it with the caller on failure.
    t.done = std::move(done);
    m_mapPending.emplace(ullId, std::move(pending));
    return USBD_STATUS_SUCCESS;
}

void LIBUSB_CALL CLibusbTarget::OnTransferDone(libusb_transfer* pTransfer) {
    auto* pPending = static_cast<CTransfer*>(pTransfer->user_data);
    pPending->pTarget->Finish(pPending);
}

// Runs on the event thread for each finished submission. Under m_mutex it either sends the next
// piece or builds the result and takes the transfer out of the map; the completion then runs
// unlocked.
void CLibusbTarget::Finish(CTransfer* p) {
    std::unique_ptr<CTransfer> owned;
    UsbTransferResult result;
    {
        std::lock_guard lock(m_mutex);
        libusb_transfer* pTransfer = p->pTransfer;
        const bool bCompleted = pTransfer->status == LIBUSB_TRANSFER_COMPLETED;
        // A transfer of 2.5 MiB runs as 1048576, 1048576 and 524288 bytes. If the second piece
        // brings only 100, the transfer ends there with 1048676 bytes.
        if (!p->vecPieces.empty()) {
            if (bCompleted) p->ulDone += static_cast<uint32_t>(pTransfer->actual_length);
            // A short piece ends the transfer as a short packet would.
            if (bCompleted && pTransfer->actual_length == pTransfer->length && p->ulDone < p->ulLength &&
                !p->bCancelRequested && !m_bGone) {
                pTransfer->buffer = p->vecPieces.data() + p->ulDone;
                pTransfer->length = static_cast<int>(std::min(kPieceBytes, p->ulLength - p->ulDone));
                // The transfer stays in the map under the same id. Cancel and MarkGone set their
                // flags under m_mutex, so neither can slip in between the checks above and this
                // submission.
                if (libusb_submit_transfer(pTransfer) == LIBUSB_SUCCESS) return;
                result.ulStatus = USBD_STATUS_REQUEST_FAILED;
            } else if (bCompleted && pTransfer->actual_length == pTransfer->length && p->ulDone < p->ulLength) {
                // Stopped between two pieces: the data so far, as a cancelled transfer.
                result.ulStatus = m_bGone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED;
            }
        }
        if (!bCompleted) {
            // Once the device is marked gone, that outranks what libusb reports, because
            // MarkGone's own cancellations would otherwise look like ones the caller asked for.
            result.ulStatus = m_bGone ? USBD_STATUS_DEVICE_GONE
                                      : UsbdStatusOf(UsbfsResultKind::TransferStatus, pTransfer->status);
        }

        if (!p->vecIso.empty()) {
            // The result covers the whole requested buffer, so each packet keeps the caller's
            // offset. If packets lie at 0 and 1024 and the first brings 100 bytes, bytes 100 to
            // 1023 stay zero.
            if (p->bIn) result.vecIn.assign(p->ulLength, 0);
            uint32_t ulMoved = 0;
            for (size_t i = 0; i < p->vecIso.size(); ++i) {
                const libusb_iso_packet_descriptor& d = pTransfer->iso_packet_desc[i];
                UsbIsoPacket packet = p->vecIso[i];
                packet.ulLength = std::min<uint32_t>(d.actual_length, packet.ulLength);
                packet.ulStatus = UsbdStatusOf(UsbfsResultKind::TransferStatus, d.status);
                if (packet.ulStatus != USBD_STATUS_SUCCESS) ++result.ulIsoErrorCount;
                if (p->bIn && packet.ulLength != 0)
                    std::memcpy(result.vecIn.data() + packet.ulOffset, p->buffer.pData + (packet.ulOffset - p->ulIsoBase),
                                packet.ulLength);
                ulMoved += packet.ulLength;
                result.vecIsoPackets.push_back(packet);
            }
            result.ulStartFrame = p->ulStartFrame;
            // For input the length includes the gaps between short packets; for output it is the
            // sum of the bytes the packets moved.
            result.ulActualLength = p->bIn ? p->ulLength : ulMoved;
        } else if (!p->vecPieces.empty()) {
            if (p->bIn) {
                p->vecPieces.resize(p->ulDone);
                result.vecIn = std::move(p->vecPieces);
            }
            result.ulActualLength = p->ulDone;
        } else {
            // A control buffer begins with the 8-byte setup packet, which actual_length does not
            // count.
            const uint8_t* pData = pTransfer->buffer + (p->bControl ? LIBUSB_CONTROL_SETUP_SIZE : 0);
            const auto ulActual = std::min<uint32_t>(static_cast<uint32_t>(pTransfer->actual_length), p->ulLength);
            if (p->bIn) result.vecIn.assign(pData, pData + ulActual);
            result.ulActualLength = ulActual;
        }

        const auto it = m_mapPending.find(p->ullId);
        if (it != m_mapPending.end() && it->second.get() == p) {
            owned = std::move(it->second);
            m_mapPending.erase(it);
            // Raised under the same lock as the removal, so a waiter in CancelAndWait sees the
            // transfer either as pending or as being delivered, without a gap between the two.
            ++m_nDelivering;
        }
        m_pool.Put(p->buffer);
        p->buffer = {};
        libusb_free_transfer(pTransfer);
        p->pTransfer = nullptr;
        m_cvCompleted.notify_all();
    }
    if (!owned) return;
    // Called without m_mutex so that the completion may itself call Submit or Cancel, which lock
    // it.
    owned->done(std::move(result));
    {
        std::lock_guard lock(m_mutex);
        --m_nDelivering;
    }
    m_cvCompleted.notify_all();
}

// Only asks for the cancellation and does not wait. True means the id was still pending, and its
// completion is yet to come through Finish; a repeated call returns true without asking libusb
// again.
bool CLibusbTarget::Cancel(uint64_t ullId) {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapPending.find(ullId);
    if (it == m_mapPending.end()) return false;
    if (!it->second->bCancelRequested) {
        it->second->bCancelRequested = true;
        // NOT_FOUND: it finished already and completes with its data.
        libusb_cancel_transfer(it->second->pTransfer);
    }
    return true;
}

// Compares the full address with its direction bit, so aborting 0x81 leaves the transfers on 0x01
// alone.
void CLibusbTarget::AbortEndpoint(uint8_t uchEndpoint) {
    std::unique_lock lock(m_mutex);
    CancelAndWait(lock, [&](const CTransfer& t) { return t.uchEndpoint == uchEndpoint; });
}

// ---- Give-back ----------------------------------------------------------------

void CLibusbTarget::MarkGone() {
    std::lock_guard lock(m_mutex);
    m_bGone = true;
    for (auto& [ullId, pending] : m_mapPending) {
        if (pending->bCancelRequested) continue;
        pending->bCancelRequested = true;
        libusb_cancel_transfer(pending->pTransfer);
    }
}

// Stops the transfers, restores the original configuration, reattaches the drivers and closes the
// handle, in that order. Later calls, the destructor's among them, return the stored result.
uint32_t CLibusbTarget::GiveBack() {
    std::lock_guard state(m_stateMutex);
    if (m_bGivenBack) return m_ulGiveBackResult;
    bool bGone = false;
    {
        std::unique_lock lock(m_mutex);
        // From here on StartLocked refuses new transfers; without this the loop below might not
        // come to an end.
        m_bClosing = true;
        // The buffers and the handle go next: wait for every completion however long.
        while (!m_mapPending.empty()) {
            CancelAndWait(lock, [](const CTransfer&) { return true; });
            if (m_context->IsEventThread()) break;
        }
        bGone = m_bGone;
    }

    uint32_t ulResult = bGone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
    if (!bGone) {
        // Auto-detach is turned off so that the releases leave the interfaces unbound: drivers
        // bound now would block the change of configuration below.
        libusb_set_auto_detach_kernel_driver(m_pHandle, 0);
        ReleaseAllLocked();
        // Follows what the device really has: if restoring the configuration fails, the drivers
        // are attached to the interfaces of the current one.
        uint8_t uchConfiguration = Configuration();
        // The kernel drivers bind to the configuration they had; changing it
        // back lets them bind as the kernel builds its interfaces.
        if (uchConfiguration != m_uchOriginalConfiguration &&
            libusb_set_configuration(m_pHandle, m_uchOriginalConfiguration == 0 ? -1 : m_uchOriginalConfiguration) ==
                LIBUSB_SUCCESS)
            uchConfiguration = m_uchOriginalConfiguration;
        for (const uint8_t uchInterface : m_table.Interfaces(uchConfiguration)) {
            const int rc = libusb_attach_kernel_driver(m_pHandle, uchInterface);
            // BUSY: a driver is bound already; NOT_FOUND: none wants it.
            if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NOT_FOUND) continue;
            const uint32_t ulError = PlatformErrorOf(UsbfsOperation::GiveBack, UsbfsResultKind::LibusbError, rc);
            // Keeps the first error, except that a lost device replaces whatever came before, as
            // it explains the other failures too.
            if (ulResult == ERROR_SUCCESS || ulError == ERROR_DEVICE_NOT_CONNECTED) ulResult = ulError;
        }
    }
    // The pool was built on the handle, so its buffers are freed while the handle is still open.
    m_pool.Clear();
    libusb_device_handle* pHandle = nullptr;
    {
        std::lock_guard lock(m_mutex);
        pHandle = std::exchange(m_pHandle, nullptr);
    }
    // Not under m_mutex: libusb_close waits for the event thread, which takes
    // m_mutex inside completions.
    libusb_close(pHandle);
    // libusb does not close a descriptor it was given to wrap, and it needs it until libusb_close
    // has returned.
    m_fd.Reset();
    m_vecClaimed.clear();
    m_bGivenBack = true;
    m_ulGiveBackResult = ulResult;
    return ulResult;
}

}  // namespace orvex
