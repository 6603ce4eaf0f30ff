#include "common/platform/SecureRandom.h"

#include <sodium.h>

namespace orvex {

bool FillSecureRandom(uint8_t* pBuffer, size_t nBytes) {
    // Safe to call any number of times, from any thread.
    if (sodium_init() < 0) return false;
    randombytes_buf(pBuffer, nBytes);
    return true;
}

bool SameSecretBytes(const uint8_t* pA, const uint8_t* pB, size_t nBytes) {
    return sodium_memcmp(pA, pB, nBytes) == 0;
}

}  // namespace orvex
