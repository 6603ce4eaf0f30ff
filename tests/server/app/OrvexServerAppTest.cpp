/*
 * Starts COrvexServerApp inside the test process through InitInstance and checks the exit code,
 * message boxes, main window, tray icon and logon entry that result. The fixture supplies a
 * simulated machine and a quit handler that merely counts, so a request to end the program returns
 * to the test. Replacements for the administrator check or the platform factory, and profile
 * values, have to be set before InitInstance. After each test the application is destroyed and the
 * number of live stub bindings must be back at zero.
 */
#include "server/app/OrvexServerApp.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <filesystem>

#include "common/desktop/StartAtLogon.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "server/app/MainFrame.h"
#include "server/app/OrvexServerView.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/platform/linux/LinuxServerPlatform.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ServerAppTestSupport.h"
#include "tests/server/platform/linux/FakeLinuxUsb.h"
#include "tests/support/ChildProcess.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// The application is declared last and so destroyed first, before the machine, the program folder
// and the temporary directories, and before the counter that its quit handler writes to.
class OrvexServerAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtTestApp();
        m_pApp = std::make_unique<COrvexServerApp>();
        m_pApp->SetQuitHandler([this] { ++m_nQuits; });
        m_pApp->SetFrameworkOptions(FastServerOptions());
        m_pApp->SetSimMachine(m_machine, m_program.ProgramPath());
    }
    // The count is read after the application is gone, because its destruction is what has to
    // release the bindings of devices still shared.
    void TearDown() override {
        m_pApp.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }
    // A failed ASSERT here returns from Plug alone, not from the calling test. The wait lets the
    // machine finish announcing the device before the test goes on.
    void Plug(Kind eKind) {
        ASSERT_TRUE(m_machine->Plug(sim::CreateSimDevice(eKind)));
        m_machine->WaitForNotifications();
    }
    // Whether a file exists at this path tells the tests if the start at logon is registered.
    static std::string LogonEntry() { return AutostartEntryPath(GetUserAutostartFolder(), LOGON_TASK_NAME); }

    CMessageBoxRecorder m_boxes;
    CTempXdgHome m_xdg;
    CTempRuntimeDir m_runtime;
    CProgramFolder m_program;
    std::shared_ptr<sim::CSimServerMachine> m_machine = std::make_shared<sim::CSimServerMachine>();
    int m_nQuits = 0;
    std::unique_ptr<COrvexServerApp> m_pApp;
};

TEST_F(OrvexServerAppTest, WithoutAdministratorRightsTheServerSaysSoAndEnds) {
    m_pApp->SetAdministratorCheck([] { return false; });
    EXPECT_FALSE(m_pApp->InitInstance({"Orvex-Server"}));
    EXPECT_EQ(m_pApp->ExitCode(), COrvexServerApp::EXIT_NOT_ADMINISTRATOR);
    EXPECT_EQ(m_pApp->MainFrame(), nullptr);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText, "Orvex requires administrative privileges\n\nPlease run as administrator");
    EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Information);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, nullptr);
}

TEST_F(OrvexServerAppTest, WithRightsButAMachineWhoseDevicesCannotBeReachedTheServerSaysWhyAndEnds) {
    // Rights are granted so that missing ones cannot be the reason for the refusal; the failing
    // platform factory is.
    m_pApp->SetAdministratorCheck([] { return true; });
    m_pApp->SetMachinePlatformFactory([](std::string& strError) -> std::unique_ptr<IServerPlatform> {
        strError = "udev cannot be opened";
        return nullptr;
    });
    EXPECT_FALSE(m_pApp->InitInstance({"Orvex-Server", "/Hide"}));
    EXPECT_EQ(m_pApp->ExitCode(), COrvexServerApp::EXIT_NO_BACKEND);
    EXPECT_EQ(m_pApp->MainFrame(), nullptr);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains("udev cannot be opened"));
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains("--simulate=KINDS"));
}

TEST_F(OrvexServerAppTest, WithoutSimulateTheServerRunsOnTheMachinesOwnDevices) {
    CFakeUsbSystem system;
    CFakeUsbfs usbfs(system);
    system.Plug(FakeStick());
    m_pApp->SetAdministratorCheck([] { return true; });
    m_pApp->SetMachinePlatformFactory([&](std::string&) {
        // The platform owns just these views; the fakes behind them belong to the test body.
        return CreateLinuxServerPlatform(std::make_unique<CFakeUsbSystemView>(system), std::make_unique<CFakeUsbfsView>(usbfs),
                                         m_program.ProgramPath());
    });
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "/Hide"}));
    CMainFrame& frame = *m_pApp->MainFrame();
    EXPECT_EQ(frame.View().RootItem()->childCount(), 1);
    EXPECT_NE(frame.View().Controller().Framework().WaitUntilListening(5000), 0);
    EXPECT_EQ(m_boxes.Count(), 0u);
    // TearDown would reset the application too late: it runs after the test body has returned and
    // its local fakes are destroyed.
    m_pApp.reset();  // the engine goes before the fakes it runs on
}

TEST_F(OrvexServerAppTest, AnUnknownDeviceKindIsAUsageError) {
    // One unknown word refuses the whole start, although storage before it is a valid kind.
    EXPECT_FALSE(m_pApp->InitInstance({"Orvex-Server", "--simulate=storage,printer"}));
    EXPECT_EQ(m_pApp->ExitCode(), COrvexServerApp::EXIT_USAGE);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains("printer"));
}

TEST_F(OrvexServerAppTest, HideStartsInTheTrayAndTheEngineServesTheMachine) {
    Plug(Kind::Loopback);
    m_pApp->SetAdministratorCheck([] { return false; });  // a simulated machine needs no rights
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate", "/Hide"}));
    CMainFrame& frame = *m_pApp->MainFrame();
    EXPECT_FALSE(frame.isVisible());
    EXPECT_TRUE(frame.TrayIcon().isVisible());
    // The one child is the loopback device plugged above: a bare --simulate adds nothing to the
    // machine given to SetSimMachine.
    EXPECT_EQ(frame.View().RootItem()->childCount(), 1);
    EXPECT_NE(frame.View().Controller().Framework().WaitUntilListening(5000), 0);
    EXPECT_FALSE(std::filesystem::exists(LogonEntry())) << "\"Run at Startup\" is off";
    EXPECT_EQ(m_boxes.Count(), 0u);
    emit frame.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.isMinimized());
}

TEST_F(OrvexServerAppTest, WithoutHideTheWindowIsShown) {
    // Lower-case /hide is not the word Hide, so it is ignored and the window comes up.
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate", "/hide"}));
    CMainFrame& frame = *m_pApp->MainFrame();
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.TrayIcon().isVisible());
    EXPECT_EQ(QCoreApplication::applicationName(), "Orvex-Server");
    EXPECT_EQ(QCoreApplication::organizationName(), "Pellmarch");
}

TEST_F(OrvexServerAppTest, ASecondStartShowsTheRunningWindowAndEnds) {
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate", "Hide"}));
    CMainFrame& frame = *m_pApp->MainFrame();
    // The window has to be hidden at first, or its being visible later would prove nothing about
    // the second start.
    ASSERT_FALSE(frame.isVisible());

    // The second program only hands its request over; this one shows itself once its event loop runs.
    CChildProcess second({ORVEX_SERVER_PROGRAM, "--simulate=loopback"}, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Wait(30000), std::optional<int>(0));
    EXPECT_TRUE(ProcessEventsUntil([&] { return frame.isVisible(); }));
    // The running server's tray icon stays until the window next leaves the tray.
    EXPECT_TRUE(frame.TrayIcon().isVisible());
    EXPECT_EQ(m_nQuits, 0);
}

TEST_F(OrvexServerAppTest, ExitEndsTheProgramAndLeavesTheRegistrationAsTheSettingHasIt) {
    // Written before InitInstance, because the logon entry must already exist when that returns.
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 1);
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate"}));
    ASSERT_TRUE(std::filesystem::exists(LogonEntry()));
    m_pApp->MainFrame()->Action(ID_SERVER_EXIT)->trigger();
    EXPECT_EQ(m_nQuits, 1);
    m_pApp.reset();
    // Neither the exit command nor the destruction of the application may remove the entry while
    // the setting is 1.
    EXPECT_TRUE(std::filesystem::exists(LogonEntry()));
}

TEST_F(OrvexServerAppTest, TheEndOfTheSessionGivesTheDevicesBackAndEndsTheProgram) {
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 1);
    Plug(Kind::MassStorage);
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate", "/Hide"}));
    COrvexServerView& view = m_pApp->MainFrame()->View();
    view.setCurrentItem(view.RootItem()->child(0));
    view.OnCommand(ID_DEVICE_SHARE);
    ASSERT_TRUE(ProcessEventsUntil([&] { return view.Controller().Framework().GetSharedCount() == 1; }));
    // Sharing runs as a job. Waiting for it to finish as well as for the count means the session
    // ends with the device fully shared.
    view.Controller().WaitForShareJobs();
    m_pApp->OnEndSession();
    EXPECT_EQ(m_nQuits, 1);
    // The nodes are read after the machine's notifications are through, so that they show the
    // state after the release.
    m_machine->WaitForNotifications();
    for (const sim::SimNodeInfo& node : m_machine->Nodes()) EXPECT_FALSE(node.bStubBound);
    m_pApp.reset();
    EXPECT_TRUE(std::filesystem::exists(LogonEntry()));
}

TEST_F(OrvexServerAppTest, AboutBoxShowsTheVersionAndTheLegalNotice) {
    ASSERT_TRUE(m_pApp->InitInstance({"Orvex-Server", "--simulate"}));
    bool bSeen = false;
    // Triggering the About action blocks in the dialog's modal loop, so the checks are queued
    // beforehand and run from inside it. The click on OK at the end closes the dialog and lets
    // trigger() return; bSeen then proves that the checks were reached.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(ProcessEventsUntil([] { return qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()); }));
        auto* pAbout = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        bSeen = true;
        EXPECT_EQ(pAbout->windowTitle(), "About Orvex-Server");
        EXPECT_FALSE(pAbout->VersionField().text().isEmpty());
        EXPECT_TRUE(pAbout->LegalNoticeField().text().contains("Pellmarch"));
        QStringList aLabels;
        for (const QLabel* pLabel : pAbout->findChildren<QLabel*>()) aLabels << pLabel->text();
        EXPECT_TRUE(aLabels.contains("Orvex-Server  Version"));
        pAbout->OkButton().click();
    });
    m_pApp->MainFrame()->Action(ID_APP_ABOUT)->trigger();
    EXPECT_TRUE(bSeen);
}

}  // namespace
}  // namespace orvex::test
