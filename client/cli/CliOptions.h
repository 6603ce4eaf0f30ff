#pragma once
// The command line of orvex-client-cli, and the test timings it takes from
// the environment.

#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol/AddressText.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/TlsSession.h"

namespace orvex::cli {

struct CServerAddress {
    std::string strHost;
    uint32_t nPort = 4540;
    std::string Label() const { return JoinHostPort(strHost, nPort); }  // as the user would type it
};

struct CCliOptions {
    bool bHelp = false;
    std::vector<CServerAddress> aServers;
    bool bHavePassword = false;
    std::string strPassword;  // UTF-8, at most 19 characters
    bool bList = false;
    bool bAttachAll = false;
    std::vector<uint8_t> aAttachIds;
    bool bWait = false;
    int32_t nWaitPort = 0;
    bool bAuto = false;
    bool bReconnect = false;  // a lost server is tried again and its devices attached again
    bool bSimulate = false;
    uint64_t ullStorageBytes = 64ull << 20;
    uint64_t ullStorageOffset = 0;
    uint32_t ulStorageChunk = 64 * 1024;
    uint32_t ulLoopbackRounds = 1;
    // Encryption: off unless asked for; --trust or --trust-first-use alone turn it on.
    ETlsMode eTlsMode = ETlsMode::Off;
    std::string strTrust;  // --trust: the fingerprint a server without a pin must show (normalised)
    bool bTrustFirstUse = false;

    // From the environment (ORVEX_TEST_*), for tests.
    uint32_t ulResponseWaitMs = 10000;
    KEEPALIVE_TIMINGS keepAlive;
    TLS_TIMINGS tls;
    // Resume: how long a lost server's attaches wait (0: not at all), and the
    // reconnect's first backoff (it doubles up to 5 s).
    uint32_t ulResumeGraceMs = 30000;
    uint32_t ulReconnectFirstMs = 500;

    bool WantsAttach() const { return bAttachAll || !aAttachIds.empty(); }
    bool WantsDevice(uint8_t uchDeviceId) const;
};

// False with a message for a command line that cannot be run.
bool ParseCliOptions(int argc, char** argv, CCliOptions& options, std::string& strError);
void ApplyTestTimings(CCliOptions& options);
extern const char* const kCliHelp;

}  // namespace orvex::cli
