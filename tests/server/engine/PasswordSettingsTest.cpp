#include "server/engine/PasswordSettings.h"

#include <gtest/gtest.h>

#include "common/platform/DataProtection.h"
#include "common/platform/Text.h"
#include "server/engine/ServerSettings.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

class PasswordSettingsTest : public ::testing::Test {
protected:
    std::string StoredPwd() { return m_profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD); }

    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
};

TEST_F(PasswordSettingsTest, RoundTripStoresNoClearText) {
    const std::u16string passwords[] = {u"Secret-1", u"", u"Zwölf Ümlaute €", std::u16string(20, u'x')};
    for (const std::u16string& strPassword : passwords) {
        ASSERT_TRUE(WritePasswordSetting(m_profile, true, strPassword));
        const std::string strStored = StoredPwd();
        EXPECT_FALSE(strStored.empty());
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
    EXPECT_EQ(StoredPwd(), strBefore);
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_FALSE(setting.bEnabled);
    EXPECT_EQ(setting.strPassword, u"kept");
}

TEST_F(PasswordSettingsTest, ClearTextFromAnEarlierInstallationIsReadAndProtectedAtTheNextSave) {
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD_ENABLE, 1);
    m_profile.WriteString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD, "old-clear");
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"old-clear");

    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    WritePasswordSetting(m_profile, setting.bEnabled, setting.strPassword);
    EXPECT_NE(StoredPwd(), "old-clear");
    EXPECT_TRUE(UnprotectData(StoredPwd()).has_value());
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"old-clear");
}

}  // namespace
}  // namespace orvex::test
