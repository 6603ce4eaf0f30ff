#pragma once
// Slows password guessing down. Every password check from one source address
// waits for its turn: until the delay of that address's last failure has
// passed and no other check from it runs, so parallel connections from one
// address cannot guess faster than one connection. A failure's answer waits
// out its delay, which doubles per failure in a row from the address, up to
// the cap of SERVER_TIMINGS. A success forgets the address's failures; so does
// ulAuthForgetMs without a failure.
//
// The waits never run on a receive thread (its connection's keep-alive answers
// must go on): a request that has to wait goes to its connection's queue, which
// a worker thread of that connection works off, one request after the other.
//
// Any thread; one short lock, never held while waiting. Waits end early when
// the connection is cancelled (closed) or the throttle is stopped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>

#include "common/platform/Thread.h"
#include "common/protocol/NetworkManager.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

class CAuthThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit CAuthThrottle(const SERVER_TIMINGS& timings) : m_timings(timings) {}

    // The delay before the answer to the nth failure in a row (n >= 1).
    static uint32_t FailureDelayMs(const SERVER_TIMINGS& timings, uint32_t nFailures);

    // The first empty password of a connection is the clients' "is a password
    // needed?" question: it is answered at once and not counted. True once
    // per connection.
    bool TakeProbe(SOCKET hConnection);
    // Waits for the address's turn; the caller then checks the password and
    // calls Succeed or Fail. False (stopped, connection cancelled): no check.
    bool BeginCheck(const std::u16string& strAddress, SOCKET hConnection);
    // The same without waiting: false when the address's turn has not come or
    // the connection still has queued requests (which go first).
    bool TryBeginCheck(const std::u16string& strAddress, SOCKET hConnection);
    void Succeed(const std::u16string& strAddress);
    struct FAILURE {
        uint32_t nAddressFailures = 0;     // in a row, from this address
        uint32_t nConnectionFailures = 0;  // on this connection
        uint32_t ulDelayMs = 0;
        Clock::time_point tAnswer;         // when the answer may go
    };
    FAILURE Fail(const std::u16string& strAddress, SOCKET hConnection);
    // Waits until tAnswer; false when stopped or cancelled meanwhile.
    bool WaitUntil(Clock::time_point tAnswer, SOCKET hConnection);

    // A request that waits: a password still to be checked, or a failure's answer.
    struct JOB {
        std::u16string strAddress;
        std::u16string strPassword;      // to check, when bAnswerOnly is false
        bool bAnswerOnly = false;
        FAILURE failure;                 // to answer, when bAnswerOnly
    };
    // Queues the job; when the connection has no worker, starts fnWorker on a
    // new thread (it takes the jobs with NextJob). False when no thread could
    // be started or the throttle is stopped: the job is dropped.
    bool Enqueue(SOCKET hConnection, JOB job, std::function<void()> fnWorker);
    // The worker's next job; none when the queue is empty (the worker must then
    // end) or the connection was cancelled.
    std::optional<JOB> NextJob(SOCKET hConnection);

    // The connection is closing: its waits end.
    void Cancel(SOCKET hConnection);
    // Once it is unlisted: waits for its worker, then forgets it. Never call
    // it with a lock held that the worker may take, nor on the worker.
    void Forget(SOCKET hConnection);
    // Ends every wait, now and later, and waits for every worker.
    void Stop();

    size_t AddressCount();

private:
    struct ADDRESS_STATE {
        uint32_t nFailures = 0;
        bool bChecking = false;
        Clock::time_point tNotBefore;
        Clock::time_point tLastFailure;
    };
    struct CONNECTION_STATE {
        uint32_t nFailures = 0;
        bool bProbed = false;
        bool bCancelled = false;
        std::deque<JOB> dqJobs;
        bool bWorking = false;            // a worker takes the jobs
        std::shared_ptr<CThread> pWorker;  // joined before the state goes
    };
    bool IsEndedLocked(SOCKET hConnection) const;
    void PruneLocked(Clock::time_point now);

    const SERVER_TIMINGS m_timings;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::u16string, ADDRESS_STATE> m_mapAddresses;  // under m_mutex
    std::map<SOCKET, CONNECTION_STATE> m_mapConnections;     // under m_mutex
    bool m_bStopped = false;                                  // under m_mutex
};

}  // namespace orvex
