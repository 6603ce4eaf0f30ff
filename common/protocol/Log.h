#pragma once
// The diagnostic log: one "vxlog.txt" per run, written line by line.
// Whether a line reaches the file is decided by its level word alone.

#include <cstdint>
#include <string>

namespace orvex {

// Level word bits.
constexpr uint32_t LOG_WRITE = 0x01;
constexpr uint32_t LOG_ERROR = 0x02;
constexpr uint32_t LOG_INFO = 0x04;
constexpr uint32_t LOG_NETWORK = 0x08;
constexpr uint32_t LOG_PROTOCOL = 0x10;
constexpr uint32_t LOG_ENUM = 0x20;
constexpr uint32_t LOG_CHANNEL = 0x40;
constexpr uint32_t LOG_FRAMEWORK = 0x80;
constexpr uint32_t LOG_VIEW = 0x100;
constexpr uint32_t LOG_TRANSLATE = 0x200;

// The fixed component mask, tested against the level's low byte.
constexpr uint32_t LOG_COMPONENT_MASK = 0xD0;
// Longest line text; longer formatted messages are cut.
constexpr size_t LOG_MAX_LINE_CHARS = 259;

constexpr const char* LOG_FILE_NAME = "vxlog.txt";

// Opens the log next to the program (or under $XDG_STATE_HOME/Pellmarch/<program>/
// when that folder is not writable). Any failure leaves logging off; nothing is reported.
void OpenLogFile();
// Same, in the given folder; the file is created anew and held exclusively.
void OpenLogFileIn(const std::string& strDirectory);
void CloseLogFile();
bool IsLogOpen();
// The folder OpenLogFile would use for a program at this path.
std::string ChooseLogDirectory(const std::string& strProgramDir, const std::string& strProgramName);

// printf-style; %s arguments are UTF-8. Callable from any thread, before,
// during and after the log is open.
void LogMessage(uint32_t ulLevel, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvex
