/*
 * Carries USB requests between the kernel's vhci socket and the reader that forwards them. A
 * request gets an id, an entry in m_mapPending and a packet in m_aQueue; HandOverLocked gives the
 * packet out, and WriteCompletion matches the answer by that id. The answer then either advances
 * the bus's own descriptor and speed queries or becomes a reply on the socket. Run waits on m_cv
 * for those queries, attaches, then loops over the kernel's commands. m_mutex guards queue, map,
 * phase and model, while m_sendMutex serialises replies. Whoever queues a packet under m_mutex
 * must call FlushSignal after releasing it, or the reader isn't woken.
 */
#include "client/platform/linux/VhciBusDevice.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/platform/BusErrors.h"
#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/usb/UsbTypes.h"

namespace orvex {

namespace {
constexpr uint32_t kLogError = LOG_CHANNEL | LOG_ERROR;
constexpr uint32_t kLogInfo = LOG_CHANNEL | LOG_INFO;
// Reaches the log file: without it the user would only see a device that never
// appears (a refused or failed attach, a port that stays taken).
constexpr uint32_t kLogRefused = LOG_WRITE | LOG_CHANNEL | LOG_ERROR;
// More pieces than this are gathered into one buffer first (sendmsg's limit is 1024).
constexpr size_t kMaxIovecs = 64;

// True only when all n bytes arrived; end of stream and errors both give false, even after part of
// the data. n == 0 succeeds without touching the socket.
bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_WAITALL can still return fewer bytes, for example after a signal, so the loop goes
        // on from where the last call stopped.
        const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

const char* SpeedName(UsbDeviceSpeed eSpeed) {
    switch (eSpeed) {
        case UsbDeviceSpeed::Low: return "low";
        case UsbDeviceSpeed::Full: return "full";
        case UsbDeviceSpeed::High: return "high";
        case UsbDeviceSpeed::Wireless: return "wireless";
        case UsbDeviceSpeed::Super: return "super";
        case UsbDeviceSpeed::SuperPlus: return "super-plus";
        default: return "unknown";
    }
}

bool IsGetConfigurationDescriptor(const usbip::CCommand& c) {
    const UsbSetup s = UsbSetup::FromBytes(c.auchSetup.data());
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0201 asks for
    // configuration descriptor (type 2) number 1, so every index matches.
    return c.ulEndpoint == 0 && s.bmRequestType == USB_DIR_IN && s.bRequest == USB_REQ_GET_DESCRIPTOR &&
           (s.wValue >> 8) == USB_DT_CONFIGURATION;
}
}  // namespace

CVhciBusDevice::CVhciBusDevice(uint32_t ulSerialNo, uint32_t ulDevId, CVhciPorts& ports,
                               const CVhciBusOptions& options)
    : m_ulSerialNo(ulSerialNo), m_ulDevId(ulDevId), m_ports(ports), m_options(options) {}

// Eject also joins the thread; destroying a std::thread that is still joinable would terminate the
// process.
CVhciBusDevice::~CVhciBusDevice() { Eject(); }

// Both queries are queued together, so the speed answer can arrive while descriptors are still
// being fetched. On a new device the descriptor fetch gets id 1 and the speed query id 2.
void CVhciBusDevice::Start() {
    {
        std::lock_guard lock(m_mutex);
        QueueFetchLocked(EOrigin::DeviceDescriptor, 0, USB_DEVICE_DESCRIPTOR_SIZE);
        std::vector<uint8_t> aQuery = TakeBufferLocked();
        BuildSpeedQuery(aQuery);
        CPending pending;
        pending.eOrigin = EOrigin::Speed;
        QueueLocked(std::move(aQuery), pending);
    }
    FlushSignal();
    m_thread = std::thread([this] { Run(); });
}

// ---- Queue and pending requests ------------------------------------------------------------

std::vector<uint8_t> CVhciBusDevice::TakeBufferLocked() {
    // A spare comes back with its former size and bytes, so whoever takes it must set the length
    // and write the contents.
    if (m_aSpare.empty()) return {};
    std::vector<uint8_t> aBuffer = std::move(m_aSpare.back());
    m_aSpare.pop_back();
    return aBuffer;
}

void CVhciBusDevice::ReturnBufferLocked(std::vector<uint8_t>&& aBuffer) {
    // Enough for the requests a class driver keeps in flight; more would only hold memory.
    constexpr size_t kMaxSpare = 16;
    // Beyond the limit the buffer isn't moved from; it stays with the caller and is freed there.
    if (m_aSpare.size() < kMaxSpare) m_aSpare.push_back(std::move(aBuffer));
}

// Keeps the map node for QueueLocked to refill. A new node is allocated only when no spare exists,
// so the spares never outnumber the highest count of requests pending at once. The iterator and
// references to the entry must not be used for the map afterwards.
void CVhciBusDevice::ErasePendingLocked(PendingMap::iterator it) {
    m_aSpareNodes.push_back(m_mapPending.extract(it));
}

void CVhciBusDevice::SignalLocked() { m_bSignalDue = true; }

// Outside the lock: whoever the event wakes may take the packet at once.
void CVhciBusDevice::FlushSignal() {
    // The due mark is cleared and the handle copied in one locked step, so of several threads
    // flushing at once just one sets the event for a given mark.
    uint64_t ullEvent = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bSignalDue) return;
        m_bSignalDue = false;
        ullEvent = m_ullEventHandle;
    }
    if (ullEvent == 0) return;
    if (auto pEvent = CEvent::FromHandleValue(ullEvent)) pEvent->Set();
}

// Registers a request and queues its packet. The packet must already hold a complete URB header,
// because the id is written into it and the function read from it without a length check.
uint64_t CVhciBusDevice::QueueLocked(std::vector<uint8_t> aPacket, CPending pending) {
    // Id 0 is skipped and so is one still pending, which matters once the counter wraps: if 7 is
    // taken, the request gets 8 and the next search starts at 9.
    uint64_t ullId = m_ullNextRequestId;
    while (ullId == 0 || m_mapPending.count(ullId)) ++ullId;
    m_ullNextRequestId = ullId + 1;
    PutU64(aPacket.data() + urb64::RequestId, ullId);
    // Kept because SnoopLocked and a later cancel packet need the function after this packet has
    // left the queue.
    pending.usFunction = GetU16(aPacket.data() + urb64::UrbFunction);
    if (m_aSpareNodes.empty()) {
        m_mapPending.emplace(ullId, pending);
    } else {
        PendingMap::node_type node = std::move(m_aSpareNodes.back());
        m_aSpareNodes.pop_back();
        node.key() = ullId;
        node.mapped() = pending;
        m_mapPending.insert(std::move(node));
    }
    m_aQueue.push_back(CQueued{ullId, false, std::move(aPacket)});
    SignalLocked();
    return ullId;
}

void CVhciBusDevice::QueueFetchLocked(EOrigin eOrigin, uint8_t uchIndex, uint16_t usLength) {
    const uint8_t uchType = eOrigin == EOrigin::DeviceDescriptor ? USB_DT_DEVICE : USB_DT_CONFIGURATION;
    // wValue is type and index combined: configuration 1 gives (2 << 8) | 1 = 0x0201, the device
    // descriptor 0x0100.
    UsbSetup setup{USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, static_cast<uint16_t>((uchType << 8) | uchIndex), 0, usLength};
    uint8_t auchSetup[8];
    setup.ToBytes(auchSetup);
    std::vector<uint8_t> aPacket = TakeBufferLocked();
    BuildControlInRequest(auchSetup, aPacket);
    CPending pending;
    pending.eOrigin = eOrigin;
    pending.uchIndex = uchIndex;
    QueueLocked(std::move(aPacket), pending);
}

void CVhciBusDevice::RegisterEvent(uint64_t ullEventHandle) {
    {
        std::lock_guard lock(m_mutex);
        m_ullEventHandle = ullEventHandle;
        // Packets queued before an event was registered had nothing to set, and FlushSignal had
        // already cleared their mark. Without a new mark here the reader could wait beside a full
        // queue.
        if (!m_aQueue.empty()) SignalLocked();
    }
    FlushSignal();
}

// An empty queue is a success with size 0 here, whereas HandOverLocked reports it as
// ERROR_NO_MORE_ITEMS.
bool CVhciBusDevice::NextPacketSize(uint32_t* pulSize, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    if (m_ePhase == EPhase::Gone) {
        *pulError = buserr::ERROR_NO_SUCH_DEVICE;
        return false;
    }
    *pulSize = m_aQueue.empty() ? 0 : static_cast<uint32_t>(m_aQueue.front().aPacket.size());
    return true;
}

bool CVhciBusDevice::HandOverLocked(uint32_t ulMaxSize, uint32_t* pulError, uint32_t* pulSize,
                                    const std::function<void(std::vector<uint8_t>&)>& fnDeliver) {
    if (m_ePhase == EPhase::Gone) {
        *pulError = buserr::ERROR_NO_SUCH_DEVICE;
        return false;
    }
    if (m_aQueue.empty()) {
        *pulError = buserr::ERROR_NO_MORE_ITEMS;
        return false;
    }
    // The size is reported before the check, so a caller whose buffer is too small learns how much
    // to bring; the packet stays at the front.
    CQueued& front = m_aQueue.front();
    *pulSize = static_cast<uint32_t>(front.aPacket.size());
    if (*pulSize > ulMaxSize) {
        *pulError = buserr::ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    fnDeliver(front.aPacket);
    // A cancel packet shares the id of the request it cancels, so it must not change that
    // request's state. The entry itself stays in the map until the completion arrives.
    if (!front.bCancel) {
        const auto it = m_mapPending.find(front.ullRequestId);
        if (it != m_mapPending.end() && it->second.eState == EState::Queued) it->second.eState = EState::AtReader;
    }
    ReturnBufferLocked(std::move(front.aPacket));
    m_aQueue.erase(m_aQueue.begin());
    return true;
}

bool CVhciBusDevice::ReadPacket(uint8_t* pOut, uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) {
    std::lock_guard lock(m_mutex);
    // A null pOut counts as a buffer of 0 bytes, so the call fails with the needed size and memcpy
    // never sees the null pointer.
    return HandOverLocked(pOut ? ulOutLen : 0, pulError, pulReturned,
                          [&](std::vector<uint8_t>& aPacket) { std::memcpy(pOut, aPacket.data(), aPacket.size()); });
}

bool CVhciBusDevice::TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                                uint32_t* pulSize) {
    std::lock_guard lock(m_mutex);
    // The caller's old buffer becomes a spare for the next request.
    return HandOverLocked(ulMaxSize, pulError, pulSize,
                          [&](std::vector<uint8_t>& aPacket) { std::swap(vecPacket, aPacket); });
}

// ---- Completions ---------------------------------------------------------------------------

bool CVhciBusDevice::WriteCompletion(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) {
    const bool bDone = CompleteRequest(pPacket, ulLength, pulError);
    FlushSignal();  // a fetch of the bus's own may have been queued
    return bDone;
}

// Takes the request out of the map, then either consumes the answer for the bus itself or replies
// to the kernel. A second completion with the same id finds no entry and gets ERROR_NOT_FOUND.
bool CVhciBusDevice::CompleteRequest(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) {
    const uint64_t ullId = GetU64(pPacket + urb64::RequestId);
    // Held from before the entry is erased until the reply is sent. Otherwise an unlink could find
    // the request gone and put its RET_UNLINK on the socket ahead of the RET_SUBMIT.
    std::lock_guard sendLock(m_sendMutex);
    CPending pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_ePhase == EPhase::Gone) {
            *pulError = buserr::ERROR_NO_SUCH_DEVICE;
            return false;
        }
        const auto it = m_mapPending.find(ullId);
        // While the state is Queued nobody has been given the packet, so a completion for it can't
        // be an answer and the request is left in place.
        if (it == m_mapPending.end() || it->second.eState == EState::Queued) {
            *pulError = buserr::ERROR_NOT_FOUND;
            return false;
        }
        pending = it->second;
        ErasePendingLocked(it);
        // A cancel still queued for it has nothing left to cancel.
        for (auto itQueued = m_aQueue.begin(); itQueued != m_aQueue.end(); ++itQueued) {
            if (itQueued->bCancel && itQueued->ullRequestId == ullId) {
                ReturnBufferLocked(std::move(itQueued->aPacket));
                m_aQueue.erase(itQueued);
                break;
            }
        }
        if (pending.eOrigin != EOrigin::Kernel) {
            CompleteInternalLocked(pending, pPacket, ulLength);
            // AttachWhenKnown sleeps on conditions that this answer may just have changed,
            // including a move to Failed.
            m_cv.notify_all();
            return true;
        }
        // The model must be updated before the reply goes out: the kernel may answer at once with
        // a command that PlanSubmit judges by the new configuration.
        SnoopLocked(pending, pPacket, ulLength);
    }
    MapCompletion(pending.command, pPacket, ulLength, &m_parts);
    bool bSent = true;
    // A request that was really cancelled gets a single reply, RET_UNLINK with -ECONNRESET. With
    // any other status it gets two: RET_SUBMIT with the result, then RET_UNLINK with 0.
    if (pending.bUnlinked && GetU32(pPacket + urb64::UrbStatus) == USBD_STATUS_CANCELED) {
        bSent = SendLocked(usbip::BuildRetUnlink(pending.unlink, -ECONNRESET), nullptr, nullptr);
    } else {
        bSent = SendLocked(usbip::BuildRetSubmit(pending.command, m_parts.result), &m_parts.aSegments,
                           &m_parts.aIsoDescriptors);
        // It finished before the cancel reached the device: the unlink found nothing to stop.
        if (bSent && pending.bUnlinked) bSent = SendLocked(usbip::BuildRetUnlink(pending.unlink, 0), nullptr, nullptr);
    }
    if (!bSent) LogMessage(kLogError, "CVhciBusDevice::WriteCompletion send to vhci failed! errno=%d", errno);
    // A failed send is only logged: the completion was matched and consumed, so the caller must
    // not write it again.
    return true;
}

// Keeps m_model in step with what the kernel itself changes or reads. Failed or unreadable
// completions leave the model as it was.
void CVhciBusDevice::SnoopLocked(const CPending& pending, const uint8_t* p, uint32_t ulLength) {
    CCompletionView v;
    if (!ReadCompletion(p, ulLength, &v) || v.ulUsbdStatus != USBD_STATUS_SUCCESS) return;
    if (pending.usFunction == URB_FUNCTION_SELECT_CONFIGURATION) {
        // The configuration value was noted from the plan when the request was submitted.
        m_model.ApplySelectConfiguration(p, ulLength, pending.uchConfigValue);
    } else if (pending.usFunction == URB_FUNCTION_SELECT_INTERFACE) {
        m_model.ApplySelectInterface(p, ulLength);
    } else if (pending.usFunction == URB_FUNCTION_CONTROL_TRANSFER_EX && IsGetConfigurationDescriptor(pending.command)) {
        // A whole one replaces what the bus fetched at plug-in.
        m_model.StoreConfiguration(v.pData, std::min(v.ulTransferLength, v.ulDataLength));
    }
}

// Moves the plug-in sequence on: device descriptor, then a header and a whole fetch for each
// configuration. A device with two configurations takes 1 + 2 + 2 = 5 descriptor fetches. A failed
// step ends the sequence, while a failed speed query doesn't.
void CVhciBusDevice::CompleteInternalLocked(const CPending& pending, const uint8_t* p, uint32_t ulLength) {
    CCompletionView v;
    const bool bOk = ReadCompletion(p, ulLength, &v) && v.ulUsbdStatus == USBD_STATUS_SUCCESS;
    // The smaller of the claimed length and the bytes present, so a short packet is never read
    // past its end.
    const uint32_t ulData = bOk ? std::min(v.ulTransferLength, v.ulDataLength) : 0;
    auto fail = [&](const char* pszWhat) {
        LogMessage(kLogError, "CVhciBusDevice serial %u: %s failed! status=%X", m_ulSerialNo, pszWhat,
                   bOk ? 0u : v.ulUsbdStatus);
        // Only a device still being fetched can fail this way; a later phase is left alone.
        if (m_ePhase == EPhase::Fetching) m_ePhase = EPhase::Failed;
    };
    switch (pending.eOrigin) {
        case EOrigin::DeviceDescriptor:
            if (!bOk || !m_model.SetDeviceDescriptor(v.pData, ulData)) return fail("device descriptor");
            m_nConfigsLeft = m_model.NumConfigurations();
            // Without configurations no ConfigWhole answer will come to set the flag, and the
            // device thread would go on waiting.
            if (m_nConfigsLeft == 0) m_bDescriptorsDone = true;
            for (uint8_t i = 0; i < m_model.NumConfigurations(); ++i) QueueFetchLocked(EOrigin::ConfigHeader, i, 9);
            return;
        case EOrigin::ConfigHeader:
            // The 9-byte header holds the total length of the configuration at offset 2. With a
            // total of 32 the next fetch asks for 32 bytes; a total below 9 couldn't even cover
            // the header.
            if (!bOk || ulData < 9 || GetU16(v.pData + 2) < 9) return fail("configuration descriptor");
            QueueFetchLocked(EOrigin::ConfigWhole, pending.uchIndex, GetU16(v.pData + 2));
            return;
        case EOrigin::ConfigWhole:
            if (!bOk || !m_model.StoreConfiguration(v.pData, ulData)) return fail("configuration descriptor");
            if (--m_nConfigsLeft == 0) m_bDescriptorsDone = true;
            return;
        case EOrigin::Speed: {
            // Set even when the query failed, which ends the wait in AttachWhenKnown early;
            // m_eSpeed then stays Unknown and the descriptor decides.
            m_bSpeedAnswered = true;
            const uint32_t ulSpeed = bOk && v.ulDataLength >= 4 ? GetU32(v.pData) : 0;
            // The range check comes before the cast, so a number outside the known speeds never
            // reaches m_eSpeed.
            if (ulSpeed >= static_cast<uint32_t>(UsbDeviceSpeed::Low) &&
                ulSpeed <= static_cast<uint32_t>(UsbDeviceSpeed::SuperPlus))
                m_eSpeed = static_cast<UsbDeviceSpeed>(ulSpeed);
            return;
        }
        case EOrigin::Kernel: return;
    }
}

// ---- The device thread -----------------------------------------------------------------------

void CVhciBusDevice::Run() {
    if (AttachWhenKnown()) ReadCommands();
}

// Returns true only with the device attached and m_fdSocket ready for ReadCommands; on false the
// thread ends.
bool CVhciBusDevice::AttachWhenKnown() {
    UsbDeviceSpeed eSpeed;
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bStop || m_bDescriptorsDone || m_ePhase != EPhase::Fetching; });
        if (m_bStop || m_ePhase != EPhase::Fetching) return false;
        // The speed time-out starts only once the descriptors are complete. An answer that came
        // earlier ends this wait at once, and running out of time is no error.
        m_cv.wait_for(lock, std::chrono::milliseconds(m_options.ulSpeedWaitMs),
                      [&] { return m_bStop || m_bSpeedAnswered; });
        if (m_bStop) return false;
        if (m_eSpeed == UsbDeviceSpeed::Unknown) {
            m_eSpeed = GuessSpeedFromDescriptor(m_model.BcdUsb(), m_model.MaxPacketSize0());
            LogMessage(kLogInfo, "CVhciBusDevice serial %u: no speed from the server, %s speed by its descriptor",
                       m_ulSerialNo, SpeedName(m_eSpeed));
        }
        eSpeed = m_eSpeed;
        // The uas driver refuses such a device on vhci-hcd, which has no streams, and
        // nothing else binds it: attached, it would sit on the bus without a driver.
        if (eSpeed >= UsbDeviceSpeed::Super && m_model.OffersOnlyUas()) {
            LogMessage(kLogRefused,
                       "CVhciBusDevice serial %u: not attached: a storage device that offers only UAS needs "
                       "streams at SuperSpeed, which vhci-hcd lacks (no bulk-only setting to fall back to)",
                       m_ulSerialNo);
            m_nAttachError = EPROTONOSUPPORT;
            m_ePhase = EPhase::Failed;
            m_cv.notify_all();
            return false;
        }
    }
    CVhciAttachment attachment;
    // Called without m_mutex so that readers, completions and Eject aren't held up by the attach.
    // Eject may therefore run meanwhile, which is why m_bStop is checked again below.
    const int nError = m_ports.Attach(eSpeed, m_ulDevId, &attachment);
    std::unique_lock lock(m_mutex);
    if (nError) {
        LogMessage(kLogRefused, "CVhciBusDevice serial %u: attach to vhci at %s speed failed! errno=%d (%s)", m_ulSerialNo,
                   SpeedName(eSpeed), nError, nError == ENOSPC ? "no free port of that speed" : std::strerror(nError));
        m_nAttachError = nError;
        if (m_ePhase == EPhase::Fetching) m_ePhase = EPhase::Failed;
        m_cv.notify_all();
        return false;
    }
    m_attachment = std::move(attachment);
    // Set under the lock because SendLocked, on other threads, reads it there.
    m_fdSocket = m_attachment.fdOurs.Get();
    if (m_bStop) {
        // Ejected while attaching: Eject left the detach to us.
        lock.unlock();
        // Eject saw a phase other than Attached and is now waiting in join, so nobody else will
        // free this port. The lock is released first to keep the detach outside it.
        m_ports.Detach(m_attachment);
        return false;
    }
    m_ePhase = EPhase::Attached;
    LogMessage(kLogInfo, "CVhciBusDevice serial %u: attached at vhci port %u, %s speed", m_ulSerialNo,
               m_attachment.ulPort, SpeedName(eSpeed));
    m_cv.notify_all();
    return true;
}

// Blocks in RecvAll between commands and ends when the socket closes, Eject shuts it down, or a
// command can't be parsed. After a bad header the start of the next command is unknown, so reading
// on would be pointless.
void CVhciBusDevice::ReadCommands() {
    usbip::Header header;
    while (RecvAll(m_fdSocket, header.data(), header.size())) {
        usbip::CCommand command;
        const usbip::EParse eParse = usbip::ParseCommand(header.data(), &command);
        if (eParse != usbip::EParse::Ok) {
            LogMessage(kLogError, "CVhciBusDevice serial %u: bad command from vhci (%s)", m_ulSerialNo,
                       usbip::DescribeParse(eParse));
            break;
        }
        if (command.ulCommand == usbip::CMD_UNLINK) {
            HandleUnlink(command);
        } else if (!HandleSubmit(command)) {
            break;
        }
    }
    // The phase remains Attached here, so a later Eject still detaches the port.
    std::lock_guard lock(m_mutex);
    if (!m_bStop) LogMessage(kLogInfo, "CVhciBusDevice serial %u: vhci closed the connection", m_ulSerialNo);
}

// Reads everything that follows the header, then answers or queues the request. False ends the
// command loop.
bool CVhciBusDevice::HandleSubmit(const usbip::CCommand& command) {
    CSubmitPlan plan;
    std::vector<uint8_t> aPacket;
    {
        std::lock_guard lock(m_mutex);
        // Planned under the lock because completions on other threads change the model. Once
        // taken, the buffer belongs to this thread alone and can be filled from the socket without
        // the lock.
        plan = PlanSubmit(command, m_model);
        if (!plan.bAnswerNow) aPacket = TakeBufferLocked();
    }
    // The OUT data goes straight from the socket into its place in the packet.
    const bool bDataInPacket = !plan.bAnswerNow && plan.bTrailerIsOutData;
    const uint32_t ulOut = command.OutDataLength();
    if (!plan.bAnswerNow) aPacket.resize(plan.PacketSize());
    if (bDataInPacket) {
        if (!RecvAll(m_fdSocket, aPacket.data() + plan.DataOffset(), ulOut)) return false;
    } else if (ulOut) {
        // The data must be read even when it isn't wanted: 512 bytes left in the socket would be
        // taken for the next command header.
        m_aDiscard.resize(ulOut);
        if (!RecvAll(m_fdSocket, m_aDiscard.data(), ulOut)) return false;
    }
    // The isochronous descriptors come after any OUT data, so this read has to be second. With no
    // packets nothing is read.
    m_aIso.resize(command.ulIsoPackets * usbip::kIsoDescriptorSize);
    if (!m_aIso.empty() && !RecvAll(m_fdSocket, m_aIso.data(), m_aIso.size())) return false;

    if (plan.bAnswerNow) {
        std::lock_guard sendLock(m_sendMutex);
        return SendAnswerLocked(command, plan.lAnswerStatus);
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_bStop) return false;
        WriteSubmitUrb(command, plan, m_model, m_aIso.data(), aPacket.data());
        CPending pending;
        pending.command = command;
        pending.uchConfigValue = plan.uchConfigValue;
        QueueLocked(std::move(aPacket), pending);
    }
    FlushSignal();
    return true;
}

// The flush waits until AnswerUnlink has returned and released both locks.
void CVhciBusDevice::HandleUnlink(const usbip::CCommand& unlink) {
    AnswerUnlink(unlink);
    FlushSignal();  // a cancel may have been queued
}

// Three outcomes: a request still queued is withdrawn and answered here, one already handed out is
// marked so that CompleteRequest answers, and one no longer pending gets status 0. Holding
// m_sendMutex throughout keeps a completion's replies from slipping in between.
void CVhciBusDevice::AnswerUnlink(const usbip::CCommand& unlink) {
    std::lock_guard sendLock(m_sendMutex);
    int32_t lStatus = 0;
    {
        std::lock_guard lock(m_mutex);
        // The map is keyed by the bus's own ids, so the kernel's sequence number needs a search.
        // The origin test keeps the bus's own fetches, which carry no kernel command, from
        // matching.
        auto it = std::find_if(m_mapPending.begin(), m_mapPending.end(), [&](const auto& entry) {
            return entry.second.eOrigin == EOrigin::Kernel && entry.second.command.ulSeqNum == unlink.ulUnlinkSeqNum;
        });
        if (it != m_mapPending.end()) {
            CPending& pending = it->second;
            if (pending.eState == EState::Queued) {
                // The server never saw it: take it back and answer for it.
                for (auto itQueued = m_aQueue.begin(); itQueued != m_aQueue.end(); ++itQueued) {
                    if (!itQueued->bCancel && itQueued->ullRequestId == it->first) {
                        ReturnBufferLocked(std::move(itQueued->aPacket));
                        m_aQueue.erase(itQueued);
                        break;
                    }
                }
                ErasePendingLocked(it);
                // No RET_SUBMIT will follow for this request; the status tells the kernel that the
                // unlink took effect.
                lStatus = -ECONNRESET;
            } else {
                // Answered when its completion comes back.
                if (pending.eState == EState::AtReader) {
                    // The cancel carries the id of its request and gets no map entry, so it
                    // bypasses QueueLocked and must mark the signal itself. In state CancelSent a
                    // repeated unlink queues no second one.
                    std::vector<uint8_t> aCancel = TakeBufferLocked();
                    BuildSpeedQuery(aCancel);  // a bare header and URB header
                    PutU32(aCancel.data() + urb64::WordA, URB_PACKET_KIND_CANCEL);
                    PutU64(aCancel.data() + urb64::RequestId, it->first);
                    PutU16(aCancel.data() + urb64::UrbFunction, pending.usFunction);
                    m_aQueue.push_back(CQueued{it->first, true, std::move(aCancel)});
                    pending.eState = EState::CancelSent;
                    SignalLocked();
                }
                pending.bUnlinked = true;
                pending.unlink = unlink;
                return;
            }
        }
    }
    // Not pending any more: its RET_SUBMIT has gone out already.
    if (!SendLocked(usbip::BuildRetUnlink(unlink, lStatus), nullptr, nullptr))
        LogMessage(kLogError, "CVhciBusDevice::HandleUnlink send to vhci failed! errno=%d", errno);
}

// ---- Sending ------------------------------------------------------------------------------------

bool CVhciBusDevice::SendAnswerLocked(const usbip::CCommand& command, int32_t lStatus) {
    usbip::CSubmitResult result;
    result.lStatus = lStatus;
    return SendLocked(usbip::BuildRetSubmit(command, result), nullptr, nullptr);
}

// Writes one whole reply: header, data pieces, then isochronous descriptors. m_sendMutex keeps two
// replies from mixing on the stream. Callers must not hold m_mutex, which is taken here and isn't
// recursive.
bool CVhciBusDevice::SendLocked(const usbip::Header& header,
                                const std::vector<std::pair<const uint8_t*, uint32_t>>* pSegments,
                                const std::vector<uint8_t>* pIso) {
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fdSocket;
    }
    // Negative before the attach and again after Eject.
    if (fd < 0) return false;
    // Two slots more than the data pieces, for header and descriptors: 64 pieces fill at most 66
    // entries, while 65 are gathered into one and need at most 3.
    iovec aIov[kMaxIovecs + 2];
    size_t nIov = 0;
    aIov[nIov++] = iovec{const_cast<uint8_t*>(header.data()), header.size()};
    if (pSegments && pSegments->size() > kMaxIovecs) {
        m_aGather.clear();
        for (const auto& [p, n] : *pSegments) m_aGather.insert(m_aGather.end(), p, p + n);
        aIov[nIov++] = iovec{m_aGather.data(), m_aGather.size()};
    } else if (pSegments) {
        for (const auto& [p, n] : *pSegments) aIov[nIov++] = iovec{const_cast<uint8_t*>(p), n};
    }
    if (pIso && !pIso->empty()) aIov[nIov++] = iovec{const_cast<uint8_t*>(pIso->data()), pIso->size()};
    iovec* pIov = aIov;
    while (nIov > 0) {
        msghdr message{};
        message.msg_iov = pIov;
        message.msg_iovlen = nIov;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
        // default would end the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Skips what a partial send got through. With pieces of 48 and 512 bytes and 100 sent, the
        // first is dropped, n becomes 52, and the second continues at offset 52 with 460 bytes
        // left.
        while (nIov > 0 && static_cast<size_t>(n) >= pIov->iov_len) {
            n -= static_cast<ssize_t>(pIov->iov_len);
            ++pIov;
            --nIov;
        }
        if (nIov > 0) {
            pIov->iov_base = static_cast<uint8_t*>(pIov->iov_base) + n;
            pIov->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

// ---- Eject --------------------------------------------------------------------------------------

void CVhciBusDevice::Eject() {
    bool bDetach = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_bEjected) return;
        m_bEjected = true;
        m_bStop = true;
        // If the thread is still inside Attach the phase isn't Attached yet; AttachWhenKnown then
        // sees m_bStop and detaches.
        bDetach = m_ePhase == EPhase::Attached;
        m_cv.notify_all();
    }
    // Done before the join: the shutdown makes a recv blocked in ReadCommands return, so the
    // thread can finish.
    if (bDetach) {
        if (const int nError = m_ports.Detach(m_attachment))
            LogMessage(kLogRefused, "CVhciBusDevice serial %u: detach of vhci port %u failed! errno=%d", m_ulSerialNo,
                       m_attachment.ulPort, nError);
        ::shutdown(m_fdSocket, SHUT_RDWR);
    }
    if (m_thread.joinable()) m_thread.join();
    uint64_t ullEvent = 0;
    {
        // Waits for a reply that is being sent. With the thread joined as well, nobody can still
        // be using the descriptor when it is closed below.
        std::lock_guard sendLock(m_sendMutex);
        std::lock_guard lock(m_mutex);
        m_ePhase = EPhase::Gone;
        // The kernel's requests went with the port; the bus's own end here, cancelled.
        m_mapPending.clear();
        m_aQueue.clear();
        m_fdSocket = -1;
        m_attachment.fdOurs.Reset();
        ullEvent = m_ullEventHandle;
        // With handle and mark cleared, a FlushSignal that comes late finds nothing to set.
        m_ullEventHandle = 0;
        m_bSignalDue = false;
        m_cv.notify_all();
    }
    // Lets a reader blocked on the event find out the device is gone.
    if (ullEvent != 0)
        if (auto pEvent = CEvent::FromHandleValue(ullEvent)) pEvent->Set();
}

// ---- Inspection ---------------------------------------------------------------------------------

CVhciBusDevice::EPhase CVhciBusDevice::Phase() const {
    std::lock_guard lock(m_mutex);
    return m_ePhase;
}

// True for Failed and Gone as well, so success has to be read from Phase afterwards.
bool CVhciBusDevice::WaitSettled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_ePhase != EPhase::Fetching; });
}

int CVhciBusDevice::AttachError() const {
    std::lock_guard lock(m_mutex);
    return m_nAttachError;
}

UsbDeviceSpeed CVhciBusDevice::Speed() const {
    std::lock_guard lock(m_mutex);
    return m_eSpeed;
}

uint32_t CVhciBusDevice::Port() const {
    std::lock_guard lock(m_mutex);
    return m_attachment.ulPort;
}

// Counts the bus's own fetches too, and requests whose packet is still queued.
size_t CVhciBusDevice::PendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_mapPending.size();
}

// Includes cancel packets, which PendingCount doesn't count separately.
size_t CVhciBusDevice::QueuedCount() const {
    std::lock_guard lock(m_mutex);
    return m_aQueue.size();
}

}  // namespace orvex
