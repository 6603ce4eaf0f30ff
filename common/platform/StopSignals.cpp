/*
 * Blocks the stop signals and lets a watcher thread collect them with sigtimedwait. Blocking and
 * waiting share StopSignalSet, so the two sets cannot drift apart.
 */
#include "common/platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace orvex {
namespace {

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CStopSignalWatcher::CStopSignalWatcher(std::function<void()> pfnOnStop) : m_pfnOnStop(std::move(pfnOnStop)) {
    m_thread.Start([this] { Run(); });
}

CStopSignalWatcher::~CStopSignalWatcher() {
    m_bStop.store(true);
    m_thread.Join();
}

void CStopSignalWatcher::Run() {
    const sigset_t set = StopSignalSet();
    // Polled, so that the destructor's stop is seen without a signal of its own.
    const timespec timeout{0, 100 * 1000 * 1000};
    while (!m_bStop.load()) {
        // Timeouts and interruptions return -1 and lead back to the m_bStop test. After one signal
        // the thread ends, so the callback cannot run twice.
        if (sigtimedwait(&set, nullptr, &timeout) > 0) {
            m_pfnOnStop();
            return;
        }
    }
}

}  // namespace orvex
