#include "client/cli/PasswordPrompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvex::cli {

namespace {

// One line from standard input, byte by byte so that nothing past it is taken;
// none at the end of the input or when fdCancel is readable.
std::optional<std::string> ReadLine(int fdCancel) {
    std::string strLine;
    for (;;) {
        pollfd aFds[2] = {{STDIN_FILENO, POLLIN, 0}, {fdCancel, POLLIN, 0}};
        const int nReady = ::poll(aFds, fdCancel >= 0 ? 2 : 1, -1);
        if (nReady < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fdCancel >= 0 && (aFds[1].revents & (POLLIN | POLLHUP))) return std::nullopt;
        char ch = 0;
        const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (ch == '\n') return strLine;
        strLine += ch;
    }
}

}  // namespace

std::optional<std::string> PromptPassword(const std::string& strServer, int fdCancel) {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    std::fprintf(stderr, "Password for %s: ", strServer.c_str());
    std::fflush(stderr);
    termios saved{};
    const bool bRestore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (bRestore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<std::string> password = ReadLine(fdCancel);
    if (bRestore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
    return password;
}

}  // namespace orvex::cli
