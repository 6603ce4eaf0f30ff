#pragma once
// One server connection as the client engine's threads share it: the socket
// value, and whether the engine has closed it.
//
// Why it exists: a connection is named by its descriptor number, and the
// system hands a closed number to the next socket it opens. Once the engine
// closes a connection (a failed read, a failed keep-alive, a rejection), its
// slot keeps the old number until the owner removes the server, and the
// server's virtual devices may still try to send URBs on it. Every send of
// the engine therefore goes through the link, which refuses to send once the
// link is closed and keeps the descriptor open (CProtocol::CloseConnection is
// deferred) while a send that passed that check is still on its way.
//
// The link also counts, per response type, the requests sent on it and the
// answers received, so that an answer can be paired with the request it
// belongs to: a server answers the requests of one connection in order, so
// the n-th answer of a type is the answer to the n-th request of that type,
// and one that comes after its request gave up is known for what it is.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/protocol/NetworkManager.h"
#include "common/protocol/Protocol.h"

namespace orvex {

class CServerLink {
public:
    // s is a connected socket; the link owns it from now on and closes it
    // through protocol. protocol must outlive the link.
    CServerLink(CProtocol& protocol, SOCKET s) : m_protocol(protocol), m_socket(s) {}
    ~CServerLink() { Close(); }
    CServerLink(const CServerLink&) = delete;
    CServerLink& operator=(const CServerLink&) = delete;

    // The socket value, for comparing with the one a callback names. Never
    // send on it directly.
    SOCKET Socket() const { return m_socket; }
    CProtocol& Protocol() const { return m_protocol; }

    // Runs fnSend(protocol, socket) unless the link is closed; its result, or
    // false when closed. Any thread. fnSend may close this link itself (a
    // failed URB write calls back NETWORK_ERROR on the sending thread).
    template <class FnSend>
    bool Send(FnSend&& fnSend) {
        if (!EnterSend()) return false;
        const bool bSent = fnSend(m_protocol, m_socket);
        LeaveSend();
        return bSent;
    }

    // Closes the connection once: true for the call that closed it, false
    // for every later call. Never blocks; any thread, the callback included.
    bool Close();
    bool IsClosed() const;
    // True for the first call only: the one report of the connection's end
    // that the owner hears, however many threads find it broken.
    bool MarkLost() { return !m_bLost.exchange(true); }

    // Request/answer pairing, for the answer types PType_DevListResp,
    // PType_ConnectResp, PType_DisconnectResp and PType_AuthResp (false from
    // IsAnswerType for every other type, which the counters ignore).
    static bool IsAnswerType(uint32_t ulType);
    // The number the next request of this answer type will carry.
    uint64_t NextTicket(uint32_t ulAnswerType) const;
    // Counts a request of that type as sent (call after a send that succeeded).
    void CountRequest(uint32_t ulAnswerType);
    // Counts an answer of that type as received and gives its number.
    uint64_t CountAnswer(uint32_t ulAnswerType);

private:
    static int AnswerIndex(uint32_t ulType);

    bool EnterSend();
    void LeaveSend();

    CProtocol& m_protocol;
    const SOCKET m_socket;

    mutable std::mutex m_mutex;
    bool m_bClosed = false;      // no send may start
    bool m_bCloseDone = false;   // CloseConnection has been called
    int m_nSending = 0;          // sends that passed the check and have not returned

    std::atomic<bool> m_bLost{false};
    std::atomic<uint64_t> m_aullRequests[4] = {};
    std::atomic<uint64_t> m_aullAnswers[4] = {};
};

}  // namespace orvex
