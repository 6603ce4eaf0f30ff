// The client's shell: the command line, a start hidden in the tray and its
// end from the tray menu, the exit question from the tray, the stored window
// placement, and several clients running at once. The shell's own start-up
// (a QApplication of its own) runs in a child process; the frame's behaviour
// in this process; "several clients" with the real program.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSystemTrayIcon>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client/app/ClientApp.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/widgets/WindowPlacement.h"
#include "tests/client/app/ClientAppTestSupport.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/RawTestServer.h"

namespace orvex::test {
namespace {

TEST(ClientCommandLineTest, HideIsTheWordHideAloneOrAfterOneSwitchCharacter) {
    struct CASE {
        QStringList aArgs;  // after the program's name
        bool bHide;
        bool bSimulate;
    };
    const CASE aCases[] = {
        {{"Hide"}, true, false},
        {{"/Hide"}, true, false},
        {{"-Hide"}, true, false},
        {{"/hide"}, false, false},
        {{"/Hide2"}, false, false},
        {{"--Hide"}, false, false},
        {{"Hidden", "--simulate"}, false, true},
        {{"--simulate=storage", "/Hide"}, true, true},
        {{}, false, false},
    };
    for (const CASE& c : aCases) {
        COrvexCommandLineInfo info;
        info.Parse(QStringList{"Orvex-Client"} + c.aArgs);
        EXPECT_EQ(info.m_bHide, c.bHide) << c.aArgs.join(' ').toStdString();
        EXPECT_EQ(info.m_bSimulate, c.bSimulate) << c.aArgs.join(' ').toStdString();
    }
}

// The program's own start-up with "Hide", in a process of its own (its
// QApplication), ended from the tray menu. The number of failed checks, each
// described on standard error.
int RunHiddenStartEndedFromTheTray() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 0);
    setenv("ORVEX_TEST_TRAY", "1", 0);  // a desktop with a tray to start in
    int nFailures = 0;
    const auto check = [&nFailures](bool bOk, const char* pszWhat) {
        if (bOk) return;
        std::fprintf(stderr, "hidden start: not %s\n", pszWhat);
        ++nFailures;
    };
    {
        CTempXdgHome home;
        CTempRuntimeDir runtime;
        CTempDir machine;
        std::filesystem::create_directories(machine.File("autostart"));
        setenv(kMachineAutostartEnvironment, machine.File("autostart").c_str(), 1);
        CProfile(CLIENT_PROFILE_TITLE).WriteInt("Client Settings", "Run Client at Startup", 1);
        const std::string strEntry = home.Dir().File("config") + "/autostart/Orvex Client.desktop";
        {
            CMessageBoxRecorder boxes;
            char szProgram[] = "Orvex-Client";
            char szHide[] = "Hide";
            char* aArgv[] = {szProgram, szHide, nullptr};
            int nArgc = 2;
            COrvexClientApp app(nArgc, aArgv);
            check(app.InitInstance(), "started");
            CMainFrame* pFrame = app.MainFrame();
            if (!pFrame) return nFailures + 1;
            check(!pFrame->isVisible(), "started with the window hidden");
            check(pFrame->TrayIcon()->isVisible(), "started with the tray icon shown");
            check(pFrame->m_bRunAtStartup, "knowing the setting while hidden");
            QAction* pExit = ActionByText(pFrame->TrayIcon()->contextMenu(), QStringLiteral("E&xit"));
            check(pExit != nullptr, "offering E&xit in the tray menu");
            if (!pExit) return nFailures;
            bool bGuardFired = false;
            QTimer::singleShot(0, pExit, &QAction::trigger);
            QTimer::singleShot(kWaitMs, &app, [&] {
                bGuardFired = true;
                QApplication::quit();
            });
            app.exec();
            check(!bGuardFired, "ended by the tray menu's E&xit");
            check(!pFrame->isVisible(), "ended without the window coming back first");
            check(boxes.Count() == 0, "ended without a question (no server listed)");
            check(std::filesystem::exists(strEntry), "keeping the logon registration");
            check(ReadWholeFile(strEntry).find("\" /Hide\n") != std::string::npos, "registered with /Hide");
        }
        unsetenv(kMachineAutostartEnvironment);
    }
    return nFailures;
}

TEST(ClientShellTest, HiddenStartShowsOnlyTheTrayIconAndItsTrayExitKeepsTheLogonRegistration) {
    // The child runs this test again from the start, alone: nothing of this
    // process's (no QApplication yet) is shared with it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RunHiddenStartEndedFromTheTray()), ::testing::ExitedWithCode(0), "");
}

class ClientAppTest : public CClientFrameTest {};

TEST_F(ClientAppTest, TrayMenuExitAsksTheCloseButtonsQuestionWhenAServerIsListed) {
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(3, u"Tray Gadget")};
    CRawTestServer server(behaviour);
    MakeFrame();
    AddServerAt(server.Port());
    ASSERT_TRUE(View().HasServers()) << Boxes().toStdString();
    bool bClosed = false;
    QObject::connect(m_pFrame.get(), &CMainFrame::Closed, [&] { bClosed = true; });

    m_boxes.PushAnswer(EMessageAnswer::No);
    m_pFrame->close();
    m_boxes.PushAnswer(EMessageAnswer::No);
    QAction* pTrayExit = ActionByText(m_pFrame->TrayIcon()->contextMenu(), QStringLiteral("E&xit"));
    ASSERT_TRUE(pTrayExit);
    pTrayExit->trigger();
    ASSERT_EQ(m_boxes.Count(), 2u) << Boxes().toStdString();
    const SMessageBoxRecord& button = m_boxes.Records()[0];
    const SMessageBoxRecord& tray = m_boxes.Records()[1];
    EXPECT_EQ(tray.strText, "There are connected servers/devices.\n\n Would you like to disconnect and exit ?");
    EXPECT_EQ(tray.strText, button.strText);
    EXPECT_EQ(tray.strCaption, button.strCaption);
    EXPECT_EQ(tray.eIcon, EMessageIcon::Question);
    EXPECT_EQ(tray.eIcon, button.eIcon);
    EXPECT_EQ(tray.eButtons, EMessageButtons::YesNo);
    EXPECT_EQ(tray.pOwner, m_pFrame.get());
    EXPECT_EQ(button.pOwner, m_pFrame.get());
    EXPECT_FALSE(bClosed) << "No keeps the client running";
    EXPECT_TRUE(View().HasServers());

    m_boxes.PushAnswer(EMessageAnswer::Yes);
    pTrayExit->trigger();
    EXPECT_TRUE(bClosed);
    CRawConnection* pConnection = server.WaitForClient();
    ASSERT_TRUE(pConnection);
    EXPECT_TRUE(pConnection->WaitForClose()) << "the server is told on the way out";
}

TEST_F(ClientAppTest, StoredPlacementComesBackButNeverMaximized) {
    struct CASE {
        const char* pszWhat;
        const char* pszRect;  // nullptr: none stored
        uint32_t nMax;
        QRect rcExpected;  // empty: only the size is meant
    };
    const CASE aCases[] = {
        {"a stored rectangle", "0100 0050 0700 0450", 0, QRect(100, 50, 600, 400)},
        {"a stored rectangle and Max 1", "0120 0070 0520 0370", 1, QRect(120, 70, 400, 300)},
        {"nothing stored", nullptr, 1, QRect(QPoint(), QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT))},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        CTempXdgHome home;
        {
            CProfile profile(CLIENT_PROFILE_TITLE);
            if (c.pszRect) profile.WriteString("WindowPos", "Rect", c.pszRect);
            profile.WriteInt("WindowPos", "Max", c.nMax);
        }
        MakeFrame();
        ASSERT_TRUE(WaitUntil([&] { return m_pFrame->isVisible(); }));
        EXPECT_FALSE(m_pFrame->isMaximized());
        EXPECT_FALSE(m_pFrame->windowState() & Qt::WindowMaximized);
        if (c.pszRect)
            EXPECT_EQ(m_pFrame->geometry(), c.rcExpected);
        else
            EXPECT_EQ(m_pFrame->size(), c.rcExpected.size());
        m_pFrame->close();
        m_pFrame.reset();
    }
}

TEST_F(ClientAppTest, ClientThatEndedMaximizedStartsNormalAtItsNormalRectangle) {
    CProfile(CLIENT_PROFILE_TITLE).WriteString("WindowPos", "Rect", "0100 0050 0700 0450");
    MakeFrame();
    m_pFrame->showMaximized();
    ASSERT_TRUE(WaitUntil([&] { return m_pFrame->isMaximized(); }));
    m_pFrame->close();
    m_pFrame.reset();
    CProfile profile(CLIENT_PROFILE_TITLE);
    EXPECT_EQ(profile.GetInt("WindowPos", "Max", 0), 1u);
    EXPECT_EQ(profile.GetString("WindowPos", "Rect"), "0100 0050 0700 0450") << "the normal rectangle is kept";

    MakeFrame();
    ASSERT_TRUE(WaitUntil([&] { return m_pFrame->isVisible(); }));
    EXPECT_FALSE(m_pFrame->isMaximized());
    EXPECT_EQ(m_pFrame->geometry(), QRect(100, 50, 600, 400));
    m_pFrame->close();
    m_pFrame.reset();
    EXPECT_EQ(profile.GetInt("WindowPos", "Max", 1), 0u) << "ended normal this time";
}

// Something answers on the local socket at the path.
bool IsAnswering(const std::string& strPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", strPath.c_str());
    const bool bAnswered = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bAnswered;
}

// Leaves a socket file at the path that nothing listens on, as a process that crashed does.
bool LeaveStaleSocket(const std::string& strPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", strPath.c_str());
    const bool bBound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bBound && std::filesystem::exists(strPath);
}

// The desktop client program: the environment's ORVEX_CLIENT_PATH, else the
// build's when it names it, else where the build puts it beside this test
// (BUILD/tests/client/app -> BUILD/client/app/main).
std::string ClientProgramPath() {
    if (const char* pszPath = std::getenv("ORVEX_CLIENT_PATH"); pszPath && *pszPath) return pszPath;
#ifdef ORVEX_CLIENT_PATH
    return ORVEX_CLIENT_PATH;
#endif
    char szSelf[PATH_MAX] = {};
    const ssize_t nLength = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    if (nLength <= 0) return {};
    const std::filesystem::path build = std::filesystem::path(szSelf).parent_path().parent_path().parent_path().parent_path();
    return (build / "client" / "app" / "main" / "Orvex-Client").string();
}

TEST_F(ClientAppTest, TwoClientsStartedOneAfterTheOtherBothRun) {
    const std::string strProgram = ClientProgramPath();
    ASSERT_TRUE(std::filesystem::exists(strProgram))
        << strProgram << " is missing: build the Orvex-Client target (or set ORVEX_CLIENT_PATH)";
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(5, u"Shared Gadget")};
    CRawTestServer server(behaviour);
    // One user: the same profile, which lists the server for the start-up,
    // and the same runtime folder, where a client marks that it runs - here
    // over the marker a crashed client left.
    CTempDir home;
    CTempDir runtime;
    std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
    const std::string strMarker = runtime.File("KELPORTCLIENT-1RUN-MUTEX");
    ASSERT_TRUE(LeaveStaleSocket(strMarker));
    InHome(home, [&] {
        CProfile profile(CLIENT_PROFILE_TITLE);
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.1", server.Port(), 1));
    });
    std::map<std::string, std::string> env = ServerEnvironment(home);
    env["XDG_RUNTIME_DIR"] = runtime.Path();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["QT_LOGGING_RULES"] = "qt.qpa.*=false";
    // A program built with a sanitizer writes its reports to files here, which
    // fail the test; the distribution's Qt is not instrumented, so it gets the
    // suppressions the test binaries carry.
    CTempDir sanitizer;
    std::ofstream(sanitizer.File("tsan.supp")) << "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\n";
    std::ofstream(sanitizer.File("lsan.supp")) << "leak:libfontconfig.so\n";
    const std::string strLog = "log_path=" + sanitizer.File("report");
    env["TSAN_OPTIONS"] = "suppressions=" + sanitizer.File("tsan.supp") + ":" + strLog;
    env["ASAN_OPTIONS"] = strLog;
    env["UBSAN_OPTIONS"] = strLog;
    env["LSAN_OPTIONS"] = "suppressions=" + sanitizer.File("lsan.supp");

    CChildProcess first({strProgram, "--simulate"}, env);
    CRawConnection* pFirst = server.WaitForClient(0, kWaitMs);
    ASSERT_TRUE(pFirst) << "the first client did not connect";
    ASSERT_TRUE(pFirst->WaitFor(PType_GetDevList, 1, kWaitMs));
    EXPECT_TRUE(IsAnswering(strMarker)) << "the first client marks that it runs";

    CChildProcess second({strProgram, "--simulate"}, env);
    CRawConnection* pSecond = server.WaitForClient(1, kWaitMs);
    ASSERT_TRUE(pSecond) << "the second client did not connect";
    ASSERT_TRUE(pSecond->WaitFor(PType_GetDevList, 1, kWaitMs));

    EXPECT_FALSE(first.Wait(0).has_value()) << "the first client still runs";
    EXPECT_FALSE(second.Wait(0).has_value()) << "the second client still runs";
    EXPECT_FALSE(pFirst->PeerClosed());
    EXPECT_FALSE(pSecond->PeerClosed());
    EXPECT_TRUE(IsAnswering(strMarker));
    first.Signal(SIGKILL);
    second.Signal(SIGKILL);
    first.Wait(kWaitMs);
    second.Wait(kWaitMs);
    for (const auto& entry : std::filesystem::directory_iterator(sanitizer.Path()))
        if (entry.path().filename().string().rfind("report", 0) == 0)
            ADD_FAILURE() << ReadWholeFile(entry.path().string());
}

}  // namespace
}  // namespace orvex::test
