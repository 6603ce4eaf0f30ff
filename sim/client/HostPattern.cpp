/*
 * Generates a reproducible byte stream from a seed and a stream position, and compares received
 * data with it. Both functions draw on the same 64-bit word for each eight positions, so a stream
 * can be filled and checked in pieces of different sizes.
 */
#include "sim/client/HostPattern.h"

#include <cstring>

#include "common/protocol/ByteOrder.h"

namespace orvex::simhost {

namespace {
uint64_t PatternWord(uint64_t ullSeed, uint64_t ullWordIndex) {
    // splitmix64 finaliser
    uint64_t z = ullSeed + (ullWordIndex + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

void FillTestPattern(uint8_t* pData, size_t nBytes, uint64_t ullSeed, uint64_t ullPosition) {
    size_t i = 0;
    while (i < nBytes) {
        const uint64_t ullPos = ullPosition + i;
        const uint64_t ullWord = PatternWord(ullSeed, ullPos / 8);
        // Single bytes up to an 8-byte boundary, then whole words: 12 bytes from position 5 go as
        // three bytes, one word and one byte.
        if (ullPos % 8 == 0 && nBytes - i >= 8) {
            PutU64(pData + i, ullWord);
            i += 8;
        } else {
            pData[i] = static_cast<uint8_t>(ullWord >> (8 * (ullPos % 8)));
            ++i;
        }
    }
}

uint64_t CountPatternMismatches(const uint8_t* pData, size_t nBytes, uint64_t ullSeed, uint64_t ullPosition) {
    uint8_t auchExpected[4096];
    uint64_t ullMismatches = 0;
    for (size_t nDone = 0; nDone < nBytes;) {
        // 10000 bytes are checked as 4096, 4096 and 1808.
        const size_t n = nBytes - nDone < sizeof(auchExpected) ? nBytes - nDone : sizeof(auchExpected);
        FillTestPattern(auchExpected, n, ullSeed, ullPosition + nDone);
        if (std::memcmp(auchExpected, pData + nDone, n) != 0)
            for (size_t k = 0; k < n; ++k) ullMismatches += auchExpected[k] != pData[nDone + k];
        nDone += n;
    }
    return ullMismatches;
}

}  // namespace orvex::simhost
