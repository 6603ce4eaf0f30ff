#pragma once
// Driver device objects opened by name, and the stub driver's control
// interface on them. The codes and buffers are the stub's own, byte for byte.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/PlatformErrors.h"

namespace orvex {

// Stub driver control codes: device type 0x2A, buffered, read access.
constexpr uint32_t IOCTL_USBFUNC_REGISTER_EVENTS = 0x002A4010;
constexpr uint32_t IOCTL_USBFUNC_WRITE_PACKET = 0x002A4014;
constexpr uint32_t IOCTL_USBFUNC_GET_PACKET_SIZE = 0x002A4018;
constexpr uint32_t IOCTL_USBFUNC_READ_PACKET = 0x002A401C;

constexpr uint32_t STUB_REGISTER_EVENTS_INPUT_BYTES = 8;   // u64 LE: CEvent::HandleValue()
constexpr uint32_t STUB_GET_PACKET_SIZE_OUTPUT_BYTES = 4;  // u32 LE: ulDataSize

// Stub device objects are "\\.\kvdev<N>", N in decimal without leading zeros.
constexpr std::string_view STUB_DEVICE_NAME_PREFIX = "\\\\.\\kvdev";
std::string StubDeviceName(uint32_t ulNumber);
// True for a well-formed stub device name; gives its number.
bool ParseStubDeviceName(std::string_view name, uint32_t& ulNumber);

// An open device object; destroying it closes it. A handle may be used by
// several threads at once (the reader thread reads while a receive thread
// writes), but must not be destroyed while a Control call on it runs.
class IDeviceObjectHandle {
public:
    virtual ~IDeviceObjectHandle() = default;

    // One synchronous device I/O control request. pIn/pOut may be null only
    // with a size of 0; *pulReturned (may be null) receives the bytes written
    // to pOut. Never waits for the device: requests that the device cannot
    // finish yet are answered later through the driver's queue.
    //
    // The stub's contract:
    // - IOCTL_USBFUNC_REGISTER_EVENTS: input exactly 8 bytes, the handle value
    //   of an event (CEvent::HandleValue); the stub sets that event whenever
    //   it queues a packet, and at once if packets are already queued. A later
    //   registration replaces the event. ERROR_INVALID_HANDLE for a value that
    //   names no live event.
    // - IOCTL_USBFUNC_WRITE_PACKET: input one URB packet in the 64-bit layout
    //   whose length word equals ulInBytes (request or cancel); returns when
    //   the stub has taken it (its completion is queued now or later).
    // - IOCTL_USBFUNC_GET_PACKET_SIZE: output at least 4 bytes; returns 4, the
    //   size of the oldest queued packet, 0 when none is queued.
    // - IOCTL_USBFUNC_READ_PACKET: output exactly the size the query gave;
    //   copies the oldest packet and removes it from the queue.
    // Failures: ERROR_INVALID_FUNCTION (unknown code), ERROR_INVALID_PARAMETER
    // (wrong input size, malformed packet, null buffer, READ_PACKET output
    // larger than the packet), ERROR_INSUFFICIENT_BUFFER (output too small;
    // a READ_PACKET that fails keeps its packet), ERROR_NO_MORE_ITEMS
    // (READ_PACKET with nothing queued), ERROR_DEVICE_NOT_CONNECTED (the
    // device left: REGISTER and WRITE fail, completions already queued can
    // still be read).
    virtual uint32_t Control(uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut,
                             uint32_t ulOutBytes, uint32_t* pulReturned) = 0;

    // The oldest queued packet, taken off the queue without being copied: its
    // bytes are vecHead followed by vecData (either may come back empty; what
    // they held before is dropped). ERROR_NO_MORE_ITEMS when nothing is
    // queued; otherwise the failures of READ_PACKET. This default reads it
    // through GET_PACKET_SIZE and READ_PACKET.
    virtual uint32_t TakePacket(std::vector<uint8_t>& vecHead, std::vector<uint8_t>& vecData) {
        vecData.clear();
        uint8_t aSize[STUB_GET_PACKET_SIZE_OUTPUT_BYTES] = {};
        uint32_t ulReturned = 0;
        uint32_t ulError = Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, aSize, sizeof aSize, &ulReturned);
        if (ulError != ERROR_SUCCESS) return ulError;
        const uint32_t ulSize = ulReturned == sizeof aSize
                                    ? static_cast<uint32_t>(aSize[0] | aSize[1] << 8 | aSize[2] << 16 | aSize[3] << 24)
                                    : 0;
        if (ulSize == 0) return ERROR_NO_MORE_ITEMS;
        vecHead.resize(ulSize);
        ulError = Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, vecHead.data(), ulSize, &ulReturned);
        if (ulError == ERROR_SUCCESS && ulReturned != ulSize) ulError = ERROR_INVALID_PARAMETER;
        if (ulError != ERROR_SUCCESS) vecHead.clear();
        return ulError;
    }
};

class IDeviceObjects {
public:
    virtual ~IDeviceObjects() = default;

    // Opens a device object for reading and writing, exclusively, as an
    // existing object. Any thread; does not block. Failures:
    // ERROR_FILE_NOT_FOUND (no such object), ERROR_SHARING_VIOLATION (it is
    // open already), ERROR_INVALID_PARAMETER (empty name). On failure
    // `handle` stays empty.
    virtual uint32_t OpenDeviceObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) = 0;
};

}  // namespace orvex
