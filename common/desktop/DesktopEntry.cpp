/*
 * Builds the text of an autostart desktop entry from a name and a program path.
 * BuildAutostartEntry escapes the name and quotes the path, and yields nothing if either is
 * refused. Both go through EscapeDesktopString, which holds the checks for control characters and
 * UTF-8, so neither can start a new line in the entry.
 */
#include "common/desktop/DesktopEntry.h"

#include <cstdint>

namespace orvex {

namespace {

bool IsValidUtf8(std::string_view strText) {
    size_t i = 0;
    while (i < strText.size()) {
        const auto c = static_cast<uint8_t>(strText[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t nMore = 0;
        uint32_t ulCode = 0;
        uint32_t ulMin = 0;
        if ((c & 0xE0) == 0xC0) {
            nMore = 1, ulCode = c & 0x1F, ulMin = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            nMore = 2, ulCode = c & 0x0F, ulMin = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            nMore = 3, ulCode = c & 0x07, ulMin = 0x10000;
        } else {
            return false;
        }
        // The lead byte counts too, hence <=: a text ending in E2 82 has 2 bytes left where 3 are
        // needed, and is refused before the loop reads past the end.
        if (strText.size() - i <= nMore) return false;
        for (size_t k = 1; k <= nMore; ++k) {
            const auto cNext = static_cast<uint8_t>(strText[i + k]);
            if ((cNext & 0xC0) != 0x80) return false;
            // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            ulCode = (ulCode << 6) | (cNext & 0x3F);
        }
        // ulMin refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in
        // one byte.
        if (ulCode < ulMin || ulCode > 0x10FFFF || (ulCode >= 0xD800 && ulCode <= 0xDFFF)) return false;
        i += nMore + 1;
    }
    return true;
}

bool HasControlCharacter(std::string_view strText) {
    for (char c : strText) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
        // without the cast all non-ASCII text would be refused.
        const auto u = static_cast<uint8_t>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> EscapeDesktopString(std::string_view strText) {
    if (HasControlCharacter(strText) || !IsValidUtf8(strText)) return std::nullopt;
    // Readers drop blanks around '=' (and some at the line's end), so blanks
    // at either end are written as \s.
    size_t nFirst = 0;
    while (nFirst < strText.size() && strText[nFirst] == ' ') ++nFirst;
    size_t nEnd = strText.size();
    while (nEnd > nFirst && strText[nEnd - 1] == ' ') --nEnd;
    std::string strOut;
    strOut.reserve(strText.size() + 8);
    // Only outer blanks change: " a b " becomes \sa b\s. In a text of blanks alone nFirst reaches
    // the end, so each one is written as \s.
    for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        if (c == '\\')
            strOut += "\\\\";
        else if (c == ' ' && (i < nFirst || i >= nEnd))
            strOut += "\\s";
        else
            strOut += c;
    }
    return strOut;
}

std::optional<std::string> QuoteExecProgram(std::string_view strProgramPath) {
    if (strProgramPath.empty() || strProgramPath.front() != '/') return std::nullopt;
    std::string strQuoted = "\"";
    for (char c : strProgramPath) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                // This backslash is doubled again by the string rules at the end: $ becomes \$
                // here and \\$ in the file, and a single backslash ends up as four.
                strQuoted += '\\';
                strQuoted += c;
                break;
            case '%':
                strQuoted += "%%";
                break;
            default:
                strQuoted += c;
                break;
        }
    }
    strQuoted += '"';
    // The value now begins and ends with a double quote, so blanks at the end of the path are
    // inside it and stay as they are.
    return EscapeDesktopString(strQuoted);
}

bool IsValidEntryName(std::string_view strName) {
    return !strName.empty() && strName.front() != '.' && strName.find('/') == std::string_view::npos &&
           !HasControlCharacter(strName) && IsValidUtf8(strName);
}

std::optional<std::string> BuildAutostartEntry(std::string_view strName, std::string_view strProgramPath) {
    const std::optional<std::string> strEscapedName = EscapeDesktopString(strName);
    const std::optional<std::string> strProgram = QuoteExecProgram(strProgramPath);
    if (!strEscapedName || !strProgram) return std::nullopt;
    std::string strEntry = "[Desktop Entry]\n";
    strEntry += "Type=Application\n";
    strEntry += "Name=" + *strEscapedName + "\n";
    strEntry += "Exec=" + *strProgram + " " + std::string(kLogonArgument) + "\n";
    strEntry += "Terminal=false\n";
    return strEntry;
}

}  // namespace orvex
