/*
 * Checks how the enable flag and the password are kept in the server's profile: what is written is
 * protected text, what is read back is the password, and text that can no longer be unprotected is
 * reported as unreadable. Tests go through WritePasswordSetting and ReadPasswordSetting, and look
 * at or plant the raw stored value where the form on disk matters. Each test has its own temporary
 * home, so no password or flag carries over from another.
 */
#include "server/engine/PasswordSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/platform/DataProtection.h"
#include "common/platform/Text.h"
#include "server/engine/ServerSettings.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

class PasswordSettingsTest : public ::testing::Test {
protected:
    // The value exactly as it stands in the profile, without the unprotecting that
    // ReadPasswordSetting does.
    std::string StoredPwd() { return m_profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD); }

    // Declared before the profile so that the temporary home is in place when the profile is
    // constructed.
    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
};

TEST_F(PasswordSettingsTest, RoundTripStoresNoClearText) {
    // The empty password is a valid one, and the umlauts and the euro sign take more than one byte
    // each in UTF-8.
    const std::u16string passwords[] = {u"Secret-1", u"", u"Zwölf Ümlaute €", std::u16string(20, u'x')};
    for (const std::u16string& strPassword : passwords) {
        ASSERT_TRUE(WritePasswordSetting(m_profile, true, strPassword));
        const std::string strStored = StoredPwd();
        EXPECT_FALSE(strStored.empty());
        // Searching for an empty string finds it at position 0, so the check would fail for the
        // empty password.
        if (!strPassword.empty()) {
            EXPECT_EQ(strStored.find(Utf16ToUtf8(strPassword)), std::string::npos);
        }
        const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
        EXPECT_TRUE(setting.bEnabled);
        EXPECT_EQ(setting.strPassword, strPassword);
    }
}

TEST_F(PasswordSettingsTest, DefaultsWhenNothingIsStored) {
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_FALSE(setting.bEnabled);
    EXPECT_TRUE(setting.strPassword.empty());
}

TEST_F(PasswordSettingsTest, AnyNonzeroEnableCountsAsOn) {
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD_ENABLE, 7);
    EXPECT_TRUE(ReadPasswordSetting(m_profile).bEnabled);
}

TEST_F(PasswordSettingsTest, TurningProtectionOffKeepsTheStoredPassword) {
    WritePasswordSetting(m_profile, true, u"kept");
    const std::string strBefore = StoredPwd();
    WritePasswordSetting(m_profile, false, u"ignored");
    // Compared as raw text: switching off changes only the flag, and the password passed along
    // with it is not stored.
    EXPECT_EQ(StoredPwd(), strBefore);
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_FALSE(setting.bEnabled);
    EXPECT_EQ(setting.strPassword, u"kept");
}

TEST_F(PasswordSettingsTest, ClearTextFromAnEarlierInstallationIsReadAndProtectedAtTheNextSave) {
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD_ENABLE, 1);
    m_profile.WriteString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD, "old-clear");
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"old-clear");

    // Reads and writes back the same values, as a save without changes would do; this alone turns
    // the clear text into a protected one.
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    WritePasswordSetting(m_profile, setting.bEnabled, setting.strPassword);
    EXPECT_NE(StoredPwd(), "old-clear");
    // Being different from the clear text is not enough; the stored value must also be one that
    // UnprotectData accepts.
    EXPECT_TRUE(UnprotectData(StoredPwd()).has_value());
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"old-clear");
}

// A protected password whose key went (deleted, or replaced by another) is
// never mistaken for a clear one; a new password makes it readable again.
TEST_F(PasswordSettingsTest, APasswordWhoseKeyWentIsUnreadableUntilANewOneIsSet) {
    const struct {
        const char* pszCase;
        bool bReplaceKey;
    } aCases[] = {{"key deleted", false}, {"key replaced", true}};
    for (const auto& c : aCases) {
        ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"Secret-1")) << c.pszCase;
        const std::string strKey = GetDataProtectionKeyPath();
        // remove() returns false when there was no file, so this also proves that the key is kept
        // at that path.
        ASSERT_TRUE(std::filesystem::remove(strKey)) << c.pszCase;
        if (c.bReplaceKey) {
            // With the old key gone, protecting any text creates a new one. The stored password
            // then meets a key that does not fit it, instead of no key.
            ASSERT_TRUE(ProtectText("another key").has_value());
        }
        PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
        EXPECT_TRUE(setting.bEnabled) << c.pszCase;
        EXPECT_TRUE(setting.bUnreadable) << c.pszCase;
        EXPECT_TRUE(setting.strPassword.empty()) << c.pszCase << ": never the stored text";

        // Makes the setting readable again and leaves a working key for the next round.
        ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"Secret-2")) << c.pszCase;
        setting = ReadPasswordSetting(m_profile);
        EXPECT_FALSE(setting.bUnreadable) << c.pszCase;
        EXPECT_EQ(setting.strPassword, u"Secret-2") << c.pszCase;
    }
    // A clear password of the longest kept length is still taken as one.
    m_profile.WriteString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD, std::string(MAX_PASSWORD_UNITS, 'c'));
    // Each 'c' is one byte in the profile and one UTF-16 unit when read, so the length stays at
    // the limit.
    EXPECT_FALSE(ReadPasswordSetting(m_profile).bUnreadable);
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, std::u16string(MAX_PASSWORD_UNITS, u'c'));
}

}  // namespace
}  // namespace orvex::test
