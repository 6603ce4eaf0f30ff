/*
 * Slows down repeated wrong passwords by making an address wait longer after each failure and by
 * letting one check per address run at a time. A check starts with BeginCheck, which waits for its
 * turn, or TryBeginCheck, which gives up instead, and must end with Succeed or Fail; otherwise the
 * address stays marked as checking. Requests that have to wait can be queued per connection, where
 * a worker takes them through NextJob. One mutex guards both maps, and Cancel, Forget and Stop
 * wake the waiting threads so that they see the end.
 */
#include "server/engine/AuthThrottle.h"

#include <algorithm>
#include <vector>

namespace orvex {

namespace {
// Addresses kept at most; beyond it, those without a pending delay go first.
constexpr size_t kMaxAddresses = 4096;
}  // namespace

// With a base of 1000 and a cap of 8000, failures one to five give 1000, 2000, 4000, 8000 and
// 8000. Doubling ends at the cap, so the 64-bit value cannot overflow however large the count.
uint32_t CAuthThrottle::FailureDelayMs(const SERVER_TIMINGS& timings, uint32_t nFailures) {
    if (nFailures == 0) return 0;
    uint64_t ullDelay = timings.ulAuthDelayMs;
    for (uint32_t i = 1; i < nFailures && ullDelay < timings.ulAuthDelayMaxMs; ++i) ullDelay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(ullDelay, timings.ulAuthDelayMaxMs));
}

bool CAuthThrottle::TakeProbe(SOCKET hConnection) {
    std::lock_guard lock(m_mutex);
    CONNECTION_STATE& connection = m_mapConnections[hConnection];
    if (connection.bProbed) return false;
    connection.bProbed = true;
    return true;
}

// The caller must hold m_mutex. A connection without an entry counts as not ended.
bool CAuthThrottle::IsEndedLocked(SOCKET hConnection) const {
    if (m_bStopped) return true;
    const auto it = m_mapConnections.find(hConnection);
    return it != m_mapConnections.end() && it->second.bCancelled;
}

// Does nothing below the limit. Addresses being checked or still serving a delay are kept in both
// passes, since erasing them would let the next attempt through at once; the map may therefore
// grow past the limit.
void CAuthThrottle::PruneLocked(Clock::time_point now) {
    if (m_mapAddresses.size() < kMaxAddresses) return;
    const auto forget = std::chrono::milliseconds(m_timings.ulAuthForgetMs);
    for (auto it = m_mapAddresses.begin(); it != m_mapAddresses.end();) {
        const ADDRESS_STATE& state = it->second;
        const bool bIdle = !state.bChecking && state.tNotBefore <= now;
        if (bIdle && (state.nFailures == 0 || now - state.tLastFailure >= forget))
            it = m_mapAddresses.erase(it);
        else
            ++it;
    }
    // Still full: many addresses failing at once. Their counts go, their pending delays stay.
    for (auto it = m_mapAddresses.begin(); it != m_mapAddresses.end() && m_mapAddresses.size() >= kMaxAddresses;) {
        if (!it->second.bChecking && it->second.tNotBefore <= now)
            it = m_mapAddresses.erase(it);
        else
            ++it;
    }
}

bool CAuthThrottle::BeginCheck(const std::u16string& strAddress, SOCKET hConnection) {
    std::unique_lock lock(m_mutex);
    PruneLocked(Clock::now());
    // Each wait releases the lock, so everything is tested anew afterwards: the connection may
    // have ended, another waiter may have taken the turn, or a new failure may have set a later
    // time.
    for (;;) {
        if (IsEndedLocked(hConnection)) return false;
        ADDRESS_STATE& state = m_mapAddresses[strAddress];
        const Clock::time_point now = Clock::now();
        if (state.nFailures != 0 && now - state.tLastFailure >= std::chrono::milliseconds(m_timings.ulAuthForgetMs))
            state.nFailures = 0;
        if (state.bChecking) {
            m_cv.wait(lock);
        } else if (now < state.tNotBefore) {
            m_cv.wait_until(lock, state.tNotBefore);
        } else {
            state.bChecking = true;
            return true;
        }
    }
}

bool CAuthThrottle::TryBeginCheck(const std::u16string& strAddress, SOCKET hConnection) {
    std::lock_guard lock(m_mutex);
    PruneLocked(Clock::now());
    if (IsEndedLocked(hConnection)) return false;
    const auto itConnection = m_mapConnections.find(hConnection);
    // A connection with queued or running jobs is refused, so that a new request does not overtake
    // its earlier ones.
    if (itConnection != m_mapConnections.end() && (itConnection->second.bWorking || !itConnection->second.dqJobs.empty()))
        return false;
    ADDRESS_STATE& state = m_mapAddresses[strAddress];
    const Clock::time_point now = Clock::now();
    if (state.nFailures != 0 && now - state.tLastFailure >= std::chrono::milliseconds(m_timings.ulAuthForgetMs))
        state.nFailures = 0;
    if (state.bChecking || now < state.tNotBefore) return false;
    state.bChecking = true;
    return true;
}

bool CAuthThrottle::Enqueue(SOCKET hConnection, JOB job, std::function<void()> fnWorker) {
    std::shared_ptr<CThread> pFinished;
    {
        std::lock_guard lock(m_mutex);
        if (IsEndedLocked(hConnection)) return false;
        CONNECTION_STATE& connection = m_mapConnections[hConnection];
        connection.dqJobs.push_back(std::move(job));
        if (connection.bWorking) return true;
        pFinished = std::move(connection.pWorker);
    }
    // A worker that ran out of jobs has ended or is about to.
    if (pFinished) pFinished->Join();
    auto pWorker = std::make_shared<CThread>();
    std::lock_guard lock(m_mutex);
    CONNECTION_STATE& connection = m_mapConnections[hConnection];
    if (connection.bWorking) return true;  // another request of this connection started one meanwhile
    connection.bWorking = true;
    // Started under the lock, so the worker's first NextJob waits until pWorker is stored.
    if (!pWorker->Start(std::move(fnWorker))) {
        connection.bWorking = false;
        connection.dqJobs.clear();
        return false;
    }
    connection.pWorker = std::move(pWorker);
    return true;
}

std::optional<CAuthThrottle::JOB> CAuthThrottle::NextJob(SOCKET hConnection) {
    std::lock_guard lock(m_mutex);
    CONNECTION_STATE& connection = m_mapConnections[hConnection];
    // The test for an empty queue and the clearing of bWorking share one lock. Enqueue thus either
    // adds its job before the test or sees that a new worker is needed, and no job is left lying.
    if (IsEndedLocked(hConnection) || connection.dqJobs.empty()) {
        connection.dqJobs.clear();
        connection.bWorking = false;
        return std::nullopt;
    }
    JOB job = std::move(connection.dqJobs.front());
    connection.dqJobs.pop_front();
    return job;
}

void CAuthThrottle::Succeed(const std::u16string& strAddress) {
    {
        std::lock_guard lock(m_mutex);
        ADDRESS_STATE& state = m_mapAddresses[strAddress];
        state.bChecking = false;
        state.nFailures = 0;
    }
    m_cv.notify_all();
}

CAuthThrottle::FAILURE CAuthThrottle::Fail(const std::u16string& strAddress, SOCKET hConnection) {
    FAILURE failure;
    {
        std::lock_guard lock(m_mutex);
        ADDRESS_STATE& state = m_mapAddresses[strAddress];
        const Clock::time_point now = Clock::now();
        state.bChecking = false;
        failure.nAddressFailures = ++state.nFailures;
        failure.nConnectionFailures = ++m_mapConnections[hConnection].nFailures;
        // The delay follows the address's count, so a new connection does not start again at the
        // shortest one. The answer and the next check become due at the same moment.
        failure.ulDelayMs = FailureDelayMs(m_timings, state.nFailures);
        failure.tAnswer = now + std::chrono::milliseconds(failure.ulDelayMs);
        state.tNotBefore = failure.tAnswer;
        state.tLastFailure = now;
    }
    m_cv.notify_all();
    return failure;
}

bool CAuthThrottle::WaitUntil(Clock::time_point tAnswer, SOCKET hConnection) {
    std::unique_lock lock(m_mutex);
    // Returns early only if the connection ends, which the result then tells.
    m_cv.wait_until(lock, tAnswer, [&] { return IsEndedLocked(hConnection); });
    return !IsEndedLocked(hConnection);
}

void CAuthThrottle::Cancel(SOCKET hConnection) {
    {
        std::lock_guard lock(m_mutex);
        m_mapConnections[hConnection].bCancelled = true;
    }
    m_cv.notify_all();
}

void CAuthThrottle::Forget(SOCKET hConnection) {
    std::shared_ptr<CThread> pWorker;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapConnections.find(hConnection);
        if (it == m_mapConnections.end()) return;
        it->second.bCancelled = true;
        pWorker = it->second.pWorker;
    }
    m_cv.notify_all();
    // The lock is free here because the worker needs it to notice the cancellation. A connection's
    // own worker must not call this, as it would wait for itself.
    if (pWorker) pWorker->Join();
    std::lock_guard lock(m_mutex);
    m_mapConnections.erase(hConnection);
}

void CAuthThrottle::Stop() {
    std::vector<std::shared_ptr<CThread>> aWorkers;
    {
        std::lock_guard lock(m_mutex);
        m_bStopped = true;
        for (auto& [hConnection, connection] : m_mapConnections)
            if (connection.pWorker) aWorkers.push_back(connection.pWorker);
    }
    m_cv.notify_all();
    // Joined from a copied list, after the lock is released, for the same reason as in Forget.
    for (const auto& pWorker : aWorkers) pWorker->Join();
}

size_t CAuthThrottle::AddressCount() {
    std::lock_guard lock(m_mutex);
    return m_mapAddresses.size();
}

}  // namespace orvex
