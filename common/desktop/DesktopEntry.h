#pragma once
// The autostart file that stands for a logon task or a Run value: a desktop
// entry (the freedesktop.org desktop entry format) whose Exec line starts
// the program with /Hide. Whatever the program's path or the entry's name
// hold, they stay one argument and one name: the path is quoted and escaped
// by the quoting rules and then the string rules of that format, and
// texts a desktop entry cannot hold (line breaks and other control
// characters, invalid UTF-8) are refused rather than altered.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The argument every registration starts the program with.
inline constexpr std::string_view kLogonArgument = "/Hide";

// A value of type string: backslash and the blank characters escaped.
// Nothing when the text holds a control character or is not UTF-8.
std::optional<std::string> EscapeDesktopString(std::string_view strText);
// strProgramPath as the first word of an Exec value: in double quotes, with
// '"', '`', '$' and '\' escaped for the quoting, '%' doubled for the field
// codes, and the string rules applied last. Nothing when the path cannot be
// held (see above) or is not absolute.
std::optional<std::string> QuoteExecProgram(std::string_view strProgramPath);
// The whole file: Type, Name, Exec = quoted program and /Hide, Terminal.
std::optional<std::string> BuildAutostartEntry(std::string_view strName, std::string_view strProgramPath);
// Whether strName can name "<name>.desktop" inside a folder: not empty, no
// '/', no control characters, not beginning with '.', valid UTF-8.
bool IsValidEntryName(std::string_view strName);

}  // namespace orvex
