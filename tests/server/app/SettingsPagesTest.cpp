/*
 * Drives the settings sheet with simulated clicks and key presses, then checks what reaches the
 * profile, the live IP filter and the recorded message boxes. Most tests share a fixture with a
 * profile in a temporary home and one filter object built on it. They seed the profile, open a
 * sheet on both objects, work the pages, close with OK or Cancel and read the profile back. The
 * Security and IP Filter pages load and apply their settings only once shown, so their tests click
 * the tab first. The final test uses a running server instead and probes it with real connections
 * while the sheet is still open.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <optional>

#include "common/platform/DataProtection.h"
#include "common/platform/Profile.h"
#include "common/protocol/Packet.h"
#include "common/widgets/MessageBoxes.h"
#include "server/app/IPFilterPage.h"
#include "server/app/SecurityPage.h"
#include "server/engine/TlsSettings.h"
#include "server/app/SettingsPropertyPage.h"
#include "server/app/SettingsSheet.h"
#include "server/engine/IPFilter.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/ServerSettings.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ModalDriver.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Spelled out here, unlike the PROFILE_VALUE_ names used for the other settings, so storing the
// flag under another name makes the tests that read it fail.
constexpr const char* kRunAtStartup = "Run at Startup";

// Goes through key events rather than QLineEdit::setText, so the field's validator, length limit
// and enabled state all apply. The text that ends up in the field can therefore be shorter than
// strText, and a disabled field keeps what it had. An empty strText just clears the field.
void SetText(QLineEdit& edit, const QString& strText) {
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_Delete);
    QTest::keyClicks(&edit, strText);
}

// Clicks the middle of the tab as a user would. The current page may refuse to be left, in which
// case the index stays as it was; tests that depend on the change check currentIndex() themselves.
void ClickTab(CSettingsSheet& sheet, int nIndex) {
    QTabBar* pBar = sheet.Tabs().tabBar();
    QTest::mouseClick(pBar, Qt::LeftButton, {}, pBar->tabRect(nIndex).center());
}

// ClickOk and ClickCancel must keep the same signature, because the restart message test picks one
// of them with a conditional expression and calls the result.
void ClickOk(QDialogButtonBox& buttons) {
    buttons.button(QDialogButtonBox::Ok)->click();
}
void ClickCancel(QDialogButtonBox& buttons) {
    buttons.button(QDialogButtonBox::Cancel)->click();
}

// Decodes the stored block with the page's own parser, so tests compare address entries in order
// instead of raw bytes.
std::vector<std::u16string> StoredList(CProfile& profile, const char* pszValue) {
    return CIPFilterPropertyPage::ParseListBlock(profile.GetBinary(PROFILE_SECTION_IP_FILTER, pszValue));
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty profile
// and no recorded boxes. The order of the members matters, as each one may rely on those above it.
class SettingsPagesTest : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so in the first test they exist before this
    // call. None of them may be a widget, which needs the application first.
    SettingsPagesTest() { QtTestApp(); }

    // Shows the sheet without blocking, so the test keeps control and can work the pages step by
    // step. The callback captures this, so the sheet must not outlive the fixture; the tests hold
    // it in a local variable.
    std::unique_ptr<CSettingsSheet> OpenSheet() {
        auto pSheet =
            std::make_unique<CSettingsSheet>(m_profile, m_filter, [this](bool b) { m_bFrameRunAtStartup = b; });
        pSheet->show();
        return pSheet;
    }
    // The default 0xDEAD is a number that no test stores, so a value that was never written can't
    // pass for a stored 0 or 1.
    uint32_t Stored(const char* pszName, uint32_t ulDefault = 0xDEAD) const {
        return m_profile.GetInt(PROFILE_SECTION_SERVER, pszName, ulDefault);
    }

    // Must stay the first member: it sets up the temporary home that m_profile then uses, and it
    // is destroyed after the profile and the filter.
    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
    // The sheet edits this very object, so tests can look at the filter's mode and lists while the
    // sheet is open, before anything is saved.
    CIPFilterPropertyPage m_filter{m_profile};
    // Empty until the sheet calls back, which tells "never called" (expected after Cancel) apart
    // from "called with false".
    std::optional<bool> m_bFrameRunAtStartup;
    // Records pile up over a whole test until Clear() is called, so the expected counts below
    // include the boxes of earlier steps.
    CMessageBoxRecorder m_boxes;
};

// ---- The sheet and the General page -------------------------------------------------

TEST_F(SettingsPagesTest, SheetHasItsCaptionPagesAndNoApply) {
    auto pSheet = OpenSheet();
    EXPECT_EQ(pSheet->windowTitle(), "Server Settings");
    ASSERT_EQ(pSheet->Tabs().count(), 3);
    EXPECT_EQ(pSheet->Tabs().tabText(0), "General");
    EXPECT_EQ(pSheet->Tabs().tabText(1), "IP Filter");
    EXPECT_EQ(pSheet->Tabs().tabText(2), "Security");
    // Compares the whole set of buttons, so an added Apply button would fail here as surely as a
    // missing Cancel.
    EXPECT_EQ(pSheet->Buttons().standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // The leading space belongs to the label text, here and on the next box.
    EXPECT_EQ(pSheet->GeneralPage().AutoShareBox().text(), " Automatically share newly plugged in devices");
    EXPECT_EQ(pSheet->GeneralPage().RunAtStartupBox().text(), " Automatically run when you log in");
}

TEST_F(SettingsPagesTest, GeneralOpensWithTheDefaultsAndOkStoresEveryValue) {
    auto pSheet = OpenSheet();
    CSettingsPropertyPage& page = pSheet->GeneralPage();
    // The profile is still empty, so 4540 is the page's default and not a stored port.
    EXPECT_EQ(page.PortField().Edit().text(), "4540");
    EXPECT_FALSE(page.AutoShareBox().isChecked());
    EXPECT_FALSE(page.RunAtStartupBox().isChecked());

    SetText(page.PortField().Edit(), "4600");
    page.AutoShareBox().click();
    page.RunAtStartupBox().click();
    ClickOk(pSheet->Buttons());

    EXPECT_TRUE(pSheet->Result().bAccepted);
    EXPECT_TRUE(pSheet->Result().bPortChanged);
    EXPECT_EQ(Stored(PROFILE_VALUE_PORT), 4600u);
    EXPECT_EQ(Stored(PROFILE_VALUE_AUTO_SHARE), 1u);
    EXPECT_EQ(Stored(kRunAtStartup), 1u);
    // An optional that was never set doesn't equal true, so this also proves that the callback
    // ran.
    EXPECT_EQ(m_bFrameRunAtStartup, true);
    EXPECT_TRUE(m_boxes.Texts().isEmpty());
}

TEST_F(SettingsPagesTest, AnyNonZeroStoredFlagShowsTickedAndIsStoredAsOne) {
    // The flags 7 and 0x100 are both unusual on purpose: 0x100 has a zero low byte, so code that
    // cut it to eight bits would show the box unticked.
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 7);
    m_profile.WriteInt(PROFILE_SECTION_SERVER, kRunAtStartup, 0x100);
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, 5000);
    auto pSheet = OpenSheet();
    EXPECT_EQ(pSheet->GeneralPage().PortField().Edit().text(), "5000");
    EXPECT_TRUE(pSheet->GeneralPage().AutoShareBox().isChecked());
    EXPECT_TRUE(pSheet->GeneralPage().RunAtStartupBox().isChecked());
    ClickOk(pSheet->Buttons());
    EXPECT_EQ(Stored(PROFILE_VALUE_AUTO_SHARE), 1u);
    EXPECT_EQ(Stored(kRunAtStartup), 1u);
    // 5000 was stored before the sheet opened and OK writes the same number, so the port counts as
    // unchanged although it isn't the default.
    EXPECT_FALSE(pSheet->Result().bPortChanged);
}

// The restart message comes from the view's command, after OK, only for a
// port that really changed.
TEST_F(SettingsPagesTest, RestartMessageOnlyAfterARealPortChange) {
    // The rows share one profile and must run in this order. The first three leave the port at
    // 4540, the fourth changes it to 4541 and brings the message, and the fifth enters 04541,
    // which is the number now stored, so no message comes.
    struct {
        const char* pszPort;
        bool bOk;
        uint32_t ulStored;
        bool bMessage;
    } aCases[] = {
        {"4540", true, 4540, false},                                 // the port it already has
        {"0", true, 4540, false},                                    // 0 is never stored
        {"4541", false, 4540, false},                                // cancelled
        {"4541", true, 4541, true},   {"04541", true, 4541, false},  // the same number again
    };
    QWidget view;
    for (const auto& test : aCases) {
        SCOPED_TRACE(test.pszPort);
        m_boxes.Clear();
        SETTINGS_SHEET_RESULT result;
        {
            // The driver has to exist before RunCommand, which returns the result only after the
            // sheet has been closed. The lambda does the typing and the closing in between.
            CModalDriver<CSettingsSheet> driver([&](CSettingsSheet& sheet) {
                SetText(sheet.GeneralPage().PortField().Edit(), test.pszPort);
                (test.bOk ? ClickOk : ClickCancel)(sheet.Buttons());
            });
            result = CSettingsSheet::RunCommand(&view, m_profile, m_filter, {});
        }
        EXPECT_EQ(result.bAccepted, test.bOk);
        EXPECT_EQ(result.bPortChanged, test.bMessage);
        // With 4540 as the default, the expectation holds both when the port was never written and
        // when 4540 itself was.
        EXPECT_EQ(Stored(PROFILE_VALUE_PORT, 4540), test.ulStored);
        if (test.bMessage) {
            ASSERT_EQ(m_boxes.Count(), 1u);
            const SMessageBoxRecord& box = m_boxes.Records()[0];
            EXPECT_EQ(box.strText, "Please restart the server for the changes to take effect");
            EXPECT_EQ(box.strCaption, "Orvex");
            EXPECT_EQ(box.eIcon, EMessageIcon::Information);
            EXPECT_EQ(box.pOwner, &view);
        } else {
            EXPECT_EQ(m_boxes.Count(), 0u);
        }
    }
}

TEST_F(SettingsPagesTest, CancelStoresNothing) {
    auto pSheet = OpenSheet();
    SetText(pSheet->GeneralPage().PortField().Edit(), "4999");
    pSheet->GeneralPage().AutoShareBox().click();
    ClickTab(*pSheet, 2);
    pSheet->SecurityPage().EnableBox().click();
    ClickCancel(pSheet->Buttons());
    EXPECT_FALSE(pSheet->Result().bAccepted);
    // An empty list of sections shows that nothing at all was written, not even a default,
    // although two pages were opened and edited.
    EXPECT_EQ(m_profile.GetSectionNames(), std::vector<std::string>{});
    EXPECT_FALSE(m_bFrameRunAtStartup.has_value());
}

TEST_F(SettingsPagesTest, PortThatIsNoIntegerKeepsThePageAndStoresNothing) {
    auto pSheet = OpenSheet();
    CUpDownEdit& port = pSheet->GeneralPage().PortField();
    SetText(port.Edit(), "");
    ClickOk(pSheet->Buttons());
    // A refused OK leaves the sheet open with the focus in the offending field, so the user can
    // correct it straight away.
    EXPECT_TRUE(pSheet->isVisible());
    EXPECT_EQ(m_boxes.Texts(), QStringList{"Enter an integer."});
    EXPECT_EQ(pSheet->focusWidget(), &port.Edit());

    ClickTab(*pSheet, 1);  // leaving the page validates it too
    EXPECT_EQ(pSheet->Tabs().currentIndex(), 0);
    // One message came from OK and the second from the attempt to change tabs.
    EXPECT_EQ(m_boxes.Texts().size(), 2);
    // The move was refused before the IP Filter page was first shown, so that page has loaded
    // nothing and would have nothing to apply.
    EXPECT_FALSE(pSheet->IPFilterPage().IsSetUp());

    // A port is 16 bits: more is refused rather than cut.
    SetText(port.Edit(), "70000");
    ClickOk(pSheet->Buttons());
    EXPECT_EQ(m_boxes.Texts().back(), "Enter an integer between 0 and 65535.");
    EXPECT_TRUE(pSheet->isVisible());
    // The refused attempts so far must not have stored any part of the settings.
    EXPECT_EQ(m_profile.GetSectionNames(), std::vector<std::string>{});

    // 65535 is the top of the range and has to pass both checks, the one on leaving the page and
    // the one on OK.
    SetText(port.Edit(), "65535");
    ClickTab(*pSheet, 1);
    EXPECT_EQ(pSheet->Tabs().currentIndex(), 1);
    ClickOk(pSheet->Buttons());
    EXPECT_FALSE(pSheet->isVisible());
    EXPECT_EQ(Stored(PROFILE_VALUE_PORT), 65535u);
}

TEST_F(SettingsPagesTest, PortFieldTakesDigitsOnlyAndItsArrowsStepWithinTheRange) {
    auto pSheet = OpenSheet();
    CUpDownEdit& port = pSheet->GeneralPage().PortField();
    // The letter, the minus sign and the space are dropped one key at a time, and the digits
    // around them remain: 4, 5, 4, 0.
    SetText(port.Edit(), "4a5-4 0");
    EXPECT_EQ(port.Edit().text(), "4540");
    SetText(port.Edit(), "65535");  // the arrows reach every port
    // The arrows stop at the ends instead of wrapping: up from 65535 stays there and down from 0
    // stays at 0. The Up and Down keys step by one like the buttons.
    port.UpButton().click();
    EXPECT_EQ(port.Edit().text(), "65535");
    QTest::keyClick(&port.Edit(), Qt::Key_Down);
    EXPECT_EQ(port.Edit().text(), "65534");
    SetText(port.Edit(), "0");
    port.DownButton().click();
    EXPECT_EQ(port.Edit().text(), "0");
    QTest::keyClick(&port.Edit(), Qt::Key_Up);
    EXPECT_EQ(port.Edit().text(), "1");
}

// ---- Security page ------------------------------------------------------------------

TEST_F(SettingsPagesTest, SecurityShowsTheStoredSettingAndFollowsTheBox) {
    ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"s3cret"));
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    CSecurityPage& page = pSheet->SecurityPage();
    EXPECT_EQ(page.EnableBox().text(), "Enable Password Authentication");
    EXPECT_TRUE(page.EnableBox().isChecked());
    EXPECT_EQ(page.PasswordField().text(), "s3cret");
    EXPECT_EQ(page.PasswordField().echoMode(), QLineEdit::Password);
    EXPECT_TRUE(page.PasswordField().isEnabled());
    // The box opened ticked, so the first click turns the password off and greys the field, and
    // the second brings it back.
    page.EnableBox().click();
    EXPECT_FALSE(page.PasswordField().isEnabled());
    page.EnableBox().click();
    EXPECT_TRUE(page.PasswordField().isEnabled());
}

// Encryption: the two boxes show the stored mode, "Require encryption" only
// beside "Encrypt connections", and OK stores what they say.
TEST_F(SettingsPagesTest, EncryptionBoxesShowAndStoreTheMode) {
    // The two flags say which boxes are clicked once, and a click toggles. From Off, clicking both
    // gives Required; from Required, clicking only Encrypt gives Off although Require was ticked;
    // from Required, clicking only Require falls back to On.
    struct CASE {
        ETlsMode eStored;
        bool bClickEncrypt;
        bool bClickRequire;
        ETlsMode eExpected;
    };
    for (const CASE& c : {CASE{ETlsMode::Off, true, false, ETlsMode::On}, CASE{ETlsMode::Off, true, true, ETlsMode::Required},
                          CASE{ETlsMode::Required, true, false, ETlsMode::Off},
                          CASE{ETlsMode::Required, false, true, ETlsMode::On},
                          CASE{ETlsMode::On, false, false, ETlsMode::On}}) {
        // Combines the stored and the expected mode into one number, so a failure names its row.
        SCOPED_TRACE(static_cast<int>(c.eStored) * 10 + static_cast<int>(c.eExpected));
        ASSERT_TRUE(WriteTlsMode(m_profile, c.eStored));
        auto pSheet = OpenSheet();
        ClickTab(*pSheet, 2);
        CSecurityPage& page = pSheet->SecurityPage();
        EXPECT_EQ(page.EncryptBox().text(), "Encrypt connections");
        EXPECT_EQ(page.RequireBox().text(), "Require encryption");
        EXPECT_EQ(page.EncryptBox().isChecked(), c.eStored != ETlsMode::Off);
        EXPECT_EQ(page.RequireBox().isChecked(), c.eStored == ETlsMode::Required);
        EXPECT_EQ(page.RequireBox().isEnabled(), c.eStored != ETlsMode::Off);
        // Encrypt has to be clicked first. When the stored mode is Off, Require is disabled until
        // then, and a click on a disabled button does nothing.
        if (c.bClickEncrypt) page.EncryptBox().click();
        if (c.bClickRequire) page.RequireBox().click();
        ClickOk(pSheet->Buttons());
        EXPECT_EQ(ReadTlsMode(m_profile), c.eExpected);
    }
}

TEST_F(SettingsPagesTest, EnabledEmptyPasswordIsStored) {
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    // Nothing is stored yet, so the box starts unticked and the field disabled. The test then
    // ticks the box and types nothing.
    EXPECT_FALSE(pSheet->SecurityPage().PasswordField().isEnabled());
    pSheet->SecurityPage().EnableBox().click();
    ClickOk(pSheet->Buttons());
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_TRUE(setting.bEnabled);
    EXPECT_EQ(setting.strPassword, u"");
}

TEST_F(SettingsPagesTest, TurningThePasswordOffKeepsTheStoredOne) {
    ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"keepme"));
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    // The box opened ticked from the stored setting, so this click turns the password off.
    pSheet->SecurityPage().EnableBox().click();
    SetText(pSheet->SecurityPage().PasswordField(), "other");  // disabled: cannot be typed into
    ClickOk(pSheet->Buttons());
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_FALSE(setting.bEnabled);
    EXPECT_EQ(setting.strPassword, u"keepme");
}

TEST_F(SettingsPagesTest, APasswordIsStoredProtectedAndLimitedToWhatAClientCanSend) {
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    CSecurityPage& page = pSheet->SecurityPage();
    page.EnableBox().click();
    // Of the 26 letters typed, the first 19 fit, so the field ends with s.
    QTest::keyClicks(&page.PasswordField(), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(page.PasswordField().text(), "abcdefghijklmnopqrs");
    // Ties the page's limit to the protocol constant: changing one without the other fails here.
    ASSERT_EQ(CSecurityPage::kMaxPasswordChars, static_cast<int>(AUTH_PASSWORD_UNITS) - 1);
    ClickOk(pSheet->Buttons());
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"abcdefghijklmnopqrs");
    // Looks for the start of the password in the raw stored string. The line above has already
    // shown that the value exists and can be read back.
    EXPECT_EQ(m_profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD).find("abcdef"), std::string::npos);
}

// A longer password stored earlier is neither cut unseen nor accepted: the
// page says what it takes and stays.
TEST_F(SettingsPagesTest, AStoredPasswordTooLongIsRefusedUntilShortened) {
    // Twenty characters, one more than the page accepts.
    ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"01234567890123456789"));
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    CSecurityPage& page = pSheet->SecurityPage();
    EXPECT_EQ(page.PasswordField().text().size(), 20);
    // Trying to leave the page is refused with a message, and so is the OK that follows, which
    // makes the two identical texts expected below.
    ClickTab(*pSheet, 0);
    EXPECT_EQ(pSheet->Tabs().currentIndex(), 2);
    ClickOk(pSheet->Buttons());
    EXPECT_TRUE(pSheet->isVisible());
    EXPECT_EQ(m_boxes.Texts(), (QStringList{"Enter no more than 19 characters.", "Enter no more than 19 characters."}));
    EXPECT_EQ(pSheet->focusWidget(), &page.PasswordField());
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"01234567890123456789");

    // end(false) puts the cursor behind the last character without selecting anything, so
    // Backspace removes just the final 9. That leaves 19 characters, the limit, and none of x, y
    // and z gets in.
    page.PasswordField().end(false);
    QTest::keyClick(&page.PasswordField(), Qt::Key_Backspace);
    QTest::keyClicks(&page.PasswordField(), "xyz");  // the limit has closed in
    EXPECT_EQ(page.PasswordField().text(), "0123456789012345678");
    ClickOk(pSheet->Buttons());
    EXPECT_FALSE(pSheet->isVisible());
    EXPECT_EQ(ReadPasswordSetting(m_profile).strPassword, u"0123456789012345678");
}

TEST_F(SettingsPagesTest, PagesNeverShownAreNotApplied) {
    ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"pw"));
    m_profile.WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_BLOCK);
    auto pSheet = OpenSheet();
    ClickOk(pSheet->Buttons());
    // The blocked list was never written, so its type would no longer be None if OK had saved the
    // IP Filter page.
    EXPECT_EQ(m_profile.GetType(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST), ProfileType::None);
    EXPECT_EQ(ReadPasswordSetting(m_profile).bEnabled, true);
    // The profile says IPFILTER_BLOCK, but building the filter object doesn't read it; the mode
    // stays disabled until something loads the filter.
    EXPECT_EQ(m_filter.GetFilterMode(), IPFILTER_DISABLED);  // the page never loaded it
}

// The protection key went: the page says so, and OK without a new password
// keeps what is stored instead of storing the empty field (anyone's password).
TEST_F(SettingsPagesTest, SecurityAsksAgainForAPasswordThatCannotBeRead) {
    ASSERT_TRUE(WritePasswordSetting(m_profile, true, u"s3cret"));
    // The key file must exist by now, as the password was just stored protected, so remove() has
    // to return true. The protected text stays in the profile but can no longer be read.
    ASSERT_TRUE(std::filesystem::remove(GetDataProtectionKeyPath()));
    const std::string strStored = m_profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD);
    {
        auto pSheet = OpenSheet();
        ClickTab(*pSheet, 2);
        CSecurityPage& page = pSheet->SecurityPage();
        // isVisible() is true only while the page itself is showing, hence the click on the tab
        // before it, here and in the last check of this test.
        EXPECT_TRUE(page.UnreadableNote().isVisible());
        EXPECT_EQ(page.UnreadableNote().text(), "The stored password could not be read (its protection key is missing "
                                                 "or was replaced). Enter the password again.");
        EXPECT_TRUE(page.PasswordField().text().isEmpty());
        ClickOk(pSheet->Buttons());
        // The stored text is compared as it stands, since the password can't be read any more to
        // compare that.
        EXPECT_EQ(m_profile.GetString(PROFILE_SECTION_SERVER, PROFILE_VALUE_PWD), strStored);
        EXPECT_TRUE(ReadPasswordSetting(m_profile).bUnreadable);
    }
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 2);
    CSecurityPage& page = pSheet->SecurityPage();
    // Typing works only because the password is still enabled in the profile; keys sent to a
    // disabled field would be lost.
    QTest::keyClicks(&page.PasswordField(), "n3w");
    ClickOk(pSheet->Buttons());
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    EXPECT_FALSE(setting.bUnreadable);
    EXPECT_EQ(setting.strPassword, u"n3w");

    auto pAgain = OpenSheet();
    ClickTab(*pAgain, 2);
    EXPECT_FALSE(pAgain->SecurityPage().UnreadableNote().isVisible());
}

// ---- IP Filter page -----------------------------------------------------------------

TEST_F(SettingsPagesTest, IPFilterOpensOnTheStoredModeAndList) {
    // The two lists differ in length and content, so showing the wrong one for the mode can't go
    // unnoticed.
    m_profile.WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_ALLOW_ONLY);
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_ALLOWED_LIST,
                          CIPFilterPropertyPage::BuildListBlock({u"10.0.0.1", u"10.0.0.2"}));
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST,
                          CIPFilterPropertyPage::BuildListBlock({u"192.168.1.9"}));
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 1);
    CIPFilterPage& page = pSheet->IPFilterPage();
    EXPECT_EQ(page.BlockButton().text(), "Block connections from following addresses");
    EXPECT_EQ(page.AllowOnlyButton().text(), "Allow connections only from the following addresses");
    EXPECT_EQ(page.DisableButton().text(), "Disable IP Filter");
    EXPECT_TRUE(page.AllowOnlyButton().isChecked());
    ASSERT_EQ(page.List().count(), 2);
    EXPECT_EQ(page.List().item(0)->text(), "10.0.0.1");
    EXPECT_EQ(page.List().item(1)->text(), "10.0.0.2");

    // Choosing another mode swaps the visible rows for that mode's list and changes the filter at
    // once, without OK.
    page.BlockButton().click();
    ASSERT_EQ(page.List().count(), 1);
    EXPECT_EQ(page.List().item(0)->text(), "192.168.1.9");
    EXPECT_EQ(m_filter.GetFilterMode(), IPFILTER_BLOCK);

    page.DisableButton().click();
    EXPECT_EQ(m_filter.GetFilterMode(), IPFILTER_DISABLED);
    EXPECT_EQ(page.List().count(), 1);  // the rows stay, disabled
    for (QWidget* pControl :
         std::initializer_list<QWidget*>{&page.AddressField(), &page.List(), &page.AddButton(), &page.RemoveButton()})
        EXPECT_FALSE(pControl->isEnabled());
}

TEST_F(SettingsPagesTest, AddAndRemoveWithTheirMessagesAndOkSavesBothLists) {
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 1);
    CIPFilterPage& page = pSheet->IPFilterPage();
    EXPECT_TRUE(page.DisableButton().isChecked());
    page.BlockButton().click();

    // The field is empty, so this click adds nothing and only brings up the message.
    page.AddButton().click();
    EXPECT_EQ(m_boxes.Texts(), QStringList{"Please provide an IP Address/Host Name"});
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Information);
    EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");

    // Adds the same address twice: duplicates are kept as separate entries, and the field is
    // emptied after each successful add.
    for (int i = 0; i < 2; ++i) {
        QTest::keyClicks(&page.AddressField(), "10.0.0.1");
        page.AddButton().click();
        EXPECT_EQ(page.AddressField().text(), "");
    }
    EXPECT_EQ(page.List().count(), 2);
    EXPECT_EQ(m_filter.GetBlockedList(), (std::vector<std::u16string>{u"10.0.0.1", u"10.0.0.1"}));

    m_boxes.Clear();
    page.List().clearSelection();
    page.RemoveButton().click();
    EXPECT_EQ(m_boxes.Texts(), QStringList{"Please select an item to remove"});
    // Only the selected row goes, so one of the two equal entries must survive in both the list
    // widget and the filter.
    page.List().item(1)->setSelected(true);
    page.RemoveButton().click();
    EXPECT_EQ(page.List().count(), 1);
    EXPECT_EQ(m_filter.GetBlockedList(), std::vector<std::u16string>{u"10.0.0.1"});

    // The allowed list is separate and still empty, so no rows show, while the blocked entry stays
    // in the filter.
    page.AllowOnlyButton().click();
    EXPECT_EQ(page.List().count(), 0);
    QTest::keyClicks(&page.AddressField(), "172.16.0.5");
    page.AddButton().click();
    ClickOk(pSheet->Buttons());

    // Checks the stored mode as the bare number 2, which pins the value kept in the profile; the
    // default 9 would show that it is missing.
    EXPECT_EQ(m_profile.GetInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, 9), 2u);
    // Both lists are saved, including the blocked one that the page wasn't showing when OK was
    // clicked.
    EXPECT_EQ(StoredList(m_profile, PROFILE_VALUE_BLOCKED_LIST), std::vector<std::u16string>{u"10.0.0.1"});
    EXPECT_EQ(StoredList(m_profile, PROFILE_VALUE_ALLOWED_LIST), std::vector<std::u16string>{u"172.16.0.5"});
}

// The entry field takes addresses of either family only: the filter compares
// entries with the peer's address, so nothing else could ever match.
TEST_F(SettingsPagesTest, AddressFieldTakesAddressesOnly) {
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 1);
    CIPFilterPage& page = pSheet->IPFilterPage();
    page.BlockButton().click();
    QTest::keyClicks(&page.AddressField(), "myhost");
    EXPECT_EQ(page.AddressField().text(), "");
    // After 10.30 the next 0 would make 300 and is refused; the dot and the 1 that follow are
    // taken, which gives 10.30.1.
    QTest::keyClicks(&page.AddressField(), "10.300.1");  // 300 is no octet
    EXPECT_EQ(page.AddressField().text(), "10.30.1");
    page.AddButton().click();  // incomplete
    EXPECT_EQ(m_boxes.Texts(), QStringList{"Please provide an IP Address/Host Name"});
    EXPECT_EQ(page.List().count(), 0);
    page.AddressField().clear();
    // Octets padded with zeros are read as decimal numbers, so the entry becomes 10.0.0.1.
    QTest::keyClicks(&page.AddressField(), "010.000.000.001");
    page.AddButton().click();
    EXPECT_EQ(m_filter.GetBlockedList(), std::vector<std::u16string>{u"10.0.0.1"});

    // IPv6: stored in the shortest form; an IPv4 address written as IPv6 is stored as IPv4.
    QTest::keyClicks(&page.AddressField(), "2001:DB8:0::0001");
    page.AddButton().click();
    QTest::keyClicks(&page.AddressField(), "[::ffff:10.0.0.9]");
    page.AddButton().click();
    QTest::keyClicks(&page.AddressField(), "2001:db8::1::");  // two "::": no address
    page.AddButton().click();
    // The first message came from the incomplete 10.30.1 and the second from the address with two
    // gaps; the other entries were accepted silently.
    EXPECT_EQ(m_boxes.Texts().size(), 2);
    EXPECT_EQ(m_filter.GetBlockedList(), (std::vector<std::u16string>{u"10.0.0.1", u"2001:db8::1", u"10.0.0.9"}));
    EXPECT_EQ(page.List().item(1)->text(), "2001:db8::1");
    page.AddressField().clear();
    // The percent sign, t and h are refused, but e and 0 are hexadecimal digits and are taken, so
    // 1 grows into 1e0.
    QTest::keyClicks(&page.AddressField(), "fe80::1%eth0");  // no zone, no names
    EXPECT_EQ(page.AddressField().text(), "fe80::1e0");
}

TEST_F(SettingsPagesTest, CancelPutsBackTheFilterThatWasInForce) {
    m_filter.SetFilterMode(IPFILTER_BLOCK);
    m_filter.SetBlockedList({u"10.1.1.1"});
    // Saves the starting state, so the profile and the filter in memory agree before the sheet
    // opens.
    m_filter.SaveIPFilter();
    auto pSheet = OpenSheet();
    ClickTab(*pSheet, 1);
    CIPFilterPage& page = pSheet->IPFilterPage();
    page.List().item(0)->setSelected(true);
    page.RemoveButton().click();
    page.AllowOnlyButton().click();
    QTest::keyClicks(&page.AddressField(), "10.2.2.2");
    page.AddButton().click();
    EXPECT_EQ(m_filter.GetFilterMode(), IPFILTER_ALLOW_ONLY);  // live while the sheet is open
    ClickCancel(pSheet->Buttons());

    // Cancel has to undo the mode, the removed entry and the added one in the live object; the
    // profile was never touched, as the last two checks show.
    EXPECT_EQ(m_filter.GetFilterMode(), IPFILTER_BLOCK);
    EXPECT_EQ(m_filter.GetBlockedList(), std::vector<std::u16string>{u"10.1.1.1"});
    EXPECT_TRUE(m_filter.GetAllowedList().empty());
    EXPECT_EQ(StoredList(m_profile, PROFILE_VALUE_BLOCKED_LIST), std::vector<std::u16string>{u"10.1.1.1"});
    EXPECT_TRUE(StoredList(m_profile, PROFILE_VALUE_ALLOWED_LIST).empty());
}

// The page edits the engine's own filter: each change decides the very next
// connection the accept thread takes, before OK.
TEST(SettingsPagesLiveTest, IPFilterChangesReachTheAcceptThreadAtOnce) {
    QtTestApp();
    // This test runs without the fixture, so it needs a recorder of its own.
    CMessageBoxRecorder boxes;
    CServerUnderTest server({});
    CServerFramework& framework = server.Framework();
    // The sheet gets the server's own profile and filter objects, not copies, which is what lets a
    // click affect the next connection.
    CSettingsSheet sheet(framework.Profile(), framework.IPFilterPage(), {});
    sheet.show();
    ClickTab(sheet, 1);
    CIPFilterPage& page = sheet.IPFilterPage();

    // Opens a fresh connection for each question, because the filter decides when a connection is
    // accepted. A reject packet must be followed by the server closing the socket; otherwise a
    // ping has to be answered. Only silence shows that no reject is coming, so an admitted client
    // normally waits out the whole 2000 ms first.
    auto admitted = [&] {
        CRawProtocolClient client;
        if (!client.Connect(server.Port())) return false;
        Packet packet;
        if (client.WaitFor(PType_ConnReject, packet, std::chrono::milliseconds(2000))) {
            EXPECT_TRUE(client.WaitForClose());
            return false;
        }
        EXPECT_TRUE(client.Send(PType_Ping));
        return client.WaitFor(PType_PingResp, packet);
    };
    // The baseline, with the filter still disabled: it shows that a later refusal comes from the
    // filter and not from the connection itself.
    ASSERT_TRUE(admitted());

    page.BlockButton().click();
    QTest::keyClicks(&page.AddressField(), "127.0.0.1");
    page.AddButton().click();
    EXPECT_FALSE(admitted());

    page.List().item(0)->setSelected(true);
    // Removing the only entry leaves Block mode with an empty list, which keeps nobody out, the
    // opposite of an empty allow list.
    page.RemoveButton().click();
    EXPECT_TRUE(admitted());

    page.AllowOnlyButton().click();  // an empty allow list admits nobody
    EXPECT_FALSE(admitted());
    QTest::keyClicks(&page.AddressField(), "127.0.0.1");
    page.AddButton().click();
    EXPECT_TRUE(admitted());

    page.BlockButton().click();
    // The blocked list was emptied above and the allow list doesn't carry over, so the address has
    // to be entered again.
    QTest::keyClicks(&page.AddressField(), "127.0.0.1");
    page.AddButton().click();
    EXPECT_FALSE(admitted());
    // The entry stays in the list, but a disabled filter ignores it.
    page.DisableButton().click();
    EXPECT_TRUE(admitted());
    ClickCancel(sheet.Buttons());
    // No box at all means that the page accepted each address typed and each removal.
    EXPECT_TRUE(boxes.Texts().isEmpty());
}

}  // namespace
}  // namespace orvex::test
