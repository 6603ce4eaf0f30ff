/*
 * Turns registry-export text into a CProfileDocument and back. ParseProfileText strips comments,
 * headers and section lines itself, hands the text after '=' to ParseValueData, and stores each
 * result through SetValue, so a repeated name replaces the earlier value. FormatProfileText walks
 * the sections in stored order and writes values through FormatValue, whose quoting undoes what
 * ParseQuoted reads. The escapes of QuoteProfileString and ParseQuoted must therefore change
 * together. Name lookups go through ProfileNamesEqual, and a document's state is one vector of
 * sections searched from the front.
 */
#include "common/platform/ProfileFormat.h"

#include <utility>

namespace orvex {

namespace {
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderV4 = "REGEDIT4";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Longest line before a wrapping backslash is added, so a wrapped line can reach 79 characters.
constexpr size_t kWrapColumn = 78;
constexpr char kHexDigits[] = "0123456789abcdef";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// '\r' counts as blank, which is how CRLF files lose their CR when a line is trimmed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ProfileNamesEqual(s.substr(0, prefix.size()), prefix);
}

// Length of the valid UTF-8 sequence at the start of s (no overlongs, no
// surrogates, nothing above U+10FFFF); 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
    // Reads s[0] unchecked, so s must not be empty.
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t n;
    char32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms and F5 upwards only values past
    // U+10FFFF, so the ranges leave them out.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length. E0 80 80 decodes to 0, which is below 0x800 and so refused as
    // overlong.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void AppendHexByte(std::string& out, uint8_t b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    out.clear();
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves no room for a closing quote, so the string is
        // unterminated.
        if (pos >= s.size()) return false;
        const char e = s[pos];
        switch (e) {
            case '\\': out += '\\'; ++pos; break;
            case '"': out += '"'; ++pos; break;
            case 'n': out += '\n'; ++pos; break;
            case 'r': out += '\r'; ++pos; break;
            case 't': out += '\t'; ++pos; break;
            case 'x':
                // pos stands on the 'x', and both digits must lie inside s before they are read.
                if (pos + 2 < s.size() && HexValue(s[pos + 1]) >= 0 && HexValue(s[pos + 2]) >= 0) {
                    out += static_cast<char>(HexValue(s[pos + 1]) * 16 + HexValue(s[pos + 2]));
                    pos += 3;
                } else {
                    // Without two hex digits the backslash is kept as text. pos stays on the 'x',
                    // which the next turn of the loop adds as an ordinary character.
                    out += '\\';
                }
                break;
            // pos is not advanced here, so in "C:\data" the backslash is stored now and the 'd' on
            // the next turn.
            default: out += '\\'; break;
        }
    }
    return false;
}

// Takes 1 to nMaxDigits hex digits with no sign, prefix or blanks: "11bc" gives 4540. The limit
// must not exceed 8, or the shift would push digits out of value. On failure value may be partly
// written.
bool ParseHexNumber(std::string_view s, size_t nMaxDigits, uint32_t& value) {
    if (s.empty() || s.size() > nMaxDigits) return false;
    value = 0;
    for (const char c : s) {
        const int v = HexValue(c);
        if (v < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

// An empty list is valid and gives no bytes. A trailing comma is not: "01," leaves an empty last
// item, which ParseHexNumber refuses.
bool ParseByteList(std::string_view s, std::vector<uint8_t>& out) {
    out.clear();
    s = Trim(s);
    if (s.empty()) return true;
    for (;;) {
        const size_t comma = s.find(',');
        uint32_t b;
        // Two digits at most keep the number within a byte, so the cast below loses nothing. With
        // no comma left, substr takes the whole rest.
        if (!ParseHexNumber(Trim(s.substr(0, comma)), 2, b)) return false;
        out.push_back(static_cast<uint8_t>(b));
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

// Parses the text after '=' into value (its name already set).
bool ParseValueData(std::string_view s, ProfileValue& value) {
    if (!s.empty() && s[0] == '"') {
        size_t pos = 0;
        if (!ParseQuoted(s, pos, value.strText)) return false;
        // Only blanks may follow the closing quote; anything else fails the whole value.
        if (!Trim(s.substr(pos)).empty()) return false;
        value.eType = ProfileType::String;
        return true;
    }
    if (StartsWithNoCase(s, "dword:")) {
        if (!ParseHexNumber(s.substr(6), 8, value.ulInteger)) return false;
        value.eType = ProfileType::Integer;
        return true;
    }
    if (StartsWithNoCase(s, "hex:")) {
        if (!ParseByteList(s.substr(4), value.aBytes)) return false;
        value.eType = ProfileType::Binary;
        return true;
    }
    if (StartsWithNoCase(s, "hex(")) {
        const size_t close = s.find("):");
        if (close == std::string_view::npos) return false;
        // N is itself hexadecimal, so "hex(b):" is type 11. Up to eight digits cover every 32-bit
        // type number.
        if (!ParseHexNumber(s.substr(4, close - 4), 8, value.ulRawType)) return false;
        if (!ParseByteList(s.substr(close + 2), value.aBytes)) return false;
        // hex(3) is REG_BINARY spelled out.
        value.eType = value.ulRawType == 3 ? ProfileType::Binary : ProfileType::Other;
        return true;
    }
    return false;
}

// Splits text into lines without their LF; the last line may lack one.
class CLineReader {
public:
    explicit CLineReader(std::string_view text) : m_text(text) {}
    // The returned line is a view into the text given to the constructor, which must outlive it. A
    // CR is left in place for Trim.
    bool Next(std::string_view& line) {
        if (m_nPos >= m_text.size()) return false;
        const size_t lf = m_text.find('\n', m_nPos);
        const size_t end = lf == std::string_view::npos ? m_text.size() : lf;
        line = m_text.substr(m_nPos, end - m_nPos);
        // Steps over the LF, or one past the end when there is none, which is why the test above
        // is >= and not ==. "a\nb\n" gives two lines and no empty third one.
        m_nPos = end + 1;
        return true;
    }

private:
    std::string_view m_text;
    size_t m_nPos = 0;
};

// Appends one value, possibly over several lines. An unnamed value is written as @, matching the
// empty name the parser stores for it.
void FormatValue(std::string& out, const ProfileValue& v) {
    std::string line = v.strName.empty() ? std::string("@") : QuoteProfileString(v.strName);
    line += '=';
    switch (v.eType) {
        case ProfileType::Integer: {
            line += "dword:";
            // Writes all eight digits from the highest down, so 4540 becomes 000011bc.
            for (int shift = 28; shift >= 0; shift -= 4) line += kHexDigits[(v.ulInteger >> shift) & 0x0F];
            break;
        }
        case ProfileType::String:
            line += QuoteProfileString(v.strText);
            break;
        case ProfileType::Binary:
        case ProfileType::Other: {
            if (v.eType == ProfileType::Binary) {
                line += "hex:";
            } else {
                line += "hex(";
                bool bDigits = false;
                for (int shift = 28; shift >= 0; shift -= 4) {
                    const uint32_t d = (v.ulRawType >> shift) & 0x0F;
                    // Leading zeros are dropped, but a zero after the first digit is kept, and the
                    // last digit is written in any case: 7 gives "7", 0x10 gives "10", 0 gives
                    // "0".
                    if (d || bDigits || shift == 0) {
                        line += kHexDigits[d];
                        bDigits = true;
                    }
                }
                line += "):";
            }
            for (size_t i = 0; i < v.aBytes.size(); ++i) {
                // A byte takes three characters with its comma, the last byte two.
                const size_t nPiece = i + 1 < v.aBytes.size() ? 3 : 2;
                // The first byte stays on the name's line even if a long name has already passed
                // the limit. A full continuation line holds 25 bytes: 2 + 25 * 3 = 77, and another
                // piece would pass 78.
                if (i > 0 && line.size() + nPiece > kWrapColumn) {
                    out += line;
                    // The comma after the previous byte is already in line, so dropping the
                    // backslash and joining the lines gives back an unbroken list.
                    out += "\\\n";
                    line = "  ";
                }
                AppendHexByte(line, v.aBytes[i]);
                if (i + 1 < v.aBytes.size()) line += ',';
            }
            break;
        }
        case ProfileType::None:
            // Returns before anything reaches out, so a value without a type leaves no trace in
            // the text.
            return;
    }
    out += line;
    out += '\n';
}
}  // namespace

bool ProfileNamesEqual(std::string_view a, std::string_view b) {
    // Folding ASCII case does not change the length, so names of different length cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Section names are written between brackets without quotes or escapes, so a line feed would split
// the heading and a leading '-' would read as a deletion. ParseProfileText checks this before
// AddSection, which itself stores the name as given.
bool IsValidProfileSectionName(std::string_view strSection) {
    if (strSection.empty() || strSection[0] == '-') return false;
    for (const char c : strSection) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; as
        // unsigned they pass.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

const ProfileSection* CProfileDocument::FindSection(std::string_view strSection) const {
    for (const auto& section : m_aSections)
        if (ProfileNamesEqual(section.strName, strSection)) return &section;
    return nullptr;
}

// Shares the const search. The const_cast is allowed because this document is not const here. The
// pointer goes stale once sections are added or removed.
ProfileSection* CProfileDocument::FindSectionMutable(std::string_view strSection) {
    return const_cast<ProfileSection*>(std::as_const(*this).FindSection(strSection));
}

// Gives nullptr both for a missing section and for a missing value. The pointer is valid only
// until the document is next changed.
const ProfileValue* CProfileDocument::FindValue(std::string_view strSection,
                                                std::string_view strName) const {
    const ProfileSection* pSection = FindSection(strSection);
    if (!pSection) return nullptr;
    for (const auto& value : pSection->aValues)
        if (ProfileNamesEqual(value.strName, strName)) return &value;
    return nullptr;
}

void CProfileDocument::AddSection(std::string_view strSection) {
    if (!FindSection(strSection)) m_aSections.push_back(ProfileSection{std::string(strSection), {}});
}

void CProfileDocument::SetValue(std::string_view strSection, ProfileValue value) {
    // Must come first: it guarantees that the lookup below finds a section and can be
    // dereferenced.
    AddSection(strSection);
    ProfileSection& section = *FindSectionMutable(strSection);
    for (auto& existing : section.aValues) {
        if (ProfileNamesEqual(existing.strName, value.strName)) {
            // The stored spelling is moved into the new value before the old one is overwritten.
            // Setting "PORT" over "Port" changes the data and keeps "Port".
            value.strName = std::move(existing.strName);
            existing = std::move(value);
            return;
        }
    }
    section.aValues.push_back(std::move(value));
}

// An empty strName removes the unnamed value. The section stays, even when its last value goes.
bool CProfileDocument::DeleteValue(std::string_view strSection, std::string_view strName) {
    ProfileSection* pSection = FindSectionMutable(strSection);
    if (!pSection) return false;
    auto& values = pSection->aValues;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (ProfileNamesEqual(it->strName, strName)) {
            // erase invalidates the iterator, so the loop must be left at once.
            values.erase(it);
            return true;
        }
    }
    return false;
}

bool CProfileDocument::DeleteSection(std::string_view strSection) {
    for (auto it = m_aSections.begin(); it != m_aSections.end(); ++it) {
        if (ProfileNamesEqual(it->strName, strSection)) {
            m_aSections.erase(it);
            return true;
        }
    }
    return false;
}

std::string QuoteProfileString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            // A whole valid sequence is copied as it is. At an invalid byte the code falls through
            // and escapes just that byte, then tries again from the next one.
            if (const size_t n = Utf8SequenceLength(text.substr(i))) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
        }
        ++i;
        switch (c) {
            // Doubling the backslash keeps text that looks like an escape apart from a real one: a
            // stored \x41 is written \\x41 and reads back as four characters, not as "A".
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7F || b >= 0x80) {
                    out += "\\x";
                    AppendHexByte(out, b);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

ProfileParseResult ParseProfileText(std::string_view text) {
    ProfileParseResult result;
    // A byte order mark would otherwise stick to the first line and keep the header from matching.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    CLineReader lines(text);
    std::string_view raw;
    std::string strSection;  // empty: no section open
    std::string strName;
    std::string joined;
    while (lines.Next(raw)) {
        std::string_view line = Trim(raw);
        if (line.empty() || line[0] == ';') continue;
        // The header is matched exactly, on any line. Its absence does not stop reading; it only
        // leaves bHeader false.
        if (line == kHeader || line == kHeaderV4) {
            result.bHeader = true;
            continue;
        }
        if (line[0] == '[') {
            // Closes the open section before the heading is checked, so values under an unreadable
            // heading are skipped and not filed under the section before it.
            strSection.clear();
            if (line.back() != ']' || line.size() < 3) {
                ++result.nSkippedLines;
                continue;
            }
            const std::string_view name = line.substr(1, line.size() - 2);
            if (!IsValidProfileSectionName(name)) {
                ++result.nSkippedLines;
                continue;
            }
            strSection = name;
            // A heading that repeats an earlier name adds nothing; its values join the existing
            // section.
            result.doc.AddSection(strSection);
            continue;
        }
        if (line[0] != '"' && line[0] != '@') {
            ++result.nSkippedLines;
            continue;
        }
        size_t pos = 0;
        if (line[0] == '@') {
            strName.clear();
            pos = 1;
        } else if (!ParseQuoted(line, pos, strName)) {
            ++result.nSkippedLines;
            continue;
        }
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != '=') {
            ++result.nSkippedLines;
            continue;
        }
        std::string_view data = Trim(line.substr(pos + 1));
        // Byte lists continue on the next line after a trailing backslash.
        if (StartsWithNoCase(data, "hex") && !data.empty() && data.back() == '\\') {
            joined.assign(data.substr(0, data.size() - 1));
            bool bComplete = false;
            // Uses the same reader as the outer loop, so continuation lines are consumed here and
            // not parsed again as lines of their own. The first line without a trailing backslash,
            // even a blank one, ends the list.
            while (lines.Next(raw)) {
                const std::string_view next = Trim(raw);
                if (!next.empty() && next.back() == '\\') {
                    joined.append(next.substr(0, next.size() - 1));
                    continue;
                }
                joined.append(next);
                bComplete = true;
                break;
            }
            // The text ended while another line was still due. The whole list counts as one
            // skipped line.
            if (!bComplete) {
                ++result.nSkippedLines;
                continue;
            }
            // data now views joined, which must stay unchanged until ParseValueData is done.
            data = joined;
        }
        ProfileValue value;
        value.strName = strName;
        // The section is tested only after a wrapped list has been consumed, so a list outside any
        // section counts once, not once for each of its lines.
        if (strSection.empty() || !ParseValueData(data, value)) {
            ++result.nSkippedLines;
            continue;
        }
        result.doc.SetValue(strSection, std::move(value));
    }
    return result;
}

// Writes only what the document holds: comments and skipped lines of a parsed text do not come
// back.
std::string FormatProfileText(const CProfileDocument& doc) {
    std::string out(kHeader);
    out += "\n\n";
    for (const auto& section : doc.Sections()) {
        out += '[';
        out += section.strName;
        out += "]\n";
        for (const auto& value : section.aValues) FormatValue(out, value);
        out += '\n';
    }
    return out;
}

}  // namespace orvex
