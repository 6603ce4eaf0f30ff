// The requests a client makes of a server, and the operations on a server's
// device slots that go with them.

#include <cstring>
#include <new>

#include "client/engine/ClientFramework.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"

namespace orvex {

namespace {
constexpr uint32_t LOG_REQ_INFO = 0x85;
constexpr uint32_t LOG_REQ_ERROR = 0x83;
constexpr uint32_t LOG_REQ_TRACE = 0x84;

// The log formats addresses with %lX, which takes an unsigned long. Where that type is narrower
// than a pointer, only the low bits are shown, so the result is for log lines and not for turning
// back into a pointer.
unsigned long DataAddress(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

// Answered means only that the response slot was filled. The caller still has to check m_pData and
// m_ulDataSize, and must keep m_requestMutex until its last read of them, because the next
// request's answer overwrites the same slot.
template <class FnSend>
CClientFramework::EExchange CClientFramework::Exchange(const std::shared_ptr<CServerLink>& pLink,
                                                       uint32_t ulAnswerType, FnSend&& fnSend) {
    // Comes before the expectation is registered and the request sent: an event left set by an
    // earlier request would end this wait at once, and a reset after the send could wipe out the
    // signal of a fast answer.
    m_hResponseEvent->Reset();
    {
        std::lock_guard lock(m_responseMutex);
        // Registered before the send, since the receive thread may have the answer before Send
        // returns. The ticket is the one this request will have once it is counted below.
        m_expected = {pLink.get(), ulAnswerType, pLink->NextTicket(ulAnswerType)};
        m_bAwaiting = true;
        m_bAnswerLost = false;
    }
    if (!pLink->Send(fnSend)) {
        std::lock_guard lock(m_responseMutex);
        m_bAwaiting = false;
        return EExchange::SendFailed;
    }
    // Counted only after a successful send. A request that never left gets no answer, so counting
    // it would put later tickets of this type one ahead of the answers that really arrive.
    pLink->CountRequest(ulAnswerType);
    bool bAborted = false;
    {
        // An abort that came before the Reset above has had its event signal erased, so only the
        // flag still tells of it. Without this look such a request would wait the full response
        // time.
        std::lock_guard lock(m_responseMutex);
        bAborted = m_bAborted;
    }
    // An abort after this look sets the event, so the wait ends at once.
    const bool bSignalled = !bAborted && m_hResponseEvent->Wait(m_options.ulResponseWaitMs);
    std::lock_guard lock(m_responseMutex);
    // An abort wins even over an answer that has already been stored. Callers see a time-out and
    // leave the slot unread.
    if (m_bAborted) {
        m_bAwaiting = false;
        m_bAnswerLost = false;
        return EExchange::TimedOut;
    }
    // StoreResponse clears m_bAwaiting when it fills the slot, also in the
    // moment between a time-out and this lock.
    const bool bAnswered = !m_bAnswerLost && (bSignalled || !m_bAwaiting);
    // From here on a late answer is no longer awaited and does not replace the slot. That is what
    // lets the callers read m_pData after this returns without holding m_responseMutex.
    m_bAwaiting = false;
    m_bAnswerLost = false;
    return bAnswered ? EExchange::Answered : EExchange::TimedOut;
}

// Needs m_requestMutex although it waits for nothing: its count must not fall between another
// request's NextTicket and CountRequest, or that request would expect the wrong answer.
void CClientFramework::SendUnawaitedDisconnect(const std::shared_ptr<CServerLink>& pLink, uint8_t uchDeviceId) {
    // Counted, so that its answer is not taken for the answer to a later request.
    if (pLink->Send([&](CProtocol& protocol, SOCKET s) { return protocol.SendDisconnectRequest(s, uchDeviceId); }))
        pLink->CountRequest(PType_DisconnectResp);
}

// ---- GetSharedDeviceList ----------------------------------------------------------------

bool CClientFramework::GetSharedDeviceList(SERVER_INFO* pServerInfo, DEVICE_LIST_BUFFER& buffer) {
    LogMessage(LOG_REQ_INFO, "CClientFramework::GetSharedDeviceList [enter]");
    bool bRetVal = false;
    // Held to the end of the method, because the answer is read from the shared slot right up to
    // the copy into the table.
    std::lock_guard request(m_requestMutex);
    // Doubles as the result of the checks below: it stays empty when one fails. The shared pointer
    // also keeps the link alive after the table lock is released, even if Disconnect frees the
    // slot meanwhile.
    std::shared_ptr<CServerLink> pLink;
    std::list<std::unique_ptr<client::CLocalDevice>> aDetached;
    std::list<uint8_t> aDetachedIds;
    {
        std::lock_guard lock(m_tableMutex);
        if (IsSlotLive(pServerInfo)) {
            if (pServerInfo->hConnHandle == INVALID_SOCKET) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::GetSharedDeviceList hConnHandle Invalid!");
            } else {
                pLink = pServerInfo->pLink;
                // All slots are emptied before the server is asked, so entries beyond a shorter
                // new list cannot survive. The price is that a failed request leaves the server
                // with no devices listed.
                for (REMOTE_DEVICE& device : pServerInfo->aDevices) {
                    // The identifier is noted first, since ClearDeviceSlot empties the record it
                    // is read from. The virtual devices are only collected here and destroyed
                    // after the lock is released, because unplugging waits for a reader thread.
                    if (device.bConnected) aDetachedIds.push_back(device.details.uchDeviceId);
                    ClearDeviceSlot(device, aDetached);
                }
            }
        }
    }
    if (pLink) {
        // A device still attached would be lost with its slot: unplug it and give
        // it back to the server.
        aDetached.clear();
        for (const uint8_t uchDeviceId : aDetachedIds) SendUnawaitedDisconnect(pLink, uchDeviceId);

        const EExchange result = Exchange(pLink, PType_DevListResp, [](CProtocol& protocol, SOCKET s) {
            return protocol.SendGetDeviceListRequest(s);
        });
        if (result == EExchange::SendFailed) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::GetSharedDeviceList SendGetDeviceListRequest Failed!");
        } else if (result == EExchange::TimedOut) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::GetSharedDeviceList Wait(m_hResponseEvent) Failed!");
        } else if (!m_pData || m_ulDataSize > DEVICE_LIST_MAX_PAYLOAD) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::GetSharedDeviceList Invalid response data! %lX, %d",
                       DataAddress(m_pData.get()), static_cast<int>(DEVICE_LIST_MAX_PAYLOAD));
        } else {
            // The size test above keeps this copy within the caller's buffer. The buffer is filled
            // before the count is checked, so after a false return it may hold a payload that was
            // rejected.
            std::memcpy(buffer.data(), m_pData.get(), m_ulDataSize);
            const uint32_t ulCount = m_pData[0];
            // The payload is one count byte followed by the records: a count of 3 needs at least 1
            // + 3 * DEVICE_DETAILS_SIZE bytes. Extra bytes are tolerated, and a count of 0 is a
            // valid, empty list.
            if (m_ulDataSize < 1 + DEVICE_DETAILS_SIZE * ulCount) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::GetSharedDeviceList Invalid m_pData (DEVICE_LIST)!");
            } else {
                // The link is compared as well as the slot, because the slot may have been freed
                // and taken by another connection during the wait. That server must not receive
                // this one's list.
                std::lock_guard lock(m_tableMutex);
                // The server may have been removed while the request waited.
                if (IsSlotLive(pServerInfo, pLink.get())) {
                    // The count byte can say up to 255, so the loop also stops at MAX_DEVICES, the
                    // end of the slot array. Record 0 starts at offset 1, record 1 at 1 +
                    // DEVICE_DETAILS_SIZE.
                    for (uint32_t i = 0; i < ulCount && i < MAX_DEVICES; ++i) {
                        REMOTE_DEVICE& device = pServerInfo->aDevices[i];
                        std::memcpy(&device.details, m_pData.get() + 1 + DEVICE_DETAILS_SIZE * i, DEVICE_DETAILS_SIZE);
                        device.bValid = 1;
                    }
                    bRetVal = true;
                }
            }
        }
    }
    LogMessage(LOG_REQ_INFO, "CClientFramework::GetSharedDeviceList [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

// ---- GetDeviceDetails --------------------------------------------------------------------

bool CClientFramework::GetDeviceDetails(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, DEVICE_DETAILS& record) {
    // Sends nothing: it copies the record that the last GetSharedDeviceList left in the table, so
    // it needs no m_requestMutex and does not wait for a running request. The caller's record is
    // untouched when this returns false.
    LogMessage(LOG_REQ_TRACE, "CClientFramework::GetDeviceDetails [enter] nDeviceIndex=%d", static_cast<int>(nDeviceIndex));
    bool bRetVal = false;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo)) {
        } else if (pServerInfo->hConnHandle == INVALID_SOCKET) {
            LogMessage(LOG_REQ_TRACE, "CClientFramework::GetDeviceDetails hConnHandle Invalid!");
        } else if (nDeviceIndex >= MAX_DEVICES) {
            LogMessage(LOG_REQ_TRACE, "CClientFramework::GetDeviceDetails nDeviceIndex Invalid!");
        } else {
            // bValid is not consulted: an empty slot yields zeros.
            std::memcpy(&record, &pServerInfo->aDevices[nDeviceIndex].details, DEVICE_DETAILS_SIZE);
            bRetVal = true;
        }
    }
    LogMessage(LOG_REQ_TRACE, "CClientFramework::GetDeviceDetails [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

// ---- ConnectToDevice ----------------------------------------------------------------------

bool CClientFramework::ConnectToDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, uint8_t* puchStatus) {
    // Set first, so that each early exit, failed send, time-out or malformed answer reports that
    // there was no valid answer.
    if (puchStatus) *puchStatus = CONNECT_STATUS_NO_ANSWER;
    LogMessage(LOG_REQ_INFO, "CClientFramework::ConnectToDevice [enter] nDeviceIndex=%d", static_cast<int>(nDeviceIndex));
    bool bRetVal = false;
    std::lock_guard request(m_requestMutex);
    std::shared_ptr<CServerLink> pLink;
    uint8_t uchDeviceId = 0;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo)) {
        } else if (pServerInfo->hConnHandle == INVALID_SOCKET) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice hConnHandle Invalid!");
        } else if (nDeviceIndex >= MAX_DEVICES || !pServerInfo->aDevices[nDeviceIndex].bValid) {
            // An empty slot names no device: its zero identifier may be another one's.
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice nDeviceIndex invalid!");
        } else if (pServerInfo->aDevices[nDeviceIndex].bConnected || pServerInfo->aDevices[nDeviceIndex].pLocalDevice) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice Device already connected!");
        } else {
            pLink = pServerInfo->pLink;
            uchDeviceId = pServerInfo->aDevices[nDeviceIndex].details.uchDeviceId;
        }
    }
    if (pLink) {
        const EExchange result = Exchange(pLink, PType_ConnectResp, [&](CProtocol& protocol, SOCKET s) {
            return protocol.SendConnectRequest(s, uchDeviceId);
        });
        if (result == EExchange::SendFailed) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice Connect Failed!");
        } else if (result == EExchange::TimedOut) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice Wait(m_hResponseEvent) Failed!");
        } else if (!m_pData || m_ulDataSize < 2) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice Invalid resp data! %lX, %d",
                       DataAddress(m_pData.get()), static_cast<int>(m_ulDataSize));
        } else if (m_pData[0] != uchDeviceId || m_pData[1] != ConnectStatus_Attached) {
            // Byte 0 of the answer is the device, byte 1 the status. Asked for device 5, an answer
            // of 5 with a refusal passes that status on; an answer naming device 6 says nothing
            // about 5, so the caller keeps CONNECT_STATUS_NO_ANSWER.
            if (puchStatus && m_pData[0] == uchDeviceId) *puchStatus = m_pData[1];
            LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice ConnectRsp Failed! %d", m_pData[1]);
        } else {
            // Describes the server's answer only. If the local plug-in fails below, the method
            // returns false with this status still set, so callers must judge success by the
            // return value.
            if (puchStatus) *puchStatus = ConnectStatus_Attached;
            // The server has attached the device to this client from here on.
            std::unique_ptr<client::CLocalDevice> pFailed;
            {
                std::lock_guard lock(m_tableMutex);
                REMOTE_DEVICE* pDevice = nullptr;
                if (IsSlotLive(pServerInfo, pLink.get())) {
                    REMOTE_DEVICE& device = pServerInfo->aDevices[nDeviceIndex];
                    // The slot may have been emptied or refilled while the request waited.
                    if (device.bValid && device.details.uchDeviceId == uchDeviceId && !device.bConnected &&
                        !device.pLocalDevice)
                        pDevice = &device;
                }
                if (pDevice) {
                    try {
                        pDevice->pLocalDevice = std::make_unique<client::CLocalDevice>(
                            pLink, uchDeviceId, DetailsField(pDevice->details, DetailsText::HardwareId),
                            DetailsField(pDevice->details, DetailsText::CompatibleId));
                    } catch (const std::bad_alloc&) {
                    }
                }
                if (pDevice && pDevice->pLocalDevice) {
                    // Set before PlugIn, since requests for the device can arrive as soon as it is
                    // on the bus and need somewhere to go.
                    pDevice->pLocalDevice->m_pfnNotifyCallback = &CClientFramework::Device_Callback;
                    // In the slot before it goes live: the device's first answers
                    // can come back before PlugIn returns, and the receive thread
                    // (waiting for this lock) must find it.
                    if (pDevice->pLocalDevice->PlugIn()) {
                        pDevice->bConnected = 1;
                        bRetVal = true;
                    } else {
                        // Moved out rather than destroyed here, so that its destruction happens
                        // after the table lock is released.
                        pFailed = std::move(pDevice->pLocalDevice);
                    }
                }
            }
            // Reached when the slot changed during the wait, when memory ran out and when the
            // plug-in failed. In each case the server holds the device for this client, so it is
            // given back.
            if (!bRetVal) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::ConnectToDevice PlugIn Failed!");
                pFailed.reset();
                SendUnawaitedDisconnect(pLink, uchDeviceId);
            }
        }
    }
    LogMessage(LOG_REQ_INFO, "CClientFramework::ConnectToDevice [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

// ---- DisconnectDevice ------------------------------------------------------------------------

bool CClientFramework::DisconnectDevice(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, int32_t bNotifyServer) {
    // No expectations: -1 turns off the identifier check, and a null link accepts whichever
    // connection the slot holds.
    return DisconnectDeviceImpl(pServerInfo, nDeviceIndex, bNotifyServer, -1, nullptr);
}

bool CClientFramework::DisconnectDeviceImpl(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex, int32_t bNotifyServer,
                                            int nExpectedId, const CServerLink* pExpectedLink) {
    LogMessage(LOG_REQ_INFO, "CClientFramework::DisconnectDevice [enter] nDeviceIndex=%d", static_cast<int>(nDeviceIndex));
    bool bRetVal = false;
    // Only a notifying detach is a request; the receive threads detach without one.
    std::unique_lock<std::mutex> request;
    // A receive thread must not take this lock: the request holding it may be waiting for an
    // answer that only that thread can deliver.
    if (bNotifyServer) request = std::unique_lock(m_requestMutex);
    std::shared_ptr<CServerLink> pLink;
    std::unique_ptr<client::CLocalDevice> pLocalDevice;
    uint8_t uchDeviceId = 0;
    {
        std::lock_guard lock(m_tableMutex);
        if (!IsSlotLive(pServerInfo, pExpectedLink)) {
        } else if (pServerInfo->hConnHandle == INVALID_SOCKET) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::DisconnectDevice m_hConnHandle Invalid!");
        } else if (nDeviceIndex >= MAX_DEVICES || !pServerInfo->aDevices[nDeviceIndex].bConnected ||
                   (nExpectedId >= 0 && pServerInfo->aDevices[nDeviceIndex].details.uchDeviceId != nExpectedId)) {
            LogMessage(LOG_REQ_ERROR, "CClientFramework::DisconnectDevice Device not connected!");
        } else {
            REMOTE_DEVICE& device = pServerInfo->aDevices[nDeviceIndex];
            pLink = pServerInfo->pLink;
            uchDeviceId = device.details.uchDeviceId;
            // Out of the slot first: unplugging waits for the device's reader,
            // which must not find the table locked.
            pLocalDevice = std::move(device.pLocalDevice);
            // A second detach of the same slot now fails the bConnected check, so only one caller
            // unplugs the device. bValid stays set, and the device can be connected again.
            device.bConnected = 0;
        }
    }
    if (pLink) {
        // The virtual device leaves the bus before the server is told, so no
        // URB of it is on its way to a server that has let it go.
        if (pLocalDevice) pLocalDevice->PlugOut();
        if (bNotifyServer) {
            // The outcome does not change the return value: the device is already gone locally, so
            // a failed send or a time-out still counts as detached.
            const EExchange result = Exchange(pLink, PType_DisconnectResp, [&](CProtocol& protocol, SOCKET s) {
                return protocol.SendDisconnectRequest(s, uchDeviceId);
            });
            if (result == EExchange::TimedOut)
                LogMessage(LOG_REQ_ERROR, "CClientFramework::DisconnectDevice Wait(m_hResponseEvent) Failed!");
        } else {
            // Here the owner did not start the detach itself, so it is told. The table lock has
            // been released by now, as calling the owner requires.
            PostDeviceStatus(pServerInfo, nDeviceIndex, nullptr);
        }
        pLocalDevice.reset();
        bRetVal = true;
    }
    LogMessage(LOG_REQ_INFO, "CClientFramework::DisconnectDevice [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

// ---- AuthenticateWithServer ----------------------------------------------------------------------

void CClientFramework::AbortRequests() {
    // Does not take m_requestMutex, which the waiting request holds. The flag is set before the
    // event: a request that has not yet looked at the flag will see it, and one past that look is
    // woken by the event.
    std::lock_guard lock(m_responseMutex);
    m_bAborted = true;
    m_hResponseEvent->Set();
}

bool CClientFramework::AuthenticateWithServer(SERVER_INFO* pServerInfo, std::u16string_view strPassword,
                                              EAuthResult* peResult) {
    LogMessage(LOG_REQ_INFO, "CClientFramework::AuthenticateWithServer [enter]");
    bool bRetVal = false;
    EAuthResult eIgnored;
    EAuthResult& eResult = peResult ? *peResult : eIgnored;
    eResult = EAuthResult::Failed;
    std::shared_ptr<CServerLink> pLink;
    if (strPassword.size() > MAX_PASSWORD_CHARS) {
        // The field would cut it, and the server would check a password nobody typed.
        LogMessage(LOG_REQ_ERROR, "CClientFramework::AuthenticateWithServer Password too long! Failed!");
    } else {
        std::lock_guard request(m_requestMutex);
        {
            std::lock_guard lock(m_tableMutex);
            if (IsSlotLive(pServerInfo)) pLink = pServerInfo->pLink;
        }
        if (pLink) {
            const std::u16string strTerminated(strPassword);
            const EExchange result = Exchange(pLink, PType_AuthResp, [&](CProtocol& protocol, SOCKET s) {
                return protocol.SendAuthRequest(s, strTerminated.c_str());
            });
            if (result == EExchange::SendFailed) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::AuthenticateWithServer SendAuthRequest Failed!");
                eResult = EAuthResult::ConnectionClosed;
            } else if (result == EExchange::TimedOut) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::AuthenticateWithServer Wait(m_hResponseEvent) Failed!");
                eResult = pLink->IsClosed() ? EAuthResult::ConnectionClosed : EAuthResult::NoAnswer;
            } else if (!m_pData || m_ulDataSize == 0) {
                LogMessage(LOG_REQ_ERROR, "CClientFramework::AuthenticateWithServer Invalid resp data! %lX, %d",
                           DataAddress(m_pData.get()), static_cast<int>(m_ulDataSize));
            } else if (m_pData[0] == AuthStatus_Accepted) {
                bRetVal = true;
                eResult = EAuthResult::Accepted;
                // The hello follows the accepted password, before any other
                // request (this one still holds the request lock), so its answer
                // comes before the list's and every attach's. Not earlier: a
                // server that refuses this client closes at once, and a write
                // into that connection would answer the refusal with a reset
                // that can cost the client the refusal's packet. Not waited
                // for: a server that cannot resume ignores it.
                bool bHello = false;
                {
                    // Kept for a reconnect, which must authenticate again to resume.
                    std::lock_guard lock(m_tableMutex);
                    if (IsSlotLive(pServerInfo, pLink.get())) {
                        pServerInfo->strPassword = strTerminated;
                        if (m_options.ulResumeGraceMs != 0 && !pServerInfo->bHelloSent)
                            bHello = pServerInfo->bHelloSent = true;
                    }
                }
                if (bHello) pLink->Send([](CProtocol& protocol, SOCKET s) { return protocol.SendResumeHello(s); });
            } else {
                if (m_pData[0] == AuthStatus_WrongPassword) eResult = EAuthResult::WrongPassword;
                LogMessage(LOG_REQ_ERROR, "CClientFramework::AuthenticateWithServer AuthRsp Failed! %d", m_pData[0]);
            }
        }
    }
    LogMessage(LOG_REQ_INFO, "CClientFramework::AuthenticateWithServer [exit] bRetVal=%X", bRetVal);
    return bRetVal;
}

int CClientFramework::ResumeSession(const std::shared_ptr<CServerLink>& pLink, uint8_t uchDeviceId,
                                   const SESSION_TOKEN_VALUE& token, uint64_t ullReceived, uint64_t ullSent,
                                   uint64_t& ullServerReceived, SESSION_TOKEN_VALUE& next) {
    std::lock_guard request(m_requestMutex);
    const EExchange result = Exchange(pLink, PType_ResumeResp, [&](CProtocol& protocol, SOCKET s) {
        return protocol.SendResumeRequest(s, uchDeviceId, token.aBytes.data(), ullReceived, ullSent);
    });
    if (result != EExchange::Answered) {
        LogMessage(LOG_REQ_ERROR, "CClientFramework::ResumeSession no answer for device %u", uchDeviceId);
        return -1;
    }
    constexpr uint32_t kPayload = RESUME_RESP_SIZE - PACKET_HEADER_SIZE;
    if (!m_pData || m_ulDataSize < kPayload || m_pData[0] != uchDeviceId) {
        LogMessage(LOG_REQ_ERROR, "CClientFramework::ResumeSession Invalid resp data!");
        return -1;
    }
    ullServerReceived = GetU64(m_pData.get() + RESUME_RESP_OFS_RECEIVED - PACKET_HEADER_SIZE);
    std::memcpy(next.aBytes.data(), m_pData.get() + RESUME_RESP_OFS_TOKEN - PACKET_HEADER_SIZE, SESSION_TOKEN_BYTES);
    return m_pData[RESUME_RESP_OFS_STATUS - PACKET_HEADER_SIZE];
}

}  // namespace orvex
