/*
 * Reads two numbered lists from the client profile: a size in the list's own section, then one
 * section per entry, such as Server#0 and Server#1 for size 2.
 */
#include "client/cli/AutoConnectLists.h"

#include <algorithm>

namespace orvex::cli {

namespace {
// No list holds more entries than this; a larger size in the profile is damage.
constexpr uint32_t kMaxEntries = 4096;
}

std::vector<CAutoConnectServer> ReadAutoConnectServers(const CProfile& profile) {
    std::vector<CAutoConnectServer> aServers;
    // A missing size counts as 0 and gives an empty list; a size of 5000 is cut to 4096.
    const uint32_t nSize = std::min(profile.GetInt("Server AutoConnect List", "AutoConn List Size", 0), kMaxEntries);
    for (uint32_t n = 0; n < nSize; ++n) {
        const std::string strSection = "Server#" + std::to_string(n);
        CAutoConnectServer server;
        server.strName = profile.GetString(strSection, "Name");
        server.nPort = profile.GetInt(strSection, "Port", 0);
        server.bEnabled = profile.GetInt(strSection, "AutoConnect Enabled", 0) != 0;
        // Added even when its section lacks the keys (port 0, disabled), so an entry's position
        // always equals its section number.
        aServers.push_back(server);
    }
    return aServers;
}

bool IsDeviceAutoConnect(const CProfile& profile, const std::string& strInstanceId) {
    const uint32_t nSize =
        std::min(profile.GetInt("Device AutoConnect List", "AutoConn DeviceList Size", 0), kMaxEntries);
    for (uint32_t n = 0; n < nSize; ++n) {
        // The first matching entry decides, even when it is switched off; a later duplicate is not
        // looked at.
        const std::string strSection = "Device#" + std::to_string(n);
        // Exact match, letter case included.
        if (profile.GetString(strSection, "Device HardwareId") == strInstanceId)
            return profile.GetInt(strSection, "Device AutoConnect Enabled", 0) != 0;
    }
    return false;
}

}  // namespace orvex::cli
