/*
 * Forks workers that block on a shared pipe, the gate, until the parent closes its write end, then
 * collects their exit statuses. Spawn() adds a pid and a status of -1 at the same index;
 * AllEnded() and WaitAll() replace the -1 through Reap(), so each child is reaped once. The usual
 * order is Spawn() for each worker, Release(), then WaitAll(), which would block for good on
 * children still held at the gate.
 */
#include "tests/support/ChildProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace orvex::test {

CChildProcesses::CChildProcesses() {
    if (::pipe2(m_aGate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

CChildProcesses::~CChildProcesses() {
    Release();
    // Only unreaped children are killed; the pid of a reaped one may belong to another process by
    // now.
    for (size_t i = 0; i < m_aPids.size(); ++i)
        if (m_aStatus[i] < 0) ::kill(m_aPids[i], SIGKILL);
    WaitAll();
    if (m_aGate[0] >= 0) ::close(m_aGate[0]);
}

bool CChildProcesses::Spawn(std::function<int(int nIndex)> fn) {
    const int nIndex = Count();
    // Output still buffered here would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only the parent may hold the gate's write end, or it never opens.
        ::close(m_aGate[1]);
        char c;
        // Nothing is ever written to the gate, so the read returns 0, end of file, once the last
        // write end is closed. A child forked after Release() passes straight through.
        while (::read(m_aGate[0], &c, 1) < 0 && errno == EINTR) {
        }
        int nResult = 99;
        try {
            nResult = fn(nIndex);
        } catch (...) {
            // An exception must not unwind into the parent's test code, which the child has a copy
            // of.
            nResult = 98;
        }
        // _exit does not flush, so the child's own output would be lost without this.
        std::fflush(nullptr);
        ::_exit(nResult);
    }
    m_aPids.push_back(pid);
    m_aStatus.push_back(-1);
    return true;
}

void CChildProcesses::Release() {
    if (m_aGate[1] >= 0) {
        ::close(m_aGate[1]);
        m_aGate[1] = -1;
    }
}

void CChildProcesses::Reap(size_t i, int status) {
    m_aStatus[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool CChildProcesses::AllEnded() {
    bool bAll = true;
    // Goes on after finding a running child, so that every ended one is reaped in the same pass.
    for (size_t i = 0; i < m_aPids.size(); ++i) {
        if (m_aStatus[i] >= 0) continue;
        int status = 0;
        const pid_t r = ::waitpid(m_aPids[i], &status, WNOHANG);
        if (r == m_aPids[i])
            Reap(i, status);
        else
            bAll = false;
    }
    return bAll;
}

std::vector<int> CChildProcesses::WaitAll() {
    for (size_t i = 0; i < m_aPids.size(); ++i) {
        if (m_aStatus[i] >= 0) continue;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(m_aPids[i], &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == m_aPids[i])
            Reap(i, status);
        else
            m_aStatus[i] = 255;  // not our child any more
    }
    return m_aStatus;
}

}  // namespace orvex::test
