/*
 * Checks the text form of stored settings, laid out like a registry export, by building documents
 * in memory, formatting them, parsing the text and comparing the values. Small helpers build one
 * typed value each, which the document files under a section and a value name. The parser is
 * expected to get through damaged input by skipping bad lines and counting them, so the tests
 * check that count as well as what was kept. Section and value names match without regard to case.
 */
#include "common/platform/ProfileFormat.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvex {
namespace {

// Fills only the field that belongs to the type, as the two helpers below do; the other fields
// keep their defaults.
ProfileValue Integer(std::string name, uint32_t v) {
    ProfileValue value;
    value.strName = std::move(name);
    value.eType = ProfileType::Integer;
    value.ulInteger = v;
    return value;
}
ProfileValue Text(std::string name, std::string v) {
    ProfileValue value;
    value.strName = std::move(name);
    value.eType = ProfileType::String;
    value.strText = std::move(v);
    return value;
}
ProfileValue Bytes(std::string name, std::vector<uint8_t> v) {
    ProfileValue value;
    value.strName = std::move(name);
    value.eType = ProfileType::Binary;
    value.aBytes = std::move(v);
    return value;
}

TEST(ProfileFormatTest, WritesTheRegistryExportForm) {
    CProfileDocument doc;
    doc.SetValue("ServerSetting", Integer("Port", 4540));
    doc.SetValue("ServerSetting", Text("Password", "text with \"quotes\" and \\ backslashes"));
    doc.SetValue("ServerSetting", Bytes("Blob", {0x01, 0x02, 0xFF}));
    doc.SetValue("Empty", Bytes("", {}));
    // 4540 is 0x11bc, written as eight lower-case hex digits. A value with an empty name is
    // written as @, and a blank line follows each section, including the last.
    EXPECT_EQ(FormatProfileText(doc),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[ServerSetting]\n"
              "\"Port\"=dword:000011bc\n"
              "\"Password\"=\"text with \\\"quotes\\\" and \\\\ backslashes\"\n"
              "\"Blob\"=hex:01,02,ff\n"
              "\n"
              "[Empty]\n"
              "@=hex:\n"
              "\n");
}

// Strings and names survive a write and a read whatever bytes they hold, and
// every value stays on one line.
TEST(ProfileFormatTest, StringsRoundTripLosslessly) {
    const std::string texts[] = {
        "",
        "text with \"quotes\" and \\ backslashes\\",
        "line 1\nline 2\r\nline 3\r",
        "tab\there",
        "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xF0\x9F\x98\x80",
        std::string("nul\0inside", 10),
        "\x01\x1F\x7F",
        "bad utf-8 \xFF\xFE \xC0\xAF \xED\xA0\x80 \xE2\x82",
        "C:\\new\\x41\\path\\",
        "\\x4 \\q \\",
    };
    CProfileDocument doc;
    int n = 0;
    // The numbered suffix keeps the names distinct and gives the empty text a name too: "#0". The
    // same odd bytes are thus tried in names as well as in values.
    for (const auto& text : texts) doc.SetValue("S", Text(text + "#" + std::to_string(n++), text));
    const std::string file = FormatProfileText(doc);
    // Raw carriage returns and NULs must not reach the file, so texts holding them have to be
    // written in another form and restored on reading.
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);

    const ProfileParseResult parsed = ParseProfileText(file);
    EXPECT_EQ(parsed.nSkippedLines, 0u);
    EXPECT_TRUE(parsed.bHeader);
    // The counter restarts so that the same names are built again in the same order.
    n = 0;
    for (const auto& text : texts) {
        const std::string name = text + "#" + std::to_string(n++);
        const ProfileValue* p = parsed.doc.FindValue("S", name);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->strName, name);
        EXPECT_EQ(p->strText, text);
    }
}

TEST(ProfileFormatTest, HandWrittenBackslashesStayPlain) {
    // As file text the value is C:\data\x4\" between quotes. Only the backslash before the inner
    // quote escapes something; those before d and x4 stay as typed, which keeps hand-edited paths
    // intact.
    const auto parsed = ParseProfileText("[S]\n\"Path\"=\"C:\\data\\x4\\\"\"\n");
    ASSERT_NE(parsed.doc.FindValue("S", "Path"), nullptr);
    EXPECT_EQ(parsed.doc.FindValue("S", "Path")->strText, "C:\\data\\x4\"");
}

TEST(ProfileFormatTest, LongBlocksWrapAndReadBack) {
    std::vector<uint8_t> block(3139);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    CProfileDocument doc;
    doc.SetValue("ServerSetting", Bytes("Device#0", block));
    doc.SetValue("ServerSetting", Integer("DevCacheSize", 1));
    const std::string file = FormatProfileText(doc);
    std::istringstream lines(file);
    std::string line;
    size_t nLines = 0;
    while (std::getline(lines, line)) {
        // Holds for every line, so the wrapping has to count the value name at the start as well
        // as the bytes.
        EXPECT_LE(line.size(), 80u) << line;
        ++nLines;
    }
    // 3139 bytes at three characters each, two digits and a comma, make about 9400 characters,
    // which need at least 117 lines of 80.
    EXPECT_GT(nLines, 100u);
    const auto parsed = ParseProfileText(file);
    EXPECT_EQ(parsed.nSkippedLines, 0u);
    ASSERT_NE(parsed.doc.FindValue("ServerSetting", "Device#0"), nullptr);
    EXPECT_EQ(parsed.doc.FindValue("ServerSetting", "Device#0")->aBytes, block);
    // This value follows the long block, so finding it shows that the joined lines ended in the
    // right place.
    EXPECT_EQ(parsed.doc.FindValue("ServerSetting", "DevCacheSize")->ulInteger, 1u);
}

TEST(ProfileFormatTest, MalformedLinesAreSkippedAndTheRestRead) {
    // Mixes good lines with broken ones, using CRLF ends and a leading byte order mark. A and B to
    // E must survive; the comment line is neither kept nor counted as skipped.
    const std::string file =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\"BeforeAnySection\"=dword:00000001\r\n"
        "[Good]\r\n"
        "\"A\"=dword:0000000a\r\n"
        "\"NoEquals\"\r\n"
        "\"Unterminated=dword:00000001\r\n"
        "\"TooLong\"=dword:123456789\r\n"
        "\"NotHex\"=dword:xyz\r\n"
        "\"BadList\"=hex:01,zz\r\n"
        "\"BadByte\"=hex:100\r\n"
        "\"EmptyByte\"=hex:01,,02\r\n"
        "\"Deleted\"=-\r\n"
        "\"Trailing\"=\"x\" junk\r\n"
        "\"Unknown\"=qword:1\r\n"
        "garbage\r\n"
        "; a comment\r\n"
        "  \"B\" = \"spaced\"  \r\n"
        "\"C\"=hex:01,\\\r\n"
        "  02,03\r\n"
        "[-Deleted Section]\r\n"
        "\"Lost\"=dword:00000001\r\n"
        "[]\r\n"
        "[Unclosed\r\n"
        "[Good]\r\n"
        "\"D\"=hex(2):41,00,00,00\r\n"
        "\"E\"=hex(3):05\r\n"
        "\"Cut\"=hex:01,\\\r\n";
    const auto parsed = ParseProfileText(file);
    EXPECT_TRUE(parsed.bHeader);
    // One value before any section, eleven bad lines after A from NoEquals to garbage, the deleted
    // section and the value under it, two bad headers, and the hex list cut off at the end: 1 + 11
    // + 2 + 2 + 1 = 17.
    EXPECT_EQ(parsed.nSkippedLines, 17u);
    const ProfileSection* good = parsed.doc.FindSection("Good");
    ASSERT_NE(good, nullptr);
    // The second [Good] header continues the first section, so D and E join A, B and C in file
    // order.
    ASSERT_EQ(good->aValues.size(), 5u);
    EXPECT_EQ(good->aValues[0].ulInteger, 10u);
    EXPECT_EQ(good->aValues[1].strText, "spaced");
    EXPECT_EQ(good->aValues[2].aBytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(good->aValues[3].eType, ProfileType::Other);
    // hex(3) is read as the same type as plain hex, while hex(2) above is kept as Other.
    EXPECT_EQ(good->aValues[4].eType, ProfileType::Binary);
    EXPECT_EQ(parsed.doc.Sections().size(), 1u);

    // Values of types this store does not use are written back as they were.
    EXPECT_NE(FormatProfileText(parsed.doc).find("\"D\"=hex(2):41,00,00,00\n"), std::string::npos);
}

TEST(ProfileFormatTest, GarbageNeverBreaksParsing) {
    std::string junk;
    // A fixed formula and not random numbers, so a failure can be repeated exactly.
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + i / 7) & 0xFF);
    // Each tail stops the file in the middle of something, such as an open header, an open string
    // or a backslash that promises another line.
    const std::string tails[] = {"[", "\"", "\"a\"=", "\"a\"=hex:", "\"a\"=\"\\", "\"a\"=hex:1,\\", "@"};
    for (const auto& tail : tails) {
        const auto parsed = ParseProfileText("[S]\n" + junk + "\n" + tail);
        EXPECT_GT(parsed.nSkippedLines, 0u);
    }
}

TEST(ProfileFormatTest, NamesMatchWithoutCaseAndKeepTheirPlace) {
    CProfileDocument doc;
    doc.SetValue("ServerSetting", Integer("Port", 1));
    doc.SetValue("ServerSetting", Integer("Name", 2));
    doc.SetValue("serversetting", Text("PORT", "now a string"));
    ASSERT_EQ(doc.Sections().size(), 1u);
    // Refers to data inside the document, so it is used only before the deletions below.
    const auto& values = doc.Sections()[0].aValues;
    ASSERT_EQ(values.size(), 2u);
    // The first spelling and position stay, while type and content come from the later call.
    EXPECT_EQ(values[0].strName, "Port");
    EXPECT_EQ(values[0].eType, ProfileType::String);
    EXPECT_EQ(values[1].strName, "Name");
    EXPECT_TRUE(doc.DeleteValue("SERVERSETTING", "port"));
    // The first deletion already removed it under another spelling, so there is nothing left to
    // delete.
    EXPECT_FALSE(doc.DeleteValue("ServerSetting", "Port"));
    EXPECT_TRUE(doc.DeleteSection("serverSetting"));
    EXPECT_TRUE(doc.Sections().empty());
}

TEST(ProfileFormatTest, SectionNamesTheFileCannotHoldAreRefused) {
    // An empty header is skipped on reading, a leading minus marks a deletion, and a line break
    // would split the header in two.
    for (const char* name : {"", "-Deleted", "line\nbreak", "cr\r", "tab\t", "del\x7F"})
        EXPECT_FALSE(IsValidProfileSectionName(name)) << name;
    for (const char* name : {"ServerSetting", "Server#0", "Client Settings", "a]b", "[x", "\xC3\xA9"})
        EXPECT_TRUE(IsValidProfileSectionName(name)) << name;
    CProfileDocument doc;
    doc.SetValue("a]b", Integer("x", 1));
    // A closing bracket inside the name is allowed because the reader must not end the name at the
    // first one it meets.
    EXPECT_NE(ParseProfileText(FormatProfileText(doc)).doc.FindValue("a]b", "x"), nullptr);
}

}  // namespace
}  // namespace orvex
