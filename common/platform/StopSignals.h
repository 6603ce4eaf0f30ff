#pragma once
// SIGINT and SIGTERM ask a headless program to end cleanly. They are blocked
// in every thread and taken by one watcher thread, so no engine thread is
// interrupted in the middle of a system call.

#include <atomic>
#include <functional>

#include "common/platform/Thread.h"

namespace orvex {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards; call it in main before any thread exists.
void BlockStopSignals();

// Calls pfnOnStop once, on its own thread, when SIGINT or SIGTERM arrives
// (BlockStopSignals must have run). The destructor ends the watch within a
// tenth of a second.
class CStopSignalWatcher {
public:
    explicit CStopSignalWatcher(std::function<void()> pfnOnStop);
    ~CStopSignalWatcher();
    CStopSignalWatcher(const CStopSignalWatcher&) = delete;
    CStopSignalWatcher& operator=(const CStopSignalWatcher&) = delete;

private:
    void Run();

    std::function<void()> m_pfnOnStop;
    std::atomic<bool> m_bStop{false};
    CThread m_thread;
};

}  // namespace orvex
