// The client's main window and device view as a user drives them, against
// orvex-serverd as a real process: menus and their enabling, right-click
// menus, the device states shown, add server with a password, the exit question.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QSystemTrayIcon>
#include <QToolBar>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "client/app/AddServerDlg.h"
#include "client/app/AuthDlg.h"
#include "client/app/MainFrame.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/desktop/StartAtLogon.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/PasswordSettings.h"
#include "sim/client/SimClientPlatform.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

constexpr int kWaitMs = 30000;

std::map<std::string, std::string> ServerEnvironment(const CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")}, {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},   {"ORVEX_TEST_KEEPALIVE_MS", "200"},
            {"ORVEX_TEST_KEEPALIVE_WAIT_MS", "200"},  {"ORVEX_TEST_DISCONNECT_WAIT_MS", "2000"},
            {"ORVEX_TEST_RESPONSE_MS", "5000"}};
}

// Runs the event loop until the condition holds (the engine's notifications arrive through it).
bool WaitUntil(const std::function<bool()>& fnDone, int nMs = kWaitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!fnDone()) {
        if (timer.elapsed() > nMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers the next modal dialog once it is open.
void WhenDialogOpens(std::function<void(QDialog*)> fnAnswer) {
    auto* pTimer = new QTimer(qApp);
    pTimer->setInterval(10);
    QObject::connect(pTimer, &QTimer::timeout, pTimer, [pTimer, fnAnswer] {
        auto* pDialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!pDialog) return;
        pTimer->stop();
        pTimer->deleteLater();
        fnAnswer(pDialog);
    });
    pTimer->start();
}

QStringList ActionTexts(const QList<QAction*>& aActions) {
    QStringList texts;
    for (QAction* pAction : aActions) texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
    return texts;
}

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtTestApp();
        // The machine-wide key stays shut unless a test opens it.
        setenv(kMachineAutostartEnvironment, m_machineAutostart.File("missing").c_str(), 1);
    }
    void TearDown() override {
        m_pFrame.reset();
        m_pPlatform.reset();
        if (m_pServer) m_pServer->Signal(SIGKILL);
        unsetenv(kMachineAutostartEnvironment);
    }
    // The user's logon entry the frame writes or removes when it goes.
    std::string LogonTaskFile() const { return m_clientHome.Dir().File("config") + "/autostart/Orvex Client.desktop"; }

    bool StartServer(const std::string& strKinds) {
        m_pServer = std::make_unique<CChildProcess>(
            std::vector<std::string>{ORVEX_SERVERD_PATH, "--simulate=" + strKinds, "--share-all", "--port=0"},
            ServerEnvironment(m_serverHome));
        const std::optional<std::string> line = m_pServer->WaitForLine("listening on port ", kWaitMs);
        if (!line) return false;
        m_nPort = std::stoi(line->substr(line->rfind(' ') + 1));
        const int nKinds = static_cast<int>(std::count(strKinds.begin(), strKinds.end(), ',')) + 1;
        for (int i = 0; i < nKinds; ++i)
            if (!m_pServer->WaitForLine("device " + std::to_string(i) + " shared as id", kWaitMs)) return false;
        return true;
    }

    void MakeFrame() {
        CClientViewOptions options;
        options.bOpenLog = false;
        options.ulResponseWaitMs = 5000;
        CHostStackOptions host;
        host.bRunClassDrivers = false;
        m_pPlatform = CreateSimClientPlatform(host);
        options.pPlatform = m_pPlatform.get();
        options.pfnIsAdministrator = [this] { return m_bAdministrator; };
        m_pFrame = std::make_unique<CMainFrame>(std::move(options));
        m_pFrame->ActivateFrame();
        m_pFrame->show();
    }

    // "&Add Server" with the dialog answered; the password dialog (if asked) gets strPassword.
    void AddServer(const std::optional<QString>& strPassword = std::nullopt) {
        WhenDialogOpens([this, strPassword](QDialog* pDialog) {
            auto* pAdd = qobject_cast<CAddServerDlg*>(pDialog);
            ASSERT_TRUE(pAdd);
            pAdd->NameEdit()->setText("127.0.0.1");
            pAdd->PortEdit()->setText(QString::number(m_nPort));
            if (strPassword) {
                WhenDialogOpens([strPassword](QDialog* pAuth) {
                    ASSERT_TRUE(qobject_cast<CAuthDlg*>(pAuth));
                    static_cast<CAuthDlg*>(pAuth)->PasswordEdit()->setText(*strPassword);
                    pAuth->accept();
                });
            }
            pAdd->accept();
        });
        m_pFrame->Action(ID_CLIENT_ADD_SERVER)->trigger();
    }

    COrvexClientView& View() { return m_pFrame->View(); }
    QTreeWidgetItem* Server() { return View().RootItem()->child(0); }
    QString DeviceText(int n) { return Server()->child(n)->text(0); }
    bool Enabled(uint32_t nCommand) { return m_pFrame->Action(nCommand)->isEnabled(); }

    CTempXdgHome m_clientHome;
    CTempDir m_serverHome;
    CTempDir m_otherClientHome;
    CMessageBoxRecorder m_boxes;
    std::unique_ptr<CChildProcess> m_pServer;
    int m_nPort = 0;
    CTempDir m_machineAutostart;
    bool m_bAdministrator = false;
    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<CMainFrame> m_pFrame;
};

TEST_F(MainFrameTest, MenuAndToolbarAreThoseOfTheResource) {
    MakeFrame();
    QStringList popups;
    for (QAction* pAction : m_pFrame->menuBar()->actions()) popups << pAction->text();
    EXPECT_EQ(popups, (QStringList{"&Client", "&Device", "&View", "&Help"}));
    EXPECT_EQ(ActionTexts(m_pFrame->ClientMenu()->actions()),
              (QStringList{"&Add Server", "&Remove Server", "&Wait for Server Connection", "-",
                           "Auto &Connect on Startup", "Run a&t Startup", "-", "&Minimize to tray", "E&xit"}));
    EXPECT_EQ(ActionTexts(m_pFrame->DeviceMenu()->actions()),
              (QStringList{"&Connect", "&Disconnect", "AutoConnect", "Connect when &available", "&Properties"}));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE)) << "greyed in the resource";
    EXPECT_FALSE(Enabled(ID_CLIENT_PROPERTIES)) << "greyed in the resource";
    EXPECT_EQ(ActionTexts(m_pFrame->ToolBar()->actions()).size(), 7);
    EXPECT_EQ(m_pFrame->ToolBar()->actions()[6], m_pFrame->Action(ID_CLIENT_HELP));
    EXPECT_EQ(m_pFrame->Action(ID_CLIENT_ADD_SERVER)->statusTip(), "Add remote server");
    EXPECT_EQ(View().RootItem()->text(0), "Remote Devices");
    EXPECT_EQ(m_pFrame->TrayIcon()->toolTip(), "Orvex - Client");
}

TEST_F(MainFrameTest, CloseWithAnEmptyTreeEndsWithoutAQuestion) {
    MakeFrame();
    bool bClosed = false;
    QObject::connect(m_pFrame.get(), &CMainFrame::Closed, [&] { bClosed = true; });
    m_pFrame->Action(ID_APP_EXIT)->trigger();
    EXPECT_TRUE(bClosed);
    EXPECT_EQ(m_boxes.Count(), 0u);
}

TEST_F(MainFrameTest, StartAtLogonFollowsTheSettingWhenTheClientEnds) {
    // Only an administrator opens the machine-wide key; without it nothing changes.
    struct CASE {
        bool bKeyOpens;
        bool bEntryBefore;
        bool bToggle;  // "Run a&t Startup" chosen once, as an administrator
        bool bEntryAfter;
    };
    const CASE aCases[] = {
        {true, false, true, true},    // switched on: registered at the end, not before
        {true, true, false, false},   // off: an old registration goes
        {false, true, false, true},   // no rights: left as it was
        {false, false, true, false},
    };
    std::filesystem::create_directories(m_machineAutostart.File("folder"));
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.bKeyOpens << c.bEntryBefore << c.bToggle);
        CProfile(CLIENT_PROFILE_TITLE).WriteInt("Client Settings", "Run Client at Startup", 0);
        std::filesystem::remove(LogonTaskFile());
        if (c.bEntryBefore) ASSERT_TRUE(RegisterLogonTask(CLIENT_LOGON_TASK_NAME));
        setenv(kMachineAutostartEnvironment,
               m_machineAutostart.File(c.bKeyOpens ? "folder" : "missing").c_str(), 1);
        m_bAdministrator = true;
        MakeFrame();
        if (c.bToggle) {
            m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->trigger();
            EXPECT_TRUE(m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->isChecked());
            EXPECT_TRUE(m_pFrame->m_bRunAtStartup);
        }
        EXPECT_EQ(std::filesystem::exists(LogonTaskFile()), c.bEntryBefore) << "nothing happens at start";
        m_pFrame->close();
        m_pFrame.reset();
        EXPECT_EQ(std::filesystem::exists(LogonTaskFile()), c.bEntryAfter);
        if (c.bEntryAfter) EXPECT_NE(ReadWholeFile(LogonTaskFile()).find("\" /Hide\n"), std::string::npos);
    }
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
}

TEST_F(MainFrameTest, ShowsDevicesEnablesCommandsAndAsksBeforeExit) {
    ASSERT_TRUE(StartServer("storage,loopback"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << m_boxes.Texts().join("|").toStdString();
    EXPECT_EQ(Server()->text(0), "127.0.0.1");
    ASSERT_EQ(Server()->childCount(), 2);
    EXPECT_TRUE(DeviceText(0).endsWith(" [Available]")) << DeviceText(0).toStdString();
    EXPECT_EQ(m_pFrame->StatusText(), "");

    // Right-click menus: the root, a server, a device, empty space.
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(View().RootItem())->actions()), QStringList{"&Add Server"});
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(Server())->actions()),
              (QStringList{"&Remove Server", "Auto &Connect on Startup"}));
    EXPECT_TRUE(Enabled(ID_CLIENT_REMOVE_SERVER));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_EQ(View().CreateContextMenu(nullptr), nullptr);

    QTreeWidgetItem* pStorage = Server()->child(0);
    EXPECT_EQ(ActionTexts(View().CreateContextMenu(pStorage)->actions()).size(), 5);
    EXPECT_TRUE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_FALSE(Enabled(ID_CLIENT_DISCONNECT));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE));
    EXPECT_TRUE(Enabled(ID_CLIENT_PROPERTIES));
    EXPECT_FALSE(Enabled(ID_CLIENT_REMOVE_SERVER));

    m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
    EXPECT_TRUE(DeviceText(0).endsWith(" [Connected]")) << DeviceText(0).toStdString();
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_TRUE(Enabled(ID_CLIENT_DISCONNECT));
    ASSERT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs));

    // "Run a&t Startup" without administrator rights refuses and changes nothing.
    m_pFrame->Action(ID_CLIENT_RUN_AT_STARTUP)->trigger();
    EXPECT_EQ(m_boxes.Texts().join("|").toStdString(),
              "Orvex requires administrative privileges\n\nPlease run as administrator");
    EXPECT_FALSE(m_pFrame->m_bRunAtStartup);
    m_boxes.Clear();

    // No keeps the client running; Yes detaches the device and ends.
    bool bClosed = false;
    QObject::connect(m_pFrame.get(), &CMainFrame::Closed, [&] { bClosed = true; });
    m_boxes.PushAnswer(EMessageAnswer::No);
    m_pFrame->close();
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText,
              "There are connected servers/devices.\n\n Would you like to disconnect and exit ?");
    EXPECT_EQ(m_boxes.Records()[0].eButtons, EMessageButtons::YesNo);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, m_pFrame.get());
    EXPECT_FALSE(bClosed);
    EXPECT_TRUE(m_pFrame->isVisible());

    m_boxes.PushAnswer(EMessageAnswer::Yes);
    m_pFrame->Action(ID_APP_EXIT)->trigger();
    EXPECT_TRUE(bClosed);
    EXPECT_TRUE(m_pServer->WaitForLine("device 0 available", kWaitMs)) << m_pServer->Output();
    EXPECT_FALSE(std::filesystem::exists(LogonTaskFile()));
}

TEST_F(MainFrameTest, ADeviceAnotherClientHoldsIsNotAvailableAndAttachedWhenFreed) {
    ASSERT_TRUE(StartServer("loopback"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1);
    ASSERT_EQ(Server()->childCount(), 1);

    auto pOther = std::make_unique<CChildProcess>(
        std::vector<std::string>{ORVEX_CLIENT_CLI_PATH, "--server=127.0.0.1:" + std::to_string(m_nPort),
                                 "--simulate", "--attach=all"},
        ServerEnvironment(m_otherClientHome));
    ASSERT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Not Available]"); })) << DeviceText(0).toStdString();

    View().setCurrentItem(Server()->child(0));
    EXPECT_FALSE(Enabled(ID_CLIENT_CONNECT));
    EXPECT_TRUE(Enabled(ID_CLIENT_CONNECT_WHEN_AVAILABLE));
    m_pFrame->Action(ID_CLIENT_CONNECT_WHEN_AVAILABLE)->trigger();
    EXPECT_TRUE(m_pFrame->Action(ID_CLIENT_CONNECT_WHEN_AVAILABLE)->isChecked());

    pOther->Signal(SIGTERM);
    EXPECT_EQ(pOther->Wait(kWaitMs), 0) << pOther->Output();
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
    EXPECT_TRUE(View().Controller().PendingConnect().Entries().empty()) << "the wish is fulfilled once";

    // The server dies: its item goes without a message.
    m_pServer->Signal(SIGKILL);
    m_pServer->Wait(kWaitMs);
    EXPECT_TRUE(WaitUntil([&] { return View().RootItem()->childCount() == 0; }));
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
    m_pServer.reset();
}

TEST_F(MainFrameTest, APasswordRefusedIsReportedTheRightOneListsTheServer) {
    // The server's profile is written in its own home; this process's stays the client's.
    {
        const char* aNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
        const std::string aSaved[] = {std::getenv(aNames[0]) ? std::getenv(aNames[0]) : "",
                                      std::getenv(aNames[1]) ? std::getenv(aNames[1]) : ""};
        setenv(aNames[0], m_serverHome.File("config").c_str(), 1);
        setenv(aNames[1], m_serverHome.File("data").c_str(), 1);
        {
            CProfile profile("Orvex-Server");
            EXPECT_TRUE(WritePasswordSetting(profile, true, u"open sesame"));
        }
        for (int i = 0; i < 2; ++i) setenv(aNames[i], aSaved[i].c_str(), 1);
    }
    ASSERT_TRUE(StartServer("storage"));
    MakeFrame();

    AddServer(QStringLiteral("guess"));
    EXPECT_EQ(m_boxes.Texts().join("|").toStdString(), "Authentication with server failed");
    EXPECT_EQ(View().RootItem()->childCount(), 0);
    m_boxes.Clear();

    AddServer(QStringLiteral("open sesame"));
    EXPECT_EQ(m_boxes.Count(), 0u) << m_boxes.Texts().join("|").toStdString();
    ASSERT_EQ(View().RootItem()->childCount(), 1);
    EXPECT_EQ(Server()->childCount(), 1);
}

}  // namespace
}  // namespace orvex::test
