/*
 * Turns the recorded outcome of a device into text, using the two name lookups for the driver and
 * state and adding figures only where they apply to the bound driver.
 */
#include "sim/client/HostDeviceResult.h"

#include <cstdio>

namespace orvex {

const char* HostDeviceStateName(EHostDeviceState eState) {
    switch (eState) {
        case EHostDeviceState::Enumerating: return "enumerating";
        case EHostDeviceState::NoDriver: return "no driver";
        case EHostDeviceState::Running: return "running";
        case EHostDeviceState::Completed: return "completed";
        case EHostDeviceState::Failed: return "failed";
        case EHostDeviceState::Removed: return "removed";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new state has no name.
    return "?";
}

const char* HostDriverName(EHostDriver eDriver) {
    switch (eDriver) {
        case EHostDriver::None: return "none";
        case EHostDriver::MassStorage: return "mass storage";
        case EHostDriver::Loopback: return "loopback";
        case EHostDriver::Keyboard: return "keyboard";
    }
    return "?";
}

std::string DescribeHostDeviceResult(const CHostDeviceResult& result) {
    char szPart[256];
    // szPart is reused for each piece and copied into strLine before the next one overwrites it.
    // snprintf limits a piece to 255 characters, so a very long product name shortens the line
    // instead of overrunning the buffer.
    std::snprintf(szPart, sizeof(szPart), "%08X %s (%s): %s", result.ulSerialNo,
                  result.strProduct.empty() ? "?" : result.strProduct.c_str(), HostDriverName(result.eDriver),
                  HostDeviceStateName(result.eState));
    std::string strLine = szPart;
    if (result.eDriver == EHostDriver::MassStorage || result.eDriver == EHostDriver::Loopback) {
        // The rate counts both directions: 1,000,000 bytes written and as many read in 0.5 seconds
        // print as 4.0 MB/s.
        std::snprintf(szPart, sizeof(szPart),
                      ", %llu bytes written, %llu read, %llu verified, %llu mismatched, %.1f MB/s",
                      static_cast<unsigned long long>(result.ullBytesWritten),
                      static_cast<unsigned long long>(result.ullBytesRead),
                      static_cast<unsigned long long>(result.ullBytesVerified),
                      static_cast<unsigned long long>(result.ullMismatches), result.MegabytesPerSecond());
        strLine += szPart;
    }
    if (result.eDriver == EHostDriver::Keyboard) {
        std::snprintf(szPart, sizeof(szPart), ", %llu reports",
                      static_cast<unsigned long long>(result.ullReportsReceived));
        strLine += szPart;
    }
    if (result.ullErrors) {
        std::snprintf(szPart, sizeof(szPart), ", %llu errors", static_cast<unsigned long long>(result.ullErrors));
        strLine += szPart;
    }
    // Tested apart from the error count, so a description still appears when ullErrors is 0. It is
    // appended directly, without the szPart limit.
    if (!result.strError.empty()) strLine += ", " + result.strError;
    return strLine;
}

}  // namespace orvex
