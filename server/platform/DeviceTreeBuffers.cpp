/*
 * Copies UTF-16 values into caller buffers, either whole or not at all.
 */
#include <cstring>

#include "server/platform/DeviceTree.h"

namespace orvex {

uint32_t CopyPropertyValue(const std::u16string& strValue, void* pBuffer, uint32_t ulBufferBytes,
                           uint32_t* pulRequiredBytes) {
    const auto ulBytes = static_cast<uint32_t>(strValue.size() * 2);
    if (pulRequiredBytes != nullptr) *pulRequiredBytes = ulBytes;
    // A null buffer of size 0 is a size query: the required size has been stored above, and the
    // error says more room is needed.
    if (pBuffer == nullptr) return ulBufferBytes == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER;
    if (ulBufferBytes < ulBytes) return ERROR_INSUFFICIENT_BUFFER;
    auto* p = static_cast<uint8_t*>(pBuffer);
    // Writing the low byte first gives UTF-16LE on any host.
    for (size_t i = 0; i < strValue.size(); ++i) {
        p[2 * i] = static_cast<uint8_t>(strValue[i]);
        p[2 * i + 1] = static_cast<uint8_t>(strValue[i] >> 8);
    }
    return ERROR_SUCCESS;
}

uint32_t CopyInstanceId(const std::u16string& strId, char16_t* pBuffer, uint32_t ulBufferUnits) {
    // The extra unit is for the terminator: an ID of 3 units needs a buffer of 4.
    if (pBuffer == nullptr || ulBufferUnits < strId.size() + 1) return CR_BUFFER_SMALL;
    std::memcpy(pBuffer, strId.data(), strId.size() * sizeof(char16_t));
    pBuffer[strId.size()] = 0;
    return CR_SUCCESS;
}

}  // namespace orvex
