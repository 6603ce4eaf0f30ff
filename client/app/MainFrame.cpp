#include "client/app/MainFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include "client/app/ClientIcons.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/desktop/StartAtLogon.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/Tray.h"
#include "common/widgets/WindowPlacement.h"

namespace orvex {
namespace {

const char* const kIdleMessage = "Ready";
const char* const kExitQuestion = "There are connected servers/devices.\n\n Would you like to disconnect and exit ?";

}  // namespace

CMainFrame::CMainFrame(CClientViewOptions viewOptions) : m_profile(CLIENT_PROFILE_TITLE) {
    setObjectName(QStringLiteral("MainFrame"));
    setWindowTitle(QStringLiteral("Pellmarch - Orvex-Client"));
    setWindowIcon(ClientAppIcon());

    BuildMenus();
    BuildToolBar();
    m_pStatusPane = new QLabel(QString::fromLatin1(kIdleMessage), this);
    // It shows server and device names: plain text, never markup.
    m_pStatusPane->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(m_pStatusPane, 1);
    // Once a menu's or a button's prompt goes, the pane is idle again.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& strMessage) {
        if (strMessage.isEmpty()) m_pStatusPane->setText(QString::fromLatin1(kIdleMessage));
    });

    // The tray menu is menu 128's first popup, built anew with the same commands.
    m_pTrayMenu = new QMenu(this);
    m_pTrayMenu->addActions(m_pClientMenu->actions());
    m_pTray = new QSystemTrayIcon(ClientAppIcon(), this);
    m_pTray->setToolTip(TrayTipText(QString::fromLatin1(CLIENT_TRAY_TIP)));
    m_pTray->setContextMenu(m_pTrayMenu);
    connect(m_pTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason eReason) {
        if (eReason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
    });

    m_pView = new COrvexClientView(*this, std::move(viewOptions), this);
    setCentralWidget(m_pView);
    // The tree has the focus when the window opens; Tab goes on from it through the toolbar's buttons.
    m_pView->setFocus();
    m_pToolBar->MakeKeyboardReachable(*m_pView);
    resize(500, 300);
    connect(m_pClientMenu, &QMenu::aboutToShow, m_pView, &COrvexClientView::UpdateCommandStates);
    connect(m_pDeviceMenu, &QMenu::aboutToShow, m_pView, &COrvexClientView::UpdateCommandStates);
    connect(m_pTrayMenu, &QMenu::aboutToShow, m_pView, &COrvexClientView::UpdateCommandStates);
    m_pView->OnInitialUpdate();
}

// Qt deletes the view as a child in a base class destructor, after this class's own members are
// gone, so its shutdown is done here while they still exist. After a confirmed close m_bSaved
// turns the first call into a no-op, while the view's Shutdown() is called a second time.
CMainFrame::~CMainFrame() {
    SavePlacementAndStartup();
    RestoreFromTray();
    m_pView->Shutdown();
}

// Creates an action owned by the frame and registers it under its id for Action(). pMenu may be
// null for a command without a menu item, and pszStatus null for one without a prompt.
QAction* CMainFrame::AddCommand(QMenu* pMenu, uint32_t nCommandId, const char* pszText, const char* pszStatus) {
    auto* pAction = new QAction(QString::fromLatin1(pszText), this);
    pAction->setObjectName(QStringLiteral("command%1").arg(nCommandId));
    if (pszStatus) {
        // "prompt\ntip": the status bar shows the prompt, the toolbar's tip the second part.
        const QStringList parts = QString::fromLatin1(pszStatus).split(QLatin1Char('\n'));
        // "Add remote server\nAdd server" gives the status tip "Add remote server" and the tooltip
        // "Add server". Without a second part Qt's default tooltip stays.
        pAction->setStatusTip(parts.value(0));
        if (parts.size() > 1) pAction->setToolTip(parts.value(1));
    }
    if (pMenu) pMenu->addAction(pAction);
    m_mapActions[nCommandId] = pAction;
    // The test relies on the numeric order of the ids. Minimize to tray lies inside the range but
    // is connected in BuildMenus(); a command outside the range does nothing until its caller
    // connects it.
    if (nCommandId >= ID_CLIENT_CONNECT && nCommandId <= ID_CLIENT_WAIT_FOR_SERVER &&
        nCommandId != ID_CLIENT_MINIMIZE_TO_TRAY)
        connect(pAction, &QAction::triggered, this, [this, nCommandId] { m_pView->RunCommand(nCommandId); });
    return pAction;
}

void CMainFrame::BuildMenus() {
    m_pClientMenu = menuBar()->addMenu(QStringLiteral("&Client"));
    AddCommand(m_pClientMenu, ID_CLIENT_ADD_SERVER, "&Add Server", "Add remote server\nAdd server");
    AddCommand(m_pClientMenu, ID_CLIENT_REMOVE_SERVER, "&Remove Server", "Remove server\nRemove server");
    AddCommand(m_pClientMenu, ID_CLIENT_WAIT_FOR_SERVER, "&Wait for Server Connection", nullptr);
    m_pClientMenu->addSeparator();
    AddCommand(m_pClientMenu, ID_CLIENT_AUTOCONNECT_SERVER, "Auto &Connect on Startup",
               "Auto-Connect to Server on Startup\nAuto Connect on Startup")
        ->setCheckable(true);
    AddCommand(m_pClientMenu, ID_CLIENT_RUN_AT_STARTUP, "Run a&t Startup",
               "Run Client when you log in\nRun at Startup")
        ->setCheckable(true);
    QAction* pReconnect = AddCommand(m_pClientMenu, ID_CLIENT_RECONNECT_AUTOMATICALLY, "Reconnect automatically",
                                     "Try a lost server again and attach its devices again");
    pReconnect->setCheckable(true);
    connect(pReconnect, &QAction::triggered, this,
            [this] { m_pView->RunCommand(ID_CLIENT_RECONNECT_AUTOMATICALLY); });
    m_pClientMenu->addSeparator();
    QAction* pTray =
        AddCommand(m_pClientMenu, ID_CLIENT_MINIMIZE_TO_TRAY, "&Minimize to tray", "Minimize to system tray\nMinimize to tray");
    connect(pTray, &QAction::triggered, this, &CMainFrame::OnMinimizeToTray);
    QAction* pExit = AddCommand(m_pClientMenu, ID_APP_EXIT, "E&xit", nullptr);
    connect(pExit, &QAction::triggered, this, &QWidget::close);

    m_pDeviceMenu = menuBar()->addMenu(QStringLiteral("&Device"));
    AddCommand(m_pDeviceMenu, ID_CLIENT_CONNECT, "&Connect", "Connect to remote device\nConnect to device");
    AddCommand(m_pDeviceMenu, ID_CLIENT_DISCONNECT, "&Disconnect", "Disconnect from remote device\nDisconnect device");
    AddCommand(m_pDeviceMenu, ID_CLIENT_AUTOCONNECT_DEVICE, "AutoConnect", nullptr)->setCheckable(true);
    QAction* pWhenAvailable = AddCommand(m_pDeviceMenu, ID_CLIENT_CONNECT_WHEN_AVAILABLE, "Connect when &available", nullptr);
    pWhenAvailable->setCheckable(true);
    pWhenAvailable->setEnabled(false);
    AddCommand(m_pDeviceMenu, ID_CLIENT_PROPERTIES, "&Properties", nullptr)->setEnabled(false);

    QMenu* pViewMenu = menuBar()->addMenu(QStringLiteral("&View"));
    QAction* pToolbar = AddCommand(pViewMenu, ID_VIEW_TOOLBAR, "&Toolbar", nullptr);
    QAction* pStatus = AddCommand(pViewMenu, ID_VIEW_STATUS_BAR, "&Status Bar", nullptr);
    pToolbar->setCheckable(true);
    pToolbar->setChecked(true);
    pStatus->setCheckable(true);
    pStatus->setChecked(true);
    connect(pToolbar, &QAction::toggled, this, [this](bool bOn) { m_pToolBar->setVisible(bOn); });
    connect(pStatus, &QAction::toggled, this, [this](bool bOn) { statusBar()->setVisible(bOn); });

    QMenu* pHelpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* pAbout = AddCommand(pHelpMenu, ID_APP_ABOUT, "&About Orvex-Client...", nullptr);
    connect(pAbout, &QAction::triggered, this, [this] {
        CAboutDlg dlg(ClientAboutBox(), this);
        dlg.exec();
    });
    // The help button has no menu item of its own.
    AddCommand(nullptr, ID_CLIENT_HELP, "Help", "Display Help File");
}

void CMainFrame::BuildToolBar() {
    InitClientResources();
    m_pToolBar = new CTrueColorToolBar(QStringLiteral("Toolbar"), this);
    m_pToolBar->setObjectName(QStringLiteral("ToolBar128"));
    m_pToolBar->setIconSize(QSize(CTrueColorToolBar::kButtonImageWidth, 32));
    m_pToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_pToolBar->setMovable(false);
    m_pToolBar->addAction(Action(ID_CLIENT_ADD_SERVER));
    m_pToolBar->addAction(Action(ID_CLIENT_REMOVE_SERVER));
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(Action(ID_CLIENT_CONNECT));
    m_pToolBar->addAction(Action(ID_CLIENT_DISCONNECT));
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(Action(ID_CLIENT_HELP));
    if (m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Normal, CLIENT_TOOLBAR_NORMAL) &&
        m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Hot, CLIENT_TOOLBAR_HOT))
        m_pToolBar->SetTrueColorToolBar(CTrueColorToolBar::EImageList::Disabled, CLIENT_TOOLBAR_DISABLED);
    addToolBar(Qt::TopToolBarArea, m_pToolBar);
    // Menus show text only, as the resource's menu does.
    for (auto& [nId, pAction] : m_mapActions) pAction->setIconVisibleInMenu(false);
}

// Null for an unregistered id. find() is used because operator[] would insert an empty entry and
// cannot be called on a const map.
QAction* CMainFrame::Action(uint32_t nCommandId) const {
    const auto it = m_mapActions.find(nCommandId);
    return it == m_mapActions.end() ? nullptr : it->second;
}

void CMainFrame::SetStatusText(const QString& strText) { m_pStatusPane->setText(strText); }

// The text is stored before the tray is looked at, so LastNotification() also works on a desktop
// that has no tray.
void CMainFrame::Notify(const QString& strTitle, const QString& strText) {
    m_strLastNotification = strText;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The icon is shown for the message only; while the window is in the tray it stays.
    const bool bWasVisible = m_pTray->isVisible();
    m_pTray->show();
    m_pTray->showMessage(strTitle, strText, QSystemTrayIcon::Warning);
    // Only a call that made the icon appear arranges to hide it again. With m_pTray as context the
    // timer's call is dropped if the icon is destroyed first.
    if (!bWasVisible)
        QTimer::singleShot(15000, m_pTray, [this] {
            // The window may have gone to the tray during the 15 seconds; the icon is then the way
            // back and must stay.
            if (isVisible()) m_pTray->hide();
        });
}

// With two devices attached the question ends in "Connected devices:" and two indented lines; with
// servers but no devices it is the plain question.
QString CMainFrame::ExitQuestionText() const {
    QString strText = QString::fromLatin1(kExitQuestion);
    const QStringList attached = m_pView->AttachedDevicesText();
    if (!attached.isEmpty())
        strText += QStringLiteral("\n\nConnected devices:\n    ") + attached.join(QStringLiteral("\n    "));
    return strText;
}

QString CMainFrame::StatusText() const { return m_pStatusPane->text(); }

void CMainFrame::ActivateFrame() {
    if (!m_bFirstActivation) return;
    m_bFirstActivation = false;
    ApplyWindowPlacement(*this, LoadWindowPlacement(m_profile, *this), false);
    m_bRunAtStartup = m_profile.GetInt("Client Settings", "Run Client at Startup", 0) != 0;
    // Also removes an entry a run that crashed left behind while the setting is off.
    ApplyRunAtStartup();
}

void CMainFrame::OnMinimizeToTray() { HideToTrayOrMinimize(*this, *m_pTray); }

// The qualifier is needed because the member of the same name hides the free function.
void CMainFrame::RestoreFromTray() { orvex::RestoreFromTray(*this, *m_pTray); }

// Only an explicit No keeps the window open, and without servers there is no question. Once
// accepted, the steps run in a fixed order, with Closed() last, when the view has already shut
// down.
void CMainFrame::closeEvent(QCloseEvent* pEvent) {
    if (m_pView->HasServers() &&
        ShowMessageBox(this, ExitQuestionText(), EMessageIcon::Question, EMessageButtons::YesNo) ==
            EMessageAnswer::No) {
        pEvent->ignore();
        return;
    }
    pEvent->accept();
    // Detach and tell the servers while the window still exists.
    SavePlacementAndStartup();
    m_pView->Shutdown();
    emit Closed();
}

void CMainFrame::SavePlacementAndStartup() {
    if (m_bSaved) return;
    m_bSaved = true;
    SaveWindowPlacement(m_profile, *this);
    ApplyRunAtStartup();
}

void CMainFrame::ApplyRunAtStartup() {
    // Only an administrator opens the machine-wide key; without it the
    // registration stays as it is.
    CRunKey key;
    if (!key.Open()) return;
    if (m_bRunAtStartup) {
        if (GetOsMajorVersion() >= 6)
            RegisterLogonTask(CLIENT_LOGON_TASK_NAME);
        else
            SetRunValue(key, CLIENT_RUN_VALUE_NAME);
    } else {
        if (GetOsMajorVersion() >= 6)
            RemoveLogonTask(CLIENT_LOGON_TASK_NAME);
        else
            DeleteRunValue(key, CLIENT_RUN_VALUE_NAME);
    }
    key.Close();
}

}  // namespace orvex
