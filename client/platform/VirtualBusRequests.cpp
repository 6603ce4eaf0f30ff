/*
 * Builds the bus requests as byte arrays and converts ID lists to and from the multi-string fields
 * of the plug-in request. Each builder starts from a zeroed buffer, so bytes it does not write,
 * such as the reserved part of an eject request, go out as zero. ReadBusMultiString gives back
 * what WriteBusMultiString wrote. OpenFirstVirtualBus builds nothing and only chains two platform
 * calls.
 */
#include "client/platform/VirtualBusRequests.h"

#include <cstring>

#include "common/protocol/ByteOrder.h"

namespace orvex {

namespace {
// All 260 units are copied, even past a terminator, so pszField must point to a full field and not
// just a short string. Null gives a zeroed field, which reads back as an empty list.
void CopyIdField(uint8_t* pDest, const char16_t* pszField) {
    for (uint32_t i = 0; i < BUS_ID_FIELD_UNITS; ++i)
        PutU16(pDest + 2 * i, pszField ? static_cast<uint16_t>(pszField[i]) : 0);
}
}  // namespace

BusPluginRequest BuildBusPluginRequest(uint32_t ulSerialNo, const char16_t* pszHardwareIds,
                                       const char16_t* pszCompatibleIds) {
    BusPluginRequest request{};
    PutU32(request.data() + busplugin::Size, BUS_PLUGIN_REQUEST_SIZE);
    PutU32(request.data() + busplugin::SerialNo, ulSerialNo);
    CopyIdField(request.data() + busplugin::HardwareIds, pszHardwareIds);
    CopyIdField(request.data() + busplugin::CompatibleIds, pszCompatibleIds);
    return request;
}

BusPluginRequest BuildBusPluginRequestFromIds(uint32_t ulSerialNo, const std::vector<std::u16string>& aHardwareIds,
                                              const std::vector<std::u16string>& aCompatibleIds) {
    BusPluginRequest request{};
    PutU32(request.data() + busplugin::Size, BUS_PLUGIN_REQUEST_SIZE);
    PutU32(request.data() + busplugin::SerialNo, ulSerialNo);
    // IDs that do not fit are dropped without any error to the caller.
    WriteBusMultiString(request.data() + busplugin::HardwareIds, BUS_ID_FIELD_BYTES, aHardwareIds);
    WriteBusMultiString(request.data() + busplugin::CompatibleIds, BUS_ID_FIELD_BYTES, aCompatibleIds);
    return request;
}

BusEjectRequest BuildBusEjectRequest(uint32_t ulSerialNo) {
    BusEjectRequest request{};
    PutU32(request.data() + buseject::Size, BUS_EJECT_REQUEST_SIZE);
    PutU32(request.data() + buseject::SerialNo, ulSerialNo);
    return request;
}

BusRegisterEventsRequest BuildBusRegisterEvents(uint32_t ulSerialNo, uint64_t ullEventHandle) {
    BusRegisterEventsRequest request{};
    PutU32(request.data() + busevents::SerialNo, ulSerialNo);
    // The handle starts at offset 4, which is not a multiple of 8, so it is not stored through a
    // cast 64-bit pointer.
    PutU64(request.data() + busevents::EventHandle, ullEventHandle);
    return request;
}

BusSerialInput BuildBusSerialInput(uint32_t ulSerialNo) {
    BusSerialInput input{};
    PutU32(input.data(), ulSerialNo);
    return input;
}

std::vector<uint8_t> BuildBusWriteRequest(uint32_t ulSerialNo, const void* pPacket, uint32_t ulLength) {
    std::vector<uint8_t> request(BUS_WRITE_HEADER_SIZE + static_cast<size_t>(ulLength));
    PutU32(request.data() + buswrite::SerialNo, ulSerialNo);
    // With length 0 pPacket may be null, and the request is just the four serial number bytes.
    if (ulLength) std::memcpy(request.data() + buswrite::Packet, pPacket, ulLength);
    return request;
}

// The units A, B, 0, C, 0, 0 give the two strings "AB" and "C". An odd last byte is ignored.
std::vector<std::u16string> ReadBusMultiString(const uint8_t* pField, size_t nBytes) {
    std::vector<std::u16string> aStrings;
    const size_t nUnits = nBytes / 2;
    std::u16string current;
    for (size_t i = 0; i < nUnits; ++i) {
        const char16_t ch = static_cast<char16_t>(GetU16(pField + 2 * i));
        if (ch != 0) {
            current.push_back(ch);
            continue;
        }
        if (current.empty()) return aStrings;
        aStrings.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next one.
        current.clear();
    }
    if (!current.empty()) aStrings.push_back(std::move(current));
    return aStrings;
}

void WriteBusMultiString(uint8_t* pField, size_t nBytes, const std::vector<std::u16string>& aStrings) {
    std::memset(pField, 0, nBytes);
    const size_t nUnits = nBytes / 2;
    size_t nPos = 0;
    // In a field of 8 units "AB" takes units 0 to 2, and "CDE" then needs 3 + 3 + 2 = 8, which
    // just fits. "CDEF" would not, and it would end the list: later, shorter strings are not
    // tried.
    for (const auto& str : aStrings) {
        // An empty string would read back as the end of the list, so nothing after it is written.
        if (str.empty()) break;
        // This string, its terminator and the final empty string must fit.
        if (nPos + str.size() + 2 > nUnits) break;
        for (char16_t ch : str) PutU16(pField + 2 * nPos++, static_cast<uint16_t>(ch));
        // Steps over the terminator, which the memset has already written.
        ++nPos;
    }
}

std::unique_ptr<IVirtualBusHandle> OpenFirstVirtualBus(IClientPlatform& platform, uint32_t* pulError) {
    uint32_t ulError = 0;
    std::string strPath;
    std::unique_ptr<IVirtualBusHandle> handle;
    // Opening is tried only once a path was found, so ulError comes from whichever step failed.
    if (platform.GetDeviceInterfacePath(GUID_DEVINTERFACE_VIRTUAL_BUS, 0, &strPath, &ulError))
        handle = platform.OpenDeviceInterface(strPath, &ulError);
    if (pulError) *pulError = handle ? 0 : ulError;
    return handle;
}

}  // namespace orvex
