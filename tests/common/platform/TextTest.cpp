/*
 * Checks the conversions between UTF-8 and UTF-16 and the helpers for fixed-size UTF-16 fields.
 * Valid text must survive both directions unchanged, while broken input must turn into U+FFFD
 * without swallowing the good characters around it. The field tests cover both ends of the buffer:
 * reading stops at a terminator or the field's end, and writing leaves room for a terminator and
 * fills the rest with zeros.
 */
#include "common/platform/Text.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvex {
namespace {

struct RoundTripCase {
    const char* pszName;
    std::string strUtf8;
    std::u16string strUtf16;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
    // in place of raw bytes.
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.pszName; }
};

class TextRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TextRoundTripTest, ConvertsBothWays) {
    const auto& c = GetParam();
    EXPECT_EQ(Utf8ToUtf16(c.strUtf8), c.strUtf16);
    EXPECT_EQ(Utf16ToUtf8(c.strUtf16), c.strUtf8);
}

// The cases sit at the borders of the encodings. U+1F600, for instance, takes four bytes in UTF-8
// and the pair D83D DE00 in UTF-16, since 0x1F600 - 0x10000 = 0xF600 splits into 0x3D and 0x200.
// The embedded NUL needs explicit lengths, because a string built from a plain literal would end
// at it.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextRoundTripTest,
    ::testing::Values(RoundTripCase{"Empty", "", u""},
                      RoundTripCase{"Ascii", "USB\\VID_046D", u"USB\\VID_046D"},
                      RoundTripCase{"TwoBytes", "\xC3\xA9", u"\u00E9"},
                      RoundTripCase{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC"},
                      RoundTripCase{"LastOfBmp", "\xEF\xBF\xBF", u"\uFFFF"},
                      RoundTripCase{"SurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                      RoundTripCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                      RoundTripCase{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct InvalidUtf8Case {
    const char* pszName;
    std::string strInput;
    std::u16string strExpected;
    friend void PrintTo(const InvalidUtf8Case& c, std::ostream* os) { *os << c.pszName; }
};

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(InvalidUtf8Test, BecomesReplacementCharacters) {
    EXPECT_EQ(Utf8ToUtf16(GetParam().strInput), GetParam().strExpected);
}

// Each bad byte gives its own U+FFFD, not each bad sequence: the cut-off E2 82 becomes two, and
// the overlong F0 82 82 AC becomes four. F4 90 80 80 would be 0x110000, one past the highest code
// point. The literals are split after some escapes because a following letter such as b would be
// read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Inputs, InvalidUtf8Test,
    ::testing::Values(InvalidUtf8Case{"InvalidByte", "a\xFF" "b", u"a\uFFFDb"},
                      InvalidUtf8Case{"StrayContinuation", "\x80", u"\uFFFD"},
                      InvalidUtf8Case{"CutAtEnd", "\xE2\x82", u"\uFFFD\uFFFD"},
                      InvalidUtf8Case{"CutMidText", "\xE2\x82" "A", u"\uFFFD\uFFFDA"},
                      InvalidUtf8Case{"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      InvalidUtf8Case{"OverlongNul", "\xC0\x80", u"\uFFFD\uFFFD"},
                      InvalidUtf8Case{"OverlongSlash3", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                      InvalidUtf8Case{"OverlongEuro4", "\xF0\x82\x82\xAC", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      InvalidUtf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      InvalidUtf8Case{"AboveMax", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(TextTest, LoneSurrogatesBecomeReplacementCharacters) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    EXPECT_EQ(Utf16ToUtf8(u"\xD83D"), kReplacement);                  // high at the end
    EXPECT_EQ(Utf16ToUtf8(u"\xDE00" "a"), kReplacement + "a");          // low alone
    EXPECT_EQ(Utf16ToUtf8(u"\xD83D" "a"), kReplacement + "a");          // high before no low
    // The first high surrogate is lost because another high one follows it, but the second must
    // still find its low partner.
    EXPECT_EQ(Utf16ToUtf8(u"\xD83D\xD83D\xDE00"), kReplacement + "\xF0\x9F\x98\x80");
}

// Exactly-sized heap fields, so a read past the field shows under ASan.
TEST(TextTest, ReadFixedFieldStopsAtTerminatorOrFieldEnd) {
    auto field = std::make_unique<char16_t[]>(4);
    const char16_t full[4] = {'a', 'b', 'c', 'd'};
    std::copy(full, full + 4, field.get());
    // The field is full and has no terminator, so only the length of 4 ends the read.
    EXPECT_EQ(ReadFixedUtf16(field.get(), 4), u"abcd");
    field[2] = 0;
    EXPECT_EQ(ReadFixedUtf16(field.get(), 4), u"ab");
    EXPECT_EQ(ReadFixedUtf16(field.get(), 0), u"");
}

TEST(TextTest, ReadFixedBytesIsLittleEndianAndIgnoresOddTail) {
    auto bytes = std::make_unique<unsigned char[]>(5);
    const unsigned char data[5] = {0xAC, 0x20, 'b', 0, 'c'};  // U+20AC, 'b', half a unit
    std::copy(data, data + 5, bytes.get());
    // AC 20 read low byte first is 0x20AC. The fifth byte has no partner and is left out.
    EXPECT_EQ(ReadFixedUtf16Bytes(bytes.get(), 5), u"\u20ACb");
    // Clearing both bytes makes the second unit a terminator. One zero byte alone would not, as
    // the 'b' unit above already contains one.
    bytes[2] = 0;
    bytes[3] = 0;
    EXPECT_EQ(ReadFixedUtf16Bytes(bytes.get(), 5), u"\u20AC");
    EXPECT_EQ(ReadFixedUtf16Bytes(bytes.get(), 1), u"");
}

TEST(TextTest, WriteFixedFieldCutsZeroFillsAndKeepsPairsWhole) {
    char16_t field[4];
    // Filling with 0xFFFF first makes each unit that the call fails to write show up in the
    // comparison.
    std::fill(field, field + 4, 0xFFFF);
    // Four units hold three characters and the terminator, so "abcdef" is cut to "abc".
    WriteFixedUtf16(field, 4, u"abcdef");
    EXPECT_EQ(std::u16string(field, 4), std::u16string(u"abc\0", 4));

    std::fill(field, field + 4, 0xFFFF);
    WriteFixedUtf16(field, 4, u"a");
    EXPECT_EQ(std::u16string(field, 4), std::u16string(u"a\0\0\0", 4));

    std::fill(field, field + 4, 0xFFFF);
    // A default-constructed view has a null data pointer and length 0; it must clear the field
    // like any empty text.
    WriteFixedUtf16(field, 4, std::u16string_view());
    EXPECT_EQ(std::u16string(field, 4), std::u16string(4, u'\0'));

    // Room for "ab" and half of the pair: the half is dropped.
    std::fill(field, field + 4, 0xFFFF);
    WriteFixedUtf16(field, 4, u"ab\xD83D\xDE00");
    EXPECT_EQ(std::u16string(field, 4), std::u16string(u"ab\0\0", 4));

    WriteFixedUtf16(nullptr, 0, u"x");  // nothing to write into, nothing written
}

}  // namespace
}  // namespace orvex
