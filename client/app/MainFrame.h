#pragma once
// CMainFrame: the client's main window - menu 128, toolbar 128, the status
// pane, the tray icon, the exit question, the stored placement, and start at
// logon brought in line with "Run Client at Startup" when it goes. GUI thread only.

#include <QMainWindow>

#include <map>
#include <memory>

#include "client/app/ClientView.h"
#include "common/platform/Profile.h"
#include "common/widgets/TrueColorToolBar.h"

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace orvex {

// Menu 128's framework commands.
enum : uint32_t {
    ID_APP_EXIT = 57665,
    ID_APP_ABOUT = 57664,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

inline constexpr const char* CLIENT_LOGON_TASK_NAME = "Orvex Client";
inline constexpr const char* CLIENT_RUN_VALUE_NAME = "Orvex-Client";
inline constexpr const char* CLIENT_TRAY_TIP = "Orvex - Client";

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CClientViewOptions viewOptions);
    ~CMainFrame() override;

    // The first activation: placement (never maximized), the run-at-startup
    // copy and the registration that follows it, once. The program calls it
    // before it shows or hides the window, so a start in the tray knows the
    // setting too.
    void ActivateFrame();
    // "&Minimize to tray": the tray icon, then the window hides.
    void OnMinimizeToTray();
    void RestoreFromTray();

    COrvexClientView& View() { return *m_pView; }
    QAction* Action(uint32_t nCommandId) const;
    QMenu* ClientMenu() const { return m_pClientMenu; }
    QMenu* DeviceMenu() const { return m_pDeviceMenu; }
    CTrueColorToolBar* ToolBar() const { return m_pToolBar; }
    QSystemTrayIcon* TrayIcon() const { return m_pTray; }
    // The status bar's first pane; empty shows nothing until "Ready" comes back.
    void SetStatusText(const QString& strText);
    QString StatusText() const;
    // A tray notification (the tray icon shows for it when it is hidden);
    // the last one is kept for tests and for desktops without a tray.
    void Notify(const QString& strTitle, const QString& strText);
    QString LastNotification() const { return m_strLastNotification; }
    // The exit question, naming what is attached.
    QString ExitQuestionText() const;
    // Start at logon brought in line with m_bRunAtStartup, where the rights
    // allow: at the first activation, at each change and at the end, so the
    // registration follows the setting and a crash leaves nothing to undo.
    void ApplyRunAtStartup();

    bool m_bRunAtStartup = false;
    bool m_bFirstActivation = true;

signals:
    // The close was confirmed (or needed no question): the program ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent* pEvent) override;

private:
    QAction* AddCommand(QMenu* pMenu, uint32_t nCommandId, const char* pszText, const char* pszStatus);
    void BuildMenus();
    void BuildToolBar();
    // The placement, then start at logon brought in line with m_bRunAtStartup; once.
    void SavePlacementAndStartup();

    CProfile m_profile;
    COrvexClientView* m_pView = nullptr;
    std::map<uint32_t, QAction*> m_mapActions;
    QMenu* m_pClientMenu = nullptr;
    QMenu* m_pDeviceMenu = nullptr;
    CTrueColorToolBar* m_pToolBar = nullptr;
    QLabel* m_pStatusPane = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    QMenu* m_pTrayMenu = nullptr;
    bool m_bSaved = false;
    QString m_strLastNotification;
};

}  // namespace orvex
