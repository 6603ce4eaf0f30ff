#include "common/protocol/SessionToken.h"

#include "common/platform/SecureRandom.h"

namespace orvex {

bool SESSION_TOKEN_VALUE::Generate(SESSION_TOKEN_VALUE& token) {
    token.aBytes.fill(0);
    if (!FillSecureRandom(token.aBytes.data(), token.aBytes.size())) return false;
    // An all-zero draw would read as "no token"; it is one in 2^128, but cheap to rule out.
    if (token.IsEmpty()) token.aBytes[0] = 1;
    return true;
}

bool SESSION_TOKEN_VALUE::IsEmpty() const {
    const SESSION_TOKEN_VALUE empty;
    return SameSecretBytes(aBytes.data(), empty.aBytes.data(), aBytes.size());
}

bool SESSION_TOKEN_VALUE::Matches(const uint8_t* pBytes) const {
    return pBytes && !IsEmpty() && SameSecretBytes(aBytes.data(), pBytes, aBytes.size());
}

}  // namespace orvex
