#pragma once
// The one place where text changes encoding. The wire and the records keep
// UTF-16LE (char16_t) in fixed-width fields; everything else is UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// Invalid input (lone surrogates; bad, cut-off or overlong UTF-8 sequences)
// becomes U+FFFD rather than failing.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Reads a zero-terminated UTF-16 string from a fixed field of nUnits code
// units; never reads past the field, terminated or not.
std::u16string ReadFixedUtf16(const char16_t* field, size_t nUnits);
// Same, for a field given as raw little-endian bytes (wire or driver buffers).
std::u16string ReadFixedUtf16Bytes(const void* field, size_t nBytes);
// Writes text into a fixed field of nUnits code units, cut so that the
// terminator always fits (never inside a surrogate pair), and zero-fills the rest.
void WriteFixedUtf16(char16_t* field, size_t nUnits, std::u16string_view text);

}  // namespace orvex
