#pragma once
// The server's profile names and the timings the engine waits with. The
// program uses the defaults; tests pass short ones so that nothing waits for
// protocol time.

#include <cstdint>

#include "common/protocol/Protocol.h"
#include "common/protocol/TlsSession.h"
#include "common/protocol/ResumeJournal.h"

namespace orvex {

constexpr const char* SERVER_PROFILE_TITLE = "Orvex-Server";

// Section "ServerSetting".
constexpr const char* PROFILE_SECTION_SERVER = "ServerSetting";
constexpr const char* PROFILE_VALUE_PORT = "Port";
constexpr uint32_t DEFAULT_SERVER_PORT = 4540;
constexpr const char* PROFILE_VALUE_DEV_CACHE_SIZE = "DevCacheSize";
constexpr const char* PROFILE_VALUE_DEVICE_PREFIX = "Device#";
constexpr const char* PROFILE_VALUE_PWD_ENABLE = "PwdEnable";
constexpr const char* PROFILE_VALUE_PWD = "Pwd";
constexpr const char* PROFILE_VALUE_AUTO_SHARE = "Is AutoShare Enabled";
// Seconds a lost client's attaches are held for it to resume (0: not at all),
// and the kilobytes of completions kept per attach meanwhile.
constexpr const char* PROFILE_VALUE_RESUME_GRACE = "Resume Grace Seconds";
constexpr const char* PROFILE_VALUE_RESUME_KEEP = "Resume Keep KB";
constexpr uint32_t DEFAULT_RESUME_GRACE_MS = 30000;

// Section "IPFilter" ("FIlter" is spelled so in the value name).
constexpr const char* PROFILE_SECTION_IP_FILTER = "IPFilter";
constexpr const char* PROFILE_VALUE_FILTER_STATUS = "IP FIlter Status";
constexpr const char* PROFILE_VALUE_ALLOWED_LIST = "Allowed IP List";
constexpr const char* PROFILE_VALUE_BLOCKED_LIST = "Blocked IP List";

struct SERVER_TIMINGS {
    uint32_t ulDisconnectWaitMs = 10000;  // DisconnectDevice's wait for DISCONNECT_RESP
    uint32_t ulListLockWaitMs = 5000;     // waits for the connection and pending lists
    uint32_t ulMinuteMs = 60000;          // one minute of the inactivity time-out
    KEEPALIVE_TIMINGS keepAlive;          // the protocol engine's keep-alive
    TLS_TIMINGS tls;                      // a new connection's first packet and handshake
    // Password guessing (AuthThrottle.h): a failed password is answered after
    // a delay that doubles per failure in a row from the same address, from
    // ulAuthDelayMs up to ulAuthDelayMaxMs. The cap stays below the clients'
    // 10 s wait for an answer, so a client always hears "wrong password".
    uint32_t ulAuthDelayMs = 1000;
    uint32_t ulAuthDelayMaxMs = 8000;
    uint32_t ulAuthForgetMs = 600000;  // an address's failures are forgotten this long after its last one
    // Resume: how long a client's attaches are held after its connection was
    // lost (0: never; the plain handling at once), and the bound on the
    // completions kept per attach for it.
    uint32_t ulResumeGraceMs = DEFAULT_RESUME_GRACE_MS;
    uint64_t ullResumeKeepBytes = DEFAULT_RESUME_KEEP_BYTES;
};

// The profile's resume settings, where it has them, over the timings'.
class CProfile;
SERVER_TIMINGS WithProfileResumeSettings(const CProfile& profile, SERVER_TIMINGS timings);

// Wrong passwords one connection may send; the last one's answer closes it.
constexpr uint32_t AUTH_FAILURES_PER_CONNECTION = 3;

// Log levels of the engine's components: error lines, traces that reach the
// file, and traces that never do.
constexpr uint32_t LOG_ENUM_ERROR = 0x23;
constexpr uint32_t LOG_ENUM_TRACE = 0x25;
constexpr uint32_t LOG_CHANNEL_ERROR = 0x43;
constexpr uint32_t LOG_CHANNEL_TRACE = 0x45;
constexpr uint32_t LOG_CHANNEL_QUIET = 0x44;
constexpr uint32_t LOG_CHANNEL_QUIET_ERROR = 0x46;
constexpr uint32_t LOG_FRAMEWORK_ERROR = 0x83;
constexpr uint32_t LOG_FRAMEWORK_TRACE = 0x85;
constexpr uint32_t LOG_FRAMEWORK_QUIET = 0x84;
constexpr uint32_t LOG_VIEW_ERROR = 0x103;
constexpr uint32_t LOG_VIEW_TRACE = 0x105;
constexpr uint32_t LOG_NO_COMPONENT = 0x05;

}  // namespace orvex
