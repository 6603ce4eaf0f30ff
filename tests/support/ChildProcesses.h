#pragma once
// Forked worker processes for multi-process tests. Every child waits at a
// gate until Release(), so they really run at the same time, then runs its
// function and ends with its result as exit status via _exit (no atexit
// handlers, no test framework, no buffers of the parent flushed twice). The
// child must not start threads (fork copies only the calling thread).

#include <sys/types.h>

#include <functional>
#include <vector>

namespace orvex::test {

class CChildProcesses {
public:
    CChildProcesses();
    // Kills and reaps any child still running.
    ~CChildProcesses();
    CChildProcesses(const CChildProcesses&) = delete;
    CChildProcesses& operator=(const CChildProcesses&) = delete;

    // Forks child number Count() running fn(index); false when fork fails.
    bool Spawn(std::function<int(int nIndex)> fn);
    int Count() const { return static_cast<int>(m_aPids.size()); }
    // Opens the gate for every child spawned so far.
    void Release();
    // Reaps without blocking; true when every child has ended.
    bool AllEnded();
    // Waits for every child; exit status per child, 128 + signal number for a
    // child killed by a signal.
    std::vector<int> WaitAll();

private:
    void Reap(size_t i, int status);

    int m_aGate[2] = {-1, -1};
    std::vector<pid_t> m_aPids;
    std::vector<int> m_aStatus;  // -1 while running
};

}  // namespace orvex::test
