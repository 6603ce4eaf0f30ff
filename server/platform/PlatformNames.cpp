/*
 * Builds and parses stub device names, and derives the stub INF's path from the program's path.
 */
#include <charconv>

#include "common/platform/DataFolder.h"
#include "server/platform/DeviceObjects.h"
#include "server/platform/ServerPlatform.h"

namespace orvex {

std::string StubDeviceName(uint32_t ulNumber) {
    return std::string(STUB_DEVICE_NAME_PREFIX) + std::to_string(ulNumber);
}

bool ParseStubDeviceName(std::string_view name, uint32_t& ulNumber) {
    if (name.substr(0, STUB_DEVICE_NAME_PREFIX.size()) != STUB_DEVICE_NAME_PREFIX) return false;
    const std::string_view digits = name.substr(STUB_DEVICE_NAME_PREFIX.size());
    // One spelling per number: "0" is accepted, "07" is not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    uint32_t ulValue = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ulValue);
    // Parsing stops at the first non-digit, so "12x" fails the end test, while 4294967296 fails
    // with a range error. ulNumber is left unchanged on failure.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    ulNumber = ulValue;
    return true;
}

bool BuildStubInfPath(const std::string& strProgramFilePath, std::string& strInfPath, size_t nMaxChars) {
    const size_t nSlash = strProgramFilePath.rfind('/');
    if (nSlash == std::string::npos) return false;
    std::string strPath = FindDataFile(strProgramFilePath.substr(0, nSlash + 1), STUB_INF_RELATIVE_PATH);
    // The added 1 is the terminator: with a limit of 260, the longest accepted path has 259
    // characters.
    if (strPath.size() + 1 > nMaxChars) return false;
    strInfPath = std::move(strPath);
    return true;
}

}  // namespace orvex
