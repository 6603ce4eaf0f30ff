/*
 * Turns the stored password setting into a PASSWORD_SETTING and back. Reading takes the enable
 * flag first and then tries to unprotect the stored text, falling back on its length to tell a
 * clear password from a lost one. Writing splits each code unit into two bytes in the order the
 * reader joins them again, so both functions must change together.
 */
#include "server/engine/PasswordSettings.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/platform/DataProtection.h"
#include "common/platform/Text.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

// The protected bytes are the password's UTF-16LE code units, so any password
// round-trips exactly, whatever it holds.
PASSWORD_SETTING ReadPasswordSetting(CProfile& profile) {
    PASSWORD_SETTING setting;
    setting.bEnabled = profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD_ENABLE, 0) != 0;
    const std::string strStored = profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD);
    if (strStored.empty()) return setting;
    const std::optional<std::vector<uint8_t>> plain = UnprotectData(strStored);
    if (!plain || plain->size() % 2 != 0) {
        std::u16string strClear = Utf8ToUtf16(strStored);
        // Never taken as the password: clients would be compared with cipher text.
        if (strClear.size() > MAX_PASSWORD_UNITS)
            setting.bUnreadable = true;
        else
            setting.strPassword = std::move(strClear);
        return setting;
    }
    setting.strPassword.reserve(plain->size() / 2);
    // Low byte first: the bytes 0xAC 0x20 become 0x20AC, the euro sign. The even-size test above
    // keeps i + 1 inside the vector.
    for (size_t i = 0; i < plain->size(); i += 2)
        setting.strPassword += static_cast<char16_t>((*plain)[i] | ((*plain)[i + 1] << 8));
    return setting;
}

bool WritePasswordSetting(CProfile& profile, bool bEnabled, std::u16string_view strPassword) {
    bool bOk = profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD_ENABLE, bEnabled ? 1 : 0);
    if (!bEnabled) return bOk;
    std::vector<uint8_t> vecPlain;
    vecPlain.reserve(strPassword.size() * 2);
    for (char16_t c : strPassword) {
        vecPlain.push_back(static_cast<uint8_t>(c));
        vecPlain.push_back(static_cast<uint8_t>(c >> 8));
    }
    const std::optional<std::string> strProtected = ProtectData(vecPlain);
    if (!strProtected) return false;
    // The write stands before bOk so that the password is still stored when writing the flag
    // failed; the result is then false.
    return profile.WriteString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD, *strProtected) && bOk;
}

}  // namespace orvex
