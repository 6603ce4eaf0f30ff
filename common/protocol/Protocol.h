#pragma once
// The protocol engine: per connection a receive thread (PacketReadThread) that
// hands every packet to the framework's callback and a keep-alive, plus one
// typed sender per message. The keep-alives of all connections share one
// thread of the engine (KeepAliveThread), so an idle connection costs one
// thread, not two; each connection's pings, waits and misses are kept as before.
//
// Connections are named by their socket. The engine learns of a connection when
// one of its threads is created for it, and from then on:
//  - serialises the writes of every sender on that socket with a lock of the
//    connection, so packets of different threads never interleave on the wire
//    (sockets it does not know share one fallback lock);
//  - keeps one keep-alive response signal per connection: the framework calls
//    SignalPingResponse(socket) for the socket a PING_RESP arrived on, so the
//    keep-alives of different connections never release or swallow each other's
//    answers;
//  - bounds every write: one that makes no progress for ulSendTimeoutMs fails,
//    and any failed write ends the connection (shut down at once, so the
//    receive thread reports its end), since the peer may have been left with
//    part of a packet. A stalled peer thus holds a sender, and the write lock
//    of its own connection, for that long at most;
//  - owns the closing of the socket. A framework ends a connection with
//    CloseConnection, never with close(): the socket is shut down at once (which
//    wakes the receive thread and fails every later send) and its descriptor is
//    closed only when no thread of the engine uses it any more. Closing it
//    earlier would let the system give the same number to the next connection
//    while the old receive thread still reads from it.
//
// Threads: the engine joins every thread it started. Destroying it stops the
// keep-alive threads at once, shuts down and closes every connection it still
// knows and waits for all its threads; no callback is made from then on. It must
// not be destroyed from one of its own threads (that is, from the callback).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/platform/Thread.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"

namespace orvex {

// A URB packet in two pieces that follow each other on the wire (either may
// be empty), each sent from where it lies.
struct URB_PACKET_PIECES {
    const uint8_t* pHead = nullptr;
    uint32_t ulHead = 0;
    const uint8_t* pData = nullptr;
    uint32_t ulData = 0;
};

// The keep-alive's timings: the programs use the defaults, tests short ones.
struct KEEPALIVE_TIMINGS {
    uint32_t ulIntervalMs = 20000;      // sleep before each round of pings
    uint32_t ulResponseWaitMs = 10000;  // wait for PING_RESP after each ping
    uint32_t ulMaxMisses = 3;           // misses in a row that declare the connection dead
    // A write to a connection that makes no progress for this long (a peer that
    // stopped reading) fails, and the connection is ended like a broken one.
    uint32_t ulSendTimeoutMs = 10000;
};

// The framework's packet callback: socket, type code, payload length, payload.
// Called on the connection's receive thread for each packet (the payload is the
// engine's and valid only during the call; the next packet is not read before
// the call returns), on the receive thread with PType_NetworkError and then
// PType_ConnectionClose when the connection ends, on a thread of the engine's
// with PType_NetworkError after the keep-alive's last allowed miss (never on the
// shared keep-alive thread, which a slow callback would hold up for every
// connection), and on a sender's thread with
// PType_NetworkError when writing a URB_REQ failed. Events carry length 0 and a
// null payload. Calls for different connections run concurrently.
using PFN_PROTOCOL_CALLBACK = void (*)(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);

// An engine thread's identifier: nonzero, unique within the engine. The engine
// owns the thread; there is nothing to close.
using PROTOCOL_THREAD = uint64_t;
constexpr PROTOCOL_THREAD NO_PROTOCOL_THREAD = 0;

class CProtocol {
public:
    explicit CProtocol(const KEEPALIVE_TIMINGS& timings = {});
    ~CProtocol();
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // Set by the framework before it starts any thread that opens connections;
    // calls are skipped while it is empty.
    std::atomic<PFN_PROTOCOL_CALLBACK> m_pfnCallback{nullptr};

    // Start the connection's receive thread or its keep-alive (named like a
    // thread, though all keep-alives share one); NO_PROTOCOL_THREAD when the
    // thread cannot be started or the socket is being closed. A second call for
    // a connection whose reader or keep-alive still runs starts nothing and
    // returns that one (two readers would tear the stream apart).
    PROTOCOL_THREAD CreateReadThread(SOCKET s);
    PROTOCOL_THREAD CreatePollingThread(SOCKET s);

    // A PING_RESP arrived on s: releases that connection's keep-alive wait.
    // Any thread; nothing happens for a socket without a keep-alive.
    void SignalPingResponse(SOCKET s);

    // Ends the connection: shuts s down both ways at once and closes it as soon
    // as no engine thread uses it (at once when none does). The keep-alive thread
    // ends without a callback; the receive thread ends with NETWORK_ERROR and
    // CONNECTION_CLOSE as for any broken connection. Never blocks, so it may be
    // called from the callback. Call it once per socket; s must not be used
    // afterwards.
    void CloseConnection(SOCKET s);

    // Typed senders. Each logs, writes the whole packet with one locked Write
    // and returns true when every byte went out.
    bool SendPingRequest(SOCKET s);
    bool SendPingResponse(SOCKET s);
    bool SendGetDeviceListRequest(SOCKET s);
    // Refuses more than MAX_DEVICES records (no receiver accepts them).
    bool SendGetDeviceListResponse(SOCKET s, uint8_t uchDeviceCount, const DEVICE_DETAILS* pRecords);
    bool SendConnectRequest(SOCKET s, uint8_t uchDeviceId);
    bool SendConnectResponse(SOCKET s, uint8_t uchDeviceId, uint8_t uchStatus);
    bool SendDisconnectRequest(SOCKET s, uint8_t uchDeviceId);
    bool SendDisconnectResponse(SOCKET s, uint8_t uchDeviceId);
    // A failed write also calls back NETWORK_ERROR on this thread. Refuses a URB
    // packet the receiver's cap would reject (MAX_URB_PACKET_SIZE).
    bool SendUrbRequest(SOCKET s, uint8_t uchDeviceId, const uint8_t* pUrbPacket, uint32_t ulUrbSize);
    // The same for several URB packets of one device, in pieces, written
    // together (one system call where the socket takes them). Fails without
    // sending anything when one of them is too large.
    bool SendUrbRequests(SOCKET s, uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, size_t nPackets);
    // DEVICE_STATE_CHANGE; the record goes with DevState_Shared only, which
    // without a record sends nothing and fails.
    bool SendDeviceResetResponse(SOCKET s, uint8_t uchDeviceId, uint32_t eDevState,
                                 const DEVICE_DETAILS* pRecord);
    bool SendRejectIndication(SOCKET s);
    // At most 19 code units of the password are sent, then the terminator.
    bool SendAuthRequest(SOCKET s, const char16_t* pszPassword);
    bool SendAuthResp(SOCKET s, uint8_t uchStatus);

    // Resume (ProtocolResume.cpp; layouts in Packet.h).
    bool SendResumeHello(SOCKET s);
    bool SendResumeHelloResp(SOCKET s, uint32_t ulVersion, uint32_t ulGraceMs);
    bool SendSessionToken(SOCKET s, uint8_t uchDeviceId, const uint8_t* pToken);
    bool SendResumeRequest(SOCKET s, uint8_t uchDeviceId, const uint8_t* pToken, uint64_t ullReceived,
                           uint64_t ullSent);
    // pToken is sent only with ResumeStatus_Resumed (zeros otherwise).
    bool SendResumeResp(SOCKET s, uint8_t uchDeviceId, uint8_t uchStatus, uint64_t ullReceived,
                        const uint8_t* pToken);
    bool SendSessionAck(SOCKET s, uint8_t uchDeviceId, uint64_t ullReceived);

    const KEEPALIVE_TIMINGS& Timings() const { return m_timings; }

private:
    struct CConnection;

public:
    // Holds a known connection's socket open (its number cannot go to a new
    // connection) until destroyed, so that a sender may take a socket from a
    // list, let go of the list's lock and still write to the right peer.
    // Writes fail once the connection is being closed. Empty for sockets the
    // engine does not know.
    class CPin {
    public:
        CPin() = default;
        CPin(CPin&& other) noexcept : m_pProtocol(other.m_pProtocol), m_pConnection(std::move(other.m_pConnection)) {}
        CPin& operator=(CPin&&) = delete;
        ~CPin();

    private:
        friend class CProtocol;
        CPin(CProtocol* pProtocol, std::shared_ptr<CConnection> pConnection)
            : m_pProtocol(pProtocol), m_pConnection(std::move(pConnection)) {}
        CProtocol* m_pProtocol = nullptr;
        std::shared_ptr<CConnection> m_pConnection;
    };
    CPin PinConnection(SOCKET s) { return CPin(this, Acquire(s)); }

private:
    struct CWorker;

    void PacketReadThread(const std::shared_ptr<CConnection>& pConnection);

    // One connection's keep-alive: guarded by m_keepAliveMutex.
    struct CKeepAlive {
        std::shared_ptr<CConnection> pConnection;
        std::chrono::steady_clock::time_point tDue;  // next ping, or the end of the answer's wait
        bool bWaiting = false;                       // a ping is out and unanswered
        bool bSendFailed = false;                    // the last ping could not be sent
        uint32_t ulMisses = 0;
    };
    enum class PingResult { Sent, Busy, Failed };
    void KeepAliveThread();
    // Sends one PING without waiting for a sender or a full socket (Busy).
    PingResult TrySendPing(CConnection& connection);
    // Ends a keep-alive (the connection's use is released); bDead reports the
    // connection on a thread of its own.
    void EndKeepAlive(const std::shared_ptr<CConnection>& pConnection, bool bDead);
    void WakeKeepAlive();

    PROTOCOL_THREAD StartThread(SOCKET s, bool bReader);
    // Counts a user of the connection (null for sockets the engine does not know).
    std::shared_ptr<CConnection> Acquire(SOCKET s);
    // Drops the count; the last user of a closing connection closes the socket.
    void Release(const std::shared_ptr<CConnection>& pConnection);
    void ReapFinishedWorkers();  // m_mutex held
    bool WritePacket(SOCKET s, const void* pPacket, size_t nLength);
    // Logs the sending line at ulLevel, writes, logs the failure line.
    bool SendSmallPacket(SOCKET s, uint32_t ulLevel, const char* pszName, const uint8_t* pPacket, uint32_t ulLength);
    bool WritePacket(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces);
    void Callback(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);

    const KEEPALIVE_TIMINGS m_timings;

    std::mutex m_mutex;  // guards everything below and each connection's use count
    std::unordered_map<SOCKET, std::shared_ptr<CConnection>> m_mapConnections;
    std::list<std::unique_ptr<CWorker>> m_listWorkers;
    uint64_t m_ullNextThreadId = 1;
    std::atomic<bool> m_bStopping{false};

    std::mutex m_untrackedWriteMutex;  // writes on sockets without a connection entry

    std::mutex m_keepAliveMutex;  // guards the keep-alives below; taken after m_mutex, never before
    std::condition_variable m_cvKeepAlive;
    std::list<CKeepAlive> m_listKeepAlive;
    bool m_bKeepAliveStop = false;
    CThread m_keepAliveThread;  // started with the first keep-alive; under m_mutex
};

}  // namespace orvex
