#pragma once
// Which server certificates a client trusts: one pinned SHA-256 fingerprint
// per server name (as the user connects to it, or the address a call-back
// came from), in the client's profile, section "TrustedServers", the name as
// value name and the fingerprint ("SHA256:AB:...") as its string.
//
// Any thread; each call is a profile operation.

#include <functional>
#include <string>
#include <string_view>

#include "common/platform/Profile.h"

namespace orvex {

constexpr const char* PROFILE_SECTION_TRUSTED_SERVERS = "TrustedServers";
// The desktop client's encryption: "ClientSetting"/"TlsMode", 0 off (default), 1 on, 2 required.
constexpr const char* PROFILE_SECTION_CLIENT_TLS = "ClientSetting";
constexpr const char* PROFILE_VALUE_TLS_MODE = "TlsMode";

class IServerTrust {
public:
    virtual ~IServerTrust() = default;
    // The server's pinned fingerprint; empty when it has none.
    virtual std::string PinnedFingerprint(std::string_view strServer) = 0;
    // A server without a pin showed strFingerprint: true when it is to be
    // trusted, and then pinned.
    virtual bool TrustNewServer(std::string_view strServer, const std::string& strFingerprint) = 0;
};

// Asked for a server without a pin; true to trust and pin it.
using PFN_TRUST_NEW_SERVER = std::function<bool(std::string_view strServer, const std::string& strFingerprint)>;

class CProfileServerTrust : public IServerTrust {
public:
    CProfileServerTrust(CProfile& profile, PFN_TRUST_NEW_SERVER pfnAsk)
        : m_profile(profile), m_pfnAsk(std::move(pfnAsk)) {}
    std::string PinnedFingerprint(std::string_view strServer) override;
    // Asks, and pins on yes; a pin that cannot be written still trusts this once.
    bool TrustNewServer(std::string_view strServer, const std::string& strFingerprint) override;

private:
    CProfile& m_profile;
    PFN_TRUST_NEW_SERVER m_pfnAsk;
};

}  // namespace orvex
