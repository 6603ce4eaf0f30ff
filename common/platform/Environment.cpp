/*
 * Parses an environment variable with std::from_chars and touches the caller's value only once the
 * whole text has been accepted.
 */
#include "common/platform/Environment.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace orvex {

void ApplyEnvironmentMs(const char* pszName, uint32_t& ulValue) {
    const char* pszValue = std::getenv(pszName);
    if (!pszValue || !*pszValue) return;
    const char* pszEnd = pszValue + std::strlen(pszValue);
    uint32_t ulParsed = 0;
    const auto [pEnd, ec] = std::from_chars(pszValue, pszEnd, ulParsed);
    // For "250ms" parsing stops at the m, so pEnd differs from pszEnd and ulValue is kept.
    if (ec == std::errc() && pEnd == pszEnd) ulValue = ulParsed;
}

}  // namespace orvex
