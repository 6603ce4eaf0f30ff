#pragma once
// Asks for a server's password on the terminal, without echo.

#include <optional>
#include <string>

namespace orvex::cli {

// The typed password (UTF-8), or none when standard input is not a terminal,
// the input ended, or fdCancel (when >= 0) became readable: a stop ends the
// question at once.
std::optional<std::string> PromptPassword(const std::string& strServer, int fdCancel = -1);

}  // namespace orvex::cli
