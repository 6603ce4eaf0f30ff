/*
 * Translates results of libusb and usbfs into the status codes of the protocol and the platform.
 * UsbdStatusOf answers for transfers and picks a table by the kind of result, since the same
 * number means different things in each. PlatformErrorOf answers for operations on a device and
 * goes through Cause, which first brings errno and libusb codes to common ground. Codes that no
 * table lists become a general failure, never success.
 */
#include "server/platform/linux/UsbStatusMap.h"

#include <libusb.h>

#include <cerrno>
#include <cstdlib>

#include "common/protocol/UrbLayout.h"
#include "server/platform/PlatformErrors.h"

namespace orvex {

namespace {

// Faults on the wire (CRC, bit stuffing, no handshake, time-outs the
// controller saw) are one class for a host driver: the device did not answer.
uint32_t UsbdOfTransferStatus(int iStatus) {
    switch (iStatus) {
    case LIBUSB_TRANSFER_COMPLETED: return USBD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED: return USBD_STATUS_CANCELED;
    case LIBUSB_TRANSFER_STALL: return USBD_STATUS_STALL_PID;
    case LIBUSB_TRANSFER_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_TRANSFER_OVERFLOW: return USBD_STATUS_DATA_OVERRUN;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_TIMED_OUT: return USBD_STATUS_DEV_NOT_RESPONDING;
    default: return USBD_STATUS_REQUEST_FAILED;
    }
}

// For calls that fail on their own account, before or instead of a transfer's status. Errors
// without a counterpart, such as LIBUSB_ERROR_BUSY, end in the default.
uint32_t UsbdOfLibusbError(int iError) {
    switch (iError) {
    case LIBUSB_SUCCESS: return USBD_STATUS_SUCCESS;
    case LIBUSB_ERROR_PIPE: return USBD_STATUS_STALL_PID;
    case LIBUSB_ERROR_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_OVERFLOW: return USBD_STATUS_DATA_OVERRUN;
    case LIBUSB_ERROR_TIMEOUT: return USBD_STATUS_DEV_NOT_RESPONDING;
    case LIBUSB_ERROR_INTERRUPTED: return USBD_STATUS_CANCELED;
    case LIBUSB_ERROR_INVALID_PARAM: return USBD_STATUS_INVALID_PARAMETER;
    // The endpoint or its interface is not part of what this process holds.
    case LIBUSB_ERROR_NOT_FOUND: return USBD_STATUS_INVALID_PIPE_HANDLE;
    case LIBUSB_ERROR_NOT_SUPPORTED: return USBD_STATUS_NOT_SUPPORTED;
    default: return USBD_STATUS_REQUEST_FAILED;
    }
}

uint32_t UsbdOfErrno(int iErrno) {
    // The kernel reports errors as negative numbers and errno holds them as positive ones; abs
    // lets both in, so -EPIPE and EPIPE are each a stall.
    switch (std::abs(iErrno)) {
    case 0: return USBD_STATUS_SUCCESS;
    case EPIPE: return USBD_STATUS_STALL_PID;
    case ENODEV:
    case ESHUTDOWN: return USBD_STATUS_DEVICE_GONE;
    // On a transfer these two are how the kernel marks an URB that was unlinked. CauseOf reads
    // ENOENT differently, as a device that is gone.
    case ENOENT:
    case ECONNRESET: return USBD_STATUS_CANCELED;
    case EOVERFLOW: return USBD_STATUS_DATA_OVERRUN;
    case EREMOTEIO: return USBD_STATUS_ERROR_SHORT_TRANSFER;
    case EPROTO:
    case EILSEQ:
    case ETIME:
    case ETIMEDOUT: return USBD_STATUS_DEV_NOT_RESPONDING;
    case EINVAL: return USBD_STATUS_INVALID_PARAMETER;
    default: return USBD_STATUS_REQUEST_FAILED;
    }
}

// The reasons PlatformErrorOf tells apart, whichever numbering the code came in.
enum class Cause { None, Access, Gone, Busy, Other };

// Expects an errno or a libusb code; any kind but Errno is read as libusb's, so PlatformErrorOf
// keeps transfer statuses away from it.
Cause CauseOf(UsbfsResultKind kind, int iCode) {
    if (kind == UsbfsResultKind::Errno) {
        switch (std::abs(iCode)) {
        case 0: return Cause::None;
        case EACCES:
        case EPERM: return Cause::Access;
        case ENOENT:
        case ENODEV:
        case ENXIO: return Cause::Gone;
        case EBUSY: return Cause::Busy;
        default: return Cause::Other;
        }
    }
    switch (iCode) {
    case LIBUSB_SUCCESS: return Cause::None;
    case LIBUSB_ERROR_ACCESS: return Cause::Access;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return Cause::Gone;
    case LIBUSB_ERROR_BUSY: return Cause::Busy;
    default: return Cause::Other;
    }
}

}  // namespace

uint32_t UsbdStatusOf(UsbfsResultKind kind, int iCode) {
    switch (kind) {
    case UsbfsResultKind::TransferStatus: return UsbdOfTransferStatus(iCode);
    case UsbfsResultKind::LibusbError: return UsbdOfLibusbError(iCode);
    case UsbfsResultKind::Errno: return UsbdOfErrno(iCode);
    }
    // Reached only if kind holds a value outside the enumeration.
    return USBD_STATUS_REQUEST_FAILED;
}

uint32_t PlatformErrorOf(UsbfsOperation operation, UsbfsResultKind kind, int iCode) {
    // A transfer status says nothing about why an operation on the device failed, so its code is
    // not looked at.
    const Cause cause = kind == UsbfsResultKind::TransferStatus ? Cause::Other : CauseOf(kind, iCode);
    if (cause == Cause::None) return ERROR_SUCCESS;
    // Giving a device back has answers of its own: ENODEV becomes ERROR_DEVICE_NOT_CONNECTED here
    // but ERROR_NO_SUCH_DEVINST for other operations, and EBUSY is a general failure instead of a
    // sharing violation.
    if (operation == UsbfsOperation::GiveBack)
        return cause == Cause::Gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
    switch (cause) {
    case Cause::Access: return ERROR_ACCESS_DENIED;
    case Cause::Gone: return ERROR_NO_SUCH_DEVINST;
    case Cause::Busy: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
    }
}

// Sysfs gives the speed as text in Mbit/s. It is compared as text because "1.5" is no whole
// number, and the newline must go first or nothing would match.
UsbDeviceSpeed SpeedOfSysfs(std::string_view strSpeed) {
    while (!strSpeed.empty() && (strSpeed.back() == '\n' || strSpeed.back() == ' ')) strSpeed.remove_suffix(1);
    if (strSpeed == "1.5") return UsbDeviceSpeed::Low;
    if (strSpeed == "12") return UsbDeviceSpeed::Full;
    if (strSpeed == "480") return UsbDeviceSpeed::High;
    if (strSpeed == "5000") return UsbDeviceSpeed::Super;
    // Both rates above 5000 share one value, so the caller cannot tell 10000 from 20000.
    if (strSpeed == "10000" || strSpeed == "20000") return UsbDeviceSpeed::SuperPlus;
    return UsbDeviceSpeed::Unknown;
}

// A speed that libusb does not know, or one newer than this list, becomes Unknown.
UsbDeviceSpeed SpeedOfLibusb(int iSpeed) {
    switch (iSpeed) {
    case LIBUSB_SPEED_LOW: return UsbDeviceSpeed::Low;
    case LIBUSB_SPEED_FULL: return UsbDeviceSpeed::Full;
    case LIBUSB_SPEED_HIGH: return UsbDeviceSpeed::High;
    case LIBUSB_SPEED_SUPER: return UsbDeviceSpeed::Super;
    case LIBUSB_SPEED_SUPER_PLUS: return UsbDeviceSpeed::SuperPlus;
    default: return UsbDeviceSpeed::Unknown;
    }
}

}  // namespace orvex
