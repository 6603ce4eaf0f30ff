#include "client/engine/ServerLink.h"

#include "common/protocol/Packet.h"

namespace orvex {

bool CServerLink::EnterSend() {
    std::lock_guard lock(m_mutex);
    if (m_bClosed) return false;
    ++m_nSending;
    return true;
}

void CServerLink::LeaveSend() {
    bool bCloseNow = false;
    {
        std::lock_guard lock(m_mutex);
        --m_nSending;
        if (m_bClosed && !m_bCloseDone && m_nSending == 0) bCloseNow = m_bCloseDone = true;
    }
    if (bCloseNow) m_protocol.CloseConnection(m_socket);
}

bool CServerLink::Close() {
    bool bCloseNow = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed) return false;
        m_bClosed = true;
        if (m_nSending == 0) {
            bCloseNow = m_bCloseDone = true;
        } else {
            // A send in flight keeps the descriptor; the last one to return hands
            // it to CloseConnection. Shutting it down now (under the lock, so the
            // number cannot have been freed yet) wakes a send that is blocked on a
            // peer that stopped reading.
            CNetworkManager::Shutdown(m_socket);
        }
    }
    if (bCloseNow) m_protocol.CloseConnection(m_socket);
    return true;
}

int CServerLink::AnswerIndex(uint32_t ulType) {
    switch (ulType) {
        case PType_DevListResp: return 0;
        case PType_ConnectResp: return 1;
        case PType_DisconnectResp: return 2;
        case PType_AuthResp: return 3;
        default: return -1;
    }
}

bool CServerLink::IsAnswerType(uint32_t ulType) { return AnswerIndex(ulType) >= 0; }

uint64_t CServerLink::NextTicket(uint32_t ulAnswerType) const {
    const int i = AnswerIndex(ulAnswerType);
    return i < 0 ? 0 : m_aullRequests[i].load() + 1;
}

void CServerLink::CountRequest(uint32_t ulAnswerType) {
    if (const int i = AnswerIndex(ulAnswerType); i >= 0) ++m_aullRequests[i];
}

uint64_t CServerLink::CountAnswer(uint32_t ulAnswerType) {
    const int i = AnswerIndex(ulAnswerType);
    return i < 0 ? 0 : ++m_aullAnswers[i];
}

bool CServerLink::IsClosed() const {
    std::lock_guard lock(m_mutex);
    return m_bClosed;
}

}  // namespace orvex
