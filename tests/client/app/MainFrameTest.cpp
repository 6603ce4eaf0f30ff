// The client's main window and device view as a user drives them, against
// orvex-serverd as a real process: menus and their enabling, right-click
// menus, the device states shown, add server with a password, the exit question.

#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "client/app/core/AutoConnectLists.h"
#include "server/engine/PasswordSettings.h"
#include "tests/client/app/ClientAppTestSupport.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"

namespace orvex::test {
namespace {

// Drives the client's main window through its actions, context menus and dialogs, and checks what
// a user would see: item labels, enabled commands, status text and message boxes. Profile settings
// and the server process are set up before MakeFrame builds the window, and a server is added
// through the window after that. The fixture's m_boxes records each message box and hands out
// answers queued beforehand, so an answer has to be pushed before the action that asks. Changes
// that start in another process or on the connection arrive later and are polled for with
// WaitUntil or WaitForLine.
class MainFrameTest : public CClientFrameTest {};

TEST_F(MainFrameTest, MenuAndToolbarAreThoseOfTheResource) {
    MakeFrame();
    QStringList popups;
    for (QAction* pAction : m_pFrame->menuBar()->actions()) popups << pAction->text();
    // The lists are compared element by element, so an entry that moved fails just as a missing
    // one does.
    EXPECT_EQ(popups, (QStringList{"&Client", "&Device", "&View", "&Help"}));
    EXPECT_EQ(ActionTexts(m_pFrame->ClientMenu()->actions()),
              (QStringList{"&Add Server", "&Remove Server", "&Wait for Server Connection", "-",
                           "Auto &Connect on Startup", "Run a&t Startup", "Reconnect automatically", "-",
                           "&Minimize to tray", "E&xit"}));
    EXPECT_EQ(ActionTexts(m_pFrame->DeviceMenu()->actions()),
              (QStringList{"&Connect", "&Disconnect", "AutoConnect", "Connect when &available", "&Properties"}));
    // Nothing is selected that these two could act on. Later tests see the first enabled on a
    // device another client holds, and the second on an available device.
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE)) << "greyed in the resource";
    EXPECT_FALSE(Enabled(ID_CLIENT_PROPERTIES)) << "greyed in the resource";
    EXPECT_EQ(ActionTexts(m_pFrame->ToolBar()->actions()).size(), 7);
    // Index 6 is the last of the seven entries. The comparison is of pointers: the toolbar must
    // hold the very action the frame returns for the ID, so both share one enabled state.
    EXPECT_EQ(m_pFrame->ToolBar()->actions()[6], m_pFrame->Action(ID_CLIENT_HELP));
    EXPECT_EQ(m_pFrame->Action(ID_CLIENT_ADD_SERVER)->statusTip(), "Add remote server");
    EXPECT_EQ(View().RootItem()->text(0), "Remote Devices");
    EXPECT_EQ(m_pFrame->TrayIcon()->toolTip(), "Orvex - Client");
}

TEST_F(MainFrameTest, StatusPaneIsReadyAtStartAndAgainOnceAPromptGoes) {
    MakeFrame();
    EXPECT_EQ(m_pFrame->StatusText(), "Ready");
    // Without this the last check would prove nothing, since the pane would still say "Ready" from
    // the start.
    m_pFrame->SetStatusText("");  // what a command leaves behind
    // A menu item's prompt comes and goes.
    m_pFrame->statusBar()->showMessage(m_pFrame->Action(ID_CLIENT_CONNECT)->statusTip());
    EXPECT_EQ(m_pFrame->StatusText(), "");
    // Removing the prompt is the only step between the two checks, so it has to be what brings
    // "Ready" back.
    m_pFrame->statusBar()->clearMessage();
    EXPECT_EQ(m_pFrame->StatusText(), "Ready");
}

TEST_F(MainFrameTest, CloseWithAnEmptyTreeEndsWithoutAQuestion) {
    MakeFrame();
    bool bClosed = false;
    QObject::connect(m_pFrame.get(), &CMainFrame::Closed, [&] { bClosed = true; });
    // No answer is queued and no wait follows: Closed must have been emitted by the time trigger()
    // returns.
    m_pFrame->Action(ID_APP_EXIT)->trigger();
    EXPECT_TRUE(bClosed);
    EXPECT_EQ(m_boxes.Count(), 0u);
}

// Each case fixes its starting state before the frame exists: setting off, entry present or
// absent, key openable or not. The task file is then looked at twice, while the client runs and
// after it has closed, and both must match bEntryAfter. A run that never reaches its closing code
// therefore leaves the same registration as one that does.
TEST_F(MainFrameTest, StartAtLogonFollowsTheSettingWhileTheClientRunsSoACrashChangesNothing) {
    // Only an administrator opens the machine-wide key; without it nothing changes.
    struct CASE {
        bool bKeyOpens;
        bool bEntryBefore;
        bool bToggle;  // "Run a&t Startup" chosen once, as an administrator
        bool bEntryAfter;
    };
    const CASE aCases[] = {
        {true, false, true, true},    // switched on: registered at once
        {true, true, false, false},   // off: an old registration (of a crashed run) goes at the start
        {false, true, false, true},   // no rights: left as it was
        {false, false, true, false},
    };
    // Only "folder" is created. "missing" stays absent, and pointing the variable at it is how a
    // case makes the key fail to open.
    std::filesystem::create_directories(m_machineAutostart.File("folder"));
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.bKeyOpens << c.bEntryBefore << c.bToggle);
        // Written on every pass, so that what an earlier case switched on cannot decide this one.
        CProfile(CLIENT_PROFILE_TITLE).WriteInt("Client Settings", "Run Client at Startup", 0);
        // Removing a file that does not exist returns false and does not throw, so no check is
        // needed.
        std::filesystem::remove(LogonTaskFile());
        if (c.bEntryBefore) {
            ASSERT_TRUE(RegisterLogonTask(CLIENT_LOGON_TASK_NAME));
        }
        setenv(kMachineAutostartEnvironment,
               m_machineAutostart.File(c.bKeyOpens ? "folder" : "missing").c_str(), 1);
        // True in all four cases, so the toggle is not refused for lack of rights; what differs is
        // whether the key can be opened.
        m_bAdministrator = true;
        MakeFrame();
        if (c.bToggle) {
            m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->trigger();
            // The choice is accepted even when the key cannot be opened: the fourth case passes
            // here with the action checked, and still finds no task file below.
            EXPECT_TRUE(m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->isChecked());
            EXPECT_TRUE(m_pFrame->m_bRunAtStartup);
        }
        EXPECT_EQ(std::filesystem::exists(LogonTaskFile()), c.bEntryAfter) << "a crash now would leave it so";
        m_pFrame->close();
        // The frame is destroyed before the second look, so that look covers closing and
        // destruction, and the next pass begins without an old window.
        m_pFrame.reset();
        EXPECT_EQ(std::filesystem::exists(LogonTaskFile()), c.bEntryAfter);
        if (c.bEntryAfter) {
            // The searched text starts with a closing quote and ends with a newline, so /Hide must
            // directly follow something quoted and be the last thing on its line.
            EXPECT_NE(ReadWholeFile(LogonTaskFile()).find("\" /Hide\n"), std::string::npos);
        }
    }
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
}

TEST_F(MainFrameTest, ShowsDevicesEnablesCommandsAndAsksBeforeExit) {
    ASSERT_TRUE(StartServer("storage,loopback"));
    MakeFrame();
    AddServer();
    // Fatal on failure, because the lines below dereference the server item.
    ASSERT_EQ(View().RootItem()->childCount(), 1) << m_boxes.Texts().join("|").toStdString();
    // Not the default port: it is part of the label.
    EXPECT_EQ(Server()->text(0), QStringLiteral("127.0.0.1:%1").arg(m_nPort));
    EXPECT_EQ(View().currentItem(), Server()) << "a new server is selected";
    ASSERT_EQ(Server()->childCount(), 2);
    EXPECT_TRUE(DeviceText(0).endsWith(" [Available]")) << DeviceText(0).toStdString();
    EXPECT_EQ(m_pFrame->StatusText(), "Ready");

    // Right-click menus: the root, a server, a device, empty space.
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(View().RootItem())->actions()), QStringList{"&Add Server"});
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(Server())->actions()),
              (QStringList{"&Remove Server", "Auto &Connect on Startup"}));
    EXPECT_TRUE(Enabled(ID_CLIENT_REMOVE_SERVER));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_EQ(View().CreateContextMenu(nullptr), nullptr);

    QTreeWidgetItem* pStorage = Server()->child(0);
    // The current item is not set here. Building the menu for the storage item is what points the
    // commands at it: ID_CLIENT_CONNECT was disabled for the server a moment ago, is enabled now,
    // and connects this device when triggered below.
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(pStorage)->actions()).size(), 5);
    EXPECT_TRUE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_FALSE(Enabled(ID_CLIENT_DISCONNECT));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE));
    EXPECT_TRUE(Enabled(ID_CLIENT_PROPERTIES));
    EXPECT_FALSE(Enabled(ID_CLIENT_REMOVE_SERVER));

    m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
    // Read straight after trigger() without polling, so the connect must be complete when the
    // action returns.
    EXPECT_TRUE(DeviceText(0).endsWith(" [Connected]")) << DeviceText(0).toStdString();
    EXPECT_EQ(m_pFrame->StatusText(), "Ready");
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_TRUE(Enabled(ID_CLIENT_DISCONNECT));
    // The server is a separate process, so its output line may come later than the client's label
    // and is waited for.
    ASSERT_TRUE(m_pServer->WaitForLine(" attached by", kWaitMs));

    // "Run a&t Startup" without administrator rights refuses and changes nothing.
    m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->trigger();
    EXPECT_EQ(m_boxes.Texts().join("|").toStdString(),
              "Orvex requires administrative privileges\n\nPlease run as administrator");
    EXPECT_FALSE(m_pFrame->m_bRunAtStartup);
    // Cleared so that the exit question becomes record 0 and the count of 1 below refers to it
    // alone.
    m_boxes.Clear();

    // No keeps the client running; Yes detaches the device and ends.
    bool bClosed = false;
    QObject::connect(m_pFrame.get(), &CMainFrame::Closed, [&] { bClosed = true; });
    // Queued first, because the question is asked and answered inside close().
    m_boxes.PushAnswer(EMessageAnswer::No);
    m_pFrame->close();
    ASSERT_EQ(m_boxes.Count(), 1u);
    // The question, then what would be detached.
    const QString strLabel = DeviceText(0).chopped(QStringLiteral(" [Connected]").size());
    EXPECT_EQ(m_boxes.Records()[0].strText,
              QStringLiteral("There are connected servers/devices.\n\n Would you like to disconnect and exit ?"
                             "\n\nConnected devices:\n    %1 (from 127.0.0.1:%2)")
                  .arg(strLabel)
                  .arg(m_nPort));
    EXPECT_EQ(m_boxes.Records()[0].eButtons, EMessageButtons::YesNo);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, m_pFrame.get());
    EXPECT_FALSE(bClosed);
    EXPECT_TRUE(m_pFrame->isVisible());

    m_boxes.PushAnswer(EMessageAnswer::Yes);
    m_pFrame->Action(ID_APP_EXIT)->trigger();
    EXPECT_TRUE(bClosed);
    // The server reporting the device as available shows that it was released on the server's side
    // too, not just in the client's window.
    EXPECT_TRUE(m_pServer->WaitForLine(" available", kWaitMs)) << m_pServer->Output();
    EXPECT_FALSE(std::filesystem::exists(LogonTaskFile()));
}

// The client's connection drops (shut down under it): the server item greys
// with the time left while the client reconnects, the device stays attached,
// and once resumed the item is as before and a notification says it is back.
TEST_F(MainFrameTest, ADroppedConnectionShowsReconnectingThenBack) {
    ASSERT_TRUE(StartServer("loopback"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(Server()->childCount(), 1);
    View().setCurrentItem(Server()->child(0));
    m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
    // Kept from before the drop: the later comparison for equality then proves that the whole
    // reconnecting suffix is gone.
    const QString strServerText = Server()->text(0);

    const int fdClient = ConnectionToPort(m_nPort);
    ASSERT_GE(fdClient, 0);
    // shutdown() ends both directions but leaves the descriptor open and owned by the client.
    // Closing it here would free the number for reuse while the client still holds it.
    shutdown(fdClient, SHUT_RDWR);
    ASSERT_TRUE(WaitUntil([&] { return Server()->text(0).contains(" [Reconnecting, "); })) << Server()->text(0).toStdString();
    // Start and end of the suffix are checked separately because the seconds between them change,
    // as in " [Reconnecting, 12 s left]".
    EXPECT_TRUE(Server()->text(0).endsWith(" s left]")) << Server()->text(0).toStdString();
    EXPECT_EQ(Server()->foreground(0).color(), View().palette().color(QPalette::Disabled, QPalette::Text));
    EXPECT_TRUE(DeviceText(0).endsWith(" [Connected]")) << "the device stays";

    ASSERT_TRUE(WaitUntil([&] { return Server()->text(0) == strServerText; })) << Server()->text(0).toStdString();
    EXPECT_EQ(m_pFrame->LastNotification(),
              QStringLiteral("Reconnected to 127.0.0.1:%1; its devices went on").arg(m_nPort));
    EXPECT_TRUE(DeviceText(0).endsWith(" [Connected]"));
    EXPECT_FALSE(m_pPlatform->Bus().PluggedSerials().empty()) << "never unplugged";
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
}

// With the profile's grace period at 0 the client does not resume: a dropped
// connection is a lost server at once, as before resuming existed.
TEST_F(MainFrameTest, ResumingSwitchedOffInTheProfileLosesTheServerAtOnce) {
    ASSERT_TRUE(StartServer("loopback"));
    // Written before the frame is built and the server added, so the connection is made with
    // resuming already off.
    CProfile(CLIENT_PROFILE_TITLE).WriteInt("Client Settings", "Resume Grace Seconds", 0);  // this process's home is the client's
    MakeFrame();
    AddServer();
    ASSERT_EQ(Server()->childCount(), 1);
    View().setCurrentItem(Server()->child(0));
    m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
    const int fdClient = ConnectionToPort(m_nPort);
    ASSERT_GE(fdClient, 0);
    shutdown(fdClient, SHUT_RDWR);
    ASSERT_TRUE(WaitUntil([&] { return Server()->text(0).endsWith(" [Offline]"); })) << Server()->text(0).toStdString();
    // Checked without polling: once the label says offline, the virtual device must already be
    // unplugged.
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
}

TEST_F(MainFrameTest, ADeviceAnotherClientHoldsIsNotAvailableAndAttachedWhenFreed) {
    ASSERT_TRUE(StartServer("loopback"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1);
    ASSERT_EQ(Server()->childCount(), 1);

    // The second client gets a home of its own, so it does not share a profile with the client in
    // this process. With "--attach=all" it takes the only device the server offers.
    auto pOther = std::make_unique<CChildProcess>(
        std::vector<std::string>{ORVEX_CLIENT_CLI_PATH, "--server=127.0.0.1:" + std::to_string(m_nPort),
                                 "--simulate", "--attach=all"},
        ServerEnvironment(m_otherClientHome));
    // Waiting for the server's line first separates two failures: the other client never
    // attaching, and this client's label not following.
    ASSERT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Not Available]"); })) << DeviceText(0).toStdString();

    View().setCurrentItem(Server()->child(0));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_TRUE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE));
    // Only the wish is recorded here, as the device is still held. Nothing below triggers a
    // connect, so the later " [Connected]" has to come from this wish.
    m_pFrame->Action(ID_CLIENT_CONNECT_WHEN_AVAILABLE)->trigger();
    EXPECT_TRUE(m_pFrame->Action(ID_CLIENT_CONNECT_WHEN_AVAILABLE)->isChecked());

    pOther->Signal(SIGTERM);
    EXPECT_EQ(pOther->Wait(kWaitMs), 0) << pOther->Output();
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
    EXPECT_TRUE(View().Controller().PendingConnect().Entries().empty()) << "the wish is fulfilled once";

    // The server dies: its item stays, offline and greyed, and a notification
    // (and the status pane) names it and the device that was attached.
    const QString strLabel = DeviceText(0).chopped(QStringLiteral(" [Connected]").size());
    // SIGKILL cannot be caught, so the server gets no chance to take leave of its clients. The
    // device's label had to be read before this, because its item disappears with the connection.
    m_pServer->Signal(SIGKILL);
    m_pServer->Wait(kWaitMs);
    ASSERT_TRUE(WaitUntil([&] { return Server()->text(0).endsWith(" [Offline]"); })) << Server()->text(0).toStdString();
    EXPECT_EQ(Server()->childCount(), 0);
    EXPECT_EQ(Server()->foreground(0).color(), View().palette().color(QPalette::Disabled, QPalette::Text));
    const QString strExpected = QStringLiteral("Lost the connection to 127.0.0.1:%1; detached: %2").arg(m_nPort).arg(strLabel);
    EXPECT_EQ(m_pFrame->LastNotification(), strExpected);
    EXPECT_EQ(m_pFrame->StatusText(), strExpected);
    for (QLabel* pLabel : m_pFrame->findChildren<QLabel*>())
        if (pLabel->text() == strExpected) {
            // A QLabel guesses the format by default and would render a name containing tags as
            // rich text.
            EXPECT_EQ(pLabel->textFormat(), Qt::PlainText) << "names are never markup";
        }
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty()) << "the virtual device is unplugged";
    // Removed by the user, it goes (no question: nothing is attached any more).
    View().setCurrentItem(Server());
    m_pFrame->Action(ID_CLIENT_REMOVE_SERVER)->trigger();
    EXPECT_EQ(View().RootItem()->childCount(), 0);
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
    m_pServer.reset();
}

TEST_F(MainFrameTest, AWrongPasswordAsksAgainSayingSoAndCancelEndsQuietly) {
    // The server's profile is written in its own home; this process's stays the client's.
    InHome(m_serverHome, [] {
        CProfile profile("Orvex-Server");
        EXPECT_TRUE(WritePasswordSetting(profile, true, u"open sesame"));
    });
    // Started only once the password is in its profile, so the first connection already meets it.
    ASSERT_TRUE(StartServer("storage"));
    MakeFrame();

    // Each password dialog in turn: whether it said "Wrong password", then the answer (none: Cancel).
    std::vector<bool> aWrongShown;
    // Answers one dialog and arms itself for the next with the answers that remain. It is a
    // std::function because the lambda has to call itself by name. The answers are captured by
    // value, since the handler runs after this call has returned and its parameter is gone.
    std::function<void(std::vector<QString>)> fnAnswer = [&](std::vector<QString> aAnswers) {
        WhenDialogOpens([&, aAnswers](QDialog* pDialog) mutable {
            auto* pAuth = qobject_cast<CAuthDlg*>(pDialog);
            ASSERT_TRUE(pAuth);
            aWrongShown.push_back(pAuth->IsWrongPasswordShown());
            if (aAnswers.empty()) {
                pAuth->reject();
                return;
            }
            pAuth->PasswordEdit()->setText(aAnswers.front());
            aAnswers.erase(aAnswers.begin());
            // Armed before accept(), so that the handler is in place when a wrong password brings
            // up the next dialog.
            fnAnswer(aAnswers);
            pAuth->accept();
        });
    };
    struct Case {
        const char* pszName;
        std::vector<QString> aAnswers;
        // One entry for each dialog expected, so the length also fixes how many may open.
        std::vector<bool> aExpectedWrongShown;
        int nServersAfter;
    };
    // Traced for the second case: the first dialog shows no error and gets "guess", the second
    // says wrong and gets "again", the third says wrong, finds no answer left and is cancelled,
    // giving {false, true, true}. In the third case "open sesame" is accepted at the second
    // dialog; a further one would add an entry and fail the comparison.
    const Case aCases[] = {
        {"cancelled at once", {}, {false}, 0},
        {"wrong twice, then cancelled", {"guess", "again"}, {false, true, true}, 0},
        {"wrong, then right", {"guess", "open sesame"}, {false, true}, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        aWrongShown.clear();
        // Armed before the trigger below, which returns only after the whole chain of dialogs has
        // ended; the results are compared right after it.
        WhenDialogOpens([&](QDialog* pDialog) {
            auto* pAdd = qobject_cast<CAddServerDlg*>(pDialog);
            ASSERT_TRUE(pAdd);
            pAdd->NameEdit()->setText("127.0.0.1");
            pAdd->PortEdit()->setText(QString::number(m_nPort));
            // The password dialog follows from accepting this one, so its handler has to be armed
            // first.
            fnAnswer(c.aAnswers);
            pAdd->accept();
        });
        m_pFrame->Action(ID_CLIENT_ADD_SERVER)->trigger();
        EXPECT_EQ(aWrongShown, c.aExpectedWrongShown);
        EXPECT_EQ(m_boxes.Count(), 0u) << "a cancel is not a failure: " << Boxes().toStdString();
        // The cancelled cases must leave the tree empty, which lets the next case start afresh.
        // Only the last leaves a server, and the check after the loop relies on it.
        ASSERT_EQ(View().RootItem()->childCount(), c.nServersAfter);
        EXPECT_EQ(m_pFrame->StatusText(), "Ready");
    }
    // The storage device is listed, so the accepted password led to a working connection and not
    // just to an item in the tree.
    EXPECT_EQ(Server()->childCount(), 1);
}

}  // namespace
}  // namespace orvex::test
