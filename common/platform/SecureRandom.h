#pragma once
// Unpredictable bytes and a comparison that takes the same time wherever two
// secrets differ, for values a peer must not be able to guess or probe.

#include <cstddef>
#include <cstdint>

namespace orvex {

// Fills the buffer from the system's cryptographic generator. Any thread;
// false only when the generator could not be set up.
bool FillSecureRandom(uint8_t* pBuffer, size_t nBytes);

// True when both buffers hold the same bytes; its time does not depend on
// where they differ.
bool SameSecretBytes(const uint8_t* pA, const uint8_t* pB, size_t nBytes);

}  // namespace orvex
