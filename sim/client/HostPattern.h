#pragma once
// Test data whose every byte depends on its position in the stream and on a
// seed, so that data read from the wrong place, or left from an earlier run,
// does not verify.

#include <cstddef>
#include <cstdint>

namespace orvex::simhost {

void FillTestPattern(uint8_t* pData, size_t nBytes, uint64_t ullSeed, uint64_t ullPosition);
// Bytes that differ from the pattern at that position.
uint64_t CountPatternMismatches(const uint8_t* pData, size_t nBytes, uint64_t ullSeed, uint64_t ullPosition);

}  // namespace orvex::simhost
