#pragma once
// The server password: "ServerSetting"/"PwdEnable" (DWORD, default 0) and
// "ServerSetting"/"Pwd", which holds the password protected for the user
// (common/platform/DataProtection.h) in printable form, never in the clear.
//
// Any thread; each call is one or two profile operations, no lock. Nothing
// here logs the password.

#include <string>
#include <string_view>

#include "common/platform/Profile.h"

namespace orvex {

// The longest password the settings keep, in UTF-16 code units.
constexpr size_t MAX_PASSWORD_UNITS = 20;

struct PASSWORD_SETTING {
    bool bEnabled = false;      // any nonzero "PwdEnable" counts as on
    std::u16string strPassword;  // empty when absent or unreadable
    // A protected password that no longer unprotects (its key went missing or
    // was replaced): no password is known, and none may be accepted.
    bool bUnreadable = false;
};

// A stored value of at most MAX_PASSWORD_UNITS that cannot be unprotected is
// taken as a password an earlier installation stored in the clear and is
// returned unchanged. A longer one can only be a protected value (its printable
// form is at least 56 characters), so it is reported unreadable instead.
PASSWORD_SETTING ReadPasswordSetting(CProfile& profile);
// Writes "PwdEnable"; only when bEnabled, also the password (protected, and so
// replacing a clear one). With bEnabled off the stored password stays. False
// when a write failed or the password could not be protected (nothing is then
// stored in its place).
bool WritePasswordSetting(CProfile& profile, bool bEnabled, std::u16string_view strPassword);

}  // namespace orvex
