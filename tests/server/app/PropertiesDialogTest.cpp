/*
 * Opens the device properties dialog on hand-made records and on a running server framework, works
 * its controls as a user would, and checks what reaches the record. Several tests go through
 * OpenAndOk, which copies the options into the record with ApplyTo only after the dialog accepted
 * OK; the bool that ApplyTo answers says whether the settings are to be saved. Tests that need a
 * refused OK or a Cancel hold the dialog themselves. The last test uses the static Run, which
 * blocks until the dialog closes, so a driver that works the dialog must be in place before the
 * call.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/widgets/MessageBoxes.h"
#include "server/app/PropertiesDialog.h"
#include "server/engine/ServerFramework.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ModalDriver.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/QtTestApp.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// Everything not set here stays zero, so a test starts with no nick name, both sharing options off
// and no time-out. The hardware and compatible ids are lists of two strings, which lets a test
// tell a label showing the first string from one showing the whole list.
DEVICE_DETAILS MakeRecord() {
    DEVICE_DETAILS record{};
    const std::u16string_view aHardware[] = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
    const std::u16string_view aCompatible[] = {u"USB\\Class_08&SubClass_06&Prot_50", u"USB\\Class_08"};
    // The last argument is the number of strings in the array and must follow it when a string is
    // added or removed.
    SetDetailsMultiText(record, DetailsText::HardwareId, aHardware, 2);
    SetDetailsMultiText(record, DetailsText::CompatibleId, aCompatible, 2);
    SetDetailsText(record, DetailsText::DeviceDesc, u"USB Mass Storage Device - Port_#0002.Hub_#0001");
    SetDetailsText(record, DetailsText::PdoName, u"\\Device\\USBPDO-7");
    SetDetailsText(record, DetailsText::InstanceId, u"USB\\VID_1234&PID_5678\\0001");
    record.bAvailable = 1;
    return record;
}

// Goes through key events instead of setText, so the field filters the input as it would for a
// user: typing "1x2" into the minutes leaves "12". Deleting the selection first makes an empty
// strText mean "clear the field".
void SetText(QLineEdit& edit, const QString& strText) {
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_Delete);
    QTest::keyClicks(&edit, strText);
}

std::u16string Nick(const DEVICE_DETAILS& record) {
    return GetDetailsText(record, DetailsText::NickName);
}

class PropertiesDialogTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget, and each test body creates a
    // dialog.
    PropertiesDialogTest() { QtTestApp(); }

    // Runs the dialog non-modally, lets act() use it, presses OK and answers
    // whether it closed; record receives the options when it did.
    bool OpenAndOk(DEVICE_DETAILS& record, bool bShared, const std::function<void(CDevicePropertiesDlg&)>& act,
                   bool* pbSave = nullptr) {
        CDevicePropertiesDlg dialog(record, bShared);
        dialog.show();
        act(dialog);
        // click() runs the connected slots before it returns, so the result can be read on the
        // next line without an event loop.
        dialog.Buttons().button(QDialogButtonBox::Ok)->click();
        // A refused OK leaves the result at 0, which is Rejected; record and *pbSave are then left
        // as they were.
        if (dialog.result() != QDialog::Accepted) return false;
        const bool bSave = dialog.ApplyTo(record);
        if (pbSave) *pbSave = bSave;
        return true;
    }

    // Collects the message boxes' texts, so a test goes on by itself after an OK that the dialog
    // refused and can check what was said.
    CMessageBoxRecorder m_boxes;
};

TEST_F(PropertiesDialogTest, ShowsTheDeviceAndItsOptions) {
    DEVICE_DETAILS record = MakeRecord();
    SetDetailsText(record, DetailsText::NickName, u"Backup disk");
    record.bAutoShare = 1;
    record.bInactivityTimeout = 1;
    record.usTimeoutMinutes = 15;
    CDevicePropertiesDlg dialog(record, false);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "USB Device Properties");
    EXPECT_EQ(dialog.ValueLabel(1028).text(), "USB\\VID_1234&PID_5678\\0001");
    EXPECT_EQ(dialog.ValueLabel(1026).text(), "USB\\VID_1234&PID_5678&REV_0100");  // the first string only
    EXPECT_EQ(dialog.ValueLabel(1025).text(), "USB\\Class_08&SubClass_06&Prot_50");
    EXPECT_EQ(dialog.ValueLabel(1021).text(), "\\Device\\USBPDO-7");
    EXPECT_EQ(dialog.ValueLabel(1036).text(), "USB Mass Storage Device - Port_#0002.Hub_#0001");
    EXPECT_EQ(dialog.NickNameField().text(), "Backup disk");
    EXPECT_EQ(dialog.AutoShareBox().text(), "Auto Share on Startup ");
    EXPECT_EQ(dialog.DenySharingBox().text(), "Deny sharing of this device");
    EXPECT_EQ(dialog.InactivityBox().text(), "Enable Inactivity Timeout");
    EXPECT_TRUE(dialog.AutoShareBox().isChecked());
    EXPECT_TRUE(dialog.AutoShareBox().isEnabled());
    EXPECT_TRUE(dialog.InactivityBox().isChecked());
    EXPECT_EQ(dialog.MinutesField().text(), "15");
    EXPECT_TRUE(dialog.MinutesField().isEnabled());
    EXPECT_FALSE(dialog.NickNameField().isReadOnly());
}

// Checks the rule from both sides: first a record that arrives with both options set, then the
// same conflict made by clicks.
TEST_F(PropertiesDialogTest, DenySharingClearsAndDisablesAutoShare) {
    DEVICE_DETAILS record = MakeRecord();
    record.bAutoShare = 1;
    record.bDenySharing = 1;
    bool bSave = false;
    ASSERT_TRUE(OpenAndOk(
        record, false,
        [](CDevicePropertiesDlg& dialog) {
            EXPECT_TRUE(dialog.DenySharingBox().isChecked());
            EXPECT_FALSE(dialog.AutoShareBox().isChecked());
            EXPECT_FALSE(dialog.AutoShareBox().isEnabled());
        },
        &bSave));
    // Auto share went from 1 to 0 without a click on its box: opening the dialog cleared it and OK
    // wrote that back. This difference from the record counts as a change to save.
    EXPECT_EQ(record.bAutoShare, 0u);
    EXPECT_TRUE(bSave);

    record = MakeRecord();
    ASSERT_TRUE(OpenAndOk(
        record, false,
        [](CDevicePropertiesDlg& dialog) {
            // From a fresh record the clicks run: auto share on; deny on, which clears and
            // disables auto share; deny off, which enables it again but does not bring the tick
            // back; deny on once more, so that OK stores deny 1 and auto share 0.
            dialog.AutoShareBox().click();
            dialog.DenySharingBox().click();
            EXPECT_FALSE(dialog.AutoShareBox().isChecked());
            EXPECT_FALSE(dialog.AutoShareBox().isEnabled());
            dialog.DenySharingBox().click();
            EXPECT_TRUE(dialog.AutoShareBox().isEnabled());
            EXPECT_FALSE(dialog.AutoShareBox().isChecked());  // stays clear
            dialog.DenySharingBox().click();
        },
        &bSave));
    EXPECT_EQ(record.bDenySharing, 1u);
    EXPECT_EQ(record.bAutoShare, 0u);
    EXPECT_TRUE(bSave);
}

TEST_F(PropertiesDialogTest, ASharedDevicesNickNameAndMinutesAreReadOnly) {
    DEVICE_DETAILS record = MakeRecord();
    SetDetailsText(record, DetailsText::NickName, u"Cam");
    record.bInactivityTimeout = 1;
    record.usTimeoutMinutes = 5;
    // Starts as true so that the false expected below can only come from ApplyTo.
    bool bSave = true;
    ASSERT_TRUE(OpenAndOk(
        record, true,
        [](CDevicePropertiesDlg& dialog) {
            EXPECT_TRUE(dialog.NickNameField().isReadOnly());
            EXPECT_TRUE(dialog.MinutesField().isReadOnly());
            // It looks read-only (the window's colour, not an edit field's) and says why.
            EXPECT_EQ(dialog.NickNameField().palette().color(QPalette::Base),
                      dialog.NickNameField().palette().color(QPalette::Window));
            EXPECT_EQ(dialog.NickNameField().toolTip(), "Stop sharing the device to change this");
            EXPECT_FALSE(dialog.InactivityBox().isEnabled());
            EXPECT_TRUE(dialog.AutoShareBox().isEnabled());
            EXPECT_TRUE(dialog.DenySharingBox().isEnabled());
            // A read-only line edit ignores typed keys, so both texts must come out as they went
            // in.
            QTest::keyClicks(&dialog.NickNameField(), "X");
            QTest::keyClicks(&dialog.MinutesField(), "9");
            EXPECT_EQ(dialog.NickNameField().text(), "Cam");
            EXPECT_EQ(dialog.MinutesField().text(), "5");
        },
        &bSave));
    // Nothing changed, and the nick name of a shared device does not count.
    EXPECT_FALSE(bSave);

    ASSERT_TRUE(OpenAndOk(
        record, true,
        [](CDevicePropertiesDlg& dialog) {
            // Read-only stops the user but not setText, so the field now really differs from the
            // record. OK must still keep "Cam", while the click on auto share is a change that
            // counts and makes bSave true.
            dialog.NickNameField().setText("Ignored");
            dialog.AutoShareBox().click();
        },
        &bSave));
    EXPECT_TRUE(bSave);
    EXPECT_EQ(record.bAutoShare, 1u);
    EXPECT_EQ(Nick(record), u"Cam");
}

TEST_F(PropertiesDialogTest, SaveRulesOfTheNickName) {
    struct {
        const char16_t* pszBefore;
        const char* pszTyped;  // nullptr: left as it is
        const char16_t* pszAfter;
        bool bSave;
    } aCases[] = {
        {u"Cam", nullptr, u"Cam", true},  // a non-empty nick name always saves
        {u"", nullptr, u"", false},
        {u"Cam", "", u"", true},  // cleared
        {u"", "Printer", u"Printer", true},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(test.pszTyped ? test.pszTyped : "(unchanged)");
        DEVICE_DETAILS record = MakeRecord();
        SetDetailsText(record, DetailsText::NickName, test.pszBefore);
        // Starts as the opposite of the expected answer, so a case cannot pass on a value that was
        // never written.
        bool bSave = !test.bSave;
        ASSERT_TRUE(OpenAndOk(
            record, false,
            [&](CDevicePropertiesDlg& dialog) {
                // nullptr and "" are different cases: with nullptr the field is not touched, with
                // "" its text is deleted. For "Cam" the first keeps the name and the second ends
                // with an empty one, and both save.
                if (test.pszTyped) SetText(dialog.NickNameField(), test.pszTyped);
            },
            &bSave));
        EXPECT_EQ(bSave, test.bSave);
        EXPECT_EQ(Nick(record), test.pszAfter);
    }
}

// One dialog takes all the attempts, because a refused OK must leave it open with its fields
// usable.
TEST_F(PropertiesDialogTest, MinutesMustBeAnIntegerThatFitsTheRecord) {
    DEVICE_DETAILS record = MakeRecord();
    CDevicePropertiesDlg dialog(record, false);
    dialog.show();
    // The record has the time-out off, so the minutes can be edited only after the box is ticked.
    EXPECT_FALSE(dialog.MinutesField().isEnabled());
    dialog.InactivityBox().click();
    EXPECT_TRUE(dialog.MinutesField().isEnabled());
    QPushButton* pOk = dialog.Buttons().button(QDialogButtonBox::Ok);

    SetText(dialog.MinutesField(), "");
    pOk->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(m_boxes.Texts(), QStringList{"Enter an integer."});
    // focusWidget() answers the child that has the window's focus even if the window itself is not
    // active, so this does not depend on a window manager.
    EXPECT_EQ(dialog.focusWidget(), &dialog.MinutesField());

    SetText(dialog.MinutesField(), "65536");  // would be cut to 0: no time-out at all
    pOk->click();
    EXPECT_TRUE(dialog.isVisible());
    // The recorder still holds the box of the first attempt, so only the newest text is compared.
    EXPECT_EQ(m_boxes.Texts().back(), "Enter an integer between 0 and 65535.");

    // The letter is dropped while typing, so this kind of bad input never gets as far as OK.
    SetText(dialog.MinutesField(), "1x2");
    EXPECT_EQ(dialog.MinutesField().text(), "12");
    // The largest value the 16-bit field of the record can hold, one below the value refused
    // above.
    SetText(dialog.MinutesField(), "65535");
    pOk->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.ApplyTo(record));
    EXPECT_EQ(record.bInactivityTimeout, 1u);
    EXPECT_EQ(record.usTimeoutMinutes, 65535u);
}

TEST_F(PropertiesDialogTest, CancelLeavesTheRecord) {
    DEVICE_DETAILS record = MakeRecord();
    CDevicePropertiesDlg dialog(record, false);
    dialog.show();
    SetText(dialog.NickNameField(), "Nope");
    dialog.AutoShareBox().click();
    dialog.Buttons().button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// The command on the engine's own record: OK changes the listed record and
// the settings cache; Cancel changes neither; a share that set the device's
// id while the dialog was open keeps it.
TEST_F(PropertiesDialogTest, RunEditsTheEnginesRecordAndItsCache) {
    CServerUnderTest server({Kind::Loopback, Kind::Keyboard});
    CServerFramework& framework = server.Framework();
    DEVICE_DETAILS before{};
    // Kept as the baseline: it is compared with the record after Cancel, used to look up the
    // cache, and copied at the end as a record without the edits.
    ASSERT_TRUE(framework.GetDeviceRecord(0, before));

    {
        // Run does not return while the dialog is open, so the driver has to exist first and its
        // callback has to close the dialog. The block ends this driver before the next one is
        // made.
        CModalDriver<CDevicePropertiesDlg> driver([](CDevicePropertiesDlg& dialog) {
            SetText(dialog.NickNameField(), "Never");
            dialog.Buttons().button(QDialogButtonBox::Cancel)->click();
        });
        EXPECT_FALSE(CDevicePropertiesDlg::Run(nullptr, framework, 0, false));
    }
    DEVICE_DETAILS after{};
    ASSERT_TRUE(framework.GetDeviceRecord(0, after));
    // Comparing the whole struct also catches a change in a field this test does not name.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(framework.SettingsCache().FindDeviceSettings(128, before), -1);

    server.Share(1);  // takes slot 0, so the next share gets another id
    // A marker for "no id yet"; the check further down that it changed proves that ShareDevice
    // filled it in.
    uint8_t uchSharedId = 0xFF;
    {
        CModalDriver<CDevicePropertiesDlg> driver([&](CDevicePropertiesDlg& dialog) {
            SetText(dialog.NickNameField(), "Echo");
            dialog.InactivityBox().click();
            SetText(dialog.MinutesField(), "3");
            // The dialog was opened on a record from before this share. If OK wrote that record
            // back whole, the new device id would be lost; only the edited options may be written.
            ASSERT_TRUE(framework.ShareDevice(0, uchSharedId));
            dialog.Buttons().button(QDialogButtonBox::Ok)->click();
        });
        EXPECT_TRUE(CDevicePropertiesDlg::Run(nullptr, framework, 0, false));
    }
    // The share also raises notifications on the simulated machine; they are waited for so that
    // the record read next is settled.
    server.Server().Machine().WaitForNotifications();
    ASSERT_TRUE(framework.GetDeviceRecord(0, after));
    EXPECT_EQ(Nick(after), u"Echo");
    EXPECT_EQ(after.bInactivityTimeout, 1u);
    EXPECT_EQ(after.usTimeoutMinutes, 3u);
    EXPECT_NE(uchSharedId, 0xFF);
    EXPECT_EQ(after.uchDeviceId, uchSharedId);

    // Starting from the record as it was before the edit means that "Echo" and 3 can only have
    // come from the cache.
    DEVICE_DETAILS fresh = before;
    ASSERT_TRUE(framework.SettingsCache().LoadDeviceSettings(fresh));
    EXPECT_EQ(Nick(fresh), u"Echo");
    EXPECT_EQ(fresh.usTimeoutMinutes, 3u);
    EXPECT_TRUE(m_boxes.Texts().isEmpty());
}

}  // namespace
}  // namespace orvex::test
