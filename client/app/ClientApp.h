#pragma once
// COrvexClientApp: the client program's start-up - profile, the running
// marker, the command line (Hide, --simulate), the main frame. Several
// clients may run at once; nothing here needs administrator rights.

#include <QApplication>

#include <memory>

class QLocalServer;

namespace orvex {

class CMainFrame;
class CSimClientPlatform;
class CVhciClientPlatform;

struct COrvexCommandLineInfo {
    bool m_bHide = false;      // "Hide" (also as /Hide or -Hide): start in the tray
    bool m_bSimulate = false;  // --simulate: the sim bus and its host stack; else the kernel's vhci-hcd
    void Parse(const QStringList& aArgs);
};

class COrvexClientApp : public QApplication {
    Q_OBJECT
public:
    COrvexClientApp(int& argc, char** argv);
    ~COrvexClientApp() override;

    bool InitInstance();
    CMainFrame* MainFrame() const { return m_pFrame.get(); }

private:
    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<CVhciClientPlatform> m_pVhciPlatform;  // without --simulate
    std::unique_ptr<CMainFrame> m_pFrame;
    QLocalServer* m_pRunMarker = nullptr;
};

}  // namespace orvex
