#pragma once
// The one QApplication of a widget test process, created on first use on the
// offscreen platform (unless the environment names another), so tests need no
// display. It is never destroyed: Qt's own globals go at exit in an order a
// destroyed application object would not survive, and a reachable object is
// no leak.

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/TempDir.h"

namespace orvex::test {

inline QApplication& QtTestApp() {
    static QApplication* pApp = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Quiet the "QStandardPaths: runtime directory not set" and font warnings of bare test hosts.
        setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 0);
        // The offscreen desktop has no tray; the tests' desktop has one unless a test says otherwise.
        setenv("ORVEX_TEST_TRAY", "1", 0);
        static int nArgc = 1;
        static char szArg0[] = "orvex-widget-test";
        static char* aArgv[] = {szArg0, nullptr};
        auto* pNew = new QApplication(nArgc, aArgv);
        // Windows that hide instead of closing must not end a test's event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        return pNew;
    }();
    return *pApp;
}

// Runs the GUI thread's events until pred holds (false after nTimeoutMs).
inline bool ProcessEventsUntil(const std::function<bool()>& pred, int nTimeoutMs = 10000) {
    return QTest::qWaitFor(pred, nTimeoutMs);
}

// Points XDG_RUNTIME_DIR (where single-instance names live) into a fresh
// private folder while alive.
class CTempRuntimeDir {
public:
    CTempRuntimeDir() {
        const char* pszOld = std::getenv("XDG_RUNTIME_DIR");
        m_bHad = pszOld != nullptr;
        if (m_bHad) m_strSaved = pszOld;
        setenv("XDG_RUNTIME_DIR", m_dir.Path().c_str(), 1);
    }
    ~CTempRuntimeDir() {
        if (m_bHad)
            setenv("XDG_RUNTIME_DIR", m_strSaved.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    CTempRuntimeDir(const CTempRuntimeDir&) = delete;
    CTempRuntimeDir& operator=(const CTempRuntimeDir&) = delete;
    const std::string& Path() const { return m_dir.Path(); }

private:
    CTempDir m_dir;
    std::string m_strSaved;
    bool m_bHad = false;
};

}  // namespace orvex::test
