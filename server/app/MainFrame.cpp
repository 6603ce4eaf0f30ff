#include "server/app/MainFrame.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMetaObject>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include "common/desktop/StartAtLogon.h"
#include "common/widgets/Tray.h"
#include "common/widgets/TrueColorToolBar.h"
#include "common/widgets/WindowPlacement.h"
#include "server/app/OrvexServerView.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

// The Run value's name, for systems that start programs through the machine-wide Run key.
constexpr const char* RUN_VALUE_NAME = "talvyn-server";

// The string table's prompts: the status bar text, then after "\n" the tool tip.
struct COMMAND_PROMPT {
    int nCommandId;
    const char* pszStatus;
    const char* pszToolTip;  // nullptr: none of its own
};
constexpr COMMAND_PROMPT kPrompts[] = {
    {ID_DEVICE_SHARE, "Share device", "Share device "},
    {ID_DEVICE_STOP_SHARING, "Stop device sharing", "Stop device sharing"},
    {ID_DEVICE_DISCONNECT, "Disconnect Device", "Disconnect Device"},
    {ID_SERVER_SETTINGS, "Edit Server Settings", "Edit Server Settings"},
    {ID_HELP_FILE, "Display Help File", nullptr},
};

}  // namespace

CMainFrame::CMainFrame(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options, QWidget* pParent)
    : QMainWindow(pParent), m_profile(SERVER_PROFILE_TITLE) {
    InitServerResources();
    setWindowTitle(kFrameCaption);
    setWindowIcon(QIcon(kAppIconPath));

    // Menu 128.
    m_pServerMenu = menuBar()->addMenu(QStringLiteral("&Server"));
    AddCommand(m_pServerMenu, ID_SERVER_SETTINGS, QStringLiteral("&Settings"));
    m_pServerMenu->addSeparator();
    AddCommand(m_pServerMenu, ID_SERVER_REFRESH, QStringLiteral("&Refresh device list"));
    m_pServerMenu->addSeparator();
    AddCommand(m_pServerMenu, ID_SERVER_CONNECT_CLIENT, QStringLiteral("&Connect to Client"));
    m_pServerMenu->addSeparator();
    AddCommand(m_pServerMenu, ID_SERVER_EXIT, QStringLiteral("&Exit"));

    m_pDeviceMenu = menuBar()->addMenu(QStringLiteral("&Device"));
    AddCommand(m_pDeviceMenu, ID_DEVICE_SHARE, QStringLiteral("&Share"));
    AddCommand(m_pDeviceMenu, ID_DEVICE_STOP_SHARING, QStringLiteral("S&top Sharing"));
    m_pDeviceMenu->addSeparator();
    AddCommand(m_pDeviceMenu, ID_DEVICE_DISCONNECT, QStringLiteral("&Disconnect"));
    m_pDeviceMenu->addSeparator();
    AddCommand(m_pDeviceMenu, ID_DEVICE_PROPERTIES, QStringLiteral("&Properties"));
    // Until the view has a device selected, none of them has anything to act on.
    for (int nCommandId : {ID_DEVICE_SHARE, ID_DEVICE_STOP_SHARING, ID_DEVICE_DISCONNECT, ID_DEVICE_PROPERTIES})
        Action(nCommandId)->setEnabled(false);

    m_pViewMenu = menuBar()->addMenu(QStringLiteral("&View"));
    QAction* pToolbarAction = AddCommand(m_pViewMenu, ID_VIEW_TOOLBAR, QStringLiteral("&Toolbar"));
    QAction* pStatusBarAction = AddCommand(m_pViewMenu, ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"));
    pToolbarAction->setCheckable(true);
    pStatusBarAction->setCheckable(true);

    m_pHelpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    AddCommand(m_pHelpMenu, ID_APP_ABOUT, QStringLiteral("&About Orvex-Server..."));
    AddCommand(nullptr, ID_HELP_FILE, QStringLiteral("Display Help File"));

    for (const COMMAND_PROMPT& prompt : kPrompts) {
        QAction* pAction = Action(prompt.nCommandId);
        pAction->setStatusTip(QString::fromUtf8(prompt.pszStatus));
        if (prompt.pszToolTip) pAction->setToolTip(QString::fromUtf8(prompt.pszToolTip));
    }

    CreateToolBar();

    m_pStatusPane = new QLabel(kIdleStatusText, this);
    statusBar()->addWidget(m_pStatusPane, 1);
    statusBar()->setSizeGripEnabled(true);

    pToolbarAction->setChecked(true);
    pStatusBarAction->setChecked(true);
    connect(pToolbarAction, &QAction::toggled, m_pToolBar, &QWidget::setVisible);
    connect(pStatusBarAction, &QAction::toggled, statusBar(), &QWidget::setVisible);
    connect(m_pToolBar, &QToolBar::visibilityChanged, this, [this, pToolbarAction](bool bVisible) {
        // Hiding the whole window hides the bar too; only the user's choice counts.
        if (isVisible()) pToolbarAction->setChecked(bVisible);
    });

    // The tray menu is menu 128's first popup, built anew with the same commands.
    m_pTrayMenu = new QMenu(this);
    m_pTrayMenu->addActions(m_pServerMenu->actions());
    m_pTrayIcon = new QSystemTrayIcon(QIcon(kAppIconPath), this);
    m_pTrayIcon->setToolTip(TrayTipText(kTrayTip));
    m_pTrayIcon->setContextMenu(m_pTrayMenu);
    connect(m_pTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason eReason) {
        // A single click does nothing; the right button opens the context menu by itself.
        if (eReason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
    });

    m_pView = new COrvexServerView(platform, options, this);
    setCentralWidget(m_pView);
    // The tree has the focus when the window opens; Tab goes on from it through the toolbar's buttons.
    m_pView->setFocus();
    m_pToolBar->MakeKeyboardReachable(*m_pView);
    m_pView->SetDeviceMenu(m_pDeviceMenu);
    m_pView->SetCommandEnabler([this](int nCommandId, bool bEnabled) {
        if (QAction* pAction = Action(nCommandId)) pAction->setEnabled(bEnabled);
    });
    m_pView->SetRunAtStartupSink([this](bool bRunAtStartup) { SetRunAtStartup(bRunAtStartup); });
    connect(m_pView, &COrvexServerView::StatusTextChanged, m_pStatusPane, &QLabel::setText);
    connect(m_pView, &COrvexServerView::ExitConfirmed, this, &CMainFrame::OnExitConfirmed);
}

CMainFrame::~CMainFrame() {
    SaveWindowPlacement(m_profile, *this);
    // The registration already follows the setting: an end, clean or not, changes nothing.
    m_pTrayIcon->hide();
    // The view (and with it the engine) goes before the rest of the window.
    delete m_pView;
    m_pView = nullptr;
}

QAction* CMainFrame::AddCommand(QMenu* pMenu, int nCommandId, const QString& strText) {
    auto* pAction = new QAction(strText, this);
    pAction->setData(nCommandId);
    // Menus show texts only; the images belong to the toolbar.
    pAction->setIconVisibleInMenu(false);
    if (pMenu) pMenu->addAction(pAction);
    m_mapActions[nCommandId] = pAction;
    if (nCommandId != ID_VIEW_TOOLBAR && nCommandId != ID_VIEW_STATUS_BAR)
        connect(pAction, &QAction::triggered, this, [this, nCommandId] { OnCommand(nCommandId); });
    return pAction;
}

QAction* CMainFrame::Action(int nCommandId) const {
    const auto it = m_mapActions.find(nCommandId);
    return it == m_mapActions.end() ? nullptr : it->second;
}

void CMainFrame::CreateToolBar() {
    m_pToolBar = new CTrueColorToolBar(QStringLiteral("Toolbar"), this);
    m_pToolBar->setObjectName(QStringLiteral("ToolBar128"));
    m_pToolBar->setIconSize(QSize(CTrueColorToolBar::kButtonImageWidth, 31));
    m_pToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_pToolBar->setMovable(true);
    m_pToolBar->addAction(Action(ID_DEVICE_SHARE));
    m_pToolBar->addAction(Action(ID_DEVICE_STOP_SHARING));
    m_pToolBar->addAction(Action(ID_DEVICE_DISCONNECT));
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(Action(ID_HELP_FILE));
    if (m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Normal, kToolbarNormalPath) &&
        m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Hot, kToolbarHotPath))
        m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Disabled, kToolbarDisabledPath);
    addToolBar(Qt::TopToolBarArea, m_pToolBar);
}

void CMainFrame::OnCommand(int nCommandId) {
    if (nCommandId == ID_APP_ABOUT) {
        emit AboutRequested();
        return;
    }
    if (COrvexServerView::IsViewCommand(nCommandId)) m_pView->OnCommand(nCommandId);
}

// ---- Activation, tray and closing --------------------------------------------------------

void CMainFrame::ActivateFrame() {
    if (!m_bFirstActivation) return;
    m_bFirstActivation = false;
    ApplyWindowPlacement(*this, LoadWindowPlacement(m_profile, *this), true);
    // Also removes an entry an earlier run left behind while the setting is off.
    SetRunAtStartup(m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RUN_AT_STARTUP, 0) != 0);
}

void CMainFrame::SetRunAtStartup(bool bRunAtStartup) {
    m_bRunAtStartup = bRunAtStartup;
    // The entry exists exactly while the setting is on, so a crash leaves nothing to undo.
    if (GetOsMajorVersion() >= 6) {
        if (bRunAtStartup)
            RegisterLogonTask(LOGON_TASK_NAME);
        else
            RemoveLogonTask(LOGON_TASK_NAME);
    } else {
        CRunKey key;
        if (!key.Open()) return;
        if (bRunAtStartup)
            SetRunValue(key, RUN_VALUE_NAME);
        else
            DeleteRunValue(key, RUN_VALUE_NAME);
    }
}

void CMainFrame::HideToTray() { orvex::HideToTray(*this, *m_pTrayIcon); }

void CMainFrame::RestoreFromTray() { orvex::RestoreFromTray(*this, *m_pTrayIcon); }

void CMainFrame::BringToFront() { orvex::BringToFront(*this); }

void CMainFrame::OnEndSession() {
    m_bSessionEnded = true;
    m_pView->HandleShutdown();
}

void CMainFrame::OnExitConfirmed() {
    RestoreFromTray();
    m_bExiting = true;
    close();
}

void CMainFrame::closeEvent(QCloseEvent* pEvent) {
    if (m_bExiting) {
        pEvent->accept();
        emit Closed();
        return;
    }
    // The title bar's button, Alt+F4, the window menu: into the tray, still
    // serving; without a tray onto the task bar, where the user can find it.
    pEvent->ignore();
    HideToTrayOrMinimize(*this, *m_pTrayIcon);
}

void CMainFrame::changeEvent(QEvent* pEvent) {
    QMainWindow::changeEvent(pEvent);
    if (pEvent->type() != QEvent::WindowStateChange || m_bExiting) return;
    if (!(windowState() & Qt::WindowMinimized) || !isVisible()) return;
    // Without a tray a minimised window stays on the task bar.
    if (!IsTrayAvailable()) return;
    HideToTray();
    // Hidden once the minimize has been handled, so no task-bar button stays.
    QMetaObject::invokeMethod(
        this, [this] { if (windowState() & Qt::WindowMinimized) hide(); }, Qt::QueuedConnection);
}

}  // namespace orvex
