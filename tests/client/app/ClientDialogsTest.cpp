// The password, wait-for-server and device-properties dialogs.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "client/app/AddServerDlg.h"
#include "client/app/AuthDlg.h"
#include "client/app/ClientIcons.h"
#include "client/app/ConnectionWaitDlg.h"
#include "client/app/DevicePropertiesDlg.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/platform/Profile.h"
#include "common/platform/Text.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/UpDownEdit.h"
#include "common/widgets/WaitDialog.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/KeyboardReach.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Drives the client's dialogs without a server: a test fills the fields, ends the dialog with
// accept or reject, and then reads the result, the profile or the recorded message boxes. Every
// test gets its own fixture, so a port stored by one is not seen by the next. m_home is declared
// before m_profile because members are built in that order, so the temporary home is in place when
// the profile is made and goes away after it.
class ClientDialogsTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    CTempXdgHome m_home;
    CProfile m_profile{CLIENT_PROFILE_TITLE};
    CMessageBoxRecorder m_boxes;
};

TEST_F(ClientDialogsTest, PasswordIsMaskedLimitedAndReturned) {
    CAuthDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Requires Authentication");
    EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg.PasswordEdit()->text(), "");
    // The text has 21 characters (10, a space, 10). QLineEdit cuts what setText gives it to the
    // field's maximum length, so the size read back is the limit itself.
    dlg.PasswordEdit()->setText("twenty-one characters");
    EXPECT_EQ(dlg.PasswordEdit()->text().size(), CAuthDlg::kMaxChars);
    dlg.PasswordEdit()->setText("open sesame");
    dlg.accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_strPassword, "open sesame");
}

TEST_F(ClientDialogsTest, WaitDialogStoresThePortOnOkOnly) {
    {
        CConnectionWaitDlg dlg(m_profile);
        EXPECT_EQ(dlg.windowTitle(), "Accept Connection from Server");
        EXPECT_EQ(dlg.PortEdit()->text(), "4541");
        dlg.PortEdit()->setText("5000");
        dlg.reject();
        // The third argument is what GetInt returns for a missing value, so 0 here means that
        // reject wrote nothing.
        EXPECT_EQ(m_profile.GetInt("CallbackSetting", "Port", 0), 0u);
    }
    {
        CConnectionWaitDlg dlg(m_profile);
        // Shown first because the check after accept relies on visibility: a dialog never shown
        // would be invisible whether or not accept had refused the empty field.
        dlg.show();
        dlg.PortEdit()->setText("");
        dlg.accept();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(m_boxes.Texts(), QStringList{"Enter an integer."});
        dlg.PortEdit()->setText("5000");
        dlg.accept();
        EXPECT_EQ(dlg.m_nLocalPort, 5000);
        EXPECT_EQ(m_profile.GetInt("CallbackSetting", "Port", 0), 5000u);
    }
    // A new dialog on the same profile: 5000 can only have come from what the accepted one stored.
    CConnectionWaitDlg reopened(m_profile);
    EXPECT_EQ(reopened.PortEdit()->text(), "5000");
}

TEST_F(ClientDialogsTest, WaitDialogsPortArrowsAndKeysStayWithinOneTo65535) {
    struct Case {
        const char* pszBefore;
        bool bUp;
        bool bKey;  // the Up or Down key in the field, else the arrow button
        const char* pszAfter;
    };
    // The two ends hold: 65535 stays on up, 1 stays on down. Out-of-range text is brought into
    // range before the step: an empty field counts as 1, so up gives 2, and 99999 counts as 65535,
    // so down gives 65534.
    const Case aCases[] = {
        {"65534", true, false, "65535"}, {"65535", true, false, "65535"}, {"65535", true, true, "65535"},
        {"2", false, true, "1"},         {"1", false, false, "1"},        {"", true, false, "2"},
        {"99999", false, true, "65534"},
    };
    CConnectionWaitDlg dlg(m_profile);
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.pszBefore << (c.bUp ? " up" : " down") << (c.bKey ? " key" : " arrow"));
        dlg.PortEdit()->setText(QString::fromLatin1(c.pszBefore));
        if (c.bKey)
            QTest::keyClick(dlg.PortEdit(), c.bUp ? Qt::Key_Up : Qt::Key_Down);
        else
            (c.bUp ? dlg.PortField().UpButton() : dlg.PortField().DownButton()).click();
        EXPECT_EQ(dlg.PortEdit()->text(), QString::fromLatin1(c.pszAfter));
    }
}

TEST_F(ClientDialogsTest, PropertiesShowTheFirstHardwareIdAndDashesWithoutNickName) {
    DEVICE_DETAILS record{};
    record.uchDeviceId = 7;
    const std::u16string strHardware = u"USB\\VID_1234&PID_5678&REV_0100";
    // A multi-string: the second ID must not show.
    char16_t aHardware[DEVICE_DETAILS_STRING_UNITS] = {};
    WriteFixedUtf16(aHardware, DEVICE_DETAILS_STRING_UNITS, strHardware);
    // The first ID takes 30 units, so the second starts at unit 31, just past the terminator. The
    // rest of the array is still zero, which ends the list.
    WriteFixedUtf16(aHardware + strHardware.size() + 1, 40, u"USB\\VID_1234&PID_5678");
    std::memcpy(record.szHardwareId, aHardware, sizeof aHardware);
    char16_t aText[DEVICE_DETAILS_STRING_UNITS] = {};
    WriteFixedUtf16(aText, DEVICE_DETAILS_STRING_UNITS, u"Flash Disk");
    std::memcpy(record.szDeviceDesc, aText, sizeof aText);
    WriteFixedUtf16(aText, DEVICE_DETAILS_STRING_UNITS, u"USB\\VID_1234&PID_5678\\SN01");
    std::memcpy(record.szInstanceId, aText, sizeof aText);

    client::CDevicePropertiesDlg dlg(&record);
    EXPECT_EQ(dlg.windowTitle(), "USB Device Properties");
    auto* pTab = dlg.findChild<QTabWidget*>("tab1005");
    ASSERT_TRUE(pTab);
    ASSERT_EQ(pTab->count(), 1);
    EXPECT_EQ(pTab->tabText(0), "General");
    EXPECT_EQ(dlg.FieldText(1007), "7");
    EXPECT_EQ(dlg.FieldText(1009), QString::fromStdU16String(strHardware));
    EXPECT_EQ(dlg.FieldText(1012), "Flash Disk");
    EXPECT_EQ(dlg.FieldText(1017), "USB\\VID_1234&PID_5678\\SN01");
    // The record was zeroed and its nick name never written; a device without one shows dashes.
    EXPECT_EQ(dlg.FieldText(1019), "--");

    // Without a record the fields stay blank, the nick name too: the dashes stand for a device
    // with no nick name, not for a missing device.
    client::CDevicePropertiesDlg empty(nullptr);
    EXPECT_EQ(empty.FieldText(1007), "");
    EXPECT_EQ(empty.FieldText(1019), "");
}

}  // namespace
}  // namespace orvex::test

namespace orvex::test {
namespace {

TEST_F(ClientDialogsTest, DialogsHaveAFixedSizeNoMinimiseOrMaximiseButtonAndTabReachesEveryControl) {
    CAuthDlg auth;
    CAddServerDlg add(m_profile);
    CWaitDialog wait(QStringLiteral("Connecting to 127.0.0.1:4540\u2026"), true);
    CAboutDlg about(ClientAboutBox());
    CConnectionWaitDlg callBack(m_profile);
    client::CDevicePropertiesDlg properties(nullptr);
    // The list type is spelled out because the addresses have different types, from which a braced
    // list could not deduce one.
    for (QDialog* pDialog : std::initializer_list<QDialog*>{&auth, &add, &wait, &about, &callBack, &properties}) {
        SCOPED_TRACE(pDialog->metaObject()->className());
        pDialog->show();
        // Lets the pending show and layout events run before the sizes are read and Tab is walked.
        QApplication::processEvents();
        EXPECT_FALSE(pDialog->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(pDialog->windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_EQ(pDialog->minimumSize(), pDialog->maximumSize()) << "not resizable";
        const SKeyboardReach reach = WalkWithTab(*pDialog);
        EXPECT_EQ(reach.Faults(), "");
        pDialog->hide();
    }
    // The password dialog says when the last password was wrong.
    EXPECT_FALSE(auth.IsWrongPasswordShown());
    auth.SetWrongPassword(true);
    EXPECT_TRUE(auth.IsWrongPasswordShown());
    EXPECT_EQ(auth.findChild<QLabel*>("WrongPassword")->text(), "Wrong password");
}

}  // namespace
}  // namespace orvex::test
