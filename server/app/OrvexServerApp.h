#pragma once
// The Orvex-Server application: start-up of the desktop program on an
// existing QApplication - command line, profile root, single instance, the
// administrator check, the machine to run on, the main frame with its view -
// and its end: the frame's "&Exit", the end of the desktop session, or a
// termination signal.
//
// GUI thread only.

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "server/app/OrvexCommandLineInfo.h"
#include "server/engine/ServerFramework.h"
#include "sim/server/SimServerMachine.h"

class QSocketNotifier;

namespace orvex {

class CMainFrame;
class CSingleInstance;

class COrvexServerApp : public QObject {
    Q_OBJECT
public:
    // Process exit codes of a start that ends at once.
    enum EExitCode : int {
        EXIT_OK = 0,                  // also: a second start that handed over to the running one
        EXIT_NOT_ADMINISTRATOR = 1,
        EXIT_USAGE = 2,               // --simulate with a kind that is none
        EXIT_NO_BACKEND = 3,          // no --simulate, and the machine's own devices cannot be reached
        EXIT_START_FAILED = 4,
    };

    COrvexServerApp();
    // Destroys the frame (and with it the view and the engine) before the machine it runs on.
    ~COrvexServerApp() override;

    // Start-up: true to run the event loop, false to end the process at
    // once with ExitCode().
    bool InitInstance(const QStringList& aArguments);
    int ExitCode() const { return m_nExitCode; }

    // "&About Orvex-Server...": the About box, modal.
    void OnAppAbout();
    // The desktop session ends (also SIGTERM): the view gives every shared
    // device back to its own driver, then the program ends.
    void OnEndSession();

    CMainFrame* MainFrame() const { return m_pMainFrame.get(); }
    const COrvexCommandLineInfo& CommandLine() const { return m_cmdInfo; }
    CSingleInstance* SingleInstance() const { return m_pSingleInstance.get(); }

    // Ends SIGTERM (session end) and SIGINT (an orderly end, as after
    // "&Exit") through the event loop. Once per process, by main().
    void WatchTerminationSignals();

    // ---- Seams for tests; set before InitInstance ----
    // How the program ends its event loop (QCoreApplication::quit).
    void SetQuitHandler(std::function<void()> fnQuit) { m_fnQuit = std::move(fnQuit); }
    void SetAdministratorCheck(std::function<bool()> fnIsAdministrator) {
        m_fnIsAdministrator = std::move(fnIsAdministrator);
    }
    // The engine's timings and port (the program's own by default).
    void SetFrameworkOptions(const SERVER_FRAMEWORK_OPTIONS& options) { m_frameworkOptions = options; }
    // Run on this machine instead of the one --simulate would build; the
    // platform answers strProgramPath as the program file.
    void SetSimMachine(std::shared_ptr<sim::CSimServerMachine> machine, std::string strProgramPath);
    // Builds the platform over the machine's own devices (without --simulate);
    // null with the reason in strError when it cannot. The linux backend by default.
    using MachinePlatformFactory = std::function<std::unique_ptr<IServerPlatform>(std::string& strError)>;
    void SetMachinePlatformFactory(MachinePlatformFactory fnFactory) { m_fnMachinePlatform = std::move(fnFactory); }

private:
    void Quit();
    bool CreatePlatform();
    void OnSignal();

    COrvexCommandLineInfo m_cmdInfo;
    int m_nExitCode = EXIT_OK;
    bool m_bSessionEnding = false;
    std::function<void()> m_fnQuit;
    std::function<bool()> m_fnIsAdministrator;
    SERVER_FRAMEWORK_OPTIONS m_frameworkOptions;
    std::shared_ptr<sim::CSimServerMachine> m_simMachine;
    std::string m_strSimProgramPath;
    MachinePlatformFactory m_fnMachinePlatform;

    std::unique_ptr<CSingleInstance> m_pSingleInstance;
    QSocketNotifier* m_pSignalNotifier = nullptr;
    // Declared before the frame: the engine in the frame's view runs on it.
    std::unique_ptr<IServerPlatform> m_pPlatform;
    std::unique_ptr<CMainFrame> m_pMainFrame;
};

}  // namespace orvex
