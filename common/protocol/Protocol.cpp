/*
 * Frames protocol packets and sends them over sockets, and runs the receive thread and keep-alive
 * that belong to each connection. A connection gets its record in m_mapConnections when its first
 * thread is started; senders pin that record by its user count, take its write lock and hand the
 * pieces to CNetworkManager. Received packets, keep-alive deaths and lost URB writes reach the
 * owner through one callback. Closing shuts the socket down at once, but the descriptor is closed
 * only when the last user lets go. m_mutex guards the map, the counts and the workers and may be
 * held while m_keepAliveMutex is taken, not the other way round.
 */
#include "common/protocol/Protocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/Text.h"
#include "common/platform/Thread.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/PacketFraming.h"

namespace orvex {

// Shared state of one tracked socket. The map, the keep-alive entries, the worker lambdas and
// senders in flight hold it by shared pointer, so the record can outlive its place in the map.
struct CProtocol::CConnection {
    explicit CConnection(SOCKET s) : m_socket(s) {}

    const SOCKET m_socket;
    std::mutex m_writeMutex;  // one packet at a time on the wire
    // Set by the first failed write, so that several senders failing together log and shut the
    // socket down only once.
    std::atomic<bool> m_bWriteFailed{false};

    // What the keep-alive thread looks at: an answer (consumed by one wait), the end.
    std::mutex m_signalMutex;
    // Raised by SignalPingResponse and cleared just before each keep-alive ping, so an answer that
    // came earlier does not count for the new ping.
    bool m_bResponse = false;
    // Goes up once and is not lowered again; a keep-alive that ends with it set is not reported as
    // a dead connection.
    bool m_bStop = false;

    // Guarded by CProtocol::m_mutex. Every engine thread of the connection and
    // every sender in flight counts as a user; the socket stays open while any is.
    int m_nUsers = 0;
    // Once set, StartThread refuses the socket and the Release that brings m_nUsers to zero closes
    // it.
    bool m_bClosing = false;
    // The two ids double as "already running" marks: StartThread returns a set id instead of
    // starting a second thread or keep-alive.
    PROTOCOL_THREAD m_idReadThread = NO_PROTOCOL_THREAD;
    PROTOCOL_THREAD m_idPollingThread = NO_PROTOCOL_THREAD;

    // Only raises the flag. A sleeping keep-alive thread sees it after WakeKeepAlive or the
    // destructor's notify rouses it.
    void Stop() {
        std::lock_guard lock(m_signalMutex);
        m_bStop = true;
    }
    bool IsStopped() {
        std::lock_guard lock(m_signalMutex);
        return m_bStop;
    }
};

// A thread together with its finished mark. The mark is set as the thread's last act, which lets
// ReapFinishedWorkers join it while holding m_mutex.
struct CProtocol::CWorker {
    CThread m_thread;
    std::atomic<bool> m_bDone{false};
};

namespace {

// Lets RunPacketLoop read from a socket through the IPacketSource interface; it does not own the
// socket and does not close it.
class CSocketSource final : public IPacketSource {
public:
    explicit CSocketSource(SOCKET s) : m_socket(s) {}
    size_t ReadSome(uint8_t* pBuffer, size_t nMax) override { return CNetworkManager::ReadSome(m_socket, pBuffer, nMax); }

private:
    const SOCKET m_socket;
};

// A header-only packet.
struct CEmptyPacket {
    // The size field counts the header itself, so a packet without payload carries
    // PACKET_HEADER_SIZE and not zero.
    explicit CEmptyPacket(uint32_t ulType) {
        PutU32(m_aBytes, PACKET_HEADER_SIZE);
        PutU32(m_aBytes + PACKET_OFS_TYPE, ulType);
    }
    uint8_t m_aBytes[PACKET_HEADER_SIZE];
};

// ulSize is the length of the whole packet, header included, and has to match the number of bytes
// handed to WritePacket.
void PutHeader(uint8_t* pPacket, uint32_t ulSize, uint32_t ulType) {
    PutU32(pPacket + PACKET_OFS_SIZE, ulSize);
    PutU32(pPacket + PACKET_OFS_TYPE, ulType);
}

}  // namespace

CProtocol::CProtocol(const KEEPALIVE_TIMINGS& timings) : m_timings(timings) {}

// Must not run on a worker or on the keep-alive thread, since it joins them all. The callback
// therefore must not destroy the engine.
CProtocol::~CProtocol() {
    std::list<std::unique_ptr<CWorker>> listWorkers;
    {
        std::lock_guard lock(m_mutex);
        // From here on StartThread refuses, Callback is silent and EndKeepAlive starts no more
        // workers, so the worker list can only shrink once the keep-alive thread is joined.
        m_bStopping = true;
        for (auto& [s, pConnection] : m_mapConnections) {
            pConnection->Stop();
            // A connection already closing was shut down by CloseConnection and only waits for its
            // last user.
            if (!pConnection->m_bClosing) {
                pConnection->m_bClosing = true;
                CNetworkManager::Shutdown(s);  // wakes the receive thread
            }
        }
    }
    // Outside the lock: the threads take it on their way out. The keep-alive
    // thread goes first: it may still start a worker until it has seen the stop.
    {
        // The flag changes under the mutex the keep-alive thread checks it with; otherwise the
        // notify could fall between that check and the wait and be lost.
        std::lock_guard keepAliveLock(m_keepAliveMutex);
        m_bKeepAliveStop = true;
    }
    m_cvKeepAlive.notify_all();
    m_keepAliveThread.Join();
    {
        std::lock_guard lock(m_mutex);
        // Taking the list out lets the joins run without m_mutex, which each worker still needs in
        // order to release its connection.
        listWorkers.swap(m_listWorkers);
    }
    for (auto& pWorker : listWorkers) pWorker->m_thread.Join();

    std::lock_guard lock(m_mutex);
    // What is left had no thread when it was shut down above.
    for (auto& [s, pConnection] : m_mapConnections) CNetworkManager::Close(s);
    m_mapConnections.clear();
}

// ---- Threads ---------------------------------------------------------------------

PROTOCOL_THREAD CProtocol::CreateReadThread(SOCKET s) {
    const PROTOCOL_THREAD id = StartThread(s, true);
    if (id == NO_PROTOCOL_THREAD) LogMessage(0x13, "CProtocol::CreateReadThread CreateThread Failed!");
    return id;
}

PROTOCOL_THREAD CProtocol::CreatePollingThread(SOCKET s) {
    const PROTOCOL_THREAD id = StartThread(s, false);
    if (id == NO_PROTOCOL_THREAD) LogMessage(0x13, "CProtocol::CreatePollingThread CreateThread Failed!");
    return id;
}

// Starts the receive thread (bReader) or registers the socket with the shared keep-alive thread,
// and returns the id. Asking twice returns the same id; a closing socket, a stopping engine or a
// failed start gives NO_PROTOCOL_THREAD.
PROTOCOL_THREAD CProtocol::StartThread(SOCKET s, bool bReader) {
    if (s == INVALID_SOCKET) return NO_PROTOCOL_THREAD;
    std::lock_guard lock(m_mutex);
    if (m_bStopping) return NO_PROTOCOL_THREAD;
    ReapFinishedWorkers();

    // try_emplace leaves a null pointer for a new socket, which is filled in before m_mutex is
    // released. Only then is the send timeout set; a failure there is logged and the connection
    // goes on without it.
    auto [it, bNew] = m_mapConnections.try_emplace(s);
    if (bNew) {
        it->second = std::make_shared<CConnection>(s);
        if (!CNetworkManager::SetSendTimeout(s, m_timings.ulSendTimeoutMs))
            LogMessage(0x13, "CProtocol::StartThread setsockopt(SO_SNDTIMEO) Failed!");
    }
    const std::shared_ptr<CConnection> pConnection = it->second;
    if (pConnection->m_bClosing) return NO_PROTOCOL_THREAD;
    PROTOCOL_THREAD& idSlot = bReader ? pConnection->m_idReadThread : pConnection->m_idPollingThread;
    if (idSlot != NO_PROTOCOL_THREAD) return idSlot;

    // A keep-alive has no thread of its own: its id is just a number that marks the slot as taken.
    if (!bReader) {
        // The shared keep-alive thread, started with the first keep-alive.
        if (!m_keepAliveThread.IsRunning() && !m_keepAliveThread.Start([this] { KeepAliveThread(); })) {
            // Only a record made by this call is taken back; an older one may have other users.
            if (bNew) m_mapConnections.erase(it);
            return NO_PROTOCOL_THREAD;
        }
        ++pConnection->m_nUsers;  // released when the keep-alive ends
        {
            // m_keepAliveMutex is taken inside m_mutex here. KeepAliveThread therefore drops its
            // lock before calling anything that takes m_mutex, or the two could deadlock.
            std::lock_guard keepAliveLock(m_keepAliveMutex);
            CKeepAlive entry;
            entry.pConnection = pConnection;
            // The first ping goes out one full interval after registration, not at once.
            entry.tDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timings.ulIntervalMs);
            m_listKeepAlive.push_back(std::move(entry));
        }
        m_cvKeepAlive.notify_all();
        idSlot = m_ullNextThreadId++;
        return idSlot;
    }

    auto pWorker = std::make_unique<CWorker>();
    CWorker* pRawWorker = pWorker.get();
    const PROTOCOL_THREAD id = m_ullNextThreadId++;
    // The thread's share of the connection, given back by Release at the end of the lambda, or
    // just below when the thread does not start.
    ++pConnection->m_nUsers;
    // The ending of this thread needs m_mutex, which is held here until the return. A receive loop
    // that ends immediately thus cannot clear m_idReadThread before it has been set.
    const bool bStarted = pWorker->m_thread.Start([this, pConnection, pRawWorker] {
        PacketReadThread(pConnection);
        {
            std::lock_guard endLock(m_mutex);
            pConnection->m_idReadThread = NO_PROTOCOL_THREAD;
        }
        Release(pConnection);
        // Must stay last: a thread marked done may be joined by a caller that holds m_mutex, so it
        // must not need that mutex any more.
        pRawWorker->m_bDone = true;
    });
    if (!bStarted) {
        --pConnection->m_nUsers;
        if (bNew) m_mapConnections.erase(it);
        return NO_PROTOCOL_THREAD;
    }
    idSlot = id;
    m_listWorkers.push_back(std::move(pWorker));
    return id;
}

// The caller holds m_mutex. Finished threads are collected when the next worker or keep-alive is
// started or a dead connection is reported; the rest wait for the destructor.
void CProtocol::ReapFinishedWorkers() {
    for (auto it = m_listWorkers.begin(); it != m_listWorkers.end();) {
        if ((*it)->m_bDone) {
            (*it)->m_thread.Join();  // past its last use of m_mutex
            it = m_listWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

// Body of the receive thread. Packets are delivered synchronously, so a slow callback holds back
// further reading on this connection, but no engine lock is held meanwhile.
void CProtocol::PacketReadThread(const std::shared_ptr<CConnection>& pConnection) {
    const SOCKET s = pConnection->m_socket;
    CSocketSource source(s);
    RunPacketLoop(source, [this, s](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
        Callback(s, ulType, ulLength, pPayload);
    });
    // The socket is left open: it is closed by CloseConnection, once this thread is gone.
}

// ---- Keep-alive -----------------------------------------------------------------------

void CProtocol::WakeKeepAlive() {
    { std::lock_guard lock(m_keepAliveMutex); }
    // The mutex was taken and dropped first, so the notice cannot fall between the keep-alive
    // thread's look at the flags and its wait, where it would be lost until the next due time.
    m_cvKeepAlive.notify_all();
}

// Sends one ping with almost no waiting, as one thread serves every keep-alive. The caller's
// keep-alive entry still counts as a user, which keeps the socket open during the send.
CProtocol::PingResult CProtocol::TrySendPing(CConnection& connection) {
    LogMessage(0x14, "CProtocol::SendPingRequest Sending PING..");
    // A sender holding the connection (it may wait out its bound on a stalled
    // peer) or a full socket must not hold up every other keep-alive.
    std::unique_lock writeLock(connection.m_writeMutex, std::try_to_lock);
    if (!writeLock.owns_lock()) return PingResult::Busy;
    const CEmptyPacket packet(PType_Ping);
    ssize_t n;
    do {
        // MSG_DONTWAIT turns a full send buffer into EAGAIN, and MSG_NOSIGNAL makes a vanished
        // peer an error return instead of a SIGPIPE.
        n = send(connection.m_socket, packet.m_aBytes, sizeof packet.m_aBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof packet.m_aBytes)) return PingResult::Sent;
    // Nothing was written, so the stream is intact and the whole ping can be tried again later.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PingResult::Busy;
    // Part of it went: the rest must follow, within the send bound.
    if (n > 0 && CNetworkManager::Write(connection.m_socket, packet.m_aBytes + n, sizeof packet.m_aBytes - n))
        return PingResult::Sent;
    LogMessage(0x13, "CProtocol::SendPingRequest Sending PING Failed!");
    return PingResult::Failed;
}

// Ends one keep-alive and gives back the user counted in StartThread, either here or in the
// reporting worker. Must be called without m_keepAliveMutex, because it takes m_mutex.
void CProtocol::EndKeepAlive(const std::shared_ptr<CConnection>& pConnection, bool bDead) {
    {
        std::lock_guard lock(m_mutex);
        // Frees the slot, so CreatePollingThread may register the connection again if it is not
        // closing.
        pConnection->m_idPollingThread = NO_PROTOCOL_THREAD;
        // A connection that was closed on purpose, or an engine that is going, ends without a
        // network error.
        if (bDead && !m_bStopping && !pConnection->IsStopped()) {
            // Reported on a thread of its own: the framework's handling of a
            // dead connection may take a while.
            ReapFinishedWorkers();
            auto pWorker = std::make_unique<CWorker>();
            CWorker* pRawWorker = pWorker.get();
            if (pWorker->m_thread.Start([this, pConnection, pRawWorker] {
                    // Looked at again because CloseConnection may have run between the start of
                    // the worker and this point.
                    if (!pConnection->IsStopped()) Callback(pConnection->m_socket, PType_NetworkError, 0, nullptr);
                    Release(pConnection);
                    pRawWorker->m_bDone = true;
                })) {
                m_listWorkers.push_back(std::move(pWorker));
                return;  // the worker releases the connection
            }
            LogMessage(0x13, "CProtocol::CreatePollingThread CreateThread Failed!");
        }
    }
    // Outside the block above, since Release locks m_mutex itself.
    Release(pConnection);
}

// Serves all keep-alives. Each pass decides under the lock which entries end and which need a
// ping, does both unlocked, then records the results and looks again. With ulMaxMisses 3, an
// unanswered ping is miss 1 and is repeated at once; the third wait that runs out makes the
// connection dead. Any answer in between sets the count back to 0.
void CProtocol::KeepAliveThread() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(m_timings.ulIntervalMs);
    const auto responseWait = std::chrono::milliseconds(m_timings.ulResponseWaitMs);
    // A ping that could not go out yet (busy connection) is tried again this soon.
    const auto retry = std::min<Clock::duration>(interval, std::chrono::milliseconds(50));
    // Zero is taken as one, so the first miss ends the connection.
    const uint32_t ulMaxMisses = m_timings.ulMaxMisses ? m_timings.ulMaxMisses : 1;

    std::unique_lock lock(m_keepAliveMutex);
    while (!m_bKeepAliveStop) {
        const Clock::time_point now = Clock::now();
        // Stays at max when no entry has a time to wait for; the thread then sleeps until it is
        // notified.
        Clock::time_point tNext = Clock::time_point::max();
        std::vector<std::pair<std::shared_ptr<CConnection>, bool>> aEnded;  // connection, dead
        std::vector<std::list<CKeepAlive>::iterator> aPings;
        for (auto it = m_listKeepAlive.begin(); it != m_listKeepAlive.end();) {
            CKeepAlive& entry = *it;
            CConnection& connection = *entry.pConnection;
            bool bAnswered = false;
            bool bStopped = false;
            {
                std::lock_guard signal(connection.m_signalMutex);
                bStopped = connection.m_bStop;
                // An answer counts only while a ping is outstanding; one that comes at another
                // time changes nothing and is wiped before the next ping.
                if (entry.bWaiting && connection.m_bResponse) {
                    connection.m_bResponse = false;
                    bAnswered = true;
                }
            }
            // Tested before misses and answers, so a closed connection is not taken for a dead
            // one.
            if (bStopped) {
                aEnded.emplace_back(std::move(entry.pConnection), false);
                it = m_listKeepAlive.erase(it);
                continue;
            }
            // A ping that could not be sent weighs as much as one left unanswered. If misses
            // remain, tDue has already passed and this same pass queues the next ping.
            if (entry.bSendFailed) {
                entry.bSendFailed = false;
                if (++entry.ulMisses >= ulMaxMisses) {
                    aEnded.emplace_back(std::move(entry.pConnection), true);
                    it = m_listKeepAlive.erase(it);
                    continue;
                }
            }
            if (bAnswered) {
                entry.bWaiting = false;
                // Only misses in a row add up.
                entry.ulMisses = 0;
                entry.tDue = now + interval;
            } else if (entry.bWaiting && now >= entry.tDue) {
                LogMessage(0x13, "PollingThread Wait(m_hResponseEvent) Failed!");
                entry.bWaiting = false;
                if (++entry.ulMisses >= ulMaxMisses) {
                    aEnded.emplace_back(std::move(entry.pConnection), true);
                    it = m_listKeepAlive.erase(it);
                    continue;
                }
                entry.tDue = now;  // the next ping goes at once
            }
            if (!entry.bWaiting && now >= entry.tDue) {
                // Cleared before the ping is sent, not after: a quick answer could otherwise be
                // wiped and the ping counted as a miss.
                std::lock_guard signal(connection.m_signalMutex);
                connection.m_bResponse = false;
                aPings.push_back(it);
            } else {
                tNext = std::min(tNext, entry.tDue);
            }
            ++it;
        }
        if (!aEnded.empty() || !aPings.empty()) {
            // Entries are erased by this thread only, so the iterators stay good.
            lock.unlock();
            for (auto& [pConnection, bDead] : aEnded) EndKeepAlive(pConnection, bDead);
            std::vector<PingResult> aResults;
            aResults.reserve(aPings.size());
            for (auto it : aPings) aResults.push_back(TrySendPing(*it->pConnection));
            lock.lock();
            // Read after all the sends, so a slow one does not eat into another connection's
            // response wait.
            const Clock::time_point sent = Clock::now();
            for (size_t i = 0; i < aPings.size(); ++i) {
                CKeepAlive& entry = *aPings[i];
                switch (aResults[i]) {
                    case PingResult::Sent:
                        // The answer may have arrived already. It then sits in m_bResponse, and
                        // the next pass, which follows at once, picks it up.
                        entry.bWaiting = true;
                        entry.tDue = sent + responseWait;
                        break;
                    case PingResult::Busy:
                        // Busy is no miss: a connection in the middle of a long write keeps its
                        // count and is only asked again later.
                        entry.tDue = sent + retry;
                        break;
                    case PingResult::Failed:
                        LogMessage(0x13, "PollingThread Sending Ping Request Failed!");
                        // A miss; the next pass counts it and tries again at once.
                        entry.bSendFailed = true;
                        entry.tDue = sent;
                        break;
                }
            }
            continue;  // look again: the sends took time
        }
        if (tNext == Clock::time_point::max())
            m_cvKeepAlive.wait(lock);
        else
            m_cvKeepAlive.wait_until(lock, tNext);
    }
    // The engine is going: every keep-alive ends without a report.
    std::list<CKeepAlive> listLeft;
    // Nothing can be added any more, because m_bStopping was set before m_bKeepAliveStop and
    // StartThread refuses.
    listLeft.swap(m_listKeepAlive);
    lock.unlock();
    for (CKeepAlive& entry : listLeft) EndKeepAlive(entry.pConnection, false);
}

// To be called when a ping response has come in on the socket. A socket without a record is
// ignored; the shared pointer keeps the record alive after m_mutex is let go.
void CProtocol::SignalPingResponse(SOCKET s) {
    std::shared_ptr<CConnection> pConnection;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapConnections.find(s);
        if (it == m_mapConnections.end()) return;
        pConnection = it->second;
    }
    {
        std::lock_guard lock(pConnection->m_signalMutex);
        pConnection->m_bResponse = true;
    }
    WakeKeepAlive();
}

// Does not wait for any thread, so it may be called from the callback. A socket without a record
// is closed on the spot; for a tracked one a second call does nothing while the first is still
// waiting for users.
void CProtocol::CloseConnection(SOCKET s) {
    if (s == INVALID_SOCKET) return;
    std::unique_lock lock(m_mutex);
    const auto it = m_mapConnections.find(s);
    if (it == m_mapConnections.end()) {
        lock.unlock();
        CNetworkManager::Shutdown(s);
        CNetworkManager::Close(s);
        return;
    }
    const std::shared_ptr<CConnection> pConnection = it->second;
    if (pConnection->m_bClosing) return;
    pConnection->m_bClosing = true;
    // The flag goes up before the wake, so the roused keep-alive thread finds it and gives its
    // share back.
    pConnection->Stop();
    WakeKeepAlive();
    // Makes blocked reads and writes return, so that the remaining users leave soon.
    CNetworkManager::Shutdown(s);
    if (pConnection->m_nUsers == 0) {
        // Close and erase happen under one hold of m_mutex. The system may reuse the number at
        // once, and a new connection with it must not find the old record.
        CNetworkManager::Close(s);
        m_mapConnections.erase(it);
    }
}

// Gives back the pinned share; an empty pin does nothing.
CProtocol::CPin::~CPin() {
    if (m_pConnection) m_pProtocol->Release(m_pConnection);
}

// Counts the caller as a user so that the socket stays open, and returns null for a socket without
// a record. Each non-null result needs exactly one Release.
std::shared_ptr<CProtocol::CConnection> CProtocol::Acquire(SOCKET s) {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapConnections.find(s);
    if (it == m_mapConnections.end()) return nullptr;
    ++it->second->m_nUsers;
    return it->second;
}

// Drops one user and closes the socket if it was the last one of a closing connection. With a
// receive thread, a keep-alive and one sender, the count goes 3, 2, 1, 0 and whoever leaves last
// closes. At zero without m_bClosing the record and the socket stay. Must not be called with
// m_mutex held.
void CProtocol::Release(const std::shared_ptr<CConnection>& pConnection) {
    std::lock_guard lock(m_mutex);
    if (--pConnection->m_nUsers != 0 || !pConnection->m_bClosing) return;
    CNetworkManager::Close(pConnection->m_socket);
    const auto it = m_mapConnections.find(pConnection->m_socket);
    if (it != m_mapConnections.end() && it->second == pConnection) m_mapConnections.erase(it);
}

void CProtocol::Callback(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    if (m_bStopping) return;
    // The pointer is loaded once, so a change by another thread cannot come between the test and
    // the call.
    if (const PFN_PROTOCOL_CALLBACK pfn = m_pfnCallback.load()) pfn(s, ulType, ulLength, pPayload);
}

bool CProtocol::WritePacket(SOCKET s, const void* pPacket, size_t nLength) {
    const WRITE_PIECE piece{pPacket, nLength};
    return WritePacket(s, &piece, 1);
}

// Writes all pieces as one unbroken run under the connection's write lock. A failed write ends a
// tracked connection for good; a socket without a record just gets false back.
bool CProtocol::WritePacket(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces) {
    if (const std::shared_ptr<CConnection> pConnection = Acquire(s)) {
        bool bWritten;
        {
            std::lock_guard lock(pConnection->m_writeMutex);
            bWritten = CNetworkManager::Write(s, pPieces, nPieces);
        }
        // The peer may hold part of a packet now, or stopped reading: the
        // stream cannot go on. Shutting it down (still ours: Acquired) makes
        // the receive thread report the end.
        if (!bWritten && !pConnection->m_bWriteFailed.exchange(true)) {
            bool bClosing;
            {
                // m_bClosing belongs to m_mutex. When it is set, the socket has been shut down
                // already and the failure is expected, so it is not logged.
                std::lock_guard lock(m_mutex);
                bClosing = pConnection->m_bClosing;
            }
            if (!bClosing) {
                LogMessage(0x13, "CProtocol::WritePacket Send Failed! Connection %X closed", static_cast<unsigned>(s));
                CNetworkManager::Shutdown(s);
            }
        }
        Release(pConnection);
        return bWritten;
    }
    // Without a record there is no write lock of its own, so such sockets share one.
    std::lock_guard lock(m_untrackedWriteMutex);
    return CNetworkManager::Write(s, pPieces, nPieces);
}

// ---- Senders -------------------------------------------------------------------------

bool CProtocol::SendPingRequest(SOCKET s) {
    LogMessage(0x14, "CProtocol::SendPingRequest Sending PING..");
    // Unlike TrySendPing this may wait for the write lock and the socket, and it does not start a
    // response wait in the keep-alive.
    const CEmptyPacket packet(PType_Ping);
    if (!WritePacket(s, packet.m_aBytes, sizeof packet.m_aBytes)) {
        LogMessage(0x13, "CProtocol::SendPingRequest Sending PING Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendPingResponse(SOCKET s) {
    LogMessage(0x14, "CProtocol::SendPingResponse Sending PING RESP..");
    const CEmptyPacket packet(PType_PingResp);
    if (!WritePacket(s, packet.m_aBytes, sizeof packet.m_aBytes)) {
        LogMessage(0x13, "CProtocol::SendPingResponse Sending PING RESP Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendGetDeviceListRequest(SOCKET s) {
    LogMessage(0x15, "CProtocol::SendGetDeviceListRequest Sending GET_DEVLIST_REQ..");
    const CEmptyPacket packet(PType_GetDevList);
    if (!WritePacket(s, packet.m_aBytes, sizeof packet.m_aBytes)) {
        LogMessage(0x13, "CProtocol::SendGetDeviceListRequest Sending GET_DEVLIST_REQ Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendGetDeviceListResponse(SOCKET s, uint8_t uchDeviceCount, const DEVICE_DETAILS* pRecords) {
    LogMessage(0x15, "CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP..");
    const uint32_t ulSize = DevListRespSize(uchDeviceCount);
    std::unique_ptr<uint8_t[]> pPacket;
    // A count of zero is valid and needs no records. Bad arguments and a failed allocation both
    // leave pPacket null and share the one failure path.
    if (uchDeviceCount <= MAX_DEVICES && (pRecords || uchDeviceCount == 0))
        pPacket = AllocatePacketBuffer(ulSize);
    if (!pPacket) {
        LogMessage(0x13, "CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP Failed!");
        return false;
    }
    PutHeader(pPacket.get(), ulSize, PType_DevListResp);
    PutU8(pPacket.get() + DEVLIST_OFS_COUNT, uchDeviceCount);
    for (uint32_t i = 0; i < uchDeviceCount; ++i) {
        const DEVICE_DETAILS& record = pRecords[i];
        LogMessage(0x15, "CProtocol::SendGetDeviceListResponse [info] DeviceDesc=[%s] HW ID=[%s] Compat ID=[%s]",
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::DeviceDesc)).c_str(),
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::HardwareId)).c_str(),
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::CompatibleId)).c_str());
        // Records lie back to back: record 2 starts two DEVICE_DETAILS_SIZE after
        // DEVLIST_OFS_RECORDS.
        std::memcpy(pPacket.get() + DEVLIST_OFS_RECORDS + i * DEVICE_DETAILS_SIZE, &record, DEVICE_DETAILS_SIZE);
    }
    if (!WritePacket(s, pPacket.get(), ulSize)) {
        LogMessage(0x13, "CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendConnectRequest(SOCKET s, uint8_t uchDeviceId) {
    LogMessage(0x15, "CProtocol::SendConnectRequest Sending CONNECT_REQ (devId=%d)..", uchDeviceId);
    uint8_t aPacket[CONNECT_REQ_SIZE];
    PutHeader(aPacket, CONNECT_REQ_SIZE, PType_Connect);
    PutU8(aPacket + CONNECT_REQ_OFS_DEVICE_ID, uchDeviceId);
    PutU32(aPacket + CONNECT_REQ_OFS_CLIENT_PLATFORM, CLIENT_PLATFORM_64);
    if (!WritePacket(s, aPacket, sizeof aPacket)) {
        LogMessage(0x13, "CProtocol::SendConnectRequest Sending CONNECT_REQ Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendConnectResponse(SOCKET s, uint8_t uchDeviceId, uint8_t uchStatus) {
    LogMessage(0x15, "CProtocol::SendConnectResponse Sending CONNECT_RESP (devId=%d, status=%d)..", uchDeviceId,
               uchStatus);
    uint8_t aPacket[CONNECT_RESP_SIZE];
    PutHeader(aPacket, CONNECT_RESP_SIZE, PType_ConnectResp);
    PutU8(aPacket + CONNECT_RESP_OFS_DEVICE_ID, uchDeviceId);
    PutU8(aPacket + CONNECT_RESP_OFS_STATUS, uchStatus);
    if (!WritePacket(s, aPacket, sizeof aPacket)) {
        LogMessage(0x13, "CProtocol::SendConnectResponse Sending CONNECT_RESP Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendDisconnectRequest(SOCKET s, uint8_t uchDeviceId) {
    LogMessage(0x15, "CProtocol::SendDisconnectRequest Sending DISCONNECT_REQ (devId=%d)..", uchDeviceId);
    uint8_t aPacket[DISCONNECT_REQ_SIZE];
    PutHeader(aPacket, DISCONNECT_REQ_SIZE, PType_Disconnect);
    PutU8(aPacket + DISCONNECT_REQ_OFS_DEVICE_ID, uchDeviceId);
    // aPacket starts out uninitialised, so the reserved word is written too; otherwise stack bytes
    // would go out on the wire.
    PutU32(aPacket + DISCONNECT_REQ_OFS_RESERVED, 0);
    if (!WritePacket(s, aPacket, sizeof aPacket)) {
        LogMessage(0x13, "CProtocol::SendDisconnectRequest Sending DISCONNECT_REQ Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendDisconnectResponse(SOCKET s, uint8_t uchDeviceId) {
    LogMessage(0x15, "CProtocol::SendDisconnectResponse Sending DISCONNECT_RESP (devId=%d, status=%d)..",
               uchDeviceId, 0);
    uint8_t aPacket[DISCONNECT_RESP_SIZE];
    PutHeader(aPacket, DISCONNECT_RESP_SIZE, PType_DisconnectResp);
    PutU8(aPacket + DISCONNECT_RESP_OFS_DEVICE_ID, uchDeviceId);
    // This response only reports status 0; there is no parameter for another one.
    PutU8(aPacket + DISCONNECT_RESP_OFS_STATUS, 0);
    if (!WritePacket(s, aPacket, sizeof aPacket)) {
        LogMessage(0x13, "CProtocol::SendDisconnectResponse Sending DISCONNECT_RESP Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendUrbRequest(SOCKET s, uint8_t uchDeviceId, const uint8_t* pUrbPacket, uint32_t ulUrbSize) {
    URB_PACKET_PIECES packet;
    packet.pHead = pUrbPacket;
    packet.ulHead = ulUrbSize;
    return SendUrbRequests(s, uchDeviceId, &packet, 1);
}

// Sends several URB packets in one write. All are checked first, so one bad packet makes the call
// fail with nothing sent, not even the good ones before it. The callers' buffers are used in place
// and must stay unchanged until the return.
bool CProtocol::SendUrbRequests(SOCKET s, uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, size_t nPackets) {
    LogMessage(0x14, "CProtocol::SendUrbRequest Sending URB_REQ..");
    // The URB packets go out from where they lie, each behind its 13-byte
    // header: copying megabytes into a packet buffer first would cost a third
    // of the throughput.
    constexpr size_t kOnStack = 16;
    uint8_t aHeaderSpace[kOnStack * URB_REQ_HEADER_SIZE];
    WRITE_PIECE aPieceSpace[kOnStack * 3];
    std::vector<uint8_t> vecHeaders;
    std::vector<WRITE_PIECE> vecPieces;
    uint8_t* pHeaders = aHeaderSpace;
    WRITE_PIECE* pPieces = aPieceSpace;
    // Up to 16 packets need no heap. With 17, the headers take 17 * 13 = 221 bytes and the list 51
    // pieces, both from the vectors.
    if (nPackets > kOnStack) {
        vecHeaders.resize(nPackets * URB_REQ_HEADER_SIZE);
        vecPieces.resize(nPackets * 3);
        pHeaders = vecHeaders.data();
        pPieces = vecPieces.data();
    }
    for (size_t i = 0; i < nPackets; ++i) {
        const URB_PACKET_PIECES& packet = pPackets[i];
        // Added in 64 bits, because two 32-bit lengths can wrap: 0xFFFFFFFF + 2 would come out as
        // 1 and pass the limit.
        const uint64_t ullUrbSize = static_cast<uint64_t>(packet.ulHead) + packet.ulData;
        if (ullUrbSize > MAX_URB_PACKET_SIZE || (!packet.pHead && packet.ulHead != 0) ||
            (!packet.pData && packet.ulData != 0)) {
            LogMessage(0x13, "CProtocol::SendUrbRequest Sending URB_REQ Failed!");
            return false;
        }
        const uint32_t ulUrbSize = static_cast<uint32_t>(ullUrbSize);
        uint8_t* pHeader = pHeaders + i * URB_REQ_HEADER_SIZE;
        PutHeader(pHeader, UrbReqSize(ulUrbSize), PType_Urb);
        PutU8(pHeader + URB_REQ_OFS_DEVICE_ID, uchDeviceId);
        PutU32(pHeader + URB_REQ_OFS_URB_SIZE, ulUrbSize);
        // Packet i owns pieces 3i to 3i+2: header, head, data. Packet 1 thus fills 3, 4 and 5; a
        // missing part stays in the list with length 0.
        pPieces[3 * i] = {pHeader, URB_REQ_HEADER_SIZE};
        pPieces[3 * i + 1] = {packet.pHead, packet.ulHead};
        pPieces[3 * i + 2] = {packet.pData, packet.ulData};
    }
    // The callback after a failure runs on the calling thread, so the caller must not hold a lock
    // that the callback takes.
    if (!WritePacket(s, pPieces, 3 * nPackets)) {
        // Reported at once, so a broken connection shows on its first lost URB.
        Callback(s, PType_NetworkError, 0, nullptr);
        LogMessage(0x13, "CProtocol::SendUrbRequest Sending URB_REQ Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendDeviceResetResponse(SOCKET s, uint8_t uchDeviceId, uint32_t eDevState,
                                        const DEVICE_DETAILS* pRecord) {
    LogMessage(0x15, "CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP (devId=%d, eDevState=%d)..",
               uchDeviceId, static_cast<int>(eDevState));
    // Only the shared state carries a device record, which is then required; for other states
    // pRecord is ignored and the short form is sent.
    const bool bWithRecord = eDevState == DevState_Shared;
    if (bWithRecord && !pRecord) {
        LogMessage(0x13, "CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP Failed!");
        return false;
    }
    const uint32_t ulSize = bWithRecord ? DEVICE_STATE_CHANGE_WITH_RECORD_SIZE : DEVICE_STATE_CHANGE_SIZE;
    // Sized for the longer form; only the first ulSize bytes are filled and sent.
    uint8_t aPacket[DEVICE_STATE_CHANGE_WITH_RECORD_SIZE];
    PutHeader(aPacket, ulSize, PType_DeviceStateChange);
    PutU8(aPacket + STATE_CHANGE_OFS_DEVICE_ID, uchDeviceId);
    PutU32(aPacket + STATE_CHANGE_OFS_STATE, eDevState);
    if (bWithRecord) std::memcpy(aPacket + STATE_CHANGE_OFS_RECORD, pRecord, DEVICE_DETAILS_SIZE);
    if (!WritePacket(s, aPacket, ulSize)) {
        LogMessage(0x13, "CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendRejectIndication(SOCKET s) {
    LogMessage(0x15, "CProtocol::SendRejectIndication Sending CONNECT_REJECT_IND..");
    const CEmptyPacket packet(PType_ConnReject);
    if (!WritePacket(s, packet.m_aBytes, sizeof packet.m_aBytes)) {
        LogMessage(0x13, "CProtocol::SendRejectIndication Sending CONNECT_REJECT_IND Failed!");
        return false;
    }
    return true;
}

// The password travels in a field of fixed size, so the packet length does not tell its length. A
// null password is sent as an empty one.
bool CProtocol::SendAuthRequest(SOCKET s, const char16_t* pszPassword) {
    LogMessage(0x15, "CProtocol::SendAuthRequest Sending AUTH_REQUEST..");
    char16_t szPassword[AUTH_PASSWORD_UNITS];
    WriteFixedUtf16(szPassword, AUTH_PASSWORD_UNITS, pszPassword ? std::u16string_view(pszPassword) : u"");
    uint8_t aPacket[AUTH_REQUEST_SIZE];
    PutHeader(aPacket, AUTH_REQUEST_SIZE, PType_AuthRequest);
    for (uint32_t i = 0; i < AUTH_PASSWORD_UNITS; ++i)
        PutU16(aPacket + AUTH_REQUEST_OFS_PASSWORD + 2 * i, szPassword[i]);
    // The result is kept and looked at later, so that the wiping below happens on failure as well.
    const bool bWritten = WritePacket(s, aPacket, sizeof aPacket);
    // The password does not linger on the stack.
    explicit_bzero(szPassword, sizeof szPassword);
    // The packet holds a second copy of the password. explicit_bzero is used because a plain
    // memset of a dying buffer may be optimised away.
    explicit_bzero(aPacket, sizeof aPacket);
    if (!bWritten) {
        LogMessage(0x13, "CProtocol::SendAuthRequest Sending AUTH_REQUEST Failed!");
        return false;
    }
    return true;
}

bool CProtocol::SendAuthResp(SOCKET s, uint8_t uchStatus) {
    LogMessage(0x15, "CProtocol::SendAuthResp Sending AUTH_RESP (status=%x)..", static_cast<unsigned>(uchStatus));
    uint8_t aPacket[AUTH_RESP_SIZE];
    PutHeader(aPacket, AUTH_RESP_SIZE, PType_AuthResp);
    PutU8(aPacket + AUTH_RESP_OFS_STATUS, uchStatus);
    if (!WritePacket(s, aPacket, sizeof aPacket)) {
        LogMessage(0x13, "CProtocol::SendAuthResp Sending AUTH_RESP Failed!");
        return false;
    }
    return true;
}

}  // namespace orvex
