#pragma once
// Per-user protection of small secrets (the server's password), in place of
// the per-user data-protection service: libsodium's crypto_secretbox
// (XSalsa20-Poly1305) under a random 32-byte key of the user's, with a fresh
// random nonce for each protect. The key lives in $XDG_DATA_HOME/Pellmarch/key
// (XDG_DATA_HOME defaulting to ~/.local/share), mode 0600 in a 0700 folder,
// and is created by the first protect: written whole to a temporary name and
// linked into place, so processes that start at once agree on one key.
//
// Printable form: base64 (original alphabet, padded) of nonce || MAC || cipher.
//
// Any thread; blocks briefly for the key file. Failures give nullopt: no
// usable key (no data folder, unreadable or wrong-sized key file, a key file
// that is not the user's own), bad base64, data that is too short, tampered
// or protected under another key. A key file with group or other access is
// tightened to 0600 on use. Unprotect never creates a key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

std::optional<std::string> ProtectData(std::span<const uint8_t> aPlain);
std::optional<std::vector<uint8_t>> UnprotectData(std::string_view strProtected);

// The same for text, as the password is kept.
std::optional<std::string> ProtectText(std::string_view strPlain);
std::optional<std::string> UnprotectText(std::string_view strProtected);

// $XDG_DATA_HOME/Pellmarch/key; empty when no data folder is known.
std::string GetDataProtectionKeyPath();

}  // namespace orvex
