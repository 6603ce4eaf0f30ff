#pragma once
// Everything of the machine the server engine uses, in one object handed to
// it at start-up. The backend (sim, linux) is chosen once by the program;
// engines never test which one they have.

#include <string>

#include "server/platform/DeviceObjects.h"
#include "server/platform/DeviceTree.h"

namespace orvex {

// The stub driver's INF, relative to the program's folder.
constexpr const char* STUB_INF_RELATIVE_PATH = "drivers/mirelo-stub.inf";
// The description a stub-bound device reports.
constexpr char16_t STUB_DEVICE_DESCRIPTION[] = u"Orvex USB Device Stub";

class IServerPlatform {
public:
    virtual ~IServerPlatform() = default;

    // Both live as long as the platform object; any thread.
    virtual IDeviceTree& DeviceTree() = 0;
    virtual IDeviceObjects& DeviceObjects() = 0;

    // The full file name of the running program ("/opt/orvex/Orvex-Server");
    // the stub INF lies under its folder. False when it cannot be read.
    virtual bool GetProgramFilePath(std::string& strPath) = 0;

    // "sim", "linux", ... for the log and the about box only.
    virtual const char* BackendName() const = 0;
};

// The program folder (everything up to and including the last '/') plus
// STUB_INF_RELATIVE_PATH, or the installed data folder's copy when only that
// exists (common/platform/DataFolder.h); false when the path has no '/' or the result and its
// terminator would not fit in nMaxChars characters.
bool BuildStubInfPath(const std::string& strProgramFilePath, std::string& strInfPath, size_t nMaxChars = 260);

}  // namespace orvex
