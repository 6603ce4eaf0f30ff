#pragma once
// The client profile's two persistent auto-connect lists: the servers to
// connect to at start-up ("Server AutoConnect List", sections "Server#<n>")
// and the devices to attach whenever a server lists them ("Device
// AutoConnect List", sections "Device#<n>", keyed by instance ID). Entries are
// only ever appended; switching one off keeps it with its flag 0. Names and
// instance IDs match exactly, letter case included.
//
// Every function reads the profile afresh (another client may have written
// it) and may be called from any thread; writes block for file I/O.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/Profile.h"

namespace orvex {

// The title of the client's profile.
inline constexpr const char* CLIENT_PROFILE_TITLE = "Orvex-Client";

// A damaged size value larger than this is read as this many entries, and no
// entry is appended beyond it.
constexpr uint32_t AUTOCONNECT_MAX_ENTRIES = 4096;

struct CAutoConnectServer {
    std::string strName;
    uint32_t nPort = 0;
    uint32_t bEnabled = 0;
};

// ---- Server list -------------------------------------------------------------
// The first entry named exactly strName; -1 when none.
int FindAutoConnectServer(const CProfile& profile, std::string_view strName);
// The entry's "AutoConnect Enabled" (0 when missing or nEntry is not an entry number).
uint32_t IsServerAutoConnectEnabled(const CProfile& profile, int nEntry);
// Creates or updates the server's entry; with bEnable 0 and no entry it writes
// nothing. False when the list is full (AUTOCONNECT_MAX_ENTRIES).
bool SetServerAutoConnect(CProfile& profile, std::string_view strName, uint32_t nPort, uint32_t bEnable);
// Every entry, in order, switched-off ones included.
std::vector<CAutoConnectServer> ReadAutoConnectServers(const CProfile& profile);

// ---- Device list -------------------------------------------------------------
// The entry's "Device AutoConnect Enabled"; 0 without an entry.
uint32_t IsDeviceAutoConnect(const CProfile& profile, std::string_view strInstanceId);
// Flips the entry's flag, or appends the entry switched on. False when the
// list is full.
bool ToggleDeviceAutoConnect(CProfile& profile, std::string_view strInstanceId);

}  // namespace orvex
