#pragma once
// Builders for the bus driver's request buffers, and the ID multi-strings
// they carry. Pure byte work: no driver, no threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/VirtualBus.h"
#include "client/platform/VirtualBusLayout.h"

namespace orvex {

using BusPluginRequest = std::array<uint8_t, BUS_PLUGIN_REQUEST_SIZE>;
using BusEjectRequest = std::array<uint8_t, BUS_EJECT_REQUEST_SIZE>;
using BusRegisterEventsRequest = std::array<uint8_t, BUS_REGISTER_EVENTS_SIZE>;
using BusSerialInput = std::array<uint8_t, BUS_SERIAL_INPUT_SIZE>;

// Both ID fields are copied whole: BUS_ID_FIELD_UNITS code units each.
BusPluginRequest BuildBusPluginRequest(uint32_t ulSerialNo, const char16_t* pszHardwareIds,
                                       const char16_t* pszCompatibleIds);
// Same, from lists of IDs (each list cut to fit its field, always terminated).
// Named apart from the field form: a braced single literal would pick that one.
BusPluginRequest BuildBusPluginRequestFromIds(uint32_t ulSerialNo, const std::vector<std::u16string>& aHardwareIds,
                                              const std::vector<std::u16string>& aCompatibleIds);
BusEjectRequest BuildBusEjectRequest(uint32_t ulSerialNo);
BusRegisterEventsRequest BuildBusRegisterEvents(uint32_t ulSerialNo, uint64_t ullEventHandle);
BusSerialInput BuildBusSerialInput(uint32_t ulSerialNo);
// Serial number, then the packet bytes.
std::vector<uint8_t> BuildBusWriteRequest(uint32_t ulSerialNo, const void* pPacket, uint32_t ulLength);

// A multi-string: zero-terminated UTF-16LE strings one after the other,
// ended by an empty string. Reading stops at the empty string or at the end
// of the field, whichever comes first; a last string without terminator is
// cut at the field's end. Never reads past nBytes.
std::vector<std::u16string> ReadBusMultiString(const uint8_t* pField, size_t nBytes);
// Writes the strings into a field of nBytes, zero-filling the rest; strings
// that do not fit whole (with the final empty string) are left out.
void WriteBusMultiString(uint8_t* pField, size_t nBytes, const std::vector<std::u16string>& aStrings);

// Finds interface 0 of the bus's class and opens it. Null on failure with
// *pulError set (the platform's failure values).
std::unique_ptr<IVirtualBusHandle> OpenFirstVirtualBus(IClientPlatform& platform, uint32_t* pulError);

}  // namespace orvex
