#pragma once
// A USB device as a stub driver runs URB packets on it: its configurations,
// the standard state changes, and transfers. The simulated devices and the
// machine's real devices (through usbfs) both implement it, so one URB runner
// serves both.

#include <cstdint>
#include <vector>

#include "common/protocol/UrbLayout.h"
#include "common/usb/UsbTypes.h"

namespace orvex {

// One endpoint of the current configuration, as a driver builds its pipe from it.
struct UsbEndpointInfo {
    uint8_t uchAddress = 0;     // with direction bit 0x80 for IN
    uint8_t uchAttributes = 0;  // transfer type in bits 0..1
    uint16_t usMaxPacketSize = 0;
    uint8_t uchInterval = 0;
};

struct UsbInterfaceInfo {
    uint8_t uchNumber = 0;
    uint8_t uchAlternateSetting = 0;
    uint8_t uchClass = 0;
    uint8_t uchSubClass = 0;
    uint8_t uchProtocol = 0;
    std::vector<UsbEndpointInfo> vecEndpoints;
};

// Thread safety: every method may be called from any thread, concurrently.
// Completions: a transfer's UsbCompletion is called exactly once, either
// before Submit returns or later on a thread of the target's (its event
// thread, or the thread that made it completable). It is never called while
// the target holds its own lock, so it may call back into the target.
class IUsbTarget {
public:
    virtual ~IUsbTarget() = default;

    // The alternate setting uchAlt of interface uchInterface in the
    // configuration whose bConfigurationValue is uchConfigValue, from the
    // device's descriptors; false when there is none. Does not block.
    virtual bool DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                                   UsbInterfaceInfo& info) const = 0;

    // Starts a transfer. ullId is the caller's tag, unique among its pending
    // transfers on this target; Cancel names it. Transfers on one endpoint
    // complete in submission order. Failures arrive through `done` with a
    // USBD status: STALL_PID for a stalled request or halted endpoint,
    // INVALID_PIPE_HANDLE for an endpoint outside the current configuration,
    // DEVICE_GONE once the device left. Does not block on the device.
    virtual void Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) = 0;
    // Asks the pending transfer ullId to end; it completes (once) either as
    // USBD_STATUS_CANCELED or, when it finished first, with its data. False
    // when it is not pending (never submitted or already completed).
    virtual bool Cancel(uint64_t ullId) = 0;
    // Completes every pending transfer of one endpoint with USBD_STATUS_CANCELED.
    virtual void AbortEndpoint(uint8_t uchEndpoint) = 0;

    // Standard state changes a driver makes outside a control transfer (the
    // URB functions SELECT_CONFIGURATION, SELECT_INTERFACE, RESET_PIPE). Each
    // answers false when the device refuses. Changing the configuration or
    // interface cancels the pending transfers of the endpoints it replaces.
    // SetConfiguration with the current value still sends the request (the
    // host means a reset of the device's state: halts cleared, toggles reset).
    // May block for the device's answer.
    virtual bool SetConfiguration(uint8_t uchValue) = 0;
    virtual bool SetInterface(uint8_t uchInterface, uint8_t uchAlt) = 0;
    virtual bool ClearHalt(uint8_t uchEndpoint) = 0;
    virtual uint8_t Configuration() const = 0;

    virtual UsbDeviceSpeed Speed() const = 0;
    // The bus's current (micro)frame counter, in frames; 0 when unknown.
    virtual uint32_t CurrentFrameNumber() const = 0;
};

}  // namespace orvex
