#pragma once
// What the simulated host stack found out about one virtual device: its
// enumeration, the class driver bound to it, and that driver's figures.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/client/HostDescriptors.h"

namespace orvex {

enum class EHostDeviceState {
    Enumerating,  // descriptors and configuration under way
    NoDriver,     // configured; no class driver fits (or drivers are off)
    Running,      // a class driver is working
    Completed,    // the class driver ran to its end (see Passed for the verdict)
    Failed,       // enumeration or the class driver gave up (strError says why)
    Removed,      // ejected or stopped before the driver ended
};

enum class EHostDriver { None, MassStorage, Loopback, Keyboard };

const char* HostDeviceStateName(EHostDeviceState eState);
const char* HostDriverName(EHostDriver eDriver);

struct CHostDeviceResult {
    uint32_t ulSerialNo = 0;
    EHostDeviceState eState = EHostDeviceState::Enumerating;
    EHostDriver eDriver = EHostDriver::None;

    // Enumeration
    bool bConfigured = false;
    simhost::CUsbDeviceInfo device;
    std::string strManufacturer, strProduct, strSerialNumber;
    uint8_t uchConfigurationValue = 0;
    uint32_t ulInterfaceCount = 0;
    uint32_t ulPipeCount = 0;
    uint8_t uchDriverInterface = 0;  // interface number the driver is bound to

    // Mass storage
    std::string strInquiryVendor, strInquiryProduct;
    uint32_t ulBlockSize = 0;
    uint64_t ullCapacityBytes = 0;
    uint8_t uchLastSenseKey = 0, uchLastAsc = 0, uchLastAscq = 0;

    // Mass storage and loopback
    uint64_t ullBytesWritten = 0;
    uint64_t ullBytesRead = 0;
    uint64_t ullBytesVerified = 0;  // read back and compared, matching or not
    uint64_t ullMismatches = 0;     // bytes that differed
    uint64_t ullTransfers = 0;      // URBs completed by the class driver
    uint32_t ulMaxInFlight = 0;
    double dElapsedSeconds = 0;  // the data phase only

    // Keyboard
    uint64_t ullReportsReceived = 0;
    std::vector<std::vector<uint8_t>> aReports;  // the first ulKeyboardMaxReports
    uint16_t usReportDescriptorLength = 0;

    // Errors: requests that failed (status, transport or protocol)
    uint64_t ullErrors = 0;
    uint32_t ulLastUsbdStatus = 0;
    std::string strError;  // the first failure, in words

    bool IsFinished() const {
        return eState == EHostDeviceState::NoDriver || eState == EHostDeviceState::Completed ||
               eState == EHostDeviceState::Failed || eState == EHostDeviceState::Removed;
    }
    // The driver ran to its end, every byte written was read back and matched.
    bool Passed() const {
        return eState == EHostDeviceState::Completed && ullErrors == 0 && ullMismatches == 0 &&
               ullBytesVerified == ullBytesWritten;
    }
    // (written + read) / elapsed, in 10^6 bytes per second; 0 without time.
    double MegabytesPerSecond() const {
        return dElapsedSeconds > 0 ? static_cast<double>(ullBytesWritten + ullBytesRead) / 1e6 / dElapsedSeconds : 0.0;
    }
};

// One line for a log or a console: serial, product, driver, state, figures.
std::string DescribeHostDeviceResult(const CHostDeviceResult& result);

using HostResultCallback = std::function<void(const CHostDeviceResult&)>;

// How a class driver publishes its progress; tests and programs read it
// while it runs.
class IHostResultRecorder {
public:
    virtual ~IHostResultRecorder() = default;
    // fn runs under the recorder's lock: keep it to field updates.
    virtual void Update(const std::function<void(CHostDeviceResult&)>& fn) = 0;
};

}  // namespace orvex
