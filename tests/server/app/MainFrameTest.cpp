#include "server/app/MainFrame.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <filesystem>

#include "common/desktop/StartAtLogon.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/TrueColorToolBar.h"
#include "common/widgets/WaitDialog.h"
#include "common/widgets/WindowPlacement.h"
#include "server/app/ConnectToClientDialog.h"
#include "server/app/OrvexServerView.h"
#include "server/app/PropertiesDialog.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/app/SettingsSheet.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ServerAppTestSupport.h"
#include "tests/support/KeyboardReach.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// A menu's entries as "text:command" and "-" for a separator.
QStringList Entries(const QList<QAction*>& aActions) {
    QStringList aEntries;
    for (const QAction* pAction : aActions)
        aEntries << (pAction->isSeparator() ? QStringLiteral("-")
                                            : pAction->text() + ":" + QString::number(pAction->data().toInt()));
    return aEntries;
}

// The frame uses the simulated server's platform, so m_server is declared before it and outlives
// it. TearDown destroys the frame first and then requires that no stub binding is left, which
// makes every test here a check for leaked devices as well.
class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    void TearDown() override {
        m_pFrame.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }

    // The new frame is built before the assignment drops the old one, so a test that opens a
    // second frame resets m_pFrame first; otherwise two frames would exist at once. The reference
    // returned is dead after such a reset.
    CMainFrame& Open() {
        m_pFrame = std::make_unique<CMainFrame>(m_server.Platform(), FastServerOptions());
        m_pFrame->View().OnInitialUpdate();
        m_pFrame->ActivateFrame();
        m_pFrame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_pFrame.get()));
        Settle();
        return *m_pFrame;
    }
    // The order matters: the machine's notifications must have been delivered before the GUI
    // events they cause can be processed. The other way round, those events could still be waiting
    // in the queue.
    void Settle() {
        m_server.Machine().WaitForNotifications();
        ProcessPendingEvents();
    }
    // Needs a device plugged in before Open(), as it takes the root's first child. Sharing
    // finishes in the background, so events are pumped until the count is 1 instead of blocking
    // the GUI thread. A failed ASSERT leaves only this helper, and the calling test goes on.
    void ShareFirstDevice() {
        COrvexServerView& view = m_pFrame->View();
        view.setCurrentItem(view.RootItem()->child(0));
        m_pFrame->Action(ID_DEVICE_SHARE)->trigger();
        ASSERT_TRUE(ProcessEventsUntil([&] { return view.Controller().Framework().GetSharedCount() == 1; }));
        m_pFrame->View().Controller().WaitForShareJobs();
        Settle();
    }
    static std::string LogonEntry() { return AutostartEntryPath(GetUserAutostartFolder(), LOGON_TASK_NAME); }

    CMessageBoxRecorder m_boxes;
    CSimServer m_server;
    std::unique_ptr<CMainFrame> m_pFrame;
};

TEST_F(MainFrameTest, MenuHasItsPopupsItemsSeparatorsAndGreyedItems) {
    CMainFrame& frame = Open();
    QStringList aPopups;
    for (const QAction* pAction : frame.menuBar()->actions()) aPopups << pAction->text();
    EXPECT_EQ(aPopups, (QStringList{"&Server", "&Device", "&View", "&Help"}));
    EXPECT_EQ(Entries(frame.ServerMenu().actions()),
              (QStringList{"&Settings:32783", "-", "&Refresh device list:32842", "-", "&Connect to Client:32843", "-",
                           "&Exit:32844"}));
    EXPECT_EQ(Entries(frame.DeviceMenu().actions()),
              (QStringList{"&Share:32771", "S&top Sharing:32772", "-", "&Disconnect:32777", "-", "&Properties:32839"}));
    // Reached by its place in the menu bar, which the list of popups above has just confirmed: 2
    // is View and 3 is Help.
    QMenu* pViewMenu = frame.menuBar()->actions()[2]->menu();
    EXPECT_EQ(Entries(pViewMenu->actions()), (QStringList{"&Toolbar:59392", "&Status Bar:59393"}));
    EXPECT_EQ(Entries(frame.menuBar()->actions()[3]->menu()->actions()), (QStringList{"&About Orvex-Server...:57664"}));
    // No device: nothing to act on.
    for (int nCommandId : {ID_DEVICE_SHARE, ID_DEVICE_STOP_SHARING, ID_DEVICE_DISCONNECT, ID_DEVICE_PROPERTIES})
        EXPECT_FALSE(frame.Action(nCommandId)->isEnabled()) << nCommandId;
    EXPECT_TRUE(frame.Action(ID_SERVER_EXIT)->isEnabled());
    EXPECT_EQ(frame.windowTitle(), "Pellmarch - Orvex-Server");

    EXPECT_EQ(frame.Action(ID_DEVICE_SHARE)->statusTip(), "Share device");
    EXPECT_EQ(frame.Action(ID_DEVICE_SHARE)->toolTip(), "Share device ");
    EXPECT_EQ(frame.Action(ID_DEVICE_STOP_SHARING)->statusTip(), "Stop device sharing");
    EXPECT_EQ(frame.Action(ID_DEVICE_DISCONNECT)->toolTip(), "Disconnect Device");
    EXPECT_EQ(frame.Action(ID_SERVER_SETTINGS)->statusTip(), "Edit Server Settings");
    EXPECT_EQ(frame.Action(ID_HELP_FILE)->statusTip(), "Display Help File");
}

TEST_F(MainFrameTest, ViewMenuShowsAndHidesTheBars) {
    CMainFrame& frame = Open();
    // Each trigger toggles. The bars start out visible, so the first trigger hides the toolbar and
    // the second brings it back, and the check mark has to follow.
    frame.Action(ID_VIEW_TOOLBAR)->trigger();
    EXPECT_FALSE(frame.ToolBar().isVisible());
    frame.Action(ID_VIEW_STATUS_BAR)->trigger();
    EXPECT_FALSE(frame.statusBar()->isVisible());
    frame.Action(ID_VIEW_TOOLBAR)->trigger();
    EXPECT_TRUE(frame.ToolBar().isVisible());
    EXPECT_TRUE(frame.Action(ID_VIEW_TOOLBAR)->isChecked());
}

TEST_F(MainFrameTest, ToolbarHasItsButtonsWithTheirNormalHotAndDisabledImages) {
    CMainFrame& frame = Open();
    EXPECT_EQ(Entries(frame.ToolBar().actions()),
              (QStringList{"&Share:32771", "S&top Sharing:32772", "&Disconnect:32777", "-", "Display Help File:32838"}));
    EXPECT_EQ(frame.ToolBar().iconSize(), QSize(32, 31));
    for (const QAction* pAction : frame.ToolBar().actions()) {
        if (pAction->isSeparator()) continue;
        // The fixed pixel ratio of 1.0 keeps the image at 32 by 31 pixels whatever the screen's
        // scale. Active is the state Qt uses for a button under the pointer.
        const QImage normal = pAction->icon().pixmap(QSize(32, 31), 1.0, QIcon::Normal).toImage();
        const QImage hot = pAction->icon().pixmap(QSize(32, 31), 1.0, QIcon::Active).toImage();
        const QImage disabled = pAction->icon().pixmap(QSize(32, 31), 1.0, QIcon::Disabled).toImage();
        ASSERT_FALSE(normal.isNull()) << pAction->text().toStdString();
        EXPECT_EQ(normal.size(), QSize(32, 31));
        EXPECT_NE(normal, hot) << pAction->text().toStdString();
        EXPECT_NE(normal, disabled) << pAction->text().toStdString();
        // Each button has its own image, cut from its place in the strip.
        int nOpaque = 0;
        // Counts the pixels that are not fully transparent. An image has 32 * 31 = 992, so more
        // than 100 rules out an empty cut without fixing the drawing itself.
        for (int y = 0; y < normal.height(); ++y)
            for (int x = 0; x < normal.width(); ++x) nOpaque += qAlpha(normal.pixel(x, y)) > 0;
        EXPECT_GT(nOpaque, 100) << pAction->text().toStdString();
    }
    const QImage share = frame.Action(ID_DEVICE_SHARE)->icon().pixmap(QSize(32, 31)).toImage();
    const QImage help = frame.Action(ID_HELP_FILE)->icon().pixmap(QSize(32, 31)).toImage();
    EXPECT_NE(share, help);
}

TEST_F(MainFrameTest, StatusBarHasOnePaneThatShowsTheViewsProgress) {
    m_server.Plug(Kind::Loopback);
    CMainFrame& frame = Open();
    EXPECT_EQ(frame.StatusPane().text(), "Ready");
    EXPECT_EQ(frame.statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    QStringList aTexts;
    // Reads the pane rather than the signal's argument, so it shows that the pane already has the
    // new text by the time this slot runs. Connected before the sharing starts, or the first text
    // would be missed.
    QObject::connect(&frame.View(), &COrvexServerView::StatusTextChanged, [&] { aTexts << frame.StatusPane().text(); });
    ShareFirstDevice();
    EXPECT_EQ(aTexts.front(), "Sharing Device..");
    EXPECT_EQ(frame.StatusPane().text(), "");
}

TEST_F(MainFrameTest, CloseAndMinimizeHideInTheTrayAndADoubleClickBringsTheWindowBack) {
    CMainFrame& frame = Open();
    // Closed stands for the program really ending. Hiding in the tray must not emit it, so its
    // count tells the two apart throughout this test.
    QSignalSpy closed(&frame, &CMainFrame::Closed);
    EXPECT_EQ(frame.TrayIcon().toolTip(), "Orvex - Server");
    EXPECT_EQ(frame.TrayIcon().contextMenu(), &frame.TrayMenu());
    EXPECT_EQ(Entries(frame.TrayMenu().actions()), Entries(frame.ServerMenu().actions()));
    EXPECT_FALSE(frame.TrayIcon().isVisible());

    frame.close();
    EXPECT_FALSE(frame.isVisible());
    EXPECT_TRUE(frame.TrayIcon().isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(frame.View().Controller().Framework().WaitUntilListening(1000) != 0);  // still serving

    // Emitted by hand, so the test needs no real click on a desktop's tray.
    emit frame.TrayIcon().activated(QSystemTrayIcon::Trigger);  // a single click does nothing
    ProcessPendingEvents();
    EXPECT_FALSE(frame.isVisible());
    emit frame.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.TrayIcon().isVisible());

    frame.setWindowState(frame.windowState() | Qt::WindowMinimized);
    // The window state changes first and the hiding follows through events, so the test pumps them
    // until the window is gone.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !frame.isVisible(); }));
    EXPECT_TRUE(frame.TrayIcon().isVisible());
    emit frame.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(closed.count(), 0);
}

TEST_F(MainFrameTest, WithoutATrayCloseAndMinimizeGoToTheTaskBarAndTheWindowStaysVisible) {
    // Has to be set before Open(), so that the frame starts without a tray.
    setenv("ORVEX_TEST_TRAY", "0", 1);
    CMainFrame& frame = Open();
    QSignalSpy closed(&frame, &CMainFrame::Closed);
    frame.close();
    EXPECT_TRUE(frame.isVisible()) << "never invisible without a tray";
    EXPECT_TRUE(frame.isMinimized());
    EXPECT_FALSE(frame.TrayIcon().isVisible());
    EXPECT_EQ(closed.count(), 0) << "still serving";
    frame.showNormal();
    frame.setWindowState(frame.windowState() | Qt::WindowMinimized);
    ProcessPendingEvents();
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.TrayIcon().isVisible());
    // The environment belongs to the whole process, so later tests would run without a tray too if
    // this were not put back. The checks above are all EXPECTs, which do not leave the test early.
    setenv("ORVEX_TEST_TRAY", "1", 1);
}

TEST_F(MainFrameTest, ExitFromTheTrayMenuAsksOnlyWhileADeviceIsShared) {
    m_server.Plug(Kind::Loopback);
    CMainFrame& frame = Open();
    QSignalSpy closed(&frame, &CMainFrame::Closed);
    ShareFirstDevice();
    frame.close();
    ASSERT_TRUE(frame.TrayIcon().isVisible());

    // The answer is queued before the trigger, because the question is asked and answered while
    // the command runs.
    m_boxes.PushAnswer(EMessageAnswer::Cancel);
    frame.TrayMenu().actions().back()->trigger();  // "&Exit"
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(frame.isVisible());

    // With the sharing stopped, the same Exit goes through at once: the count stays at the 1 from
    // before and Closed comes for the first time.
    frame.View().OnCommand(ID_DEVICE_STOP_SHARING);
    frame.TrayMenu().actions().back()->trigger();
    EXPECT_EQ(m_boxes.Count(), 1u);  // nothing shared: no question
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(frame.TrayIcon().isVisible());
}

TEST_F(MainFrameTest, PlacementSurvivesTheFrameAndAnEmptyOneGivesTheDefaultSize) {
    CMainFrame& frame = Open();
    EXPECT_EQ(frame.size(), QSize(500, 300));
    frame.setGeometry(QRect(100, 50, 600, 400));
    m_pFrame.reset();
    CProfile profile(SERVER_PROFILE_TITLE);
    // Stored as left, top, right and bottom in four digits each, not as a width and height: 100 +
    // 600 gives 0700 and 50 + 400 gives 0450.
    EXPECT_EQ(profile.GetString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT), "0100 0050 0700 0450");
    // The default of 9 tells a stored 0 from a value that was never written.
    EXPECT_EQ(profile.GetInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, 9), 0u);

    CMainFrame& again = Open();
    EXPECT_EQ(again.geometry(), QRect(100, 50, 600, 400));
    again.showMaximized();
    ASSERT_TRUE(ProcessEventsUntil([&] { return again.isMaximized(); }));
    again.close();  // in the tray, maximized underneath
    m_pFrame.reset();
    // Still the normal rectangle, not the maximized one. The maximized state is kept only in the
    // flag, so the window has a size to return to.
    EXPECT_EQ(profile.GetString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT), "0100 0050 0700 0450");
    EXPECT_EQ(profile.GetInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, 0), 1u);

    CMainFrame& maximized = Open();
    EXPECT_TRUE(maximized.isMaximized());
}

TEST_F(MainFrameTest, StartAtLogonExistsExactlyWhileRunAtStartupIsOnSoACrashChangesNothing) {
    ASSERT_FALSE(std::filesystem::exists(LogonEntry()));
    Open();
    EXPECT_FALSE(std::filesystem::exists(LogonEntry())) << "off: a start writes nothing a crash could leave";
    EXPECT_FALSE(m_pFrame->m_bRunAtStartup);
    // Turned on (the General page's OK): written at once, with the start in the tray.
    m_pFrame->SetRunAtStartup(true);
    ASSERT_TRUE(std::filesystem::exists(LogonEntry()));
    const std::string strEntry = ReadWholeFile(LogonEntry());
    EXPECT_NE(strEntry.find("/Hide"), std::string::npos) << strEntry;
    m_pFrame->SetRunAtStartup(false);
    EXPECT_FALSE(std::filesystem::exists(LogonEntry()));
    m_pFrame.reset();
    EXPECT_FALSE(std::filesystem::exists(LogonEntry()));

    // Written while no frame exists, since the next Open() is what has to pick the setting up.
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 1);
    Open();
    EXPECT_TRUE(m_pFrame->m_bRunAtStartup);
    EXPECT_TRUE(std::filesystem::exists(LogonEntry()));
    m_pFrame.reset();
    // The entry outlives the frame while the setting is on; without it nothing would start the
    // server at the next logon.
    EXPECT_TRUE(std::filesystem::exists(LogonEntry()));

    // An entry left behind while the setting is off goes at the next start.
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 0);
    ASSERT_TRUE(std::filesystem::exists(LogonEntry()));
    Open();
    EXPECT_FALSE(std::filesystem::exists(LogonEntry()));
}

TEST_F(MainFrameTest, TheEndOfTheSessionGivesTheDevicesBackAndLeavesTheRegistration) {
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 1);
    m_server.Plug(Kind::Loopback);
    CMainFrame& frame = Open();
    ShareFirstDevice();
    frame.OnEndSession();
    // Nodes() is read only after the machine has settled. The frame is still alive here, so it is
    // OnEndSession() and not the destructor that must have released the stubs.
    m_server.Machine().WaitForNotifications();
    for (const sim::SimNodeInfo& node : m_server.Machine().Nodes()) EXPECT_FALSE(node.bStubBound);
    m_pFrame.reset();
    EXPECT_TRUE(std::filesystem::exists(LogonEntry()));
}

TEST_F(MainFrameTest, RightClickOnADeviceShowsTheDevicePopupAndOnTheRootNothing) {
    m_server.Plug(Kind::Loopback);
    CMainFrame& frame = Open();
    COrvexServerView& view = frame.View();
    // The event carries the item's centre twice, in the viewport's coordinates and in the
    // screen's, and goes to the viewport, which is where a tree widget receives its mouse input.
    const auto rightClick = [&](QTreeWidgetItem* pItem) {
        const QPoint pos = view.visualItemRect(pItem).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view.viewport()->mapToGlobal(pos));
        QApplication::sendEvent(view.viewport(), &event);
    };
    // With no current item beforehand, the check below proves that the right click itself selects
    // the device.
    view.setCurrentItem(nullptr);
    rightClick(view.RootItem()->child(0));
    EXPECT_EQ(view.currentItem(), view.RootItem()->child(0));
    ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
    EXPECT_EQ(QApplication::activePopupWidget(), &frame.DeviceMenu());
    EXPECT_TRUE(frame.Action(ID_DEVICE_SHARE)->isEnabled());
    EXPECT_FALSE(frame.Action(ID_DEVICE_STOP_SHARING)->isEnabled());
    // The popup must be gone before the next click, or the check that the root shows none would
    // find this one.
    frame.DeviceMenu().close();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::activePopupWidget() == nullptr; }));

    rightClick(view.RootItem());
    // Gives a popup the chance to appear, so that finding none means something.
    ProcessPendingEvents();
    EXPECT_EQ(view.currentItem(), view.RootItem());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_FALSE(frame.Action(ID_DEVICE_PROPERTIES)->isEnabled());
}

TEST_F(MainFrameTest, KeyboardReachesEveryControlOpensTheDeviceMenuAndTheAccessibilityTreeNamesItems) {
    m_server.Plug(Kind::Loopback);
    CMainFrame& frame = Open();
    EXPECT_EQ(frame.focusWidget(), &frame.View()) << "the window opens with the tree's focus";
    ShareFirstDevice();
    COrvexServerView& view = frame.View();
    QTreeWidgetItem* pDevice = view.RootItem()->child(0);

    // Shift+F10 and the Menu key give the current device's menu; on the root there is none.
    for (const bool bMenuKey : {false, true}) {
        SCOPED_TRACE(bMenuKey ? "Menu key" : "Shift+F10");
        for (QTreeWidgetItem* pItem : {pDevice, view.RootItem()}) {
            view.setCurrentItem(pItem);
            view.setFocus();
            if (bMenuKey) {
                // The window system turns the Menu key into a keyboard context-menu event.
                QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(0, 0), view.mapToGlobal(QPoint(0, 0)));
                QApplication::sendEvent(&view, &event);
            } else {
                QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
            }
            ProcessPendingEvents();
            EXPECT_EQ(QApplication::activePopupWidget(), pItem == pDevice ? &frame.DeviceMenu() : nullptr);
            EXPECT_EQ(view.currentItem(), pItem);
            if (pItem == pDevice) {
                EXPECT_TRUE(frame.Action(ID_DEVICE_STOP_SHARING)->isEnabled());
                EXPECT_TRUE(frame.DeviceMenu().geometry().contains(
                    view.viewport()->mapToGlobal(view.visualItemRect(pDevice).center()) + QPoint(1, 1)))
                    << "beside the item, not where the mouse is";
            }
            frame.DeviceMenu().close();
            ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
        }
    }

    // The accessibility tree names the machine (without the path's backslashes), the device and the buttons.
    QAccessibleInterface* pTree = QAccessible::queryAccessibleInterface(&view);
    ASSERT_TRUE(pTree);
    QStringList names;
    for (int i = 0; i < pTree->childCount(); ++i)
        if (QAccessibleInterface* pChild = pTree->child(i)) names << pChild->text(QAccessible::Name);
    const QString strRoot = view.RootItem()->text(0);
    ASSERT_TRUE(strRoot.contains(QStringLiteral("\\\\")));
    const QString strHost = strRoot.section(QStringLiteral("\\\\"), 1).section(QStringLiteral(" : "), 0, 0);
    EXPECT_TRUE(names.contains(QStringLiteral("My Computer (%1, port 4540)").arg(strHost))) << names.join("|").toStdString();
    EXPECT_TRUE(names.contains(pDevice->text(0))) << names.join("|").toStdString();
    QStringList buttons;
    for (QAction* pAction : frame.ToolBar().actions()) {
        if (pAction->isSeparator()) continue;
        QAccessibleInterface* pButton = QAccessible::queryAccessibleInterface(frame.ToolBar().widgetForAction(pAction));
        ASSERT_TRUE(pButton);
        buttons << pButton->text(QAccessible::Name);
    }
    EXPECT_EQ(buttons, (QStringList{"Share", "Stop Sharing", "Disconnect", "Display Help File"}));

    // Tab goes round the enabled toolbar buttons and the tree, each showing that it has the focus.
    view.setCurrentItem(pDevice);
    const SKeyboardReach reach = WalkWithTab(frame);
    EXPECT_EQ(reach.Faults(), "");
    EXPECT_TRUE(reach.aVisited.contains("orvex::COrvexServerView")) << reach.aVisited.join("|").toStdString();
    EXPECT_TRUE(reach.aVisited.contains("QToolButton Stop Sharing")) << reach.aVisited.join("|").toStdString();
}

TEST_F(MainFrameTest, DialogsHaveAFixedSizeNoMinimiseOrMaximiseButtonAndTabReachesEveryControl) {
    m_server.Plug(Kind::Loopback);
    // A filter in force, so its page's fields are open to edit.
    CProfile profile(SERVER_PROFILE_TITLE);
    profile.WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_BLOCK);
    profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST,
                        CIPFilterPropertyPage::BuildListBlock({u"192.168.0.66", u"10.1.2.3"}));
    CMainFrame& frame = Open();
    CServerFramework& framework = frame.View().Controller().Framework();
    DEVICE_DETAILS record;
    ASSERT_TRUE(framework.GetDeviceRecord(COrvexServerView::DevIndexOf(frame.View().RootItem()->child(0)), record));
    CSettingsSheet sheet(framework.Profile(), framework.IPFilterPage(), {}, &frame);
    CDevicePropertiesDlg properties(record, false, &frame);
    CDevicePropertiesDlg sharedProperties(record, true, &frame);
    CConnectClientDlg connect(framework.Profile(), &frame);
    CAboutDlg about(ServerAboutBox(), &frame);
    CWaitDialog wait(QStringLiteral("Connecting to 192.168.0.12:4541\u2026"), true, &frame);
    struct Case {
        QDialog* pDialog;
        int nPage;  // the settings sheet's page, -1 for the other dialogs
    };
    const Case aCases[] = {{&sheet, 0}, {&sheet, 1}, {&sheet, 2}, {&properties, -1}, {&sharedProperties, -1},
                           {&connect, -1}, {&about, -1}, {&wait, -1}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.pDialog->metaObject()->className() << " " << c.nPage);
        // The sheet stays open while its pages are walked, as a user switches them.
        if (&c != aCases && c.pDialog != (&c - 1)->pDialog) (&c - 1)->pDialog->hide();
        c.pDialog->show();
        if (c.nPage >= 0) sheet.Tabs().setCurrentIndex(c.nPage);
        ProcessPendingEvents();
        EXPECT_FALSE(c.pDialog->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(c.pDialog->windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_EQ(c.pDialog->minimumSize(), c.pDialog->maximumSize()) << "not resizable";
        const SKeyboardReach reach = WalkWithTab(*c.pDialog);
        EXPECT_EQ(reach.Faults(), "");
        if (c.nPage == 1) EXPECT_TRUE(reach.aVisited.contains("QListWidget")) << reach.aVisited.join("|").toStdString();
    }
}

}  // namespace
}  // namespace orvex::test
