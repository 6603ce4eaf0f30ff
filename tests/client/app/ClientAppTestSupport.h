#pragma once
// What the client's window tests share: the main frame on the offscreen
// platform, built in this process with short protocol timings, against
// orvex-serverd run as a real process (or a server spoken by hand), and the
// helpers that drive it as a user does - modal dialogs answered once they
// open, the event loop run until the engine's notifications have arrived.
//
// Include tests/common/widgets/QtSanitizerSuppressions.h in the test file
// itself (exactly once per test binary).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QTreeWidgetItem>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/AddServerDlg.h"
#include "client/app/AuthDlg.h"
#include "client/app/MainFrame.h"
#include "common/desktop/StartAtLogon.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/WaitDialog.h"
#include "sim/client/SimClientPlatform.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/ServerdProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_SERVERD_PATH
#error "ORVEX_SERVERD_PATH must name the orvex-serverd program"
#endif
#ifndef ORVEX_CLIENT_CLI_PATH
#error "ORVEX_CLIENT_CLI_PATH must name the orvex-client-cli program"
#endif

namespace orvex::test {

// Generous for sanitizer builds; passing runs wait only for what they expect.
constexpr int kWaitMs = 30000;

// A server's or another client's own profile, key and log folders, and short timings.
inline std::map<std::string, std::string> ServerEnvironment(const CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")}, {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},   {"ORVEX_TEST_KEEPALIVE_MS", "200"},
            {"ORVEX_TEST_KEEPALIVE_WAIT_MS", "200"},  {"ORVEX_TEST_DISCONNECT_WAIT_MS", "2000"},
            {"ORVEX_TEST_RESPONSE_MS", "5000"},       {"ORVEX_SIM_KEYBOARD_INTERVAL_MS", "0"}};
}

// Runs fn with this process's XDG folders in another home (to write a server's profile).
template <class Fn>
void InHome(const CTempDir& home, Fn&& fn) {
    const char* aNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
    const char* aFolders[] = {"config", "data", "state"};
    std::optional<std::string> aSaved[3];
    for (int i = 0; i < 3; ++i) {
        if (const char* pszOld = std::getenv(aNames[i])) aSaved[i] = pszOld;
        setenv(aNames[i], home.File(aFolders[i]).c_str(), 1);
    }
    fn();
    for (int i = 0; i < 3; ++i) {
        if (aSaved[i])
            setenv(aNames[i], aSaved[i]->c_str(), 1);
        else
            unsetenv(aNames[i]);
    }
}

// Runs the event loop until the condition holds (the engine's notifications arrive through it).
inline bool WaitUntil(const std::function<bool()>& fnDone, int nMs = kWaitMs) {
    return ProcessEventsUntil(fnDone, nMs);
}

// Answers the next modal dialog once it is open.
inline void WhenDialogOpens(std::function<void(QDialog*)> fnAnswer) {
    auto* pTimer = new QTimer(qApp);
    pTimer->setInterval(10);
    QObject::connect(pTimer, &QTimer::timeout, pTimer, [pTimer, fnAnswer] {
        auto* pDialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A command's network wait is not a question: the dialog after it is.
        if (!pDialog || pDialog->objectName() == QLatin1String(CWaitDialog::kObjectName)) return;
        pTimer->stop();
        pTimer->deleteLater();
        fnAnswer(pDialog);
    });
    pTimer->start();
}

inline QStringList ActionTexts(const QList<QAction*>& aActions) {
    QStringList texts;
    for (QAction* pAction : aActions) texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
    return texts;
}

inline QAction* ActionByText(QMenu* pMenu, const QString& strText) {
    if (!pMenu) return nullptr;
    for (QAction* pAction : pMenu->actions())
        if (pAction->text() == strText) return pAction;
    return nullptr;
}

// The instance ID a server printed for a device: "device <i> listed: <desc> [<id>]".
inline std::string ListedInstanceId(const std::string& strLine) {
    const size_t nOpen = strLine.rfind('[');
    if (nOpen == std::string::npos || strLine.size() < nOpen + 2) return {};
    return strLine.substr(nOpen + 1, strLine.size() - nOpen - 2);
}
inline std::string ListedDescription(const std::string& strLine) {
    const size_t nStart = strLine.find(" listed: ");
    const size_t nOpen = strLine.rfind(" [");
    if (nStart == std::string::npos || nOpen == std::string::npos || nOpen < nStart + 9) return {};
    return strLine.substr(nStart + 9, nOpen - nStart - 9);
}

// True while something listens on the TCP port, of either family (the
// kernel's own tables, so that looking does not take the one connection a
// call-back wait accepts).
// This process's end of a connection to nPort (either family), -1 when there is none.
inline int ConnectionToPort(int nPort) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage peer{};
        socklen_t nLength = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &nLength) != 0) continue;
        const int nPeerPort = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port)
                              : peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port)
                                                          : -1;
        if (nPeerPort == nPort) return fd;
    }
    return -1;
}

inline bool IsPortListening(int nPort) {
    for (const char* pszTable : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(pszTable);
        std::string strLine;
        std::getline(table, strLine);  // the heading
        while (std::getline(table, strLine)) {
            std::istringstream fields(strLine);
            std::string strSlot, strLocal, strRemote, strState;
            fields >> strSlot >> strLocal >> strRemote >> strState;
            const size_t nColon = strLocal.find(':');
            if (nColon == std::string::npos || strState != "0A") continue;
            if (std::stoi(strLocal.substr(nColon + 1), nullptr, 16) == nPort) return true;
        }
    }
    return false;
}

class CClientFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtTestApp();
        // The machine-wide key stays shut unless a test opens it.
        setenv(kMachineAutostartEnvironment, m_machineAutostart.File("missing").c_str(), 1);
    }
    void TearDown() override {
        m_pFrame.reset();
        m_pPlatform.reset();
        if (m_pServer) {
            m_pServer->Signal(SIGCONT);
            m_pServer->Signal(SIGKILL);
        }
        unsetenv(kMachineAutostartEnvironment);
    }
    // The user's logon entry the frame writes or removes when it goes.
    std::string LogonTaskFile() const { return m_clientHome.Dir().File("config") + "/autostart/Orvex Client.desktop"; }

    // orvex-serverd sharing one simulated device per kind; its port in m_nPort.
    bool StartServer(const std::string& strKinds, const std::vector<std::string>& aExtraArgs = {}) {
        return StartSharingServerd(m_pServer, ORVEX_SERVERD_PATH, strKinds, ServerEnvironment(m_serverHome), kWaitMs,
                                   m_nPort, aExtraArgs);
    }
    std::unique_ptr<CChildProcess> StartOtherClient(std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        return std::make_unique<CChildProcess>(aArgs, ServerEnvironment(m_otherClientHome));
    }

    // The frame after its first activation, shown (or not, as a start in the tray).
    void MakeFrame(const std::function<void(CClientViewOptions&)>& fnOptions = {}, bool bShow = true) {
        CClientViewOptions options;
        options.bOpenLog = false;
        options.ulResponseWaitMs = 5000;
        CHostStackOptions host;
        host.bRunClassDrivers = false;
        m_pPlatform = CreateSimClientPlatform(host);
        options.pPlatform = m_pPlatform.get();
        options.pfnIsAdministrator = [this] { return m_bAdministrator; };
        if (fnOptions) fnOptions(options);
        m_pFrame = std::make_unique<CMainFrame>(std::move(options));
        m_pFrame->ActivateFrame();
        if (bShow) m_pFrame->show();
    }

    // "&Add Server" with the dialog answered; the password dialog, when a
    // password is given, expects to be asked and gets it.
    void AddServer(const QString& strPassword = QString()) { AddServerAt(m_nPort, strPassword); }
    void AddServerAt(int nPort, const QString& strPassword = QString(), const QString& strHost = "127.0.0.1") {
        WhenDialogOpens([nPort, strPassword, strHost](QDialog* pDialog) {
            auto* pAdd = qobject_cast<CAddServerDlg*>(pDialog);
            ASSERT_TRUE(pAdd);
            pAdd->NameEdit()->setText(strHost);
            pAdd->PortEdit()->setText(QString::number(nPort));
            if (!strPassword.isNull()) {
                WhenDialogOpens([strPassword](QDialog* pAuth) {
                    ASSERT_TRUE(qobject_cast<CAuthDlg*>(pAuth));
                    static_cast<CAuthDlg*>(pAuth)->PasswordEdit()->setText(strPassword);
                    pAuth->accept();
                });
            }
            pAdd->accept();
        });
        m_pFrame->Action(ID_CLIENT_ADD_SERVER)->trigger();
    }

    COrvexClientView& View() { return m_pFrame->View(); }
    QTreeWidgetItem* Server(int n = 0) { return View().RootItem()->child(n); }
    QString DeviceText(int n) { return Server()->child(n)->text(0); }
    bool Enabled(uint32_t nCommand) { return m_pFrame->Action(nCommand)->isEnabled(); }
    QString Boxes() const { return m_boxes.Texts().join("|"); }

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

}  // namespace orvex::test
