// What the server does with every packet and event of a client connection,
// and with every packet a shared device's driver hands up.

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/platform/Event.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/ServerFramework.h"
#include "server/engine/ServerFrameworkRef.h"

namespace orvex {

namespace {

// A failed URB send reports NETWORK_ERROR on the sending thread while
// Device_Callback still holds the slot's send lock; the error is handled once
// that lock is released, still on this thread.
thread_local int t_nDeviceCallbackDepth = 0;
thread_local std::vector<SOCKET> t_aDeferredNetworkErrors;

constexpr uint32_t kConnectMinPayload = 5;
constexpr uint32_t kDisconnectMinPayload = 5;
constexpr uint32_t kUrbPrefix = 5;  // device id and ulUrbSize

}  // namespace

void CServerFramework::Protocol_Callback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength,
                                         const uint8_t* pPayload) {
    CCallRef framework;
    if (!framework) return;
    framework->OnProtocolCallback(hConnection, ulType, ulLength, pPayload);
}

void CServerFramework::Device_Callback(uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, uint32_t nPackets) {
    CCallRef framework;
    if (!framework) return;
    framework->OnDeviceCallback(uchDeviceId, pPackets, nPackets);
}

void CServerFramework::OnProtocolCallback(SOCKET hConnection, uint32_t ulType, uint32_t ulLength,
                                          const uint8_t* pPayload) {
    const unsigned uConnection = static_cast<unsigned>(hConnection);
    // The engine's own events come without a payload; a packet of those types
    // from the wire is a client's invention and must not close or detach anything.
    const bool bEvent = pPayload == nullptr;
    switch (ulType) {
        case PType_Ping:
            LogMessage(LOG_FRAMEWORK_QUIET, "CServerFramework::Protocol_Callback Received PING (%X)", uConnection);
            m_protocol.SendPingResponse(hConnection);
            return;
        case PType_PingResp:
            LogMessage(LOG_FRAMEWORK_QUIET, "CServerFramework::Protocol_Callback Received PING_RESP (%X)", uConnection);
            m_protocol.SignalPingResponse(hConnection);
            return;
        case PType_GetDevList:
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received GET_DEV_LIST(%X)", uConnection);
            if (PassesAuthenticationGate(hConnection)) HandleGetDeviceList(hConnection);
            return;
        case PType_Connect:
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received CONNECT (%X)", uConnection);
            if (PassesAuthenticationGate(hConnection)) HandleConnect(hConnection, ulLength, pPayload);
            return;
        case PType_Disconnect:
            HandleDisconnect(hConnection, ulLength, pPayload);
            return;
        case PType_DisconnectResp:
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received DISCONNECT_RESP (%X)",
                       uConnection);
            HandleDisconnectResponse(ulLength, pPayload);
            return;
        case PType_Urb:
            HandleUrb(hConnection, ulLength, pPayload);
            return;
        case PType_DeviceReset:
            HandleDeviceReset(hConnection, ulLength, pPayload);
            return;
        case PType_NetworkError:
            if (!bEvent) break;
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received NETWORK_ERROR (%X)",
                       uConnection);
            if (t_nDeviceCallbackDepth > 0) {
                t_aDeferredNetworkErrors.push_back(hConnection);
                return;
            }
            OnNetworkError(hConnection);
            return;
        case PType_DeviceStateChange:
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received DEVICE_STATE_CHANGE (%X)",
                       uConnection);
            return;
        case PType_ConnectionClose:
            if (!bEvent) break;
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received CONNECTION_CLOSE (%X)",
                       uConnection);
            RemoveConnection(hConnection);
            return;
        case PType_AuthRequest:
            LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received AUTH_REQUEST (%X)",
                       uConnection);
            if (pPayload == nullptr || ulLength == 0) {
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_AuthRequest Invalid Data!");
                return;
            }
            AuthenticateClient(hConnection, ulLength, pPayload);
            return;
        case PType_ResumeHello:
            HandleResumeHello(hConnection, ulLength, pPayload);
            return;
        case PType_ResumeReq:
            HandleResumeRequest(hConnection, ulLength, pPayload);
            return;
        case PType_SessionAck:
            HandleSessionAck(hConnection, ulLength, pPayload);
            return;
        case PType_DevListResp:
        case PType_ConnectResp:
        case PType_DeviceResetResp:
        case PType_AuthResp:
        case PType_ResumeHelloResp:
        case PType_SessionToken:
        case PType_ResumeResp:
            return;  // answers a server never asks for
        default:
            break;
    }
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received UNKNOWN_CMD (%X)", uConnection);
}

void CServerFramework::OnNetworkError(SOCKET hConnection) {
    // The connection is dead whichever thread noticed: shutting it down now
    // ends a receive thread that would otherwise wait for ever on a silent
    // peer, and fails the sends that block on it.
    CloseConnectionOnce(hConnection);
    HandleNetworkError(hConnection);
}

bool CServerFramework::PassesAuthenticationGate(SOCKET hConnection) {
    if (IsAuthenticated(hConnection)) return true;
    return !ReadPasswordSetting(m_profile).bEnabled;
}

void CServerFramework::HandleGetDeviceList(SOCKET hConnection) {
    std::vector<DEVICE_DETAILS> aRecords;
    try {
        aRecords.reserve(MAX_DEVICES);
    } catch (const std::bad_alloc&) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_GetDevList malloc Failed!");
        return;
    }
    {
        std::lock_guard lock(m_slotMutex);
        for (SHARED_DEVICE& slot : m_aSharedDeviceList) {
            if (static_cast<int32_t>(aRecords.size()) >= m_nSharedCount) break;
            if (!slot.bInUse || !slot.pLocalDevice) continue;
            slot.pLocalDevice->SetAvailable(slot.bConnected ? 0 : 1);
            aRecords.push_back(slot.pLocalDevice->GetDetails());
        }
    }
    m_protocol.SendGetDeviceListResponse(hConnection, static_cast<uint8_t>(aRecords.size()), aRecords.data());
}

void CServerFramework::HandleConnect(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    // A request without any payload names no device; the answer carries 0.
    const uint8_t uchDeviceId = (pPayload && ulLength >= 1) ? pPayload[0] : 0;
    if (!pPayload || ulLength < kConnectMinPayload) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Connect Invalid Data!");
        m_protocol.SendConnectResponse(hConnection, uchDeviceId, ConnectStatus_InvalidRequest);
        return;
    }
    const uint32_t ulClientPlatform = GetU32(pPayload + 1);
    if (ulClientPlatform != CLIENT_PLATFORM_32 && ulClientPlatform != CLIENT_PLATFORM_64) {
        // No client sends another layout; guessing one would garble every URB.
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Connect Invalid Data!");
        m_protocol.SendConnectResponse(hConnection, uchDeviceId, ConnectStatus_InvalidRequest);
        return;
    }
    uint8_t uchStatus = ConnectStatus_Attached;
    std::shared_ptr<CLocalDevice> pDevice;
    const bool bResume = AgreedToResume(hConnection);
    SESSION_TOKEN_VALUE token;
    {
        // Check and attach in one step: of two clients racing for a device
        // exactly one gets it.
        std::lock_guard lock(m_slotMutex);
        SHARED_DEVICE* pSlot = uchDeviceId < MAX_DEVICES ? &m_aSharedDeviceList[uchDeviceId] : nullptr;
        if (!pSlot || !pSlot->bInUse || !pSlot->pLocalDevice || pSlot->bUnsharing) {
            uchStatus = ConnectStatus_NoDevice;
        } else if (pSlot->bConnected) {
            uchStatus = ConnectStatus_InUse;
        } else {
            pSlot->bConnected = 1;
            pSlot->hClientConn = hConnection;
            pSlot->pLocalDevice->SetAvailable(0);
            pSlot->pLocalDevice->SetClientPlatform(ulClientPlatform);
            pDevice = pSlot->pLocalDevice;
            // Made with the attach, so the session counts every packet of it.
            pSlot->pSession = bResume ? NewSessionLocked(hConnection) : nullptr;
            if (pSlot->pSession) token = pSlot->pSession->Token();
        }
    }
    if (uchStatus == ConnectStatus_NoDevice) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Connect Invalid Device Index!");
        m_protocol.SendConnectResponse(hConnection, uchDeviceId, uchStatus);
        return;
    }
    if (uchStatus == ConnectStatus_InUse) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Connect Device already connected!");
        m_protocol.SendConnectResponse(hConnection, uchDeviceId, uchStatus);
        return;
    }
    // The previous client's detach may still be resetting the device: its
    // packets must not meet a device object being closed and bound afresh.
    pDevice->WaitForDriverChanges();
    m_protocol.SendConnectResponse(hConnection, uchDeviceId, ConnectStatus_Attached);
    if (!token.IsEmpty()) m_protocol.SendSessionToken(hConnection, uchDeviceId, token.aBytes.data());
    char16_t szPeerName[PEER_ADDRESS_UNITS] = {};
    if (CNetworkManager::GetPeerAddress(hConnection, szPeerName)) {
        szPeerName[PEER_ADDRESS_UNITS - 1] = 0;
        std::lock_guard lock(m_slotMutex);
        SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
        if (slot.bConnected && slot.hClientConn == hConnection)
            std::memcpy(slot.szPeerName, szPeerName, sizeof(szPeerName));
    }
    SendDeviceStatusMsgToClients(uchDeviceId, DevState_InUse, hConnection, nullptr);
    NotifyDevStatus();
}

void CServerFramework::HandleDisconnect(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received DISCONNECT (%X)",
               static_cast<unsigned>(hConnection));
    if (!pPayload || ulLength == 0) {
        // Nothing names the device the answer would be about.
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Disconnect Invalid Data!");
        return;
    }
    const uint8_t uchDeviceId = pPayload[0];
    if (ulLength < kDisconnectMinPayload) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Disconnect Invalid Data!");
    } else {
        std::shared_ptr<CLocalDevice> pDevice;
        if (!DetachSlot(uchDeviceId, hConnection, pDevice)) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Disconnect Invalid Device Index!");
        } else {
            if (pDevice)
                ResetDetachedDevice(pDevice);
            else
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Disconnect Not Instantiated!");
            SendDeviceStatusMsgToClients(uchDeviceId, DevState_Available, hConnection, nullptr);
            NotifyDevStatus();
        }
    }
    m_protocol.SendDisconnectResponse(hConnection, uchDeviceId);
}

void CServerFramework::HandleDisconnectResponse(uint32_t ulLength, const uint8_t* pPayload) {
    std::unique_ptr<uint8_t[]> pCopy;
    try {
        pCopy = std::make_unique_for_overwrite<uint8_t[]>(ulLength ? ulLength : 1);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (ulLength) std::memcpy(pCopy.get(), pPayload, ulLength);
    {
        std::lock_guard lock(m_responseMutex);
        m_pResponseData = std::move(pCopy);
        m_ulResponseSize = ulLength;
    }
    m_hResponseEvent->Set();
}

void CServerFramework::HandleUrb(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    if (!pPayload || ulLength < kUrbPrefix ||
        static_cast<uint64_t>(ulLength) < kUrbPrefix + static_cast<uint64_t>(GetU32(pPayload + 1))) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Urb Invalid Data!");
        return;
    }
    const uint8_t uchDeviceId = pPayload[0];
    const uint32_t ulUrbSize = GetU32(pPayload + 1);
    std::shared_ptr<CLocalDevice> pDevice;
    uint64_t ullAck = 0;  // a SESSION_ACK due with this count, when nonzero
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Urb Invalid Device Index!");
            return;
        }
        const SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
        if (!slot.bConnected || slot.hClientConn != hConnection) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_Urb Device Not Connected!");
            return;
        }
        pDevice = slot.pLocalDevice;
        // Counted under the lock this check takes anyway: numbering adds none.
        if (slot.pSession && pDevice && slot.pSession->Requests().Count(ulUrbSize))
            ullAck = slot.pSession->Requests().Received();
    }
    if (!pDevice) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback pLocalDevice Not Instantiated!");
        return;
    }
    pDevice->WriteData(pPayload + kUrbPrefix, ulUrbSize);
    if (ullAck) m_protocol.SendSessionAck(hConnection, uchDeviceId, ullAck);
}

void CServerFramework::HandleDeviceReset(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    LogMessage(LOG_FRAMEWORK_TRACE, "CServerFramework::Protocol_Callback Received DEVICE_RESET (%X)",
               static_cast<unsigned>(hConnection));
    if (!pPayload || ulLength == 0) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_DeviceReset Invalid Data!");
        return;
    }
    const uint8_t uchDeviceId = pPayload[0];
    std::shared_ptr<CLocalDevice> pDevice;
    {
        std::lock_guard lock(m_slotMutex);
        if (uchDeviceId >= MAX_DEVICES || !m_aSharedDeviceList[uchDeviceId].bInUse ||
            !m_aSharedDeviceList[uchDeviceId].bConnected ||
            m_aSharedDeviceList[uchDeviceId].hClientConn != hConnection) {
            LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_DeviceReset Invalid Device Index!");
            return;
        }
        pDevice = m_aSharedDeviceList[uchDeviceId].pLocalDevice;
    }
    if (!pDevice) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Protocol_Callback PType_DeviceReset Not Instantiated!");
        return;
    }
    ResetDetachedDevice(pDevice);
}

void CServerFramework::AuthenticateClient(SOCKET hConnection, uint32_t ulLength, const uint8_t* pPayload) {
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    if (!setting.bEnabled) {
        SetAuthenticated(hConnection);
        m_protocol.SendAuthResp(hConnection, AuthStatus_Accepted);
        return;
    }
    char16_t szPeer[PEER_ADDRESS_UNITS] = {};
    if (!CNetworkManager::GetPeerAddress(hConnection, szPeer)) szPeer[0] = 0;
    szPeer[PEER_ADDRESS_UNITS - 1] = 0;
    const std::u16string strAddress = szPeer[0] ? std::u16string(szPeer) : u"unknown";
    if (setting.bUnreadable) {
        // No password is known, so none can match; nothing to guess, so no delay.
        LogMessage(LOG_FRAMEWORK_ERROR,
                   "CServerFramework::AuthenticateClient The stored password cannot be read: refused %s until a new "
                   "one is set",
                   Utf16ToUtf8(strAddress).c_str());
        m_protocol.SendAuthResp(hConnection, AuthStatus_WrongPassword);
        return;
    }
    // At most the field's 20 code units, and never past the payload.
    const std::u16string strReceived =
        ReadFixedUtf16Bytes(pPayload, std::min<uint32_t>(ulLength, AUTH_PASSWORD_BYTES));
    if (strReceived.empty() && !setting.strPassword.empty() && m_authThrottle.TakeProbe(hConnection)) {
        m_protocol.SendAuthResp(hConnection, AuthStatus_WrongPassword);
        return;
    }
    // Checked here when the address's turn has come and nothing of this
    // connection waits; whatever must wait goes to the connection's worker, so
    // this receive thread goes on (its keep-alive answers among others).
    CAuthThrottle::JOB job;
    job.strAddress = strAddress;
    if (m_authThrottle.TryBeginCheck(strAddress, hConnection)) {
        const std::optional<CAuthThrottle::FAILURE> failure = CheckPassword(hConnection, strAddress, strReceived);
        if (!failure) return;
        job.bAnswerOnly = true;
        job.failure = *failure;
    } else {
        job.strPassword = strReceived;
    }
    if (!m_authThrottle.Enqueue(hConnection, std::move(job), [this, hConnection] { RunAuthWorker(hConnection); }))
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::AuthenticateClient CreateThread Failed! (%X)",
                   static_cast<unsigned>(hConnection));
}

std::optional<CAuthThrottle::FAILURE> CServerFramework::CheckPassword(SOCKET hConnection,
                                                                      const std::u16string& strAddress,
                                                                      const std::u16string& strReceived) {
    // Read anew: a queued request is checked against the password of its turn.
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    if (!setting.bEnabled || (!setting.bUnreadable && strReceived == setting.strPassword)) {
        m_authThrottle.Succeed(strAddress);
        SetAuthenticated(hConnection);
        m_protocol.SendAuthResp(hConnection, AuthStatus_Accepted);
        return std::nullopt;
    }
    const CAuthThrottle::FAILURE failure = m_authThrottle.Fail(strAddress, hConnection);
    LogMessage(LOG_FRAMEWORK_ERROR,
               "CServerFramework::AuthenticateClient Wrong password from %s (%u in a row from there, %u on this "
               "connection): answered after %u ms",
               Utf16ToUtf8(strAddress).c_str(), failure.nAddressFailures, failure.nConnectionFailures,
               failure.ulDelayMs);
    return failure;
}

void CServerFramework::RunAuthWorker(SOCKET hConnection) {
    while (std::optional<CAuthThrottle::JOB> job = m_authThrottle.NextJob(hConnection)) {
        CAuthThrottle::FAILURE failure = job->failure;
        if (!job->bAnswerOnly) {
            if (!m_authThrottle.BeginCheck(job->strAddress, hConnection)) continue;
            const std::optional<CAuthThrottle::FAILURE> checked =
                CheckPassword(hConnection, job->strAddress, job->strPassword);
            if (!checked) continue;
            failure = *checked;
        }
        if (!m_authThrottle.WaitUntil(failure.tAnswer, hConnection)) continue;
        m_protocol.SendAuthResp(hConnection, AuthStatus_WrongPassword);
        if (failure.nConnectionFailures >= AUTH_FAILURES_PER_CONNECTION) {
            LogMessage(LOG_FRAMEWORK_ERROR,
                       "CServerFramework::AuthenticateClient %u wrong passwords from %s on one connection: closed",
                       failure.nConnectionFailures, Utf16ToUtf8(job->strAddress).c_str());
            OnNetworkError(hConnection);
        }
    }
}

void CServerFramework::OnDeviceCallback(uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, uint32_t nPackets) {
    // A packet without bytes (one that could not be converted) is dropped;
    // the rest still go.
    auto isValid = [](const URB_PACKET_PIECES& packet) {
        return (packet.pHead || packet.ulHead == 0) && (packet.pData || packet.ulData == 0) &&
               packet.ulHead + static_cast<uint64_t>(packet.ulData) != 0;
    };
    const URB_PACKET_PIECES* pValid = pPackets;
    size_t nValid = nPackets;
    std::vector<URB_PACKET_PIECES> aValid;
    if (!pPackets || !std::all_of(pPackets, pPackets + nPackets, isValid)) {
        for (uint32_t i = 0; pPackets && i < nPackets; ++i) {
            if (isValid(pPackets[i]))
                aValid.push_back(pPackets[i]);
            else
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Device_Callback Invalid Data!");
        }
        if (!pPackets) LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Device_Callback Invalid Data!");
        pValid = aValid.data();
        nValid = aValid.size();
    }
    if (nValid == 0) return;
    if (uchDeviceId >= MAX_DEVICES) {
        LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Device_Callback Invalid Device Index!");
        return;
    }
    {
        // Held while sending, so that a detach (and the close of the
        // connection after it) waits for this packet: it can never go to a
        // socket whose number a newer connection got meanwhile.
        std::lock_guard send(m_aSlotSendLock[uchDeviceId]);
        SOCKET hClient = INVALID_SOCKET;
        // The slot's own reference keeps it: clearing it takes this send lock.
        CServerSession* pSession = nullptr;
        {
            std::lock_guard lock(m_slotMutex);
            const SHARED_DEVICE& slot = m_aSharedDeviceList[uchDeviceId];
            if (!slot.bInUse) {
                LogMessage(LOG_FRAMEWORK_ERROR, "CServerFramework::Device_Callback Invalid Device Index!");
                return;
            }
            if (slot.bConnected) {
                hClient = slot.hClientConn;
                pSession = slot.pSession.get();
            }
        }
        // Kept until the client confirms them, also (and above all) while the
        // session is held for a client that lost its connection.
        if (pSession)
            for (size_t i = 0; i < nValid; ++i) pSession->Completions().Keep(pValid[i]);
        if (hClient == INVALID_SOCKET) return;  // nobody attached, or held: not sent
        ++t_nDeviceCallbackDepth;
        m_protocol.SendUrbRequests(hClient, uchDeviceId, pValid, nValid);
        --t_nDeviceCallbackDepth;
    }
    if (t_nDeviceCallbackDepth == 0) {
        std::vector<SOCKET> aFailed;
        aFailed.swap(t_aDeferredNetworkErrors);
        // A driver's serving thread must not close the device it serves; the
        // failed send shut the connection down, so its receive thread reports it.
        if (CEvent::IsServingThread()) return;
        for (SOCKET hFailed : aFailed) OnNetworkError(hFailed);
    }
}

}  // namespace orvex
