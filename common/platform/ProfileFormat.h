#pragma once
/* The profile's file format, apart from any file: the text form of a
   registry export, UTF-8, LF line ends (CRLF is read too).

     Windows Registry Editor Version 5.00

     [ServerSetting]
     "Port"=dword:000011bc
     "Pwd"="text with \"quotes\" and \\ backslashes"
     "Blob"=hex:01,02,ff,\
       03,04
     @="the section's unnamed value"
*/
// Sections are bracket lines holding the plain section name. Names and string
// values are quoted; inside the quotes the export's escapes \\ and \" are
// joined by \n (LF), \r (CR), \t (TAB) and \xHH (any other control byte and
// every byte that is not part of valid UTF-8), so any byte string, NUL
// included, is stored losslessly and the file stays valid UTF-8. A backslash
// followed by anything else is read as a plain backslash, as a hand-written
// path like "C:\data" expects. Byte blocks are "hex:" lists, wrapped with a
// trailing backslash as the export does; other registry types ("hex(N):")
// are kept as they are so a rewrite does not lose them.
//
// Names of sections and values are compared without regard to ASCII letter
// case, as the registry compares them; the spelling first stored is kept.
//
// Reading never fails: a line that cannot be read (an unterminated quote, a
// value outside any section, a deletion mark "-", a bad number or byte list, a
// byte list cut off by the end of the file) is skipped and counted; the rest
// of the file is still read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

enum class ProfileType : uint8_t { None, Integer, String, Binary, Other };

struct ProfileValue {
    std::string strName;  // empty = the section's unnamed value ("@")
    ProfileType eType = ProfileType::None;
    uint32_t ulInteger = 0;       // Integer
    std::string strText;          // String
    std::vector<uint8_t> aBytes;  // Binary, Other
    uint32_t ulRawType = 0;       // Other: the registry type number N of hex(N)
};

struct ProfileSection {
    std::string strName;
    std::vector<ProfileValue> aValues;  // in file order
};

class CProfileDocument {
public:
    const std::vector<ProfileSection>& Sections() const { return m_aSections; }
    const ProfileSection* FindSection(std::string_view strSection) const;
    const ProfileValue* FindValue(std::string_view strSection, std::string_view strName) const;

    // Replaces a value in its place or appends it to its section; a missing
    // section is appended to the document.
    void SetValue(std::string_view strSection, ProfileValue value);
    // Appends an empty section unless one of that name exists.
    void AddSection(std::string_view strSection);
    // True when something was removed.
    bool DeleteValue(std::string_view strSection, std::string_view strName);
    bool DeleteSection(std::string_view strSection);

private:
    ProfileSection* FindSectionMutable(std::string_view strSection);

    std::vector<ProfileSection> m_aSections;
};

// ASCII case-insensitive equality, the rule for section and value names.
bool ProfileNamesEqual(std::string_view a, std::string_view b);
// A section name the file can hold: not empty, no control bytes, not starting
// with '-' (an export's deletion mark).
bool IsValidProfileSectionName(std::string_view strSection);

struct ProfileParseResult {
    CProfileDocument doc;
    size_t nSkippedLines = 0;  // lines that could not be read
    bool bHeader = false;      // the export's header line was seen
};
ProfileParseResult ParseProfileText(std::string_view text);
std::string FormatProfileText(const CProfileDocument& doc);

// The quoted form of a name or string value, quotes included.
std::string QuoteProfileString(std::string_view text);

}  // namespace orvex
