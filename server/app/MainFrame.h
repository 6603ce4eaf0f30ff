#pragma once
// The server's main window: menu 128, toolbar 128, a status bar with one
// pane, the device view as its client area, and the tray icon. It never
// closes on the close button or on minimize - it hides in the tray and the
// server keeps serving; only the view's "&Exit" ends the program. Its
// placement survives restarts in the profile ("WindowPos"), and its first
// activation registers the server to start at logon, which its destruction
// removes again unless "Run at Startup" is on.
//
// GUI thread only.

#include <QMainWindow>

#include <map>

#include "common/platform/Profile.h"
#include "server/engine/ServerFramework.h"

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace orvex {

class COrvexServerView;
class CTrueColorToolBar;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window and the view with its engine (started later, by
    // the view's OnInitialUpdate). The platform must outlive the frame.
    CMainFrame(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options, QWidget* pParent = nullptr);
    // Stores the placement, takes the icon out of the tray, then destroys
    // the view, which unshares every device. Start at logon is left as it is.
    ~CMainFrame() override;

    // The first activation, once: restores the placement (maximized when
    // it was) and brings start at logon in line with "Run at Startup". The
    // window stays as it is (hidden until shown).
    void ActivateFrame();
    // "Run at Startup" changed (the General page's OK): the logon entry is
    // written or removed at once.
    void SetRunAtStartup(bool bRunAtStartup);
    // Adds the tray icon (the caller hides the window).
    void HideToTray();
    // Removes the tray icon, then shows, restores and activates the window.
    void RestoreFromTray();
    // A second start asked: show, restore and activate; the tray icon stays.
    void BringToFront();
    // The desktop session ends: every shared device goes back to its own
    // driver; the start-at-logon registration is left as it is.
    void OnEndSession();

    COrvexServerView& View() const { return *m_pView; }
    QAction* Action(int nCommandId) const;
    QMenu& ServerMenu() const { return *m_pServerMenu; }
    QMenu& DeviceMenu() const { return *m_pDeviceMenu; }
    QMenu& TrayMenu() const { return *m_pTrayMenu; }
    QSystemTrayIcon& TrayIcon() const { return *m_pTrayIcon; }
    CTrueColorToolBar& ToolBar() const { return *m_pToolBar; }
    QLabel& StatusPane() const { return *m_pStatusPane; }
    CProfile& Profile() { return m_profile; }
    bool IsExiting() const { return m_bExiting; }

    // In-memory copy of "ServerSetting"/"Run at Startup": read at the first
    // activation, set by the General settings page, consulted at destruction.
    bool m_bRunAtStartup = false;
    bool m_bFirstActivation = true;

signals:
    // "&Exit" closed the frame: the program ends.
    void Closed();
    // "&About Orvex-Server..." (the application shows the box).
    void AboutRequested();

protected:
    void closeEvent(QCloseEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;

private:
    QAction* AddCommand(QMenu* pMenu, int nCommandId, const QString& strText);
    void CreateToolBar();
    void OnCommand(int nCommandId);
    void OnExitConfirmed();

    CProfile m_profile;
    COrvexServerView* m_pView = nullptr;
    QMenu* m_pServerMenu = nullptr;
    QMenu* m_pDeviceMenu = nullptr;
    QMenu* m_pViewMenu = nullptr;
    QMenu* m_pHelpMenu = nullptr;
    QMenu* m_pTrayMenu = nullptr;
    CTrueColorToolBar* m_pToolBar = nullptr;
    QLabel* m_pStatusPane = nullptr;
    QSystemTrayIcon* m_pTrayIcon = nullptr;
    std::map<int, QAction*> m_mapActions;
    bool m_bExiting = false;
    bool m_bSessionEnded = false;
};

}  // namespace orvex
