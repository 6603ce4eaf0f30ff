#pragma once
// The server's encryption settings and identity. Profile: "ServerSetting"/
// "TlsEnable" ("Encrypt connections") and "TlsRequire" ("Require
// encryption"), DWORDs, default 0. The identity file sits beside the profile
// (<profile folder>/Orvex-Server.tls, mode 0600): its first line is the
// private key protected for the user (DataProtection.h, as the password is),
// the rest the self-signed certificate in PEM. It is made at the first start
// with encryption on and kept from then on, so pinned clients stay valid.
//
// Any thread; file and profile I/O only, no lock. Nothing here logs the key.

#include <optional>
#include <string>

#include "common/platform/Profile.h"
#include "common/protocol/TlsSession.h"

namespace orvex {

constexpr const char* PROFILE_VALUE_TLS_ENABLE = "TlsEnable";
constexpr const char* PROFILE_VALUE_TLS_REQUIRE = "TlsRequire";

// Off unless "TlsEnable"; Required when "TlsRequire" too.
ETlsMode ReadTlsMode(CProfile& profile);
bool WriteTlsMode(CProfile& profile, ETlsMode eMode);

// The identity file's path for a profile file's path ("" for "").
std::string TlsIdentityPath(const std::string& strProfilePath);
// Reads the identity, or makes and stores one when the file is missing. nullopt
// when it cannot be read (a key that no longer unprotects is not replaced:
// the clients pinned it) or a new one cannot be stored.
std::optional<TLS_IDENTITY> LoadOrCreateTlsIdentity(const std::string& strPath);

}  // namespace orvex
