/*
 * Implements the behaviour that simulated USB devices share: standard control requests,
 * configuration and halt state, and a queue of waiting transfers per endpoint. Submit answers
 * control transfers at once and queues the others, then lets the derived device work on the queues
 * through ServiceLocked. Finished transfers are not reported on the spot: CompleteLocked collects
 * them in m_vecReady while m_mutex is held, and Deliver runs their callbacks after it is released.
 * A public method that may complete something therefore changes state in a locked block and calls
 * Deliver after it.
 */
#include "sim/devices/UsbDeviceModel.h"

#include <algorithm>
#include <chrono>

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

// The interfaces are parsed from the member, since the parameter has been moved from by then.
// m_vecConfiguration must therefore stay declared before m_vecInterfaces.
CUsbDeviceModel::CUsbDeviceModel(UsbDeviceIdentity identity, std::vector<uint8_t> vecDeviceDescriptor,
                                 std::vector<uint8_t> vecConfiguration, std::vector<std::u16string> vecStrings)
    : m_identity(std::move(identity)),
      m_vecDeviceDescriptor(std::move(vecDeviceDescriptor)),
      m_vecConfiguration(std::move(vecConfiguration)),
      m_vecStrings(std::move(vecStrings)),
      m_vecInterfaces(ParseConfiguration(m_vecConfiguration)) {}

CUsbDeviceModel::~CUsbDeviceModel() {
    // Whoever still waits hears that the device is gone; the hooks of the
    // derived kind are already destroyed, so the queues are emptied directly.
    std::vector<CReady> ready;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [ep, queue] : m_mapQueues)
            for (auto& pending : queue) ready.push_back({std::move(pending.done), UsbTransferResult::Status(USBD_STATUS_DEVICE_GONE)});
        m_mapQueues.clear();
        for (auto& r : m_vecReady) ready.push_back(std::move(r));
        m_vecReady.clear();
    }
    // The callbacks run after the lock is released, directly rather than through Deliver.
    for (auto& r : ready) r.done(std::move(r.result));
}

std::vector<uint8_t> CUsbDeviceModel::ConfigurationDescriptor(uint8_t uchIndex) const {
    // The model has a single configuration, at index 0. An empty result makes GetDescriptorLocked
    // stall the request.
    if (uchIndex != 0) return {};
    return m_vecConfiguration;
}

std::vector<uint8_t> CUsbDeviceModel::StringDescriptor(uint8_t uchIndex, uint16_t /*usLangId*/) const {
    if (uchIndex == 0) return BuildLanguageIdList();
    if (uchIndex > m_vecStrings.size()) return {};
    // String indexes start at 1 because 0 is the language list, so index 1 reads m_vecStrings[0].
    // The language asked for is ignored.
    return BuildStringDescriptor(m_vecStrings[uchIndex - 1]);
}

// Looks up one alternate setting, and fails unless the configuration value matches byte 5 of the
// configuration descriptor. It takes no lock, so methods that already hold m_mutex can call it.
bool CUsbDeviceModel::DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                                        UsbInterfaceInfo& info) const {
    if (m_vecConfiguration.size() < 9 || uchConfigValue != m_vecConfiguration[5]) return false;
    for (const auto& candidate : m_vecInterfaces) {
        if (candidate.uchNumber == uchInterface && candidate.uchAlternateSetting == uchAlt) {
            info = candidate;
            return true;
        }
    }
    return false;
}

// ---- Transfers ---------------------------------------------------------------

void CUsbDeviceModel::Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) {
    {
        std::lock_guard lock(m_mutex);
        // Read before the transfer is moved into the pending entry.
        const uint8_t uchEp = transfer.uchEndpoint;
        CPending pending{ullId, std::move(transfer), std::move(done)};
        if (m_bGone) {
            // Errors also go through CompleteLocked, so the caller gets its callback in order with
            // the other completions.
            CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_DEVICE_GONE));
        } else if ((uchEp & 0x7F) == 0) {
            ControlLocked(std::move(pending));
        } else if (((uchEp & USB_DIR_IN) != 0) != pending.transfer.bIn) {
            // The direction bit of the endpoint address has to agree with the direction of the
            // transfer.
            CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_INVALID_PARAMETER));
        } else if (!EndpointExistsLocked(uchEp, pending.transfer.bIn)) {
            CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_INVALID_PIPE_HANDLE));
        } else if (IsHaltedLocked(uchEp)) {
            CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_STALL_PID));
        } else {
            m_mapQueues[uchEp].push_back(std::move(pending));
            // The new transfer may be the one the device was waiting for, so the queues are worked
            // on at once.
            ServiceLocked();
        }
    }
    Deliver();
}

// Finds only transfers that still wait in a queue. Control transfers are completed inside Submit,
// and one already collected for delivery keeps its result; in both cases the answer is false.
bool CUsbDeviceModel::Cancel(uint64_t ullId) {
    bool bFound = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [ep, queue] : m_mapQueues) {
            const auto it = std::find_if(queue.begin(), queue.end(), [&](const CPending& p) { return p.ullId == ullId; });
            if (it == queue.end()) continue;
            CPending pending = std::move(*it);
            queue.erase(it);
            CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_CANCELED));
            bFound = true;
            break;
        }
        // Removing an entry can bring another transfer to the front, so the device looks at its
        // queues again.
        if (bFound) ServiceLocked();
    }
    Deliver();
    return bFound;
}

// Cancels what is queued on one endpoint. A halt set on it stays, and the derived device is not
// told.
void CUsbDeviceModel::AbortEndpoint(uint8_t uchEndpoint) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_mapQueues.find(uchEndpoint);
        if (it != m_mapQueues.end()) {
            std::deque<CPending> queue = std::move(it->second);
            // A moved-from deque has no guaranteed content, so it is cleared explicitly.
            it->second.clear();
            for (auto& pending : queue)
                CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_CANCELED));
        }
    }
    Deliver();
}

// Accepts 0, which unconfigures the device, or the value of the one configuration. Choosing the
// current value again still cancels all queued transfers and clears the halts.
bool CUsbDeviceModel::SetConfiguration(uint8_t uchValue) {
    bool bOk = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bGone && (uchValue == 0 || (m_vecConfiguration.size() >= 9 && uchValue == m_vecConfiguration[5]))) {
            ApplyConfigurationLocked(uchValue);
            bOk = true;
        }
    }
    Deliver();
    return bOk;
}

bool CUsbDeviceModel::SetInterface(uint8_t uchInterface, uint8_t uchAlt) {
    bool bOk = false;
    {
        std::lock_guard lock(m_mutex);
        UsbInterfaceInfo info;
        if (!m_bGone && m_uchConfiguration != 0 && DescribeInterface(m_uchConfiguration, uchInterface, uchAlt, info)) {
            // The endpoints of the old setting go with their transfers.
            UsbInterfaceInfo old;
            // An interface without an entry gets 0 from the map lookup, which is its default
            // setting.
            if (DescribeInterface(m_uchConfiguration, uchInterface, m_mapAltSettings[uchInterface], old)) {
                for (const auto& ep : old.vecEndpoints) {
                    auto it = m_mapQueues.find(ep.uchAddress);
                    if (it == m_mapQueues.end()) continue;
                    std::deque<CPending> queue = std::move(it->second);
                    it->second.clear();
                    for (auto& pending : queue)
                        CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_CANCELED));
                    m_mapHalted.erase(ep.uchAddress);
                }
            }
            m_mapAltSettings[uchInterface] = uchAlt;
            // Called after the new setting is stored, so the derived device already sees it.
            OnConfigurationChangedLocked();
            bOk = true;
        }
    }
    Deliver();
    return bOk;
}

bool CUsbDeviceModel::ClearHalt(uint8_t uchEndpoint) {
    bool bOk = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bGone && ((uchEndpoint & 0x7F) == 0 || EndpointExistsLocked(uchEndpoint, (uchEndpoint & USB_DIR_IN) != 0))) {
            SetHaltLocked(uchEndpoint, false);
            // The hook runs after the halt is gone and may set it again, as the mass-storage
            // device does until its reset. ServiceLocked comes last so that it sees the final
            // state. The result is true in either case.
            OnHaltClearedLocked(uchEndpoint);
            ServiceLocked();
            bOk = true;
        }
    }
    Deliver();
    return bOk;
}

uint32_t CUsbDeviceModel::CurrentFrameNumber() const {
    // One frame a millisecond, as a full-speed bus counts them.
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the number wraps after about 49.7 days. Its starting
    // point is that of the steady clock, so only differences between two readings mean something.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint8_t CUsbDeviceModel::Configuration() const {
    std::lock_guard lock(m_mutex);
    return m_uchConfiguration;
}

void CUsbDeviceModel::ResetPort() {
    {
        std::lock_guard lock(m_mutex);
        m_bGone = false;
        m_uchAddress = 0;
        m_bRemoteWakeup = false;
        // Configuration 0 cancels the queued transfers and clears halts and alternate settings.
        // Clearing m_bGone above is what lets later transfers in again after a disconnect.
        ApplyConfigurationLocked(0);
    }
    Deliver();
}

void CUsbDeviceModel::Disconnect() {
    {
        std::lock_guard lock(m_mutex);
        // Done here instead of through ApplyConfigurationLocked, which would report the transfers
        // as canceled rather than as lost with the device. The address and the remote wakeup flag
        // stay until ResetPort.
        CancelAllLocked(USBD_STATUS_DEVICE_GONE);
        m_bGone = true;
        m_uchConfiguration = 0;
        m_mapAltSettings.clear();
        m_mapHalted.clear();
        OnConfigurationChangedLocked();
    }
    Deliver();
}

uint8_t CUsbDeviceModel::Address() const {
    std::lock_guard lock(m_mutex);
    return m_uchAddress;
}

bool CUsbDeviceModel::IsHalted(uint8_t uchEndpoint) const {
    std::lock_guard lock(m_mutex);
    return IsHaltedLocked(uchEndpoint);
}

size_t CUsbDeviceModel::PendingCount() const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& [ep, queue] : m_mapQueues) n += queue.size();
    return n;
}

// ---- Helpers -----------------------------------------------------------------

void CUsbDeviceModel::CompleteFrontLocked(uint8_t uchEndpoint, UsbTransferResult r) {
    auto& queue = m_mapQueues[uchEndpoint];
    // An empty queue is accepted, and the result is then dropped.
    if (queue.empty()) return;
    CPending pending = std::move(queue.front());
    queue.pop_front();
    CompleteLocked(std::move(pending), std::move(r));
}

// Only records the completion; the callback runs later in Deliver. For IN transfers the actual
// length is taken from the data, so a handler need not set it, while an OUT without reply data
// keeps the length its handler gave.
void CUsbDeviceModel::CompleteLocked(CPending pending, UsbTransferResult r) {
    if (!r.vecIn.empty() || pending.transfer.bIn) r.ulActualLength = static_cast<uint32_t>(r.vecIn.size());
    m_vecReady.push_back({std::move(pending.done), std::move(r)});
}

// Setting a halt also completes every transfer queued on the endpoint as stalled. Clearing one
// only removes the entry and calls no hook, so callers call OnHaltClearedLocked themselves.
void CUsbDeviceModel::SetHaltLocked(uint8_t uchEndpoint, bool bHalted) {
    if (!bHalted) {
        m_mapHalted.erase(uchEndpoint);
        return;
    }
    m_mapHalted[uchEndpoint] = true;
    auto it = m_mapQueues.find(uchEndpoint);
    if (it == m_mapQueues.end()) return;
    std::deque<CPending> queue = std::move(it->second);
    it->second.clear();
    for (auto& pending : queue) CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_STALL_PID));
}

bool CUsbDeviceModel::IsHaltedLocked(uint8_t uchEndpoint) const {
    const auto it = m_mapHalted.find(uchEndpoint);
    return it != m_mapHalted.end() && it->second;
}

// An endpoint exists only while the device is configured, and only in the active alternate setting
// of its interface. An interface without a map entry is at setting 0.
bool CUsbDeviceModel::EndpointExistsLocked(uint8_t uchEndpoint, bool bIn) const {
    if (m_uchConfiguration == 0) return false;
    for (const auto& intf : m_vecInterfaces) {
        const auto alt = m_mapAltSettings.find(intf.uchNumber);
        const uint8_t uchAlt = alt == m_mapAltSettings.end() ? 0 : alt->second;
        if (intf.uchAlternateSetting != uchAlt) continue;
        for (const auto& ep : intf.vecEndpoints)
            if (ep.uchAddress == uchEndpoint && ((ep.uchAddress & USB_DIR_IN) != 0) == bIn) return true;
    }
    return false;
}

bool CUsbDeviceModel::InterfaceExistsLocked(uint8_t uchInterface) const {
    if (m_uchConfiguration == 0) return false;
    return std::any_of(m_vecInterfaces.begin(), m_vecInterfaces.end(),
                       [&](const UsbInterfaceInfo& i) { return i.uchNumber == uchInterface; });
}

// Empties every queue and gives each transfer the same status. Halts and configuration are left to
// the caller.
void CUsbDeviceModel::CancelAllLocked(uint32_t ulStatus) {
    std::map<uint8_t, std::deque<CPending>> queues = std::move(m_mapQueues);
    m_mapQueues.clear();
    for (auto& [ep, queue] : queues)
        for (auto& pending : queue) CompleteLocked(std::move(pending), UsbTransferResult::Status(ulStatus));
}

// The order matters: transfers are cancelled and the old state cleared before the new value is
// stored, and the hook runs last, when the queues are empty and the new configuration is visible.
void CUsbDeviceModel::ApplyConfigurationLocked(uint8_t uchValue) {
    CancelAllLocked(USBD_STATUS_CANCELED);
    m_mapHalted.clear();
    m_mapAltSettings.clear();
    m_uchConfiguration = uchValue;
    OnConfigurationChangedLocked();
}

// Must be called without m_mutex held, because it takes that lock to fetch the collected
// completions.
void CUsbDeviceModel::Deliver() {
    // A completion that submits again reaches here on the delivering thread:
    // the loop below picks its completions up, in order.
    if (m_deliveringThread.load() == std::this_thread::get_id()) return;
    // Another thread waits here until the current one has finished, so callbacks of one device
    // never overlap. The lock is separate from m_mutex so that a callback can call back into the
    // device.
    std::lock_guard deliver(m_deliverMutex);
    m_deliveringThread.store(std::this_thread::get_id());
    for (;;) {
        std::vector<CReady> ready;
        {
            std::lock_guard lock(m_mutex);
            // Swapping the whole batch out keeps m_mutex held only briefly and preserves the
            // completion order.
            ready.swap(m_vecReady);
        }
        // The list is checked again after each batch, since callbacks may have submitted or
        // cancelled transfers and added completions.
        if (ready.empty()) break;
        for (auto& r : ready) r.done(std::move(r.result));
    }
    // Must happen before the delivery lock is released. If the id stayed, later calls from this
    // thread would return early and leave completions undelivered.
    m_deliveringThread.store(std::thread::id());
}

// ---- Control requests -----------------------------------------------------------

void CUsbDeviceModel::ControlLocked(CPending pending) {
    // This refers into the pending transfer, which may be moved only after the last use of the
    // setup data.
    const UsbSetup& setup = pending.transfer.setup;
    UsbTransferResult r;
    Handled handled = Handled::NotStandard;
    // Standard requests are tried here first. Those marked NotStandard, and all class and vendor
    // requests, go to the derived device's hook, and a refusal there becomes a stall.
    if (setup.Type() == USB_TYPE_STANDARD) handled = StandardRequestLocked(setup, pending.transfer.vecOut, r);
    if (handled == Handled::NotStandard)
        handled = OnControlRequestLocked(setup, pending.transfer.vecOut, r) ? Handled::Done : Handled::Stall;
    if (handled == Handled::Stall) {
        CompleteLocked(std::move(pending), UsbTransferResult::Status(USBD_STATUS_STALL_PID));
        return;
    }
    if (setup.IsIn()) {
        // The reply is cut to the smaller of the requested length and the host's buffer. A request
        // for 8 bytes of the 18-byte device descriptor gets its first 8, so handlers can return
        // full replies.
        const size_t nMax = std::min<size_t>(setup.wLength, pending.transfer.ulInLength);
        if (r.vecIn.size() > nMax) r.vecIn.resize(nMax);
    } else {
        // Left-over reply data would make CompleteLocked replace the OUT length set on the next
        // line.
        r.vecIn.clear();
        r.ulActualLength = static_cast<uint32_t>(std::min<size_t>(pending.transfer.vecOut.size(), setup.wLength));
    }
    CompleteLocked(std::move(pending), std::move(r));
    // A control request can change the phase or halts of the device, so transfers that were
    // waiting may now proceed.
    ServiceLocked();
}

// By default a device has no requests of its own, so ControlLocked stalls them.
bool CUsbDeviceModel::OnControlRequestLocked(const UsbSetup&, const std::vector<uint8_t>&, UsbTransferResult&) {
    return false;
}

// Done sends the reply in r, Stall fails the request, and NotStandard offers it to the derived
// device.
CUsbDeviceModel::Handled CUsbDeviceModel::StandardRequestLocked(const UsbSetup& s, const std::vector<uint8_t>&,
                                                                 UsbTransferResult& r) {
    const uint8_t uchRecipient = s.Recipient();
    switch (s.bRequest) {
    case USB_REQ_GET_STATUS: {
        if (!s.IsIn() || s.wValue != 0) return Handled::Stall;
        uint16_t usStatus = 0;
        if (uchRecipient == USB_RECIP_DEVICE) {
            const bool bSelfPowered = m_vecConfiguration.size() >= 9 && (m_vecConfiguration[7] & 0x40) != 0;
            // Bit 0 reports self-powered and bit 1 remote wakeup, so a self-powered device with
            // wakeup enabled returns 3.
            usStatus = static_cast<uint16_t>((bSelfPowered ? 1 : 0) | (m_bRemoteWakeup ? 2 : 0));
        } else if (uchRecipient == USB_RECIP_INTERFACE) {
            if (!InterfaceExistsLocked(static_cast<uint8_t>(s.wIndex))) return Handled::Stall;
        } else if (uchRecipient == USB_RECIP_ENDPOINT) {
            const uint8_t uchEp = static_cast<uint8_t>(s.wIndex);
            if ((uchEp & 0x7F) != 0 && !EndpointExistsLocked(uchEp, (uchEp & USB_DIR_IN) != 0)) return Handled::Stall;
            usStatus = IsHaltedLocked(uchEp) ? 1 : 0;
        } else {
            return Handled::NotStandard;
        }
        r.vecIn = {static_cast<uint8_t>(usStatus), static_cast<uint8_t>(usStatus >> 8)};
        return Handled::Done;
    }
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE: {
        const bool bSet = s.bRequest == USB_REQ_SET_FEATURE;
        if (uchRecipient == USB_RECIP_DEVICE && s.wValue == USB_FEATURE_DEVICE_REMOTE_WAKEUP) {
            m_bRemoteWakeup = bSet;
            return Handled::Done;
        }
        if (uchRecipient == USB_RECIP_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_HALT) {
            const uint8_t uchEp = static_cast<uint8_t>(s.wIndex);
            // The control endpoint is not halted through this request, so setting is refused while
            // clearing succeeds without effect.
            if ((uchEp & 0x7F) == 0) return bSet ? Handled::Stall : Handled::Done;
            if (!EndpointExistsLocked(uchEp, (uchEp & USB_DIR_IN) != 0)) return Handled::Stall;
            SetHaltLocked(uchEp, bSet);
            // The hook follows the clearing and can put the halt back, yet the request still
            // succeeds.
            if (!bSet) OnHaltClearedLocked(uchEp);
            return Handled::Done;
        }
        if (uchRecipient == USB_RECIP_OTHER || s.Type() != USB_TYPE_STANDARD) return Handled::NotStandard;
        return Handled::Stall;
    }
    case USB_REQ_SET_ADDRESS:
        // USB addresses have seven bits, hence the limit of 127. A configured device refuses a new
        // address until it is unconfigured.
        if (uchRecipient != USB_RECIP_DEVICE || s.wValue > 127 || m_uchConfiguration != 0) return Handled::Stall;
        m_uchAddress = static_cast<uint8_t>(s.wValue);
        return Handled::Done;
    case USB_REQ_GET_DESCRIPTOR:
        if (!s.IsIn()) return Handled::Stall;
        // Descriptors asked of an interface, such as a HID report descriptor, are left to the
        // derived device.
        if (uchRecipient != USB_RECIP_DEVICE) return Handled::NotStandard;
        return GetDescriptorLocked(s, r);
    case USB_REQ_GET_CONFIGURATION:
        if (!s.IsIn() || uchRecipient != USB_RECIP_DEVICE) return Handled::Stall;
        r.vecIn = {m_uchConfiguration};
        return Handled::Done;
    case USB_REQ_SET_CONFIGURATION:
        if (uchRecipient != USB_RECIP_DEVICE) return Handled::Stall;
        // All 16 bits are compared before the cast below, so 0x0101 does not pass for
        // configuration 1.
        if (s.wValue != 0 && !(m_vecConfiguration.size() >= 9 && s.wValue == m_vecConfiguration[5]))
            return Handled::Stall;
        ApplyConfigurationLocked(static_cast<uint8_t>(s.wValue));
        return Handled::Done;
    case USB_REQ_GET_INTERFACE: {
        if (!s.IsIn() || uchRecipient != USB_RECIP_INTERFACE) return Handled::Stall;
        const uint8_t uchInterface = static_cast<uint8_t>(s.wIndex);
        if (!InterfaceExistsLocked(uchInterface)) return Handled::Stall;
        const auto it = m_mapAltSettings.find(uchInterface);
        // No entry means the interface is still at its default setting 0.
        r.vecIn = {static_cast<uint8_t>(it == m_mapAltSettings.end() ? 0 : it->second)};
        return Handled::Done;
    }
    case USB_REQ_SET_INTERFACE: {
        if (uchRecipient != USB_RECIP_INTERFACE) return Handled::Stall;
        UsbInterfaceInfo info;
        // The lookup only proves that the interface has this setting; the details it fills in are
        // not used.
        if (m_uchConfiguration == 0 ||
            !DescribeInterface(m_uchConfiguration, static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue), info))
            return Handled::Stall;
        m_mapAltSettings[static_cast<uint8_t>(s.wIndex)] = static_cast<uint8_t>(s.wValue);
        OnConfigurationChangedLocked();
        return Handled::Done;
    }
    default:
        // Unknown standard requests stall here and do not reach the derived device's hook.
        return Handled::Stall;
    }
}

CUsbDeviceModel::Handled CUsbDeviceModel::GetDescriptorLocked(const UsbSetup& s, UsbTransferResult& r) {
    // The high byte of wValue is the type and the low byte the index, so 0x0302 asks for string 2.
    const uint8_t uchType = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t uchIndex = static_cast<uint8_t>(s.wValue);
    switch (uchType) {
    case USB_DT_DEVICE:
        r.vecIn = m_vecDeviceDescriptor;
        return Handled::Done;
    case USB_DT_CONFIGURATION:
        r.vecIn = ConfigurationDescriptor(uchIndex);
        return r.vecIn.empty() ? Handled::Stall : Handled::Done;
    case USB_DT_STRING:
        r.vecIn = StringDescriptor(uchIndex, s.wIndex);
        return r.vecIn.empty() ? Handled::Stall : Handled::Done;
    case USB_DT_DEVICE_QUALIFIER:
        // Only a device that can run at high speed has one.
        if (m_vecDeviceDescriptor.size() < 18 || (m_vecDeviceDescriptor[2] | (m_vecDeviceDescriptor[3] << 8)) < 0x0200)
            return Handled::Stall;
        // The size check above also covers byte 17, which the qualifier is built from. The version
        // is read low byte first, so 0x00, 0x02 means 0x0200.
        r.vecIn = BuildDeviceQualifier(m_vecDeviceDescriptor);
        return Handled::Done;
    default:
        // Other types go to the derived device, which can answer them or let them stall.
        return Handled::NotStandard;
    }
}

}  // namespace orvex::sim
