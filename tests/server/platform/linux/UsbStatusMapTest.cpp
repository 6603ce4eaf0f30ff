/*
 * Tables fix how results from libusb and the kernel turn into the codes the rest of the server
 * speaks. A result is a kind plus a number, and the kind decides how the number is read. Transfer
 * results become USBD statuses, while Take and GiveBack results become Win32 errors that also
 * depend on the operation. The last test maps sysfs text and libusb constants to one speed
 * enumeration. A changed mapping shows up as a failing row with its kind and code.
 */
#include "server/platform/linux/UsbStatusMap.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>

#include "server/platform/PlatformErrors.h"

namespace orvex {
namespace {

// The kind is part of the key because the numbers overlap: -1 is LIBUSB_ERROR_IO as a libusb
// error, but the negated EPERM as an errno.
struct CUsbdRow {
    UsbfsResultKind kind;
    int iCode;
    // The status a client's driver sees. Codes without a closer match end as
    // USBD_STATUS_REQUEST_FAILED, for instance the unknown transfer status 77, so an unexpected
    // value never reads as success.
    uint32_t ulStatus;
};

// What a host driver must see for each way a transfer or call ends.
const CUsbdRow kUsbdRows[] = {
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_COMPLETED, USBD_STATUS_SUCCESS},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_CANCELLED, USBD_STATUS_CANCELED},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_STALL, USBD_STATUS_STALL_PID},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_NO_DEVICE, USBD_STATUS_DEVICE_GONE},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_OVERFLOW, USBD_STATUS_DATA_OVERRUN},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_ERROR, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_TIMED_OUT, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::TransferStatus, 77, USBD_STATUS_REQUEST_FAILED},
    {UsbfsResultKind::LibusbError, LIBUSB_SUCCESS, USBD_STATUS_SUCCESS},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_PIPE, USBD_STATUS_STALL_PID},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NO_DEVICE, USBD_STATUS_DEVICE_GONE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_OVERFLOW, USBD_STATUS_DATA_OVERRUN},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_TIMEOUT, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_INTERRUPTED, USBD_STATUS_CANCELED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_INVALID_PARAM, USBD_STATUS_INVALID_PARAMETER},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NOT_FOUND, USBD_STATUS_INVALID_PIPE_HANDLE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_IO, USBD_STATUS_REQUEST_FAILED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NO_MEM, USBD_STATUS_REQUEST_FAILED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_BUSY, USBD_STATUS_REQUEST_FAILED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_OTHER, USBD_STATUS_REQUEST_FAILED},
    {UsbfsResultKind::Errno, 0, USBD_STATUS_SUCCESS},
    {UsbfsResultKind::Errno, -EPIPE, USBD_STATUS_STALL_PID},
    {UsbfsResultKind::Errno, EPIPE, USBD_STATUS_STALL_PID},
    {UsbfsResultKind::Errno, -ENODEV, USBD_STATUS_DEVICE_GONE},
    {UsbfsResultKind::Errno, -ESHUTDOWN, USBD_STATUS_DEVICE_GONE},
    {UsbfsResultKind::Errno, -ENOENT, USBD_STATUS_CANCELED},
    {UsbfsResultKind::Errno, -ECONNRESET, USBD_STATUS_CANCELED},
    {UsbfsResultKind::Errno, -EOVERFLOW, USBD_STATUS_DATA_OVERRUN},
    {UsbfsResultKind::Errno, -EREMOTEIO, USBD_STATUS_ERROR_SHORT_TRANSFER},
    {UsbfsResultKind::Errno, -EPROTO, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::Errno, -EILSEQ, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::Errno, -ETIME, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::Errno, -ETIMEDOUT, USBD_STATUS_DEV_NOT_RESPONDING},
    {UsbfsResultKind::Errno, -EINVAL, USBD_STATUS_INVALID_PARAMETER},
    {UsbfsResultKind::Errno, -ENOMEM, USBD_STATUS_REQUEST_FAILED},
};

// Errno rows are mostly negative, the form in which the kernel reports URB results. EPIPE stands
// in the table with both signs and has to give the same stall status, so the mapping may not
// depend on the sign.
TEST(UsbStatusMapTest, EveryTransferEndMapsToItsUsbdStatus) {
    for (const CUsbdRow& row : kUsbdRows) {
        // The kind and code are printed because one assertion serves the whole table and the two
        // statuses alone would not identify the row.
        EXPECT_EQ(UsbdStatusOf(row.kind, row.iCode), row.ulStatus)
            << "kind " << static_cast<int>(row.kind) << " code " << row.iCode;
    }
}

// One failure with two answers, since the caller's next step differs. A busy device is a sharing
// violation for Take but a general failure for GiveBack.
struct CPlatformRow {
    UsbfsResultKind kind;
    int iCode;
    // Take tells apart denied access, a missing device and a device in use; the remaining failures
    // in the rows are ERROR_GEN_FAILURE.
    uint32_t ulTake;
    // GiveBack separates just success, a device that has gone and everything else, so EACCES and
    // EBUSY both give ERROR_GEN_FAILURE here.
    uint32_t ulGiveBack;
};

// Take and GiveBack answer only with the values their contract lists.
const CPlatformRow kPlatformRows[] = {
    {UsbfsResultKind::LibusbError, LIBUSB_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NO_DEVICE, ERROR_NO_SUCH_DEVINST, ERROR_DEVICE_NOT_CONNECTED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NOT_FOUND, ERROR_NO_SUCH_DEVINST, ERROR_DEVICE_NOT_CONNECTED},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_BUSY, ERROR_SHARING_VIOLATION, ERROR_GEN_FAILURE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_NO_MEM, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_IO, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_INVALID_PARAM, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    {UsbfsResultKind::LibusbError, LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    {UsbfsResultKind::Errno, 0, ERROR_SUCCESS, ERROR_SUCCESS},
    {UsbfsResultKind::Errno, EACCES, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE},
    {UsbfsResultKind::Errno, EPERM, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE},
    {UsbfsResultKind::Errno, ENOENT, ERROR_NO_SUCH_DEVINST, ERROR_DEVICE_NOT_CONNECTED},
    {UsbfsResultKind::Errno, ENODEV, ERROR_NO_SUCH_DEVINST, ERROR_DEVICE_NOT_CONNECTED},
    {UsbfsResultKind::Errno, ENXIO, ERROR_NO_SUCH_DEVINST, ERROR_DEVICE_NOT_CONNECTED},
    {UsbfsResultKind::Errno, EBUSY, ERROR_SHARING_VIOLATION, ERROR_GEN_FAILURE},
    {UsbfsResultKind::Errno, EIO, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    {UsbfsResultKind::TransferStatus, LIBUSB_TRANSFER_COMPLETED, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
};

// Both operations run on the same row, so a mapping that ignored the operation would fail wherever
// the columns differ, as for ENODEV. The TransferStatus row expects a failure although
// LIBUSB_TRANSFER_COMPLETED is 0, like success in the other kinds: the kind has to be looked at
// before the number.
TEST(UsbStatusMapTest, TakeAndGiveBackAnswerWithTheirContractValues) {
    for (const CPlatformRow& row : kPlatformRows) {
        EXPECT_EQ(PlatformErrorOf(UsbfsOperation::Take, row.kind, row.iCode), row.ulTake)
            << "kind " << static_cast<int>(row.kind) << " code " << row.iCode;
        EXPECT_EQ(PlatformErrorOf(UsbfsOperation::GiveBack, row.kind, row.iCode), row.ulGiveBack)
            << "kind " << static_cast<int>(row.kind) << " code " << row.iCode;
    }
}

// Sysfs text ends with a newline when read raw but not after a line read, so the rows carry both
// forms. Empty text, an unlisted rate such as 53.3 and an unlisted constant such as 99 have to
// give Unknown and not the nearest speed.
TEST(UsbStatusMapTest, SpeedsTakeTheKernelsNumbers) {
    const struct {
        const char* pszSysfs;
        int iLibusb;
        UsbDeviceSpeed speed;
    } rows[] = {
        {"1.5\n", LIBUSB_SPEED_LOW, UsbDeviceSpeed::Low},
        {"12", LIBUSB_SPEED_FULL, UsbDeviceSpeed::Full},
        {"480\n", LIBUSB_SPEED_HIGH, UsbDeviceSpeed::High},
        {"5000\n", LIBUSB_SPEED_SUPER, UsbDeviceSpeed::Super},
        {"10000\n", LIBUSB_SPEED_SUPER_PLUS, UsbDeviceSpeed::SuperPlus},
        {"", LIBUSB_SPEED_UNKNOWN, UsbDeviceSpeed::Unknown},
        {"53.3", 99, UsbDeviceSpeed::Unknown},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SpeedOfSysfs(row.pszSysfs), row.speed) << row.pszSysfs;
        EXPECT_EQ(SpeedOfLibusb(row.iLibusb), row.speed) << row.iLibusb;
    }
    // Stands outside the table because it concerns the sysfs side alone: 20000 has to fall into
    // the same speed as 10000.
    EXPECT_EQ(SpeedOfSysfs("20000\n"), UsbDeviceSpeed::SuperPlus);
}

}  // namespace
}  // namespace orvex
