// What the client does with every packet and event of a server connection,
// and with every packet its virtual devices' readers take from the bus.

#include <cstring>
#include <list>

#include "client/engine/ClientFramework.h"
#include "client/engine/FrameworkPointer.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"

namespace orvex {

namespace {
constexpr uint32_t LOG_DISPATCH_INFO = 0x85;
constexpr uint32_t LOG_DISPATCH_ERROR = 0x83;
constexpr uint32_t LOG_DISPATCH_TRACE = 0x84;

// Payload offsets (the payload starts after the 8-byte header).
constexpr uint32_t PAYLOAD_DEVICE_ID = 0;
constexpr uint32_t PAYLOAD_URB_SIZE = URB_REQ_OFS_URB_SIZE - PACKET_OFS_PAYLOAD;  // 1
// The URB follows the one-byte device identifier and the four-byte size, hence 5.
constexpr uint32_t PAYLOAD_URB = URB_REQ_OFS_URB - PACKET_OFS_PAYLOAD;            // 5
constexpr uint32_t PAYLOAD_STATE = STATE_CHANGE_OFS_STATE - PACKET_OFS_PAYLOAD;   // 1
constexpr uint32_t STATE_CHANGE_MIN_PAYLOAD = DEVICE_STATE_CHANGE_SIZE - PACKET_OFS_PAYLOAD;  // 5
// Only the arrival of a device (DevState_Shared) needs this length, because it carries the whole
// device record; other state changes need just the identifier and the state.
constexpr uint32_t STATE_CHANGE_RECORD_PAYLOAD = DEVICE_STATE_CHANGE_WITH_RECORD_SIZE - PACKET_OFS_PAYLOAD;  // 3144
constexpr uint32_t DISCONNECT_MIN_PAYLOAD = DISCONNECT_REQ_SIZE - PACKET_OFS_PAYLOAD;  // 5

unsigned Conn(SOCKET s) { return static_cast<unsigned>(s); }
}  // namespace

void CClientFramework::Protocol_Callback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength,
                                         const uint8_t* pPayload) {
    // Held for the whole call; a packet that arrives when there is no framework is dropped.
    const CFrameworkRef pFramework;
    if (!pFramework) return;
    pFramework->OnPacket(hConnection, ulType, ulLength, pPayload);
}

// Runs for each packet of a connection: finds its server slot, then hands the packet to a handler
// by type. The table lock covers only the lookup, so a handler that touches the slot later takes
// the lock again and asks IsSlotLive whether the slot still belongs to this link.
void CClientFramework::OnPacket(SOCKET hConnection, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    SERVER_INFO* pServerInfo;
    std::shared_ptr<CServerLink> pLink;
    {
        std::lock_guard lock(m_tableMutex);
        pServerInfo = FindServerLocked(hConnection, true);
        // The shared pointer is copied under the lock, so the link outlives this call even if the
        // slot is freed by another thread meanwhile.
        if (pServerInfo) pLink = pServerInfo->pLink;
    }
    // A slot already freed: no trace.
    if (!pServerInfo) return;
    // With the length forced to 0, the length checks further down also cover a missing payload,
    // and nothing dereferences the null pointer.
    if (!pPayload) ulLength = 0;
    if (pLink->IsClosed()) {
        // The last words of a connection the engine closed: its receive thread
        // reports the end. Nothing else of it is acted on.
        if (ulType == PType_NetworkError)
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received NETWORK_ERROR (%X)",
                       Conn(hConnection));
        else if (ulType == PType_ConnectionClose)
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received UNKNOWN_CMD (%X)",
                       Conn(hConnection));
        return;
    }

    switch (ulType) {
        case PType_Ping:
            LogMessage(LOG_DISPATCH_TRACE, "CClientFramework::Protocol_Callback Received PING (%X)", Conn(hConnection));
            pLink->Send([](CProtocol& protocol, SOCKET s) { return protocol.SendPingResponse(s); });
            break;
        case PType_PingResp:
            LogMessage(LOG_DISPATCH_TRACE, "CClientFramework::Protocol_Callback Received PING_RESP (%X)",
                       Conn(hConnection));
            // Goes to the protocol object and not through StoreResponse, so a ping answer is not
            // mistaken for the reply a request is waiting for.
            m_protocol.SignalPingResponse(hConnection);
            break;
        case PType_DevListResp:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received DEV_LIST_RESP(%X)",
                       Conn(hConnection));
            StoreResponse(*pLink, ulType, ulLength, pPayload);
            break;
        case PType_ConnectResp:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received CONNECT_RESP (%X)",
                       Conn(hConnection));
            // The session starts with the attach: its first request may leave
            // before the token has arrived, and the server counts it.
            if (ulLength >= 2 && pPayload[1] == ConnectStatus_Attached) {
                // The flag is copied out under the lock and the session started after it is
                // released. If the slot has been freed or reused since the lookup, it stays false
                // and no session starts.
                bool bAgreed = false;
                {
                    std::lock_guard lock(m_tableMutex);
                    bAgreed = IsSlotLive(pServerInfo, pLink.get()) && pServerInfo->bResumeAgreed;
                }
                if (bAgreed) pLink->StartSession(pPayload[0]);
            }
            // Comes after StartSession, so whoever picks up this answer finds the session already
            // started.
            StoreResponse(*pLink, ulType, ulLength, pPayload);
            break;
        case PType_ResumeHelloResp:
            OnResumeHelloResp(pServerInfo, ulLength, pPayload);
            break;
        case PType_SessionToken:
            OnSessionToken(pServerInfo, ulLength, pPayload);
            break;
        case PType_ResumeResp:
            StoreResponse(*pLink, ulType, ulLength, pPayload);
            break;
        case PType_SessionAck:
            // A shorter packet is ignored without a log line, as the count could not be read whole
            // from it.
            if (ulLength >= SESSION_ACK_SIZE - PACKET_HEADER_SIZE)
                pLink->AcknowledgeSession(pPayload[0],
                                          GetU64(pPayload + SESSION_ACK_OFS_RECEIVED - PACKET_HEADER_SIZE));
            break;
        case PType_Disconnect:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received DISCONNECT (%X)",
                       Conn(hConnection));
            OnServerDisconnect(pServerInfo, pLink, ulLength, pPayload);
            break;
        case PType_DisconnectResp:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received DISCONNECT_RESP (%X)",
                       Conn(hConnection));
            StoreResponse(*pLink, ulType, ulLength, pPayload);
            break;
        case PType_Urb:
            OnUrb(pServerInfo, *pLink, ulLength, pPayload);
            break;
        case PType_DeviceResetResp:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received DEVICE_RESET_RESP (%X)",
                       Conn(hConnection));
            break;
        case PType_NetworkError:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received NETWORK_ERROR (%X)",
                       Conn(hConnection));
            HandleNetworkError(pServerInfo, pLink);
            break;
        case PType_DeviceStateChange:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received DEVICE_STATE_CHANGE (%X)",
                       Conn(hConnection));
            // The length test comes first so that the state is read only when its four bytes are
            // there. A 5-byte payload passes for a state such as DevState_InUse, but
            // DevState_Shared needs 3144 bytes because its handler copies the record without
            // checking the length again.
            if (ulLength >= STATE_CHANGE_MIN_PAYLOAD &&
                (GetU32(pPayload + PAYLOAD_STATE) != DevState_Shared || ulLength >= STATE_CHANGE_RECORD_PAYLOAD))
                HandleDeviceStateChange(pServerInfo, pLink, pPayload);
            else
                LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Urb Invalid Data!");
            break;
        case PType_ConnectionClose:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received UNKNOWN_CMD (%X)",
                       Conn(hConnection));
            // Only logged: closing the link and telling the owner happen on PType_NetworkError or
            // PType_ConnReject.
            break;
        case PType_ConnReject:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received CONN_REJECT (%X)",
                       Conn(hConnection));
            HandleConnRejection(pServerInfo, pLink);
            break;
        case PType_AuthResp:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received AUTH_RESP (%X)",
                       Conn(hConnection));
            StoreResponse(*pLink, ulType, ulLength, pPayload);
            break;
        // These types are ignored without a trace, unlike an unknown type, which is logged.
        case PType_GetDevList:
        case PType_Connect:
        case PType_DeviceReset:
        case PType_AuthRequest:
        case PType_ResumeHello:
        case PType_ResumeReq:
            break;
        default:
            LogMessage(LOG_DISPATCH_INFO, "CClientFramework::Protocol_Callback Received UNKNOWN_CMD (%X)",
                       Conn(hConnection));
            break;
    }
}

// The server drops this client's hold on a device.
void CClientFramework::OnServerDisconnect(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink,
                                          uint32_t ulLength, const uint8_t* pPayload) {
    // Too short a request detaches nothing, but control still reaches the answer at the end.
    if (ulLength >= DISCONNECT_MIN_PAYLOAD) {
        const uint8_t uchDeviceId = pPayload[PAYLOAD_DEVICE_ID];
        int nIndex;
        {
            std::lock_guard lock(m_tableMutex);
            // A freed slot and an unknown device both end as -1, so the single check below handles
            // them alike.
            nIndex = IsSlotLive(pServerInfo, pLink.get()) ? FindDeviceIndexLocked(*pServerInfo, uchDeviceId) : -1;
        }
        if (nIndex < 0)
            LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Disconnect Invalid Device Index!");
        else
            DisconnectDeviceImpl(pServerInfo, static_cast<uint32_t>(nIndex), 0, uchDeviceId, pLink.get());
    } else {
        LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Disconnect Invalid DisconnectData!");
    }
    // Answered in every case; an empty request is answered for identifier 0.
    const uint8_t uchAnswerId = ulLength ? pPayload[PAYLOAD_DEVICE_ID] : 0;
    // Sent after the detach attempt. A 3-byte payload starting with 7 is too short to detach
    // anything, yet it is answered for device 7.
    pLink->Send([&](CProtocol& protocol, SOCKET s) { return protocol.SendDisconnectResponse(s, uchAnswerId); });
}

// An answer to, or a completion of, a URB the device's driver issued.
void CClientFramework::OnUrb(SERVER_INFO* pServerInfo, CServerLink& link, uint32_t ulLength,
                             const uint8_t* pPayload) {
    // The size is compared by subtraction because adding could wrap: 5 + 0xFFFFFFFF is 4 in 32
    // bits and would pass. The first test keeps the subtraction from going below zero. With a
    // payload of 20 bytes, a URB of up to 15 is accepted; bytes left over after it are ignored.
    if (ulLength < PAYLOAD_URB || GetU32(pPayload + PAYLOAD_URB_SIZE) > ulLength - PAYLOAD_URB) {
        LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Urb Invalid Data!");
        return;
    }
    const uint8_t uchDeviceId = pPayload[PAYLOAD_DEVICE_ID];
    const uint32_t ulUrbSize = GetU32(pPayload + PAYLOAD_URB_SIZE);
    uint64_t ullAck = 0;  // a SESSION_ACK due with this count, when nonzero
    {
        // Held while writing, so that the device cannot be destroyed under the write.
        std::lock_guard lock(m_tableMutex);
        // The link may have lost its slot since OnPacket looked it up; its late data is then
        // dropped without a log line.
        if (!IsSlotLive(pServerInfo, &link)) return;
        const int nIndex = FindDeviceIndexLocked(*pServerInfo, uchDeviceId);
        if (nIndex < 0) {
            LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Urb Invalid Device Index!");
            return;
        }
        REMOTE_DEVICE& device = pServerInfo->aDevices[nIndex];
        client::CLocalDevice* pLocalDevice = device.pLocalDevice.get();
        // The server's device can be in the table without a local device behind it, so a valid
        // index alone does not allow the write.
        if (!pLocalDevice) {
            LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Protocol_Callback PType_Urb pLocalDevice Not Instantiated!");
            return;
        }
        // Only the URB itself is passed on, without the identifier and size in front of it.
        pLocalDevice->WriteData(pPayload + PAYLOAD_URB, ulUrbSize);
        // Counted under the lock taken anyway: numbering adds none.
        if (!device.token.IsEmpty() && device.completions.Count(ulUrbSize)) ullAck = device.completions.Received();
    }
    // Sent from copied values once the table lock is released, so that a slow network write does
    // not hold up other threads that need the table.
    if (ullAck)
        link.Send(
            [&](CProtocol& protocol, SOCKET s) { return protocol.SendSessionAck(s, uchDeviceId, ullAck); });
}

// Brings the device table in line with a state the server reports, then tells the owner. Each case
// changes the table under the lock and releases it before posting, which is why this is a
// unique_lock. The caller must have checked the payload length for the state.
void CClientFramework::HandleDeviceStateChange(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink,
                                               const uint8_t* pPayload) {
    std::unique_lock lock(m_tableMutex);
    if (!IsSlotLive(pServerInfo, pLink.get()) || !pPayload) {
        LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::HandleDeviceStateChange Invalid input params");
        return;
    }
    const uint8_t uchDeviceId = pPayload[PAYLOAD_DEVICE_ID];
    const uint32_t eDevState = GetU32(pPayload + PAYLOAD_STATE);
    switch (eDevState) {
        case DevState_Available:
        case DevState_InUse: {
            const int nIndex = FindDeviceIndexLocked(*pServerInfo, uchDeviceId);
            if (nIndex < 0) {
                LogMessage(LOG_DISPATCH_ERROR,
                           "CClientFramework::HandleDeviceStateChange (DevStateChange) Invalid Device Index!");
                return;
            }
            // Both states share this path: DevState_Available stores 1, DevState_InUse stores 0.
            // The slot stays valid either way.
            pServerInfo->aDevices[nIndex].details.bAvailable = eDevState == DevState_Available ? 1 : 0;
            // The index is a plain number taken while locked, so the notice can be posted without
            // holding the table.
            lock.unlock();
            PostDeviceStatus(pServerInfo, static_cast<uint32_t>(nIndex), pPayload);
            return;
        }
        case DevState_Shared: {
            int nIndex = -1;
            // Takes the lowest free slot: with 0 and 1 valid and 2 free, the loop stops with
            // nIndex 2. When all MAX_DEVICES slots are valid the arrival is logged and dropped,
            // and the owner gets no notice.
            for (uint32_t i = 0; i < MAX_DEVICES && nIndex < 0; ++i)
                if (!pServerInfo->aDevices[i].bValid) nIndex = static_cast<int>(i);
            if (nIndex < 0) {
                LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::HandleDeviceStateChange (Arrival) Invalid Device Index!");
                return;
            }
            REMOTE_DEVICE& device = pServerInfo->aDevices[nIndex];
            std::list<std::unique_ptr<client::CLocalDevice>> aDetached;  // stays empty: an invalid slot holds no device
            // Must precede the copy: it removes what the slot's previous device left behind, and
            // run afterwards it would act on the new record.
            ClearDeviceSlot(device, aDetached);
            std::memcpy(&device.details, pPayload + (STATE_CHANGE_OFS_RECORD - PACKET_OFS_PAYLOAD), DEVICE_DETAILS_SIZE);
            // Set while still locked, so no thread that takes the lock sees a valid slot with a
            // half-copied record.
            device.bValid = 1;
            lock.unlock();
            PostDeviceStatus(pServerInfo, static_cast<uint32_t>(nIndex), pPayload);
            return;
        }
        case DevState_Unshared: {
            const int nIndex = FindDeviceIndexLocked(*pServerInfo, uchDeviceId);
            if (nIndex < 0) {
                LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::HandleDeviceStateChange (Removal) Invalid Device Index!");
                return;
            }
            // Read before unlocking, because the disconnect below runs without the lock held here.
            const bool bConnected = pServerInfo->aDevices[nIndex].bConnected != 0;
            lock.unlock();
            // The owner then hears state 2 before state 6.
            if (bConnected) DisconnectDeviceImpl(pServerInfo, static_cast<uint32_t>(nIndex), 0, uchDeviceId, pLink.get());
            // Collects the local device taken out of the slot, so that it can be destroyed later
            // without the lock.
            std::list<std::unique_ptr<client::CLocalDevice>> aDetached;
            lock.lock();
            REMOTE_DEVICE& device = pServerInfo->aDevices[nIndex];
            // The lock was open during the disconnect, so the slot may have been freed or given to
            // another device. Matching link, valid flag and identifier together keeps this from
            // clearing a slot that now belongs to something else.
            if (IsSlotLive(pServerInfo, pLink.get()) && device.bValid && device.details.uchDeviceId == uchDeviceId)
                ClearDeviceSlot(device, aDetached);
            lock.unlock();
            // Destroys the detached device here, with the table unlocked, instead of inside
            // ClearDeviceSlot's locked section.
            aDetached.clear();
            // Posted even if the check above found the slot changed, so the owner still hears of
            // the removal.
            PostDeviceStatus(pServerInfo, static_cast<uint32_t>(nIndex), pPayload);
            return;
        }
        default:
            // An unknown state changes nothing, posts nothing and is not logged.
            return;
    }
}

// Shared end of a lost and of a rejected connection; eDevState tells the owner which it was. The
// order matters: check the slot, claim the one notice, post it, close the link, then wake a
// waiting request. The table lock is released before the last four steps.
void CClientFramework::CloseForState(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink,
                                     uint32_t eDevState) {
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pLink.get())) {
            // Used only as a number for the log, since a slot that is no longer live must not be
            // read.
            const unsigned long ulAddress = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pServerInfo));
            if (eDevState == DevState_Rejected)
                LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::HandleConnRejection Invalid Server Handle %lX!", ulAddress);
            else
                LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::HandleNetworkError Invalid Server Handle %lX!", ulAddress);
            return;
        }
    }
    // One notice per connection, however many threads report its end.
    if (!pLink->MarkLost()) return;
    // Posted before the connection is closed, so that whoever finds a send
    // failing or a request ending finds the notice queued already.
    PostEngineState(pServerInfo, eDevState);
    // The slot and its devices stay until the owner removes the server; the
    // link refuses every later send, so the old number is never written to or
    // closed again, whoever holds it by then.
    pLink->Close();
    // A request waiting for this connection would wait in vain: end its wait now.
    std::lock_guard lock(m_responseMutex);
    // Compared by link, so losing one server leaves a request that waits for another server alone.
    if (m_bAwaiting && m_expected.pLink == pLink.get()) {
        m_bAwaiting = false;
        // Lets the waiting request tell a lost connection from an answer, as the same event wakes
        // it. Both flags are written before the event is set.
        m_bAnswerLost = true;
        m_hResponseEvent->Set();
    }
}

// When HoldForResume takes the connection over, this returns without closing the link or posting
// DevState_ServerLost. Otherwise the loss is final and goes through CloseForState.
void CClientFramework::HandleNetworkError(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink) {
    // Attaches that can resume keep their devices plugged while the client reconnects.
    if (HoldForResume(pServerInfo, pLink)) return;
    CloseForState(pServerInfo, pLink, DevState_ServerLost);
}

void CClientFramework::HandleConnRejection(SERVER_INFO* pServerInfo, const std::shared_ptr<CServerLink>& pLink) {
    // A rejection goes straight to closing, without trying HoldForResume: the server has refused
    // this connection, so there is nothing to keep devices plugged for.
    CloseForState(pServerInfo, pLink, DevState_Rejected);
}

// The outbound direction: sends what a virtual device's reader took from the bus to the server as
// a URB. The low byte of the serial number is the device identifier the server knows, so 0x0203 is
// sent as device 3; the higher bytes are not sent.
void CClientFramework::Device_Callback(CServerLink& connection, uint32_t ulSerialNo, uint32_t ulLength,
                                       const uint8_t* pData) {
    // Empty data is logged and dropped here, so no URB without content goes out.
    if (!pData || ulLength == 0) {
        LogMessage(LOG_DISPATCH_ERROR, "CClientFramework::Device_Callback Invalid Data!");
        return;
    }
    // A failed write reports NETWORK_ERROR on this thread, which closes (or,
    // for attaches that can resume, suspends) the link.
    connection.SendUrb(static_cast<uint8_t>(ulSerialNo & 0xFF), pData, ulLength);
}

}  // namespace orvex
