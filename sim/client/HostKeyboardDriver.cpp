// HID keyboard: the host side of a boot or report-protocol keyboard, reading
// input reports from its interrupt IN endpoint for as long as it is plugged in.

#include <algorithm>

#include "common/protocol/UrbLayout.h"
#include "sim/client/HostClassDriver.h"

namespace orvex {

using namespace simhost;

namespace {
constexpr uint8_t kHidSetIdle = 0x0A;
constexpr uint16_t kUnknownReportDescriptorLength = 256;
constexpr uint32_t kMaxConsecutiveErrors = 8;
}  // namespace

EHostDeviceState RunKeyboardDriver(const CHostDriverContext& context) {
    CHostUsbDevice& device = context.device;
    const CSelectedPipe* pIn = FindPipe(context.intf, UsbdPipeTypeInterrupt, true);
    if (!pIn || pIn->usMaximumPacketSize == 0) {
        RecordError(context.recorder, 0, "HID interface without an interrupt IN pipe");
        return EHostDeviceState::Failed;
    }
    const uint16_t usInterface = context.intf.uchInterfaceNumber;

    // Report only on change; a device that does not support idle rates stalls this.
    device.ClassVendorRequest(URB_FUNCTION_CLASS_INTERFACE, false, kHidSetIdle, 0, usInterface, 0, nullptr);
    const uint16_t usReportLength =
        context.descriptor.usHidReportLength ? context.descriptor.usHidReportLength : kUnknownReportDescriptorLength;
    const CUrbResult report = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
                                                   USB_DESCRIPTOR_HID_REPORT, 0, usInterface, usReportLength);
    if (report.Ok())
        context.recorder.Update([&](CHostDeviceResult& res) {
            res.usReportDescriptorLength = static_cast<uint16_t>(report.ulActualLength);
        });

    const uint32_t ulInFlight = std::max<uint32_t>(1, context.options.ulKeyboardInFlight);
    uint32_t ulConsecutiveErrors = 0;
    bool bFailed = false;
    for (;;) {
        while (!bFailed && !device.IsStopping() && device.OutstandingTransfers() < ulInFlight) {
            uint64_t ullId = 0;
            if (!device.SubmitTransfer(pIn->ullPipeHandle, true, pIn->usMaximumPacketSize, nullptr, &ullId)) break;
        }
        uint64_t ullId = 0;
        CUrbResult result;
        if (!device.WaitAnyTransfer(&ullId, &result)) break;
        context.recorder.Update([](CHostDeviceResult& res) { ++res.ullTransfers; });
        if (result.Ok()) {
            ulConsecutiveErrors = 0;
            if (result.aData.empty()) continue;
            context.recorder.Update([&](CHostDeviceResult& res) {
                ++res.ullReportsReceived;
                if (res.aReports.size() < context.options.ulKeyboardMaxReports) res.aReports.push_back(result.aData);
            });
            continue;
        }
        if (device.IsStopping()) continue;  // the rest comes back cancelled
        if (!device.IsPresent()) break;
        RecordError(context.recorder, result.ulStatus, "keyboard report request failed");
        if (IsStallStatus(result.ulStatus)) device.ResetPipe(pIn->ullPipeHandle);
        if (++ulConsecutiveErrors >= kMaxConsecutiveErrors) {
            bFailed = true;
            device.RequestStop();
        }
    }
    // Whatever is still pending belongs to a device that went away or stopped.
    uint64_t ullId = 0;
    CUrbResult result;
    device.RequestStop();
    while (device.WaitAnyTransfer(&ullId, &result)) {
    }
    return bFailed ? EHostDeviceState::Failed : EHostDeviceState::Completed;
}

}  // namespace orvex
