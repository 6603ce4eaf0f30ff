/*
 * Converts a control transfer's setup stage between UsbSetup and its little-endian wire form; p
 * must point at eight accessible bytes in either direction.
 */
#include "common/usb/UsbTypes.h"

#include "common/protocol/ByteOrder.h"

namespace orvex {

UsbSetup UsbSetup::FromBytes(const uint8_t* p) {
    UsbSetup s;
    s.bmRequestType = p[0];
    s.bRequest = p[1];
    s.wValue = GetU16(p + 2);
    s.wIndex = GetU16(p + 4);
    s.wLength = GetU16(p + 6);
    return s;
}

void UsbSetup::ToBytes(uint8_t* p) const {
    p[0] = bmRequestType;
    p[1] = bRequest;
    PutU16(p + 2, wValue);
    PutU16(p + 4, wIndex);
    PutU16(p + 6, wLength);
}

}  // namespace orvex
