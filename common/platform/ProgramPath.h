#pragma once
#include <string>

namespace orvex {

// Full path of the running program file (from /proc/self/exe); empty on failure.
std::string GetProgramFilePath();
// The folder that holds it, without a trailing slash.
std::string GetProgramDirectory();
// The program file's name without its folder ("Orvex-Server").
std::string GetProgramName();

}  // namespace orvex
