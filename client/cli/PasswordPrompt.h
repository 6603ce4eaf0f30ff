#pragma once
// Asks for a server's password on the terminal, without echo.

#include <optional>
#include <string>

namespace orvex::cli {

// The typed password (UTF-8), or none when standard input is not a terminal
// or the input ended.
std::optional<std::string> PromptPassword(const std::string& strServer);

}  // namespace orvex::cli
