#pragma once
// The host stack's class drivers. Each drives one configured interface
// purely through USB requests and the descriptors and pipes it was given,
// so it would drive a real device of its class the same way.

#include <cstdint>

#include "sim/client/HostDescriptors.h"
#include "sim/client/HostDeviceResult.h"
#include "sim/client/HostStackOptions.h"
#include "sim/client/HostUrb.h"
#include "sim/client/HostUsbDevice.h"

namespace orvex {

struct CHostDriverContext {
    CHostUsbDevice& device;
    const simhost::CSelectedInterface& intf;
    const simhost::CUsbInterfaceInfo& descriptor;  // the same interface as its descriptors describe it
    const CHostStackOptions& options;
    IHostResultRecorder& recorder;
    uint64_t ullSeed;  // this run's pattern seed
};

// Mass storage: class 8, SCSI transparent (6), bulk-only (0x50), bulk IN+OUT.
// HID (class 3) with an interrupt IN pipe: the keyboard driver.
// Vendor-specific (0xFF) with bulk IN+OUT: the loopback driver.
EHostDriver MatchClassDriver(const simhost::CSelectedInterface& intf);

// Each returns Completed or Failed, having recorded its figures; the caller
// reports Removed instead when the device was stopped or ejected meanwhile.
EHostDeviceState RunMassStorageDriver(const CHostDriverContext& context);
EHostDeviceState RunLoopbackDriver(const CHostDriverContext& context);
// Reads reports until the device is stopped or ejected.
EHostDeviceState RunKeyboardDriver(const CHostDriverContext& context);

namespace simhost {
// The first pipe of that endpoint type and direction, or null.
const CSelectedPipe* FindPipe(const CSelectedInterface& intf, uint32_t ulPipeType, bool bIn);
bool IsStallStatus(uint32_t ulStatus);
// Records one failed request: count, last status, first description.
void RecordError(IHostResultRecorder& recorder, uint32_t ulStatus, const char* pszWhat);
}  // namespace simhost

}  // namespace orvex
