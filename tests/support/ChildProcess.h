/*
 * Spawns a program with its standard output on a pipe, and a background thread splits that output
 * into lines. The constructor builds the environment, starts the child and then the reader;
 * waiting calls sleep on a condition variable that the reader notifies after each chunk and at end
 * of output. The line list and the end flag are shared under one mutex, while the exit code
 * belongs to the thread that calls Wait(), Signal() and the destructor. Reaping happens only in
 * Wait(), which keeps the pid valid for signals until then.
 */
#pragma once
// A program run as a child process for end-to-end tests: its standard output
// is collected line by line (standard error goes to the test's own), the
// test waits for lines, sends signals and waits for the exit. A child still
// running when the object goes is killed. Header-only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvex::test {

// When the pipe or the spawn fails the object still exists, with Started() false, so a test should
// check that first.
class CChildProcess {
public:
    // argv[0] is the program's path; aEnvironment overrides or adds variables.
    CChildProcess(std::vector<std::string> aArgs, const std::map<std::string, std::string>& aEnvironment = {}) {
        int aPipe[2];
        if (pipe2(aPipe, O_CLOEXEC) != 0) return;
        // A map gives each variable one value, so an override replaces the inherited entry instead
        // of adding a second one.
        std::map<std::string, std::string> env;
        for (char** p = environ; *p; ++p) {
            const std::string entry = *p;
            const size_t nEq = entry.find('=');
            if (nEq != std::string::npos) env[entry.substr(0, nEq)] = entry.substr(nEq + 1);
        }
        for (const auto& [name, value] : aEnvironment) env[name] = value;
        std::vector<std::string> aEnvStrings;
        for (const auto& [name, value] : env) aEnvStrings.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        // argv and envp point into aArgs and aEnvStrings, so neither vector may change until
        // posix_spawn has returned.
        for (std::string& arg : aArgs) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (std::string& entry : aEnvStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output loses close-on-exec, while both original pipe ends keep
        // it and vanish when the program starts.
        posix_spawn_file_actions_adddup2(&actions, aPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The child starts with no signal blocked, whatever the test's threads block.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        // No PATH search is made. On failure the pid is reset so that later calls never signal or
        // wait for a meaningless process.
        if (posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end, or the reader would never see end of file. After
        // a failed spawn this also ends the reader at once.
        close(aPipe[1]);
        m_fdOut = aPipe[0];
        m_reader = std::thread([this] { ReadLoop(); });
    }
    ~CChildProcess() {
        // The child has to die before the join: the reader stays in read() for as long as the
        // child holds the pipe open.
        if (m_pid > 0 && !m_exitCode) {
            kill(m_pid, SIGKILL);
            Wait(30000);
        }
        if (m_reader.joinable()) m_reader.join();
        if (m_fdOut >= 0) close(m_fdOut);
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int nSignal) {
        // Once Wait() has reaped the child its pid may be reused, so nothing is sent after that.
        if (m_pid > 0 && !m_exitCode) kill(m_pid, nSignal);
    }

    // The first line (from nFrom on) that contains the text; waits for it.
    std::optional<std::string> WaitForLine(const std::string& strText, int nTimeoutMs = 20000, size_t nFrom = 0) {
        std::unique_lock lock(m_mutex);
        std::optional<std::string> found;
        // The predicate runs before the first sleep, so lines that have already arrived count. It
        // scans before looking at m_bEnded, so a match in the last output is still found, and a
        // child that has ended without one returns none without using up the time-out.
        m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
            for (size_t i = nFrom; i < m_aLines.size(); ++i)
                if (m_aLines[i].find(strText) != std::string::npos) {
                    found = m_aLines[i];
                    return true;
                }
            return m_bEnded;
        });
        return found;
    }
    // Index of the first line containing the text, or -1.
    int IndexOf(const std::string& strText) const {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < m_aLines.size(); ++i)
            if (m_aLines[i].find(strText) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    size_t CountLines(const std::string& strText) const {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const std::string& line : m_aLines) n += line.find(strText) != std::string::npos;
        return n;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_mutex);
        return m_aLines;
    }
    std::string Output() const {
        std::string text;
        // Lines() takes the lock itself; holding m_mutex here as well would deadlock.
        for (const std::string& line : Lines()) text += line + "\n";
        return text;
    }

    // The exit code (128 + signal for a signal), or none when still running after the time-out.
    std::optional<int> Wait(int nTimeoutMs = 30000) {
        // A child can be reaped only once, so the result is kept and later calls return it.
        if (m_exitCode) return m_exitCode;
        if (m_pid <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            int nStatus = 0;
            // Polled every 5 ms because waitpid has no time-out. The deadline is checked
            // afterwards, so even a time-out of 0 looks once.
            const pid_t r = waitpid(m_pid, &nStatus, WNOHANG);
            if (r == m_pid) {
                // A child killed by SIGKILL (9) gives 137.
                m_exitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
                return m_exitCode;
            }
            if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // Reads without the lock and takes it only to store, so a quiet child never blocks the query
    // methods.
    void ReadLoop() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fdOut, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(m_mutex);
            partial.append(buffer, static_cast<size_t>(n));
            // Text after the last newline waits for the next read: "ab\ncd" stores "ab" and keeps
            // "cd".
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                m_aLines.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            m_cv.notify_all();
        }
        std::lock_guard lock(m_mutex);
        // A final line without a newline is still reported.
        if (!partial.empty()) m_aLines.push_back(partial);
        m_bEnded = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_fdOut = -1;
    std::optional<int> m_exitCode;
    // Guards m_aLines and m_bEnded.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_aLines;
    bool m_bEnded = false;
    std::thread m_reader;
};

}  // namespace orvex::test
