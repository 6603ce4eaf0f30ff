#include "client/app/ClientApp.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstdio>
#include <string>

#include "client/app/ClientIcons.h"
#include "client/app/MainFrame.h"
#include "common/platform/Environment.h"
#include "client/platform/linux/VhciVirtualBus.h"
#include "sim/client/SimClientPlatform.h"

namespace orvex {
namespace {

// Marks that a client runs; it does not keep a second one from starting.
const char* const kRunMarker = "KELPORTCLIENT-1RUN-MUTEX";
constexpr int kMarkerProbeMs = 1000;

}  // namespace

void COrvexCommandLineInfo::Parse(const QStringList& aArgs) {
    for (qsizetype i = 1; i < aArgs.size(); ++i) {
        QString strArg = aArgs[i];
        if (strArg == QStringLiteral("--simulate") || strArg.startsWith(QStringLiteral("--simulate="))) {
            m_bSimulate = true;
            continue;
        }
        if (strArg.startsWith(QLatin1Char('/')) || strArg.startsWith(QLatin1Char('-'))) strArg = strArg.mid(1);
        if (strArg == QStringLiteral("Hide")) m_bHide = true;
    }
}

COrvexClientApp::COrvexClientApp(int& argc, char** argv) : QApplication(argc, argv) {
    setOrganizationName(QStringLiteral("Pellmarch"));
    setApplicationName(QStringLiteral("Orvex-Client"));
    // The frame hides in the tray; the program ends when the frame goes.
    setQuitOnLastWindowClosed(false);
}

COrvexClientApp::~COrvexClientApp() {
    m_pFrame.reset();
    m_pPlatform.reset();
}

bool COrvexClientApp::InitInstance() {
    InitClientResources();
    setWindowIcon(ClientAppIcon());
    // In the user's runtime folder, as the server's single-instance name: a
    // bare name would land in the machine's shared temporary folder.
    const QString strFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString strMarker =
        strFolder.isEmpty() ? QString::fromLatin1(kRunMarker) : QDir(strFolder).filePath(QString::fromLatin1(kRunMarker));
    m_pRunMarker = new QLocalServer(this);
    m_pRunMarker->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_pRunMarker->listen(strMarker)) {
        // A marker nobody answers on is what a client that crashed left
        // behind; it marks nothing, so this client takes its place. One
        // that answers belongs to a running client and stays.
        QLocalSocket probe;
        probe.connectToServer(strMarker);
        if (!probe.waitForConnected(kMarkerProbeMs)) {
            QLocalServer::removeServer(strMarker);
            m_pRunMarker->listen(strMarker);
        }
    }

    COrvexCommandLineInfo info;
    info.Parse(arguments());

    CClientViewOptions options;
    if (info.m_bSimulate) {
        m_pPlatform = CreateSimClientPlatform(CHostStackOptions{});
        options.pPlatform = m_pPlatform.get();
        // What the simulated class drivers did with an attached device, for
        // whoever watches the program's output.
        m_pPlatform->Host().SetResultCallback([](const CHostDeviceResult& result) {
            const bool bData = result.eDriver == EHostDriver::MassStorage || result.eDriver == EHostDriver::Loopback;
            const std::string strLine = "host stack: " + DescribeHostDeviceResult(result) +
                                        (bData ? (result.Passed() ? " - passed" : " - FAILED") : "") + "\n";
            std::fputs(strLine.c_str(), stdout);
            std::fflush(stdout);
        });
    } else {
        // The bus loads vhci-hcd when it is missing; attaching needs root or the orvex group, listing does not.
        m_pVhciPlatform = CreateVhciClientPlatform();
        options.pPlatform = m_pVhciPlatform.get();
        std::string strProblem;
        if (!CheckVhciUsable(*CreateVhciSystem(), &strProblem))
            std::fprintf(stderr, "Orvex-Client: %s; devices cannot be attached\n", strProblem.c_str());
    }
    // Test hooks for short protocol timings; the programs' values otherwise.
    ApplyEnvironmentMs("ORVEX_TEST_RESPONSE_MS", options.ulResponseWaitMs);
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_MS", options.keepAlive.ulIntervalMs);
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_WAIT_MS", options.keepAlive.ulResponseWaitMs);
    m_pFrame = std::make_unique<CMainFrame>(std::move(options));
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(m_pFrame.get(), &CMainFrame::Closed, this, &QApplication::quit, Qt::QueuedConnection);

    // The first activation comes before the window is shown or hidden, so a
    // start in the tray (the logon start) still knows "Run Client at Startup".
    m_pFrame->ActivateFrame();
    if (info.m_bHide)
        m_pFrame->OnMinimizeToTray();
    else
        m_pFrame->show();
    return true;
}

}  // namespace orvex
