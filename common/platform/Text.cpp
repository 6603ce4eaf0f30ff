/*
 * Converts text between UTF-8 and UTF-16 and moves UTF-16 in and out of fixed-size, zero-padded
 * fields. Both conversions go through single code points and put U+FFFD in place of malformed
 * input, so they do not fail, but such input does not survive a round trip.
 */
#include "common/platform/Text.h"

#include <cstring>

namespace orvex {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Expects a valid code point; the caller has already replaced surrogates. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // The remaining 20 bits are split in two halves: U+1F600 leaves 0xF600, giving D83D and
        // DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (cp >> 10));
        out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
}
}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses that split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
            // ++i steps over the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // lone surrogate
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        size_t nExtra = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            nExtra = 1;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            nExtra = 2;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            nExtra = 3;
            cp = b0 & 0x07;
        } else {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        // The last byte of the sequence must lie inside text before any continuation byte is read.
        bool bValid = i + nExtra < text.size();
        for (size_t k = 1; bValid && k <= nExtra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                bValid = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms are refused: they would let "/" or NUL hide as other bytes.
        static constexpr char32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
        if (!bValid || cp < kMinForLength[nExtra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            AppendUtf16(out, kReplacement);
            // Only the lead byte is skipped, and reading resumes at the next one. A text ending in
            // a cut-off E2 82 therefore gives two replacement characters.
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += nExtra + 1;
    }
    return out;
}

// The field needs no terminator when it is full; nUnits bounds the scan.
std::u16string ReadFixedUtf16(const char16_t* field, size_t nUnits) {
    size_t n = 0;
    while (n < nUnits && field[n] != 0) ++n;
    return std::u16string(field, n);
}

// Reads little-endian units byte by byte, so the field needs no alignment and the host's byte
// order does not matter. An odd last byte is ignored.
std::u16string ReadFixedUtf16Bytes(const void* field, size_t nBytes) {
    const auto* p = static_cast<const unsigned char*>(field);
    std::u16string out;
    for (size_t i = 0; i + 1 < nBytes; i += 2) {
        const char16_t unit = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        if (unit == 0) break;
        out += unit;
    }
    return out;
}

void WriteFixedUtf16(char16_t* field, size_t nUnits, std::u16string_view text) {
    if (nUnits == 0) return;
    // Keeps one unit for the terminator: a field of 4 takes at most 3 units of text.
    size_t n = text.size() < nUnits - 1 ? text.size() : nUnits - 1;
    // A cut between the halves of a surrogate pair drops the dangling high half.
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    if (n > 0) std::memcpy(field, text.data(), n * sizeof(char16_t));
    // Clears the whole rest of the field, at least one unit, so no old content remains behind the
    // text.
    std::memset(field + n, 0, (nUnits - n) * sizeof(char16_t));
}

}  // namespace orvex
