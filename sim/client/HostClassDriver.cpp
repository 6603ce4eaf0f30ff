/*
 * Chooses the class driver for a configured interface from its class codes and the pipes it
 * offers, and supplies the pipe lookup, stall test and error recording as shared helpers.
 */
#include "sim/client/HostClassDriver.h"

#include <cstdio>

#include "common/protocol/UrbLayout.h"

namespace orvex {

namespace simhost {
const CSelectedPipe* FindPipe(const CSelectedInterface& intf, uint32_t ulPipeType, bool bIn) {
    for (const auto& pipe : intf.aPipes) {
        const bool bPipeIn = (pipe.uchEndpointAddress & 0x80) != 0;
        if (pipe.ulPipeType == ulPipeType && bPipeIn == bIn) return &pipe;
    }
    return nullptr;
}

bool IsStallStatus(uint32_t ulStatus) {
    return ulStatus == USBD_STATUS_STALL_PID || ulStatus == USBD_STATUS_ENDPOINT_HALTED;
}

// The status is overwritten on every call but the text is kept from the first, so after two
// failures strError describes the first and ulLastUsbdStatus holds the second.
void RecordError(IHostResultRecorder& recorder, uint32_t ulStatus, const char* pszWhat) {
    recorder.Update([&](CHostDeviceResult& result) {
        ++result.ullErrors;
        result.ulLastUsbdStatus = ulStatus;
        if (result.strError.empty()) {
            char szText[160];
            std::snprintf(szText, sizeof(szText), "%s (USBD status %08X)", pszWhat, ulStatus);
            result.strError = szText;
        }
    });
}
}  // namespace simhost

EHostDriver MatchClassDriver(const simhost::CSelectedInterface& intf) {
    using simhost::FindPipe;
    // Class codes alone are not enough: an 08/06/50 interface with bulk IN but no bulk OUT passes
    // none of the tests below and gets None.
    const bool bBulkPair =
        FindPipe(intf, UsbdPipeTypeBulk, true) != nullptr && FindPipe(intf, UsbdPipeTypeBulk, false) != nullptr;
    if (intf.uchClass == 0x08 && intf.uchSubClass == 0x06 && intf.uchProtocol == 0x50 && bBulkPair)
        return EHostDriver::MassStorage;
    if (intf.uchClass == 0x03 && FindPipe(intf, UsbdPipeTypeInterrupt, true) != nullptr) return EHostDriver::Keyboard;
    if (intf.uchClass == 0xFF && bBulkPair) return EHostDriver::Loopback;
    return EHostDriver::None;
}

}  // namespace orvex
