/*
 * Folds USBD status codes onto a handful of negative errnos in one stateless switch; several codes
 * share an errno, so the result can't be turned back into the status.
 */
#include "client/platform/linux/UsbdStatusErrno.h"

#include <cerrno>

#include "common/protocol/UrbLayout.h"

namespace orvex {

int32_t UsbdStatusToErrno(uint32_t ulStatus) {
    switch (ulStatus) {
        case USBD_STATUS_SUCCESS: return 0;
        // Class drivers clear a halt on -EPIPE; a stalled control request is the same signal.
        case USBD_STATUS_STALL_PID:
        case USBD_STATUS_ENDPOINT_HALTED: return -EPIPE;
        case USBD_STATUS_CANCELED: return -ECONNRESET;
        case USBD_STATUS_DEVICE_GONE: return -ENODEV;
        case USBD_STATUS_CRC: return -EILSEQ;
        case USBD_STATUS_DATA_OVERRUN:
        case USBD_STATUS_BUFFER_OVERRUN:
        case USBD_STATUS_BABBLE_DETECTED: return -EOVERFLOW;
        case USBD_STATUS_ERROR_SHORT_TRANSFER: return -EREMOTEIO;
        case USBD_STATUS_DEV_NOT_RESPONDING: return -ETIME;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_NOT_SUPPORTED: return -EINVAL;
        // Any status without a case of its own ends here, so an unlisted code is reported as a
        // failure and can't pass for success.
        default: return -EPROTO;
    }
}

}  // namespace orvex
