#include "server/app/OrvexServerApp.h"

#include "common/widgets/Tray.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cstdio>

#include "common/desktop/Administrator.h"
#include "common/platform/ProgramPath.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/SingleInstance.h"
#include "server/app/MainFrame.h"
#include "server/app/OrvexServerView.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/app/SimMachineSetup.h"
#include "server/platform/linux/LinuxServerPlatform.h"
#include "sim/server/SimServerPlatform.h"

namespace orvex {

namespace {

// The write end of the signal pipe; the handler only writes the signal's number to it.
int g_fdSignalWrite = -1;

void OnTerminationSignal(int nSignal) {
    const unsigned char uchSignal = static_cast<unsigned char>(nSignal);
    if (g_fdSignalWrite >= 0) {
        const ssize_t nWritten = ::write(g_fdSignalWrite, &uchSignal, 1);
        (void)nWritten;  // a full pipe already holds a signal to handle
    }
}

}  // namespace

COrvexServerApp::COrvexServerApp() : m_fnQuit([] { QCoreApplication::quit(); }), m_fnIsAdministrator(IsAdministrator) {}

COrvexServerApp::~COrvexServerApp() {
    m_pMainFrame.reset();
    m_pPlatform.reset();
}

void COrvexServerApp::SetSimMachine(std::shared_ptr<sim::CSimServerMachine> machine, std::string strProgramPath) {
    m_simMachine = std::move(machine);
    m_strSimProgramPath = std::move(strProgramPath);
}

bool COrvexServerApp::InitInstance(const QStringList& aArguments) {
    m_nExitCode = EXIT_OK;
    // The command line: the shell command stays "new document" whatever it holds.
    m_cmdInfo = COrvexCommandLineInfo();
    m_cmdInfo.ParseCommandLine(aArguments);

    // The profile root: Pellmarch/Orvex-Server. The title is also the caption of the framework's own messages.
    QCoreApplication::setOrganizationName(kDocumentTitle);
    QCoreApplication::setApplicationName(kApplicationTitle);
    InitServerResources();
    QApplication::setWindowIcon(QIcon(kAppIconPath));
    // The frame hides in the tray instead of closing; a dialog closed while it is hidden must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    m_pSingleInstance = std::make_unique<CSingleInstance>(QString::fromLatin1(SINGLE_INSTANCE_MUTEX_NAME));
    if (!m_pSingleInstance->Acquire()) {
        // Another server runs for this user: it shows itself, this one ends without a message.
        m_pSingleInstance->RequestActivation();
        m_pSingleInstance.reset();
        return false;
    }

    // The rights are those the machine's drivers need; a simulated machine needs none.
    if (!m_cmdInfo.m_bSimulate && !m_fnIsAdministrator()) {
        ShowMessageBox(nullptr, kAdministratorRequiredText, EMessageIcon::Information);
        m_nExitCode = EXIT_NOT_ADMINISTRATOR;
        return false;
    }

    if (!CreatePlatform()) return false;

    m_pMainFrame = std::make_unique<CMainFrame>(*m_pPlatform, m_frameworkOptions);
    CMainFrame& frame = *m_pMainFrame;
    connect(&frame, &CMainFrame::Closed, this, [this] { Quit(); });
    connect(&frame, &CMainFrame::AboutRequested, this, &COrvexServerApp::OnAppAbout);
    connect(m_pSingleInstance.get(), &CSingleInstance::ActivationRequested, &frame, &CMainFrame::BringToFront);
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { m_bSessionEnding = true; });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_bSessionEnding && m_pMainFrame && !m_pMainFrame->IsExiting()) m_pMainFrame->OnEndSession();
    });

    // The new document: the view starts the engine and lists the devices; the frame's first activation follows.
    frame.View().OnInitialUpdate();
    frame.ActivateFrame();

    if (m_cmdInfo.m_bHide && !IsTrayAvailable()) {
        // No tray to start in: minimised on the task bar instead.
        frame.showMinimized();
    } else if (m_cmdInfo.m_bHide) {
        frame.HideToTray();
        frame.setWindowState(frame.windowState() | Qt::WindowMinimized);
        frame.hide();
    } else {
        frame.show();
    }
    return true;
}

bool COrvexServerApp::CreatePlatform() {
    if (!m_cmdInfo.m_bSimulate) {
        std::string strError;
        m_pPlatform = m_fnMachinePlatform ? m_fnMachinePlatform(strError)
                                          : CreateLinuxServerPlatform(GetProgramFilePath(), strError);
        if (m_pPlatform) return true;
        std::fprintf(stderr, "Orvex-Server: the machine's USB devices cannot be reached: %s\n", strError.c_str());
        ShowMessageBox(nullptr, kNoBackendText.arg(QString::fromStdString(strError)), EMessageIcon::Information);
        m_nExitCode = EXIT_NO_BACKEND;
        return false;
    }
    if (!m_cmdInfo.m_strBadKind.isEmpty()) {
        const QString strText = QStringLiteral("Unknown simulated device kind: %1\n\nKinds: storage, loopback, "
                                               "keyboard, generic, hub.")
                                    .arg(m_cmdInfo.m_strBadKind);
        std::fprintf(stderr, "Orvex-Server: unknown device kind: %s\n", m_cmdInfo.m_strBadKind.toUtf8().constData());
        ShowMessageBox(nullptr, strText, EMessageIcon::Warning);
        m_nExitCode = EXIT_USAGE;
        return false;
    }
    std::string strProgramPath = m_strSimProgramPath;
    if (!m_simMachine) {
        std::string strErrors;
        m_simMachine = m_cmdInfo.m_bStandardMachine ? sim::CreateStandardSimMachine()
                                                    : CreateSimMachine(m_cmdInfo.m_aSimKinds, strErrors);
        if (!strErrors.empty()) std::fprintf(stderr, "Orvex-Server: %s", strErrors.c_str());
        strProgramPath = GetProgramFilePath();
    }
    m_pPlatform = sim::CreateSimServerPlatform(m_simMachine, strProgramPath);
    // The engine starts on a machine whose plugged devices have all been announced.
    m_simMachine->WaitForNotifications();
    if (!m_pPlatform) m_nExitCode = EXIT_START_FAILED;
    return m_pPlatform != nullptr;
}

void COrvexServerApp::OnAppAbout() {
    CAboutDlg dialog(ServerAboutBox(), m_pMainFrame.get());
    dialog.exec();
}

void COrvexServerApp::OnEndSession() {
    if (m_pMainFrame) m_pMainFrame->OnEndSession();
    Quit();
}

void COrvexServerApp::Quit() {
    if (m_fnQuit) m_fnQuit();
}

// ---- Termination signals -----------------------------------------------------------------

void COrvexServerApp::WatchTerminationSignals() {
    if (m_pSignalNotifier) return;
    int aFds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, aFds) != 0) return;
    g_fdSignalWrite = aFds[0];
    m_pSignalNotifier = new QSocketNotifier(aFds[1], QSocketNotifier::Read, this);
    connect(m_pSignalNotifier, &QSocketNotifier::activated, this, &COrvexServerApp::OnSignal);
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void COrvexServerApp::OnSignal() {
    unsigned char uchSignal = 0;
    while (::read(static_cast<int>(m_pSignalNotifier->socket()), &uchSignal, 1) == 1) {
        if (uchSignal == SIGTERM) {
            OnEndSession();
        } else {
            // An orderly end: the view's destruction unshares every device.
            Quit();
        }
    }
}

}  // namespace orvex
