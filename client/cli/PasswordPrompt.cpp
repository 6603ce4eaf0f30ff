#include "client/cli/PasswordPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace orvex::cli {

std::optional<std::string> PromptPassword(const std::string& strServer) {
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
    std::string strPassword;
    const bool bRead = static_cast<bool>(std::getline(std::cin, strPassword));
    if (bRestore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
    if (!bRead) return std::nullopt;
    return strPassword;
}

}  // namespace orvex::cli
