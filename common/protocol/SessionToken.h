#pragma once
// A resumable session's token: random, so that no other client can guess one
// and take over a held device.

#include <array>
#include <cstdint>

#include "common/protocol/Packet.h"

namespace orvex {

struct SESSION_TOKEN_VALUE {
    std::array<uint8_t, SESSION_TOKEN_BYTES> aBytes{};

    // A fresh token from the system's cryptographic generator; false (and an
    // all-zero token, which no session accepts) when it could not be made.
    static bool Generate(SESSION_TOKEN_VALUE& token);
    // All zero: no token (nothing issued, or generation failed).
    bool IsEmpty() const;
    // Compared in constant time: a peer cannot learn a token byte by byte.
    bool Matches(const uint8_t* pBytes) const;
};

}  // namespace orvex
