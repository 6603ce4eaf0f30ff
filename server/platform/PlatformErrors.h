#pragma once
// Error codes of the server platform layer. The engine logs them with %X as
// it would log a system error, so they keep the values of the system codes
// the server was first written against. Every backend translates its own
// failures (errno, sysfs, the sim's faults) to these, once, at its edge.

#include <cstdint>

namespace orvex {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;    // unknown control code
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;      // no such device object, INF or stored INF
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;       // the node has no such property
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;  // device object already open
constexpr uint32_t ERROR_FILE_EXISTS = 80;        // the INF is already in the store
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;  // wrong buffer size, malformed packet, path too long
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;     // past the last member of a device set
constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;  // the device behind an open object is gone
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;  // no present device with that instance / hardware ID
constexpr uint32_t ERROR_NO_COMPATIBLE_DRIVERS = 0xE0000228;  // the INF offers no driver for the device

// Configuration-manager results (CONFIGRET), for the instance-ID read and
// the re-enumeration.
constexpr uint32_t CR_SUCCESS = 0x00;
constexpr uint32_t CR_FAILURE = 0x13;
constexpr uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
constexpr uint32_t CR_BUFFER_SMALL = 0x1A;
constexpr uint32_t CR_MACHINE_UNAVAILABLE = 0x31;

}  // namespace orvex
