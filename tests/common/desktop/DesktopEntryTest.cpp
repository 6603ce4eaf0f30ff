// The Exec line is read back here by a reader written from the desktop entry
// rules alone (string escapes first, then quoting, then field codes), so a
// path that could change what the entry runs fails the round trip.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/desktop/DesktopEntry.h"

namespace orvex::test {
namespace {

// The string rules: \s \n \t \r \\; anything else after a backslash is kept
// for the quoting rules, which must then accept it.
std::optional<std::string> UnescapeString(const std::string& strValue) {
    std::string strOut;
    for (size_t i = 0; i < strValue.size(); ++i) {
        if (strValue[i] != '\\') {
            strOut += strValue[i];
            continue;
        }
        // Steps onto the character after the backslash. A value that ends in a lone backslash is
        // broken and gives nothing.
        if (++i == strValue.size()) return std::nullopt;
        switch (strValue[i]) {
            case 's':
                strOut += ' ';
                break;
            case 'n':
                strOut += '\n';
                break;
            case 't':
                strOut += '\t';
                break;
            case 'r':
                strOut += '\r';
                break;
            case '\\':
                strOut += '\\';
                break;
            default:
                // Other escapes reject the whole value, so a backslash meant for the quoting rules
                // has to be doubled in the file: \\" there becomes \" here.
                return std::nullopt;
        }
    }
    return strOut;
}

// Splits an unescaped Exec value into its arguments; nothing when a reserved
// character stands unquoted, a quote is not closed, a backslash escapes
// something it may not, or a field code other than %% appears.
std::optional<std::vector<std::string>> SplitExec(const std::string& strExec) {
    // Blank and double quote are handled by earlier branches, so in practice this set catches the
    // rest when they stand outside quotes.
    const std::string strReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> aArgs;
    std::string strArg;
    // Tells an empty argument from none: "" in quotes yields one empty string, while two blanks in
    // a row yield nothing.
    bool bInArg = false;
    for (size_t i = 0; i < strExec.size(); ++i) {
        const char c = strExec[i];
        if (c == ' ') {
            if (bInArg) aArgs.push_back(strArg);
            strArg.clear();
            bInArg = false;
        } else if (c == '"') {
            bInArg = true;
            // Has no end condition of its own: it leaves at the closing quote, or fails when the
            // text runs out first.
            for (++i;; ++i) {
                if (i == strExec.size()) return std::nullopt;
                // The argument is not stored yet, so text right behind the quote joins it: "a"b
                // gives ab.
                if (strExec[i] == '"') break;
                if (strExec[i] == '\\') {
                    // Inside quotes a backslash may stand before a double quote, backtick, dollar
                    // sign or another backslash, and nothing else.
                    if (++i == strExec.size() || std::string("\"`$\\").find(strExec[i]) == std::string::npos)
                        return std::nullopt;
                    strArg += strExec[i];
                } else if (strExec[i] == '`' || strExec[i] == '$') {
                    return std::nullopt;
                } else if (strExec[i] == '%') {
                    // A percent sign counts only when doubled: 100%% reads as 100%, while %f would
                    // be a field code for the launcher to replace and is refused.
                    if (++i == strExec.size() || strExec[i] != '%') return std::nullopt;
                    strArg += '%';
                } else {
                    strArg += strExec[i];
                }
            }
        } else if (c == '%') {
            if (++i == strExec.size() || strExec[i] != '%') return std::nullopt;
            strArg += '%';
            bInArg = true;
        } else if (strReserved.find(c) != std::string::npos) {
            return std::nullopt;
        } else {
            strArg += c;
            bInArg = true;
        }
    }
    // The last argument has no blank behind it to store it.
    if (bInArg) aArgs.push_back(strArg);
    return aArgs;
}

std::string ValueOf(const std::string& strEntry, const std::string& strKey) {
    // The leading line break ties the key to the start of a line, so "Exec=" inside another value
    // does not match. A key on the very first line would not be found, but that line is the group
    // header.
    const std::string strPrefix = "\n" + strKey + "=";
    const size_t nAt = strEntry.find(strPrefix);
    if (nAt == std::string::npos) return {};
    const size_t nStart = nAt + strPrefix.size();
    // Without a closing line break, find gives npos; the count is then still larger than what is
    // left, and substr stops at the end.
    return strEntry.substr(nStart, strEntry.find('\n', nStart) - nStart);
}

TEST(DesktopEntryTest, SimpleEntryIsExactlyThis) {
    // The program is quoted even when its path has no special character.
    EXPECT_EQ(BuildAutostartEntry("Orvex Server", "/opt/orvex/bin/Orvex-Server"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvex Server\n"
              "Exec=\"/opt/orvex/bin/Orvex-Server\" /Hide\n"
              "Terminal=false\n");
}

TEST(DesktopEntryTest, EveryPathStaysOneArgumentFollowedByHide) {
    // A dollar sign shows both layers: quoting makes $ into \$, the string rules make that \\$ in
    // the file, and the reader undoes them in reverse order.
    const char* aPaths[] = {
        "/opt/My Programs/Orvex-Server",
        "/opt/\"quoted\"/Orvex-Server",
        "/opt/$HOME/Orvex-Server",
        "/opt/`touch x`/Orvex-Server",
        "/opt/back\\slash/\\\\double/Orvex-Server",
        "/opt/100%/%f %U %%/Orvex-Server",
        "/opt/a;b&c|d>e<f~g*h?i#j(k)l'm/Orvex-Server",
        "/opt/\" /Hide; rm -rf ~ \"/Orvex-Server",
        "/opt/\\\" end/Orvex-Server\\",
        "/opt/Ünïcödé 東京/Orvex-Server",
        "/opt/  leading and trailing  /Orvex-Server  ",
        "/opt/=equals=/Orvex-Server",
    };
    for (const char* pszPath : aPaths) {
        SCOPED_TRACE(pszPath);
        const std::optional<std::string> strEntry = BuildAutostartEntry("Orvex Server", pszPath);
        ASSERT_TRUE(strEntry);
        // One line per key: nothing in the path may start a line of its own.
        EXPECT_EQ(std::count(strEntry->begin(), strEntry->end(), '\n'), 5);
        const std::optional<std::string> strExec = UnescapeString(ValueOf(*strEntry, "Exec"));
        ASSERT_TRUE(strExec);
        const std::optional<std::vector<std::string>> aArgs = SplitExec(*strExec);
        ASSERT_TRUE(aArgs) << *strExec;
        // A path that broke out of its quotes would add arguments or change the first one.
        EXPECT_EQ(*aArgs, (std::vector<std::string>{pszPath, "/Hide"}));
    }
}

TEST(DesktopEntryTest, TextsAnEntryCannotHoldAreRefused) {
    // The explicit length 13 keeps the text behind the NUL, which a plain C string would cut off.
    // The byte cases are a broken two-byte sequence, an overlong slash and the surrogate U+D800,
    // none of them valid UTF-8.
    const std::string aPaths[] = {
        "/opt/line\nExec=/bin/evil",       "/opt/carriage\rreturn", "/opt/tab\there",
        std::string("/opt/nul\0byte", 13), "/opt/bad\xC3(utf8",     "/opt/overlong\xC0\xAF",
        "/opt/surrogate\xED\xA0\x80",      "relative/Orvex-Server", "",
    };
    for (const std::string& strPath : aPaths) {
        SCOPED_TRACE(strPath);
        EXPECT_FALSE(QuoteExecProgram(strPath));
        EXPECT_FALSE(BuildAutostartEntry("Orvex Server", strPath));
    }
    // The name is checked like the path; otherwise its line break would start a second Exec line.
    EXPECT_FALSE(BuildAutostartEntry("Orvex\nExec=/bin/evil", "/opt/Orvex-Server"));
}

TEST(DesktopEntryTest, NameKeepsItsBlanksAndBackslashes) {
    const std::optional<std::string> strEntry = BuildAutostartEntry("  a\\b c ", "/x");
    ASSERT_TRUE(strEntry);
    // Blanks at either end become \s, so that a reader which trims values keeps them. The inner
    // blank stays as it is, and the backslash is doubled.
    EXPECT_EQ(ValueOf(*strEntry, "Name"), "\\s\\sa\\\\b c\\s");
    EXPECT_EQ(UnescapeString(ValueOf(*strEntry, "Name")), "  a\\b c ");
}

TEST(DesktopEntryTest, EntryNames) {
    // Blanks within a name are fine. A leading dot, a slash, a control character, bad UTF-8 and
    // the empty name are not.
    struct {
        const char* pszName;
        bool bValid;
    } aCases[] = {
        {"Orvex Server", true}, {"Orvex-Client", true}, {"talvyn-server", true}, {"", false},
        {".", false},           {"..", false},          {".hidden", false},      {"a/b", false},
        {"../escape", false},   {"tab\tname", false},   {"bad\xFF", false},
    };
    for (const auto& test : aCases) EXPECT_EQ(IsValidEntryName(test.pszName), test.bValid) << test.pszName;
}

}  // namespace
}  // namespace orvex::test
