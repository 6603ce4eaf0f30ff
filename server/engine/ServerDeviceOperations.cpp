// The operations that change which devices are shared and who holds them.

#include <cstring>
#include <vector>

#include "common/platform/Text.h"
#include "common/protocol/Log.h"
#include "server/engine/ServerFramework.h"
#include "server/engine/ServerFrameworkRef.h"

namespace orvex {

namespace {

// Marks m_bDriverBusy for the time of one binding; bindings may overlap.
class CDriverBusy {
public:
    // A count, not a flag: with two bindings overlapping it goes 0, 1, 2, 1, 0, and the one that
    // ends first does not hide the other. The destructor takes the count back on every way out of
    // the scope.
    explicit CDriverBusy(std::atomic<int32_t>& nBusy) : m_nBusy(nBusy) { ++m_nBusy; }
    ~CDriverBusy() { --m_nBusy; }
    // A copy would count down a second time without having counted up.
    CDriverBusy(const CDriverBusy&) = delete;
    CDriverBusy& operator=(const CDriverBusy&) = delete;

private:
    // Refers to the framework's counter, which must outlive this object.
    std::atomic<int32_t>& m_nBusy;
};

constexpr uint8_t kNoDeviceId = 0xFF;  // never a slot: MAX_DEVICES is 127

}  // namespace

// The callback carries a device ID but no object, so the framework is reached through CCallRef,
// and the call is dropped when there is none. An idle time-out then takes the same path as a
// disconnect asked for by the user.
void CServerFramework::Timeout_Callback(uint8_t uchDeviceId, int64_t /*llIdleMinutes*/) {
    CCallRef framework;
    if (!framework) return;
    framework->DisconnectDevice(uchDeviceId);
}

// Returns a shared pointer so the device outlives the lock: even if another thread empties the
// slot right after, the object stays until the caller lets go. The range test stands before the
// array access.
std::shared_ptr<CLocalDevice> CServerFramework::GetSlotDevice(uint8_t uchDeviceId) {
    std::lock_guard lock(m_slotMutex);
    if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse) return nullptr;
    return m_aSharedDeviceList[uchDeviceId].pLocalDevice;
}

bool CServerFramework::DetachSlot(uint8_t uchDeviceId, SOCKET hConnection, std::shared_ptr<CLocalDevice>& pDevice) {
    pDevice.reset();
    if (uchDeviceId >= MAX_DEVICES) return false;
    // Waits for a packet on its way to the client, so none follows the detach.
    std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
    std::lock_guard lock(m_slotMutex);
    SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
    if (!slot.bInUse || !slot.bConnected) return false;
    if (hConnection != INVALID_SOCKET && slot.hClientConn != hConnection) return false;
    slot.bConnected = 0;
    slot.hClientConn = INVALID_SOCKET;
    slot.pSession.reset();
    pDevice = slot.pLocalDevice;
    if (pDevice) pDevice->SetAvailable(1);
    return true;
}

// Called after DetachSlot has returned, so neither slot lock is held during the reset. The reset
// counts as driver work, because it too can make the device go and come back.
bool CServerFramework::ResetDetachedDevice(const std::shared_ptr<CLocalDevice>& pDevice) {
    CDriverBusy busy(m_nDriverBusy);
    return pDevice->ResetDevice();
}

// Binds the device to the stub, opens it, gives it a slot and announces it, in that order: clients
// hear of it when it can be attached. A step that fails after the binding gives the device back to
// its own driver. The steps sit in a lambda so that each early return still reaches the exit log
// line. uchDeviceId is set on success and left alone otherwise.
bool CServerFramework::ShareDevice(int32_t nDevIndex, uint8_t& uchDeviceId) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::ShareDevice [enter] nDevIndex=%X", static_cast<unsigned>(nDevIndex));
    bool bRetVal = false;
    [&] {
        DEVICE_DETAILS record;
        int32_t nDeviceCount = 0;
        {
            std::lock_guard lock(m_deviceListMutex);
            nDeviceCount = m_nDeviceCount;
            // Copied under the lock and used without it, since the binding takes long and the list
            // must stay usable. The index is tested here before the access and again below for the
            // error.
            if (nDevIndex >= 0 && nDevIndex < nDeviceCount) record = m_aDeviceList[nDevIndex];
        }
        if (nDevIndex < 0 || nDevIndex >= nDeviceCount) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::ShareDevice m_nDeviceCount Invalid! %d", nDeviceCount);
            return;
        }
        LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::ShareDevice [info] DeviceDesc=[%s] HW ID=[%s] Compat ID=[%s]",
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::DeviceDesc)).c_str(),
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::HardwareId)).c_str(),
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::CompatibleId)).c_str());
        // Until it has a slot, whatever the driver queues names no device; and
        // it is free, so its reader starts without a time-out.
        record.uchDeviceId = kNoDeviceId;
        record.bAvailable = 1;
        auto pDevice = std::make_shared<CLocalDevice>(m_platform, &record, m_options.timings.ulMinuteMs);
        // Both callbacks are set before the device is opened, so they are in place when its reader
        // starts.
        pDevice->SetNotifyCallback(&CServerFramework::Device_Callback);
        pDevice->SetTimeoutCallback(&CServerFramework::Timeout_Callback);
        {
            // The stub object's name depends on the binding counters: no other
            // binding may come between the binding and the open.
            CLocalDevice::CBindingStep step(*pDevice);
            bool bLoaded = false;
            {
                // The inner block ends the busy mark as soon as the binding is over; the open that
                // follows is not counted.
                CDriverBusy busy(m_nDriverBusy);
                bLoaded = pDevice->LoadStubDriver();
            }
            if (!bLoaded) {
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::ShareDevice pLocalDevice->LoadStubDriver Failed!");
                return;
            }
            if (!pDevice->OpenDevice()) {
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::ShareDevice pLocalDevice->OpenDevice Failed!");
                // At this point the device sits on the stub driver, so leaving without the reload
                // would make it unusable on this machine as well. The failed binding above returns
                // without one.
                pDevice->ReloadOriginalDriver(true);
                return;
            }
        }
        int32_t nSlot = -1;
        {
            std::lock_guard lock(m_slotMutex);
            // Takes the lowest free slot: with 0 and 2 in use the device gets 1. Search and claim
            // share one hold of the mutex, so two callers cannot pick the same slot.
            for (uint32_t i = 0; i < MAX_DEVICES && nSlot < 0; ++i)
                if (!m_aSharedDeviceList[i].bInUse) nSlot = static_cast<int32_t>(i);
            if (nSlot >= 0) {
                SHARED_DEVICE& slot = m_aSharedDeviceList[nSlot];
                pDevice->SetDeviceId(static_cast<uint8_t>(nSlot));
                pDevice->SetAvailable(1);
                // Wipes what the last user of the slot left, such as the peer name and the
                // bUnsharing mark, which would keep clients from attaching. The device already has
                // its ID by then, so no thread finds it in the slot with kNoDeviceId.
                slot = SHARED_DEVICE();
                slot.bInUse = 1;
                slot.pLocalDevice = pDevice;
                ++m_nSharedCount;
            }
        }
        if (nSlot < 0) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::ShareDevice Not enough space in m_aSharedDeviceList!");
            // Done after the slot mutex is released, because giving the driver back is slow and
            // the other slots must keep working. With all MAX_DEVICES slots in use the share fails
            // here.
            pDevice->ReloadOriginalDriver(true);
            return;
        }
        uchDeviceId = static_cast<uint8_t>(nSlot);
        {
            std::lock_guard lock(m_deviceListMutex);
            m_aDeviceList[nDevIndex].uchDeviceId = uchDeviceId;
        }
        // Read after SetDeviceId, because the record goes to the clients with the announcement.
        // DevState_Shared is the one state that SendDeviceStatusMsgToClients refuses without a
        // record.
        const DEVICE_DETAILS shared = pDevice->GetDetails();
        SendDeviceStatusMsgToClients(uchDeviceId, DevState_Shared, INVALID_SOCKET, &shared);
        bRetVal = true;
    }();
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::ShareDevice [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// Takes a device out of sharing in four steps: bar new clients, detach the present one, empty the
// slot, give the driver back. An ID that is out of range or not in use is logged and nothing else
// happens.
void CServerFramework::UnShareDevice(uint8_t uchDeviceId) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::UnShareDevice [enter] uchDeviceId=%X", uchDeviceId);
    bool bAttached = false;
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::UnShareDevice Invalid device id!");
            return;
        }
        // From here on no client may attach what is about to go.
        m_aSharedDeviceList[uchDeviceId].bUnsharing = true;
        bAttached = m_aSharedDeviceList[uchDeviceId].bConnected != 0;
    }
    // Called with the slot mutex free, since DisconnectDevice takes it itself and may wait for the
    // client's answer.
    if (bAttached) DisconnectDevice(uchDeviceId);

    std::shared_ptr<CLocalDevice> pDevice;
    {
        // Waits for a packet still being sent for this slot, so the slot is not emptied in the
        // middle of it.
        std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
        std::lock_guard lock(m_slotMutex);
        SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
        // The pointer is moved out before the slot is reset. The reset would otherwise drop this
        // reference under both locks, and the reload below would have no device to work on.
        pDevice = std::move(slot.pLocalDevice);
        slot = SHARED_DEVICE();
        --m_nSharedCount;
    }
    if (pDevice) {
        // Ends the reader and closes the device, whatever the restore's result.
        pDevice->ReloadOriginalDriver(true);
        pDevice.reset();
    }
    SendDeviceStatusMsgToClients(uchDeviceId, DevState_Unshared, INVALID_SOCKET, nullptr);
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::UnShareDevice [exit]");
}

// Asks the client to let go, waits a limited time for its answer, and then detaches it whether or
// not it answered. A client that hangs can thus delay the disconnect but not prevent it. The
// device stays shared and is offered to the other clients again.
void CServerFramework::DisconnectDevice(uint8_t uchDeviceId) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::DisconnectDevice [enter] uchDeviceId=%X", uchDeviceId);
    SOCKET hClient = INVALID_SOCKET;
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::DisconnectDevice Invalid device id!");
            return;
        }
        if (!m_aSharedDeviceList[uchDeviceId].bConnected) return;
        // Remembered to name the client this call is about: the later steps act just when the same
        // socket still holds the slot.
        hClient = m_aSharedDeviceList[uchDeviceId].hClientConn;
    }
    bool bSent = false;
    {
        std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
        // Checked again because the lock was released: the client may have left and another
        // attached meanwhile, which must not be asked to disconnect. The slot mutex is released
        // before the send, so a slow socket holds up this slot's sends and not the other slots.
        bool bStillHeld = false;
        {
            std::lock_guard lock(m_slotMutex);
            const SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
            bStillHeld = slot.bInUse && slot.bConnected && slot.hClientConn == hClient;
        }
        if (bStillHeld) bSent = m_protocol.SendDisconnectRequest(hClient, uchDeviceId);
    }
    // Waiting makes sense only if the request went out. A time-out is logged and the detach
    // follows all the same.
    if (bSent && !m_hResponseEvent->Wait(m_options.timings.ulDisconnectWaitMs))
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::DisconnectDevice Wait(m_hResponseEvent) Failed!");

    // Only the one that detaches re-binds: the client may have detached
    // itself meanwhile, or its connection failed.
    std::shared_ptr<CLocalDevice> pDevice;
    // Passing hClient keeps a client that attached during the wait. If the old one has already
    // been detached elsewhere, that thread does the reset and the messages, and this call ends
    // without either.
    if (DetachSlot(uchDeviceId, hClient, pDevice)) {
        if (pDevice) ResetDetachedDevice(pDevice);
        SendDeviceStatusMsgToClients(uchDeviceId, DevState_Available, INVALID_SOCKET, nullptr);
        // Comes after the slot has changed, so whoever reads the connection state on this
        // notification sees the device as free.
        NotifyDevStatus();
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::DisconnectDevice [exit]");
}

void CServerFramework::HandleNetworkError(SOCKET hConnection) {
    // Attaches that can resume wait for their client; only the rest end now.
    bool bFound = HoldSessions(hConnection);
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        const auto uchDeviceId = static_cast<uint8_t>(i);
        std::shared_ptr<CLocalDevice> pDevice;
        if (!DetachSlot(uchDeviceId, hConnection, pDevice)) continue;
        bFound = true;
        if (pDevice) {
            ResetDetachedDevice(pDevice);
            SendDeviceStatusMsgToClients(uchDeviceId, DevState_Available, hConnection, nullptr);
        } else {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::HandleNetworkError Invalid pLocalDevice Inst!");
        }
    }
    if (bFound) NotifyDevStatus();
}

void CServerFramework::RemoveDevice(uint8_t uchDeviceId) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::RemoveDevice [enter] uchDeviceId=%X", uchDeviceId);
    // The shared pointer keeps the device alive during the reload even if the slot is emptied
    // meanwhile. The slot and m_nSharedCount stay as they are, and no client is told.
    const std::shared_ptr<CLocalDevice> pDevice = GetSlotDevice(uchDeviceId);
    if (!pDevice)
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::RemoveDevice Invalid device id!");
    else
        pDevice->ReloadOriginalDriver(false);
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::RemoveDevice [exit]");
}

// Tells the connected clients about one device, except hExclude; INVALID_SOCKET leaves nobody out.
// A missing record for DevState_Shared or a list lock not obtained in time means that nothing is
// sent. The result is false in these cases and also when there is no recipient.
bool CServerFramework::SendDeviceStatusMsgToClients(uint8_t uchDeviceId, uint32_t eDevState, SOCKET hExclude,
                                                    const DEVICE_DETAILS* pDeviceDetails) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::SendDeviceStatusMsgToClients [enter] uchDeviceId=%X eDevState = %X",
               uchDeviceId, eDevState);
    bool bRetVal = false;
    if (eDevState == DevState_Shared && !pDeviceDetails) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::SendDeviceStatusMsgToClients [error] pDeviceDetails is NULL!");
    } else {
        // The list is copied and the sends made without its lock: a client
        // that stopped reading must not hold up the accept thread and every
        // other connection while its send waits out its bound. Each socket is
        // pinned meanwhile, so its number cannot pass to a new connection.
        std::vector<std::pair<SOCKET, CProtocol::CPin>> aTargets;
        {
            CTimedLock lock(m_hConnListMutex, m_options.timings.ulListLockWaitMs);
            if (!lock.Owns()) {
                LogMessage(LOG_FRAMEWORK_ERROR,
                           "CServerFramework::SendDeviceStatusMsgToClients Wait(m_hConnListMutex) Failed!");
            } else {
                // Connections marked closed are passed over. Each pin is taken while the list is
                // locked, so the socket is held before its entry can go.
                for (const SERVER_CONNECTION& connection : m_aConnections)
                    if (connection.hConnection != hExclude && !connection.bClosed)
                        aTargets.emplace_back(connection.hConnection, m_protocol.PinConnection(connection.hConnection));
            }
        }
        // The pins live in aTargets, so all the sockets stay pinned until the last send is over,
        // not just the one being served.
        for (const auto& [hTarget, pin] : aTargets)
            bRetVal = m_protocol.SendDeviceResetResponse(hTarget, uchDeviceId, eDevState, pDeviceDetails);
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::SendDeviceStatusMsgToClients [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// Gives the state of this moment; a client may attach or leave right after the lock is released.
// An unknown ID is logged and counts as not connected.
bool CServerFramework::IsDeviceConnected(uint8_t uchDeviceId) {
    LogMessage(LOG_FRAMEWORK_QUIET, "CServerFramework::IsDeviceConnected [enter] uchDeviceId=%X", uchDeviceId);
    bool bConnected = false;
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse)
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::IsDeviceConnected Invalid device id!");
        else
            bConnected = m_aSharedDeviceList[uchDeviceId].bConnected != 0;
    }
    LogMessage(LOG_FRAMEWORK_QUIET, "CServerFramework::IsDeviceConnected [exit]");
    return bConnected;
}

bool CServerFramework::GetDevicePeerName(uint8_t uchDeviceId, std::u16string& strPeerName) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::GetDevicePeerName [enter] uchDeviceId=%X", uchDeviceId);
    bool bValid = false;
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::GetDevicePeerName Invalid device id!");
        } else {
            // Read with the array's length as the limit. The text is copied under the lock, since
            // the slot may be reset by another thread. When the ID is invalid, strPeerName keeps
            // what the caller had in it.
            strPeerName = ReadFixedUtf16(m_aSharedDeviceList[uchDeviceId].szPeerName, PEER_ADDRESS_UNITS);
            bValid = true;
        }
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::GetDevicePeerName [exit]");
    return bValid;
}

void CServerFramework::DestroyRemainingDevices() {
    // The owner unshares before destroying the engine; what it left is closed
    // (its reader ended) without touching its driver.
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        std::shared_ptr<CLocalDevice> pDevice;
        {
            std::lock_guard lock(m_slotMutex);
            // The slot is emptied under the lock and the device closed after it, so ending the
            // reader does not happen while the slot mutex is held. From then on GetSlotDevice
            // returns null for this slot.
            pDevice = std::move(m_aSharedDeviceList[i].pLocalDevice);
            m_aSharedDeviceList[i] = SHARED_DEVICE();
        }
        if (pDevice) pDevice->CloseDevice();
    }
    // Set once at the end, when all slots have been emptied, in place of counting down for each.
    std::lock_guard lock(m_slotMutex);
    m_nSharedCount = 0;
}

}  // namespace orvex
