/*
 * Keeps the server and device auto-connect lists in profile sections. Each list has a size value
 * and numbered entry sections, and lookups walk the entries from 0 up to that size. Reading limits
 * the size to AUTOCONNECT_MAX_ENTRIES, while appending uses the raw value, which is also the
 * number of the new entry.
 */
#include "client/app/core/AutoConnectLists.h"

#include <algorithm>

namespace orvex {

namespace {

constexpr const char* kServerList = "Server AutoConnect List";
constexpr const char* kServerSize = "AutoConn List Size";
constexpr const char* kDeviceList = "Device AutoConnect List";
constexpr const char* kDeviceSize = "AutoConn DeviceList Size";

// "Server#" and 3 give "Server#3"; numbering starts at 0.
std::string EntrySection(const char* pszPrefix, uint32_t n) { return pszPrefix + std::to_string(n); }

// The limit keeps a damaged size from turning every lookup into a very long run of profile reads.
uint32_t ServerCount(const CProfile& profile) {
    return std::min(profile.GetInt(kServerList, kServerSize, 0), AUTOCONNECT_MAX_ENTRIES);
}

uint32_t DeviceCount(const CProfile& profile) {
    return std::min(profile.GetInt(kDeviceList, kDeviceSize, 0), AUTOCONNECT_MAX_ENTRIES);
}

// The value is called "Device HardwareId", but what is stored and compared there is the instance
// ID. If an ID occurs twice, the first entry wins.
int FindDevice(const CProfile& profile, std::string_view strInstanceId) {
    const uint32_t nSize = DeviceCount(profile);
    for (uint32_t n = 0; n < nSize; ++n)
        if (profile.GetString(EntrySection("Device#", n), "Device HardwareId") == strInstanceId)
            return static_cast<int>(n);
    return -1;
}

}  // namespace

int FindAutoConnectServer(const CProfile& profile, std::string_view strName) {
    const uint32_t nSize = ServerCount(profile);
    for (uint32_t n = 0; n < nSize; ++n)
        if (profile.GetString(EntrySection("Server#", n), "Name") == strName) return static_cast<int>(n);
    return -1;
}

// The test for negative numbers lets the -1 of FindAutoConnectServer() be passed straight in; the
// cast would otherwise turn it into a huge section number.
uint32_t IsServerAutoConnectEnabled(const CProfile& profile, int nEntry) {
    if (nEntry < 0) return 0;
    return profile.GetInt(EntrySection("Server#", static_cast<uint32_t>(nEntry)), "AutoConnect Enabled", 0);
}

bool SetServerAutoConnect(CProfile& profile, std::string_view strName, uint32_t nPort, uint32_t bEnable) {
    int nEntry = FindAutoConnectServer(profile, strName);
    const bool bNew = nEntry < 0;
    uint32_t nSize = 0;
    if (bNew) {
        if (!bEnable) return true;
        // The raw size: a damaged one is not "repaired" by appending below it.
        nSize = profile.GetInt(kServerList, kServerSize, 0);
        // A full list returns before anything is written, so the profile is unchanged.
        if (nSize >= AUTOCONNECT_MAX_ENTRIES) return false;
        nEntry = static_cast<int>(nSize);
    }
    const std::string strSection = EntrySection("Server#", static_cast<uint32_t>(nEntry));
    // An existing entry gets its name and port written again too, so a changed port is stored
    // along with the flag.
    profile.WriteString(strSection, "Name", strName);
    profile.WriteInt(strSection, "Port", nPort);
    profile.WriteInt(strSection, "AutoConnect Enabled", bEnable);
    // The size grows last, so readers do not count the entry until its values are in place. With
    // size 2 the entry is written to "Server#2" and the size becomes 3.
    if (bNew) profile.WriteInt(kServerList, kServerSize, nSize + 1);
    return true;
}

std::vector<CAutoConnectServer> ReadAutoConnectServers(const CProfile& profile) {
    std::vector<CAutoConnectServer> aServers;
    const uint32_t nSize = ServerCount(profile);
    for (uint32_t n = 0; n < nSize; ++n) {
        const std::string strSection = EntrySection("Server#", n);
        CAutoConnectServer server;
        server.strName = profile.GetString(strSection, "Name");
        server.nPort = profile.GetInt(strSection, "Port", 0);
        server.bEnabled = profile.GetInt(strSection, "AutoConnect Enabled", 0);
        aServers.push_back(std::move(server));
    }
    return aServers;
}

// An unknown device reads like one that is switched off; callers only test for nonzero.
uint32_t IsDeviceAutoConnect(const CProfile& profile, std::string_view strInstanceId) {
    const int nEntry = FindDevice(profile, strInstanceId);
    if (nEntry < 0) return 0;
    return profile.GetInt(EntrySection("Device#", static_cast<uint32_t>(nEntry)), "Device AutoConnect Enabled", 0);
}

bool ToggleDeviceAutoConnect(CProfile& profile, std::string_view strInstanceId) {
    const int nEntry = FindDevice(profile, strInstanceId);
    if (nEntry >= 0) {
        const std::string strSection = EntrySection("Device#", static_cast<uint32_t>(nEntry));
        // Any nonzero flag counts as on and becomes 0; a missing one reads as 0 and becomes 1.
        profile.WriteInt(strSection, "Device AutoConnect Enabled",
                         profile.GetInt(strSection, "Device AutoConnect Enabled", 0) ? 0 : 1);
        return true;
    }
    // Read without the limit, as for servers: a size of 5000 makes the call fail instead of
    // overwriting an entry below it.
    const uint32_t nSize = profile.GetInt(kDeviceList, kDeviceSize, 0);
    if (nSize >= AUTOCONNECT_MAX_ENTRIES) return false;
    profile.WriteInt(kDeviceList, kDeviceSize, nSize + 1);
    const std::string strSection = EntrySection("Device#", nSize);
    profile.WriteString(strSection, "Device HardwareId", strInstanceId);
    profile.WriteInt(strSection, "Device AutoConnect Enabled", 1);
    return true;
}

}  // namespace orvex
