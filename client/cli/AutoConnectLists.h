#pragma once
// The client profile's two auto-connect lists, read as the desktop client
// reads them at start-up: the servers to connect to, and the devices (by
// instance ID) to attach whenever a server lists them.

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Profile.h"

namespace orvex::cli {

struct CAutoConnectServer {
    std::string strName;
    uint32_t nPort = 0;
    bool bEnabled = false;
};

// Every entry of "Server AutoConnect List", in order, switched off ones included.
std::vector<CAutoConnectServer> ReadAutoConnectServers(const CProfile& profile);
// The entry's "Device AutoConnect Enabled" for this exact instance ID; false without one.
bool IsDeviceAutoConnect(const CProfile& profile, const std::string& strInstanceId);

}  // namespace orvex::cli
