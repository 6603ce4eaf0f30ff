#pragma once
// The programs' test timings come from the environment: a variable holding a
// number of milliseconds replaces the program's own value. Any thread.

#include <cstdint>

namespace orvex {

// Sets ulValue from the variable when it holds a decimal number of
// milliseconds that fits in 32 bits and nothing else; otherwise (unset,
// empty, signs, blanks, too large) ulValue stays as it is.
void ApplyEnvironmentMs(const char* pszName, uint32_t& ulValue);

}  // namespace orvex
