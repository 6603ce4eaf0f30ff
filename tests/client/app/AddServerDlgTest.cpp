// The add-server dialog against a real profile in a temporary home.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "client/app/AddServerDlg.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/platform/Profile.h"
#include "common/widgets/MessageBoxes.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Drives the add-server dialog directly: each test builds a dialog on the fixture's profile, fills
// its fields, calls accept() or reject() itself, and then checks what came of it. The outcome
// shows in the dialog's own result members, in the profile's ServerSetting section, in the
// auto-connect list and in the recorded message boxes. The profile is new for each test but shared
// by the dialogs within one, so values an earlier dialog stored are what a later one opens with.
class AddServerDlgTest : public ::testing::Test {
protected:
    // The fixture's members are constructed before SetUp runs, so none of them may be a widget;
    // the dialogs are made in the test bodies, once the application exists.
    void SetUp() override { QtTestApp(); }
    // Must stay declared before the profile, so that the temporary home is in place when the
    // profile is constructed and outlives it.
    CTempXdgHome m_home;
    CProfile m_profile{CLIENT_PROFILE_TITLE};
    CMessageBoxRecorder m_boxes;
};

TEST_F(AddServerDlgTest, OpensWithDefaultsOnAnEmptyProfile) {
    CAddServerDlg dlg(m_profile);
    EXPECT_EQ(dlg.windowTitle(), "Add Orvex-Server");
    EXPECT_EQ(dlg.NameEdit()->text(), "");
    EXPECT_EQ(dlg.PortEdit()->text(), "4540");
    EXPECT_FALSE(dlg.AutoConnectBox()->isChecked());
    EXPECT_EQ(dlg.AutoConnectBox()->text(), " Auto Connect on startup");
}

TEST_F(AddServerDlgTest, TrimsLeadingBackslashesAndStoresNamePortAndAutoConnect) {
    CAddServerDlg dlg(m_profile);
    // As typed this is \\BuildBox\share: the two leading backslashes go, the one inside the name
    // stays.
    dlg.NameEdit()->setText("\\\\BuildBox\\share");
    // 65000 is also above 32767, so a port passed through a signed 16-bit value would come back as
    // -536.
    dlg.PortEdit()->setText("65000");  // the arrows reach it too
    dlg.AutoConnectBox()->setChecked(true);
    dlg.accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
    EXPECT_EQ(dlg.m_strServerName, "BuildBox\\share");
    EXPECT_EQ(dlg.NameEdit()->text(), "BuildBox\\share");
    EXPECT_EQ(dlg.m_nServerPort, 65000);
    EXPECT_EQ(m_profile.GetString("ServerSetting", "Name"), "BuildBox\\share");
    EXPECT_EQ(m_profile.GetInt("ServerSetting", "Port", 0), 65000u);
    const int nEntry = FindAutoConnectServer(m_profile, "BuildBox\\share");
    ASSERT_EQ(nEntry, 0);
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, nEntry), 1u);

    // The next opening shows the last server and its auto-connect state.
    CAddServerDlg again(m_profile);
    EXPECT_EQ(again.NameEdit()->text(), "BuildBox\\share");
    EXPECT_EQ(again.PortEdit()->text(), "65000");
    EXPECT_TRUE(again.AutoConnectBox()->isChecked());
}

// IPv6 literals: with brackets and a port (which fills the port field), bare,
// and always stored in one form so one server is one list entry.
TEST_F(AddServerDlgTest, TakesIPv6LiteralsWithOrWithoutAPort) {
    struct Case {
        const char* pszTyped;
        const char* pszPortField;
        bool bAccepted;
        const char* pszName;
        int nPort;
    };
    // The rows run in order on one profile. A port inside the brackets' text wins over the port
    // field (4541 over 4540 in the first row); without one the field's value counts (4542 in the
    // second).
    const Case aCases[] = {
        {"[2001:DB8::1]:4541", "4540", true, "2001:db8::1", 4541},
        {"[::1]", "4542", true, "::1", 4542},
        {"2001:db8:0:0::1", "4543", true, "2001:db8::1", 4543},
        {"\\[::1]:4544", "4540", true, "::1", 4544},
        {"[::1]:99999", "4540", false, "", 0},
        {"[::1", "4540", false, "", 0},
        {"[server]:4540", "4540", false, "", 0},  // brackets hold an IPv6 address only
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszTyped);
        m_boxes.Clear();
        CAddServerDlg dlg(m_profile);
        dlg.NameEdit()->setText(c.pszTyped);
        dlg.PortEdit()->setText(c.pszPortField);
        dlg.AutoConnectBox()->setChecked(true);
        dlg.accept();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.bAccepted);
        // The profile can still hold an earlier row's server here, so the storage checks below are
        // for accepted rows only.
        if (!c.bAccepted) {
            EXPECT_EQ(m_boxes.Texts(), QStringList{"Please provide a valid server name"});
            continue;
        }
        EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
        EXPECT_EQ(dlg.m_strServerName, c.pszName);
        EXPECT_EQ(dlg.m_nServerPort, c.nPort);
        EXPECT_EQ(m_profile.GetString("ServerSetting", "Name"), c.pszName);
        const int nEntry = FindAutoConnectServer(m_profile, c.pszName);
        ASSERT_GE(nEntry, 0);
        // The cast relies on the assertion above: -1, the answer for an unlisted server, would
        // turn into a huge index.
        EXPECT_EQ(ReadAutoConnectServers(m_profile)[static_cast<size_t>(nEntry)].nPort, static_cast<uint32_t>(c.nPort));
    }
    // Four rows were accepted but name two servers: rows one and three are 2001:db8::1, rows two
    // and four are ::1. The later row replaces the port, 4541 becoming 4543 and 4542 becoming
    // 4544.
    EXPECT_EQ(ReadAutoConnectServers(m_profile).size(), 2u) << "one entry per server, however it was typed";
}

TEST_F(AddServerDlgTest, RefusesBadInputAndStoresNothing) {
    struct SCase {
        const char* pszName;
        const char* pszPort;
        const char* pszMessage;
    };
    // Three backslashes trim down to an empty name. 99999999999 does not fit 32 bits and is
    // refused as no integer at all, while 70000 is read and then fails the range.
    const SCase aCases[] = {
        {"", "4540", "Please provide a valid server name"},
        {"\\\\\\", "4540", "Please provide a valid server name"},
        {"host", "", "Enter an integer."},
        {"host", "99999999999", "Enter an integer."},
        {"host", "70000", "Enter an integer between 1 and 65535."},
        {"host", "0", "Enter an integer between 1 and 65535."},  // port 0 names no server
    };
    for (const SCase& c : aCases) {
        SCOPED_TRACE(std::string(c.pszName) + " / " + c.pszPort);
        m_boxes.Clear();
        CAddServerDlg dlg(m_profile);
        // Shown first because a dialog that was never shown is invisible anyway, and the check
        // that it stays open would mean nothing.
        dlg.show();
        dlg.NameEdit()->setText(c.pszName);
        dlg.PortEdit()->setText(c.pszPort);
        dlg.accept();
        EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
        ASSERT_EQ(m_boxes.Count(), 1u);
        EXPECT_EQ(m_boxes.Records()[0].strText, c.pszMessage);
        EXPECT_EQ(m_boxes.Records()[0].pOwner, &dlg);
        // The fallback comes back only while the key is absent, so this proves that no row so far
        // has written a name.
        EXPECT_EQ(m_profile.GetString("ServerSetting", "Name", "unset"), "unset");
    }
}

TEST_F(AddServerDlgTest, ArrowsStopAtTheirRangeAndTheFieldTakesDigitsOnly) {
    CAddServerDlg dlg(m_profile);
    dlg.show();
    // The arrows reach every usable port and no further.
    dlg.PortEdit()->setText("65534");
    // From 65534 the first press reaches 65535 and the second must change nothing.
    QTest::keyClick(dlg.PortEdit(), Qt::Key_Up);
    QTest::keyClick(dlg.PortEdit(), Qt::Key_Up);
    EXPECT_EQ(dlg.PortEdit()->text(), "65535");
    dlg.PortEdit()->setText("2");
    // The lower end goes 2, 1, 1: the second step must not reach 0, which accept() refuses.
    dlg.StepPort(-1);
    dlg.StepPort(-1);
    EXPECT_EQ(dlg.PortEdit()->text(), "1");
    dlg.PortEdit()->clear();
    // Sent as key presses because a QLineEdit's validator does not filter setText, which is also
    // how other tests get unusable ports into the field.
    QTest::keyClicks(dlg.PortEdit(), "4a5-4");
    EXPECT_EQ(dlg.PortEdit()->text(), "454");
}

TEST_F(AddServerDlgTest, ACheckBoxClearedOnAListedServerSwitchesItOffButKeepsTheEntry) {
    ASSERT_TRUE(SetServerAutoConnect(m_profile, "alpha", 4540, 1));
    // The dialog opens with the stored name, and the box's initial state follows from that
    // server's list entry.
    m_profile.WriteString("ServerSetting", "Name", "alpha");
    CAddServerDlg dlg(m_profile);
    EXPECT_TRUE(dlg.AutoConnectBox()->isChecked());
    dlg.AutoConnectBox()->setChecked(false);
    dlg.accept();
    EXPECT_EQ(FindAutoConnectServer(m_profile, "alpha"), 0);
    EXPECT_EQ(IsServerAutoConnectEnabled(m_profile, 0), 0u);
    // Read straight from the stored list size: the entry is switched off, not removed.
    EXPECT_EQ(m_profile.GetInt("Server AutoConnect List", "AutoConn List Size", 0), 1u);
}

TEST_F(AddServerDlgTest, CancelStoresNothing) {
    CAddServerDlg dlg(m_profile);
    dlg.NameEdit()->setText("beta");
    dlg.AutoConnectBox()->setChecked(true);
    dlg.reject();
    EXPECT_EQ(m_profile.GetString("ServerSetting", "Name", "unset"), "unset");
    EXPECT_EQ(FindAutoConnectServer(m_profile, "beta"), -1);
}

}  // namespace
}  // namespace orvex::test
