#pragma once
// Error codes the client platform layer reports, with the values the
// platform's own system error codes have, so log lines print the familiar
// numbers. Kept in their own namespace so that another layer defining the
// same well-known names can be included next to this one.

#include <cstdint>

namespace orvex::buserr {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;       // unknown control code
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;         // no object under that path
constexpr uint32_t ERROR_INVALID_HANDLE = 6;         // event handle value names no live event
constexpr uint32_t ERROR_GEN_FAILURE = 31;           // the driver refused for its own reasons
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;     // already open elsewhere (exclusive)
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;     // wrong input size or contents
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;  // output buffer too small; nothing consumed
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;        // no interface of the class at that index
constexpr uint32_t ERROR_NO_SUCH_DEVICE = 433;       // no virtual device with that serial number
constexpr uint32_t ERROR_NOT_FOUND = 1168;           // no pending request with that identifier

}  // namespace orvex::buserr
