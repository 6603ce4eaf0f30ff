#pragma once
// The client's platform layer: how the client engine finds and talks to the
// virtual USB bus driver. The engine receives one IClientPlatform at start-up
// (sim or a real backend, chosen once by the program) and never learns which.
//
// Codes, buffers and sizes: client/platform/VirtualBusLayout.h.
// Error values: client/platform/BusErrors.h (namespace orvex::buserr).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/VirtualBusLayout.h"

namespace orvex {

// An open handle on the bus driver, like a file opened for reading and
// writing without sharing. Closing = destroying the object; devices plugged
// in through it stay plugged in (the driver keeps them until ejected).
class IVirtualBusHandle {
public:
    virtual ~IVirtualBusHandle() = default;

    // One synchronous device I/O control request.
    //
    // Thread: any; several threads may call at once on one handle (the
    // engine's attach, reader and receive threads do). Blocking: returns when
    // the driver has finished the request. No code waits for packets: an
    // empty queue answers size 0 at once. IOCTL_BUSENUM_EJECT_HARDWARE
    // returns only after the host side of that device has stopped (its
    // pending requests completed as cancelled, its threads ended), so it must
    // not be called from a thread of the host side.
    // Buffers: pIn/pOut are the caller's, read/written only during the call
    // and only within ulInLen/ulOutLen; either may be null when its length is 0.
    // Result: true on success with *pulReturned = bytes written to pOut.
    // False on failure with *pulReturned = 0 and *pulError set (either out
    // pointer may be null):
    //   ERROR_INVALID_FUNCTION     unknown code
    //   ERROR_INVALID_PARAMETER    input not of the code's size, or a size word
    //                              or packet length that disagrees with it,
    //                              or contents the driver refuses (a serial
    //                              number already plugged in, no hardware ID)
    //   ERROR_INSUFFICIENT_BUFFER  output too small (size query: < 4 bytes;
    //                              read: < the next packet); nothing consumed,
    //                              the packet stays queued
    //   ERROR_NO_SUCH_DEVICE       no virtual device with that serial number
    //                              (never plugged in, or ejected)
    //   ERROR_INVALID_HANDLE       registration names no live event
    //   ERROR_NO_MORE_ITEMS        read with an empty queue
    //   ERROR_NOT_FOUND            write of a completion that matches no
    //                              request of that device handed to the reader
    //
    // Per code (input / output):
    //   PLUGIN_HARDWARE  1048-byte plug-in request / none. The host side starts
    //                    enumerating the device at once; its packets queue up.
    //   EJECT_HARDWARE   16-byte eject request / none.
    //   REGISTER_EVENTS  12 bytes: serial, CEvent::HandleValue() / none. The
    //                    driver signals that event whenever it queues a packet
    //                    for the device, at registration when packets already
    //                    wait, and once at eject. It does not own the event;
    //                    an event destroyed meanwhile is simply not signalled.
    //                    A new registration replaces the previous one.
    //   GET_PACKET_SIZE  serial, 4 bytes / u32 size of the oldest queued
    //                    packet, 0 when none.
    //   READ_PACKET      serial, 4 bytes / the oldest queued packet, removed
    //                    from the queue; *pulReturned is its size.
    //   WRITE_PACKET     serial + one URB completion packet (word A 1, its
    //                    ulRequestId) / none. Completes that request.
    bool Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                 uint32_t* pulReturned, uint32_t* pulError = nullptr) {
        uint32_t ulReturned = 0;
        uint32_t ulError = 0;
        const bool bOk = DoControl(ulCode, pIn, ulInLen, pOut, ulOutLen, &ulReturned, &ulError);
        if (pulReturned) *pulReturned = bOk ? ulReturned : 0;
        if (pulError) *pulError = bOk ? 0 : ulError;
        return bOk;
    }

    // True when the driver sets a device's registered event outside its own
    // locks, so that the thread setting it may call the driver back at once
    // (the client then sends a queued request from the thread that queued it).
    virtual bool SignalsOutsideItsLocks() const { return false; }

    // READ_PACKET without a copy: the device's oldest queued packet is moved
    // into vecPacket (the driver may keep what it held as a spare buffer).
    // *pulSize is the packet's size whenever it is known. False with
    // *pulError: ERROR_NO_MORE_ITEMS when nothing is queued,
    // ERROR_INSUFFICIENT_BUFFER when the packet is larger than ulMaxSize (it
    // stays queued), otherwise as READ_PACKET fails (vecPacket then holds what
    // a short read returned). This default reads it through GET_PACKET_SIZE
    // and READ_PACKET.
    virtual bool TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket,
                            uint32_t* pulError, uint32_t* pulSize);
    // WRITE_PACKET without putting the serial number and the packet together
    // first; the same checks and results. This default does put them together.
    virtual bool WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength,
                                 uint32_t* pulError = nullptr);

protected:
    // Backends implement the contract above; both out pointers are never null.
    virtual bool DoControl(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                           uint32_t* pulReturned, uint32_t* pulError) = 0;
};

// Everything the client engine needs from its machine.
class IClientPlatform {
public:
    virtual ~IClientPlatform() = default;

    // The device path of the ulIndex-th present interface of the class (the
    // engine asks for index 0 only: further instances are ignored).
    // Thread: any. Blocking: no. Result: true with *pstrPath set; false with
    // *pulError = ERROR_NO_MORE_ITEMS when no interface of the class has that
    // index (no bus driver installed). Out pointers must not be null.
    virtual bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex,
                                        std::string* pstrPath, uint32_t* pulError) = 0;

    // Opens a device path for reading and writing, exclusively.
    // Thread: any. Blocking: no. Ownership: the caller owns the handle; it
    // stays usable after the platform object is gone (the driver then
    // reports every device as gone). Result: the handle, or null with
    // *pulError (must not be null) = ERROR_FILE_NOT_FOUND (no such path, or
    // the driver went away) or ERROR_SHARING_VIOLATION (a handle on it is open).
    virtual std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string& strPath, uint32_t* pulError) = 0;
};

}  // namespace orvex
