#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "common/platform/Profile.h"
#include "common/widgets/MessageBoxes.h"
#include "server/app/ConnectToClientDialog.h"
#include "server/app/SettingsPropertyPage.h"
#include "server/engine/ServerSettings.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ModalDriver.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

constexpr const char* kSection = "CallbackSetting";

// Types instead of calling setText(), so that the field's own handling of keys applies, as when
// letters are typed into the port. The old text is deleted first, which also makes an empty
// strText leave the field empty.
void SetText(QLineEdit& edit, const QString& strText) {
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_Delete);
    QTest::keyClicks(&edit, strText);
}

// Members are built in the order they are declared, so the temporary home is in place before the
// profile is opened, and no test sees another's settings.
class ConnectToClientDialogTest : public ::testing::Test {
protected:
    ConnectToClientDialogTest() { QtTestApp(); }

    CTempXdgHome m_xdg;
    CProfile m_profile{SERVER_PROFILE_TITLE};
    CMessageBoxRecorder m_boxes;
};

TEST_F(ConnectToClientDialogTest, FirstOpeningOffersAnEmptyNameAndPort4541) {
    CConnectClientDlg dialog(m_profile);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Connect to Orvex-Client");
    EXPECT_EQ(dialog.NameField().text(), "");
    EXPECT_EQ(dialog.PortField().Edit().text(), "4541");
    EXPECT_EQ(dialog.ConnectButton().text(), "&Connect");
    EXPECT_EQ(dialog.CancelButton().text(), "C&ancel");
}

TEST_F(ConnectToClientDialogTest, OkStoresBothAndTheNextOpeningOffersThem) {
    {
        CConnectClientDlg dialog(m_profile);
        dialog.show();
        QTest::keyClicks(&dialog.NameField(), " MyHomePC ");
        SetText(dialog.PortField().Edit(), "5001");
        dialog.ConnectButton().click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.ClientName(), " MyHomePC ");  // neither trimmed nor checked further
        EXPECT_EQ(dialog.ClientPort(), 5001);
    }
    EXPECT_EQ(m_profile.GetString(kSection, "Name"), " MyHomePC ");
    EXPECT_EQ(m_profile.GetInt(kSection, "Port", 0), 5001u);
    // GetInt alone would not show how the value is stored; the port must be a real integer entry,
    // not the text "5001".
    EXPECT_EQ(m_profile.GetType(kSection, "Port"), ProfileType::Integer);

    // The first dialog is already destroyed, so these values can only have come through the
    // profile.
    CConnectClientDlg again(m_profile);
    EXPECT_EQ(again.NameField().text(), " MyHomePC ");
    EXPECT_EQ(again.PortField().Edit().text(), "5001");
    EXPECT_TRUE(m_boxes.Texts().isEmpty());
}

TEST_F(ConnectToClientDialogTest, RefusedValuesKeepTheDialogOpenAndStoreNothing) {
    CConnectClientDlg dialog(m_profile);
    dialog.show();
    // The port still holds its valid default here, and below the name is valid while the port is
    // not, so each click has exactly one reason to be refused.
    dialog.ConnectButton().click();  // empty name
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText, "Please provide a valid client name");
    EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Information);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, &dialog);

    QTest::keyClicks(&dialog.NameField(), "192.168.0.12");
    SetText(dialog.PortField().Edit(), "");
    dialog.ConnectButton().click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(m_boxes.Texts().back(), "Enter an integer.");

    SetText(dialog.PortField().Edit(), "65536");
    dialog.ConnectButton().click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(m_boxes.Texts().back(), "Enter an integer between 0 and 65535.");
    // The name was acceptable in the last two attempts, yet it was not stored either: nothing is
    // written until both fields pass.
    EXPECT_TRUE(m_profile.GetSectionNames().empty());

    dialog.CancelButton().click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(m_profile.GetSectionNames().empty());
}

TEST_F(ConnectToClientDialogTest, BracketedIPv6AddressMayBringItsPort) {
    struct Case {
        const char* pszTyped;
        bool bAccepted;
        const char* pszName;
        int32_t nPort;
    };
    const Case aCases[] = {
        {"[::1]:5002", true, "::1", 5002},
        {"[2001:db8::7]", true, "2001:db8::7", 4541},
        {"2001:db8::8", true, "2001:db8::8", 4541},  // bare: the port field's port
        {"[::1]:x", false, "", 0},
        {"[myhost]:5002", false, "", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszTyped);
        m_boxes.Clear();
        CConnectClientDlg dialog(m_profile);
        dialog.show();
        SetText(dialog.NameField(), c.pszTyped);
        SetText(dialog.PortField().Edit(), "4541");
        dialog.ConnectButton().click();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.bAccepted);
        if (!c.bAccepted) {
            EXPECT_EQ(m_boxes.Texts(), QStringList{"Please provide a valid client name"});
            continue;
        }
        EXPECT_EQ(dialog.ClientName(), c.pszName);
        EXPECT_EQ(dialog.ClientPort(), c.nPort);
        EXPECT_EQ(m_profile.GetString(kSection, "Name"), c.pszName);
    }
}

TEST_F(ConnectToClientDialogTest, PortArrowsStepWithinTheirRange) {
    CConnectClientDlg dialog(m_profile);
    dialog.show();
    CUpDownEdit& port = dialog.PortField();
    port.UpButton().click();
    EXPECT_EQ(port.Edit().text(), "4542");
    SetText(port.Edit(), "65535");
    // At the top of the range the step is dropped; it neither wraps to 0 nor goes on to 65536.
    QTest::keyClick(&port.Edit(), Qt::Key_Up);
    EXPECT_EQ(port.Edit().text(), "65535");
    SetText(port.Edit(), "12ab");
    EXPECT_EQ(port.Edit().text(), "12");
}

// The framework's call-back runs the dialog and calls the client it names.
TEST(ConnectToClientDialogLiveTest, TheFrameworkCallsTheClientTheDialogNames) {
    QtTestApp();
    CMessageBoxRecorder boxes;
    CServerUnderTest server({});
    CServerFramework& framework = server.Framework();
    // The framework passes both values by reference and the dialog fills them in. The profile is
    // the framework's own, so that is where the test looks for the stored name and port.
    framework.SetConnectDialog([&](std::u16string& strHost, int32_t& nPort) {
        return CConnectClientDlg::Run(nullptr, framework.Profile(), strHost, nPort);
    });

    CRawProtocolClient waiting;
    // The listener must be up before its port is typed into the dialog, because the connection is
    // made inside ConnectWithClient() and accepted only after that has returned.
    const int nPort = waiting.Listen();
    ASSERT_GT(nPort, 0);
    {
        // ConnectWithClient() does not return while the modal dialog is open, so the driver has to
        // be in place before the call and does its typing from within it. The block ends this
        // driver before the next one is set up.
        CModalDriver<CConnectClientDlg> driver([&](CConnectClientDlg& dialog) {
            QTest::keyClicks(&dialog.NameField(), "127.0.0.1");
            SetText(dialog.PortField().Edit(), QString::number(nPort));
            dialog.ConnectButton().click();
        });
        EXPECT_TRUE(framework.ConnectWithClient());
    }
    EXPECT_TRUE(waiting.AcceptOne());
    EXPECT_EQ(framework.Profile().GetString(kSection, "Name"), "127.0.0.1");
    EXPECT_EQ(framework.Profile().GetInt(kSection, "Port", 0), static_cast<uint32_t>(nPort));

    // Cancelled: no call, and still no failure to report.
    {
        CModalDriver<CConnectClientDlg> driver([](CConnectClientDlg& dialog) { dialog.CancelButton().click(); });
        EXPECT_TRUE(framework.ConnectWithClient());
    }
    // Covers both rounds: neither the successful call nor the cancelled one put up a message.
    EXPECT_TRUE(boxes.Texts().isEmpty());
}

}  // namespace
}  // namespace orvex::test
