// orvex-client-cli: the client without a desktop, on the same engine,
// profile (Pellmarch/Orvex-Client) and log as the desktop client. The
// command line and the output lines are described in kCliHelp.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "client/cli/CliClient.h"
#include "client/cli/CliOptions.h"
#include "common/platform/Thread.h"

namespace {

using namespace orvex;

// Waits for SIGINT or SIGTERM (blocked in every thread) and queues Stop.
class CSignalWatcher {
public:
    explicit CSignalWatcher(cli::CCliEventQueue& queue) : m_queue(queue) {
        m_thread.Start([this] { Run(); });
    }
    ~CSignalWatcher() {
        m_bStop = true;
        m_thread.Join();
    }

private:
    void Run() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        const timespec timeout{0, 100 * 1000 * 1000};
        while (!m_bStop) {
            if (sigtimedwait(&set, nullptr, &timeout) > 0) {
                m_queue.Post(cli::CCliEvent{});  // Stop
                return;
            }
        }
    }

    cli::CCliEventQueue& m_queue;
    std::atomic<bool> m_bStop{false};
    CThread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    cli::CCliOptions options;
    std::string strError;
    if (!cli::ParseCliOptions(argc, argv, options, strError)) {
        std::fprintf(stderr, "orvex-client-cli: %s\n\n%s", strError.c_str(), cli::kCliHelp);
        return cli::kExitUsage;
    }
    if (options.bHelp) {
        std::fputs(cli::kCliHelp, stdout);
        return cli::kExitOk;
    }
    cli::ApplyTestTimings(options);

    // Blocked before any thread starts, so that only the watcher receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    cli::CCliClient client(std::move(options));
    int nExit;
    {
        CSignalWatcher watcher(client.Queue());
        nExit = client.Run();
    }
    return nExit;
}
