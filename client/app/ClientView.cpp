#include "client/app/ClientView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/app/AddServerDlg.h"
#include "client/app/AuthDlg.h"
#include "client/app/ClientIcons.h"
#include "client/app/ConnectionWaitDlg.h"
#include "client/app/DevicePropertiesDlg.h"
#include "client/app/MainFrame.h"
#include "common/desktop/Administrator.h"
#include "common/platform/Profile.h"
#include "common/widgets/GuiThreadQueue.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/SelectionFocusLook.h"
#include "common/widgets/WaitDialog.h"

namespace orvex {
namespace {

// The roles are consecutive item data slots from Qt::UserRole. The kind is set on every item, the
// server on server and device items, the device index on device items only.
enum : int { kRoleKind = Qt::UserRole, kRoleServer, kRoleDevice };
enum : int { kKindRoot = 0, kKindServer = 1, kKindDevice = 2 };

// The pointer is stored as an integer in the item's data. The root has none, so it reads as 0 and
// gives null. The view only compares the pointer or hands it to the controller; it does not look
// inside.
SERVER_INFO* ServerOf(const QTreeWidgetItem* pItem) {
    return reinterpret_cast<SERVER_INFO*>(pItem->data(0, kRoleServer).value<quintptr>());
}

}  // namespace

COrvexClientView::COrvexClientView(CMainFrame& frame, CClientViewOptions options, QWidget* pParent)
    : QTreeWidget(pParent), m_frame(frame), m_options(std::move(options)) {
    setObjectName(QStringLiteral("ClientView"));
    setHeaderHidden(true);
    // Without a header the tree has no name of its own for a screen reader.
    setAccessibleName(QStringLiteral("Remote devices"));
    ShowFocusBySelection(*this);
    setColumnCount(1);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(16, 16));
    setContextMenuPolicy(Qt::DefaultContextMenu);

    CLIENT_CONTROLLER_OPTIONS controller;
    controller.framework.pPlatform = m_options.pPlatform;
    controller.framework.ulResponseWaitMs = m_options.ulResponseWaitMs;
    controller.framework.ulConnectTimeoutMs = m_options.ulConnectTimeoutMs;
    controller.framework.keepAlive = m_options.keepAlive;
    {
        // "Client Settings"/"Resume Grace Seconds": how long a lost server's
        // attaches wait for the client to resume them (0: not at all).
        constexpr uint32_t kAbsent = 0xFFFFFFFF;
        const uint32_t ulSeconds = CProfile(CLIENT_PROFILE_TITLE).GetInt("Client Settings", "Resume Grace Seconds", kAbsent);
        if (ulSeconds != kAbsent) controller.framework.ulResumeGraceMs = std::min<uint32_t>(ulSeconds, 3600) * 1000;
    }
    controller.framework.bOpenLog = m_options.bOpenLog;
    controller.ulRetryFirstMs = m_options.ulRetryFirstMs;
    controller.ulRetryMaxMs = m_options.ulRetryMaxMs;
    // Tasks that outlive the controller do nothing, so they may run late. The
    // queue is a child of the view, so it outlives the controller member.
    CGuiThreadQueue* pGuiQueue = new CGuiThreadQueue(this);
    controller.pfnPost = [pGuiQueue](std::function<void()> task) { pGuiQueue->Post(std::move(task)); };
    controller.pfnAskPassword = [this](const std::string&, bool bWrongPassword) -> std::optional<std::string> {
        CAuthDlg dlg(this);
        dlg.SetWrongPassword(bWrongPassword);
        if (dlg.exec() != QDialog::Accepted) return std::nullopt;
        return dlg.m_strPassword.toStdString();
    };
    controller.pfnRunWait = [this](const std::string& strText, const std::function<void()>& fnWork,
                                   const std::function<void()>& fnCancel) {
        return CWaitDialog::Run(this, QString::fromStdString(strText), fnWork, fnCancel);
    };
    controller.pfnTrustServer = [this, pGuiQueue](const std::string& strServer, const std::string& strFingerprint) {
        // Asked once per server: a yes pins the certificate in the profile.
        const auto ask = [&] {
            const QString strText =
                QStringLiteral("The server %1 presents a certificate this computer has not seen before:\n\n%2\n\n"
                               "Check it against the fingerprint the server shows. Trust this certificate for "
                               "the server from now on?")
                    .arg(QString::fromStdString(strServer), QString::fromStdString(strFingerprint));
            return ShowMessageBox(this, strText, EMessageIcon::Question, EMessageButtons::YesNo) ==
                   EMessageAnswer::Yes;
        };
        if (QThread::currentThread() == thread()) return ask();
        // Asked on the GUI thread; this engine thread waits for the answer.
        struct CAnswer {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<bool> bTrusted;
        };
        auto pAnswer = std::make_shared<CAnswer>();
        // Through our own queue, not a Qt event: the hand-over must be one a
        // thread checker can see (GuiThreadQueue.h).
        pGuiQueue->Post([pAnswer, ask] {
            const bool bTrusted = ask();
            std::lock_guard lock(pAnswer->mutex);
            pAnswer->bTrusted = bTrusted;
            pAnswer->cv.notify_all();
        });
        std::unique_lock lock(pAnswer->mutex);
        pAnswer->cv.wait(lock, [&] { return pAnswer->bTrusted.has_value(); });
        return *pAnswer->bTrusted;
    };
    controller.pObserver = this;
    m_pController = std::make_unique<CClientDeviceController>(std::move(controller));

    connect(this, &QTreeWidget::currentItemChanged, this, [this] { UpdateCommandStates(); });
    // Double-click and Enter: a device is connected, or disconnected when attached.
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* pItem) { ActivateItem(pItem); });
}

COrvexClientView::~COrvexClientView() {
    // The controller goes while the view's other members still exist. Left to the normal member
    // order, m_help would be destroyed before it, and the controller still refers to this view.
    Shutdown();
    m_pController.reset();
}

void COrvexClientView::OnInitialUpdate() {
    // The root has to exist before the controller starts, because OnServerAdded hangs each new
    // server under m_pRoot without checking it for null.
    m_pRoot = new QTreeWidgetItem(this, QStringList(QString::fromLatin1(TREE_ROOT_TEXT)));
    m_pRoot->setIcon(0, TreeImage(TREE_IMAGE_ROOT));
    m_pRoot->setData(0, kRoleKind, kKindRoot);
    m_pController->OnInitialUpdate();
    UpdateCommandStates();
}

void COrvexClientView::Shutdown() {
    // Both the frame and the destructor may call this, so a second call does nothing.
    if (m_bShutDown) return;
    // Set before the controller stops: observer calls that arrive during its shutdown can still
    // edit items, but UpdateCommandStates sees the flag and leaves the frame's actions alone.
    m_bShutDown = true;
    m_pController->Shutdown();
    m_help.Terminate();
    // The override cursor belongs to the whole application, so one left in place would stay on
    // every window after this view is done.
    if (m_bCursorOverridden) QGuiApplication::restoreOverrideCursor();
    m_bCursorOverridden = false;
}

// A server that went offline still counts, because OnServerLost keeps its item; only
// OnServerRemoved takes it away. Before OnInitialUpdate there is no root and the answer is false.
bool COrvexClientView::HasServers() const { return m_pRoot && m_pRoot->childCount() > 0; }

// Compares the stored pointers one by one. Null means the server is not listed or the root does
// not exist yet, and callers have to handle that.
QTreeWidgetItem* COrvexClientView::ServerItem(SERVER_INFO* pServerInfo) const {
    if (!m_pRoot) return nullptr;
    for (int i = 0; i < m_pRoot->childCount(); ++i)
        if (ServerOf(m_pRoot->child(i)) == pServerInfo) return m_pRoot->child(i);
    return nullptr;
}

// The index is looked up only among the children of the given server, so index 3 under one server
// and index 3 under another are different items. An unknown server gives null as well.
QTreeWidgetItem* COrvexClientView::DeviceItem(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const {
    QTreeWidgetItem* pServer = ServerItem(pServerInfo);
    if (!pServer) return nullptr;
    for (int i = 0; i < pServer->childCount(); ++i)
        if (pServer->child(i)->data(0, kRoleDevice).toUInt() == nDeviceIndex) return pServer->child(i);
    return nullptr;
}

// Translates an item into the form the controller understands: a device item with index 3 becomes
// its server pointer plus 3. No item gives a default-constructed selection, which is what
// CurrentSelection returns when nothing is current.
CTreeSelection COrvexClientView::SelectionOf(QTreeWidgetItem* pItem) const {
    if (!pItem) return {};
    switch (pItem->data(0, kRoleKind).toInt()) {
    case kKindServer: return CTreeSelection::Server(ServerOf(pItem));
    case kKindDevice: return CTreeSelection::Device(ServerOf(pItem), pItem->data(0, kRoleDevice).toUInt());
    default: return CTreeSelection::Root();
    }
}

CTreeSelection COrvexClientView::CurrentSelection() const { return SelectionOf(currentItem()); }

// ---- Observer ------------------------------------------------------------------------

void COrvexClientView::OnServerAdded(const CClientServerItem& server) {
    // Passing m_pRoot as the parent appends the item and gives the tree ownership of it.
    auto* pItem = new QTreeWidgetItem(m_pRoot, QStringList(QString::fromStdString(server.strText)));
    pItem->setIcon(0, TreeImage(TREE_IMAGE_SERVER));
    pItem->setData(0, kRoleKind, kKindServer);
    // This must be set before the devices are added below: OnDeviceAdded finds the server's item
    // by this value and would otherwise drop each device.
    pItem->setData(0, kRoleServer, QVariant::fromValue(reinterpret_cast<quintptr>(server.pServerInfo)));
    pItem->setData(0, Qt::AccessibleTextRole, QStringLiteral("Server %1").arg(QString::fromStdString(server.strText)));
    m_pRoot->setExpanded(true);
    for (const CClientDeviceItem& device : server.aDevices) OnDeviceAdded(server.pServerInfo, device);
    // The new server is where the user goes next.
    setCurrentItem(pItem);
    // Called after the item is complete, so the states are worked out from the new selection.
    UpdateCommandStates();
}

void COrvexClientView::OnServerReconnecting(const CClientServerItem& server) {
    m_mapReconnecting[server.pServerInfo] = server.strText;
    if (QTreeWidgetItem* pItem = ServerItem(server.pServerInfo)) {
        pItem->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        pItem->setToolTip(0, QStringLiteral("The connection to this server was lost; reconnecting, its devices stay attached"));
    }
    if (!m_pReconnectTimer) {
        m_pReconnectTimer = new QTimer(this);
        m_pReconnectTimer->setInterval(1000);
        connect(m_pReconnectTimer, &QTimer::timeout, this, [this] { ShowReconnecting(); });
    }
    m_pReconnectTimer->start();
    ShowReconnecting();
    const QString strText = QStringLiteral("Lost the connection to %1; reconnecting")
                                .arg(QString::fromStdString(ServerAddressText(server.strName, server.nPort)));
    m_frame.SetStatusText(strText);
    m_frame.Notify(QStringLiteral("Server reconnecting"), strText);
}

void COrvexClientView::ShowReconnecting() {
    for (const auto& [pServerInfo, strText] : m_mapReconnecting) {
        QTreeWidgetItem* pItem = ServerItem(pServerInfo);
        if (!pItem) continue;
        const uint32_t ulLeftMs = m_pController->Framework().ReconnectMsLeft(pServerInfo);
        const QString strItem = QStringLiteral("%1 [Reconnecting, %2 s left]")
                                    .arg(QString::fromStdString(strText))
                                    .arg((ulLeftMs + 999) / 1000);
        pItem->setText(0, strItem);
        pItem->setData(0, Qt::AccessibleTextRole,
                       QStringLiteral("Server %1, reconnecting").arg(QString::fromStdString(strText)));
    }
    if (m_mapReconnecting.empty() && m_pReconnectTimer) m_pReconnectTimer->stop();
}

void COrvexClientView::OnServerResumed(const CClientServerItem& server) {
    m_mapReconnecting.erase(server.pServerInfo);
    ShowReconnecting();
    if (QTreeWidgetItem* pItem = ServerItem(server.pServerInfo)) {
        pItem->setText(0, QString::fromStdString(server.strText));
        pItem->setData(0, Qt::ForegroundRole, QVariant());
        pItem->setToolTip(0, QString());
        pItem->setData(0, Qt::AccessibleTextRole, QStringLiteral("Server %1").arg(QString::fromStdString(server.strText)));
    }
    const QString strText = QStringLiteral("Reconnected to %1; its devices went on")
                                .arg(QString::fromStdString(ServerAddressText(server.strName, server.nPort)));
    m_frame.SetStatusText(strText);
    m_frame.Notify(QStringLiteral("Server back"), strText);
}

void COrvexClientView::OnServerBack(const CClientServerItem& server, const std::vector<std::string>& aAttached) {
    QString strText = QStringLiteral("Reconnected to %1")
                          .arg(QString::fromStdString(ServerAddressText(server.strName, server.nPort)));
    if (!aAttached.empty()) {
        QStringList names;
        for (const std::string& strLabel : aAttached) names << QString::fromStdString(strLabel);
        strText += QStringLiteral("; attached again: %1").arg(names.join(QStringLiteral(", ")));
    }
    m_frame.SetStatusText(strText);
    m_frame.Notify(QStringLiteral("Server back"), strText);
    UpdateCommandStates();
}

void COrvexClientView::OnServerLost(const CClientServerItem& server, const std::vector<std::string>& aAttached) {
    m_mapReconnecting.erase(server.pServerInfo);
    ShowReconnecting();
    QTreeWidgetItem* pItem = ServerItem(server.pServerInfo);
    const QString strServer = QString::fromStdString(ServerAddressText(server.strName, server.nPort));
    if (pItem) {
        pItem->setText(0, QStringLiteral("%1 [Offline]").arg(QString::fromStdString(server.strText)));
        pItem->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        pItem->setData(0, Qt::AccessibleTextRole,
                       QStringLiteral("Server %1, offline").arg(QString::fromStdString(server.strText)));
        pItem->setToolTip(0, QStringLiteral("The connection to this server was lost"));
    }
    QString strText = QStringLiteral("Lost the connection to %1").arg(strServer);
    if (!aAttached.empty()) {
        QStringList names;
        for (const std::string& strLabel : aAttached) names << QString::fromStdString(strLabel);
        strText += QStringLiteral("; detached: %1").arg(names.join(QStringLiteral(", ")));
    }
    m_frame.SetStatusText(strText);
    m_frame.Notify(QStringLiteral("Server lost"), strText);
    UpdateCommandStates();
}

void COrvexClientView::OnServerRemoved(SERVER_INFO* pServerInfo) {
    m_mapReconnecting.erase(pServerInfo);
    delete ServerItem(pServerInfo);
    UpdateCommandStates();
}

// Adding and changing a device both end here, so an item looks the same whichever way it got its
// state. Only the text and icon are touched; the identity stored in the item's data stays.
void COrvexClientView::ShowDevice(QTreeWidgetItem* pItem, const CClientDeviceItem& device) {
    pItem->setText(0, QString::fromStdString(device.strText));
    pItem->setIcon(0, TreeImage(device.nImage));
}

void COrvexClientView::OnDeviceAdded(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) {
    QTreeWidgetItem* pServer = ServerItem(pServerInfo);
    // A device of an unlisted server is ignored, and so is one already shown. A repeated report
    // does not refresh the existing item; that is the work of OnDeviceChanged.
    if (!pServer || DeviceItem(pServerInfo, device.nDeviceIndex)) return;
    auto* pItem = new QTreeWidgetItem(pServer);
    pItem->setData(0, kRoleKind, kKindDevice);
    pItem->setData(0, kRoleServer, QVariant::fromValue(reinterpret_cast<quintptr>(pServerInfo)));
    pItem->setData(0, kRoleDevice, device.nDeviceIndex);
    ShowDevice(pItem, device);
    pServer->setExpanded(true);
    UpdateCommandStates();
}

void COrvexClientView::OnDeviceChanged(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) {
    // A change for a device that has no item is dropped; it does not create one.
    if (QTreeWidgetItem* pItem = DeviceItem(pServerInfo, device.nDeviceIndex)) ShowDevice(pItem, device);
    UpdateCommandStates();
}

void COrvexClientView::OnDeviceRemoved(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    delete DeviceItem(pServerInfo, nDeviceIndex);
    UpdateCommandStates();
}

void COrvexClientView::OnSelect(const CTreeSelection& selection) {
    // Stays null when the selection names nothing in the tree, and then the current item is left
    // as it was.
    QTreeWidgetItem* pItem = nullptr;
    if (selection.eKind == CTreeSelection::EKind::Root) pItem = m_pRoot;
    if (selection.eKind == CTreeSelection::EKind::Server) pItem = ServerItem(selection.pServerInfo);
    if (selection.eKind == CTreeSelection::EKind::Device)
        pItem = DeviceItem(selection.pServerInfo, selection.nDeviceIndex);
    // No explicit refresh is needed here: if the current item changes, the currentItemChanged
    // connection updates the command states.
    if (pItem) setCurrentItem(pItem);
}

void COrvexClientView::OnShowMessage(EClientMessage eMessage, const std::string& strDetail) {
    ShowMessageBox(this, QString::fromStdString(ClientMessageText(eMessage, strDetail)), EMessageIcon::Warning);
}

void COrvexClientView::OnStatusText(const std::string& strText) {
    // A command that ended leaves the pane idle again.
    m_frame.SetStatusText(strText.empty() ? QStringLiteral("Ready") : QString::fromStdString(strText));
}

void COrvexClientView::OnCursor(EClientCursor eCursor) {
    // Qt keeps override cursors on a stack. The flag keeps at most one entry from this view there:
    // Wait pushes it, a following busy cursor replaces it, Arrow pops it. Arrow without an entry
    // pops nothing, so another owner's cursor is not removed.
    if (eCursor == EClientCursor::Arrow) {
        if (m_bCursorOverridden) QGuiApplication::restoreOverrideCursor();
        m_bCursorOverridden = false;
        return;
    }
    const QCursor cursor(eCursor == EClientCursor::Wait ? Qt::WaitCursor : Qt::BusyCursor);
    if (m_bCursorOverridden)
        QGuiApplication::changeOverrideCursor(cursor);
    else
        QGuiApplication::setOverrideCursor(cursor);
    m_bCursorOverridden = true;
}

// ---- Commands --------------------------------------------------------------------------

void COrvexClientView::RunCommand(uint32_t nCommandId) {
    const CTreeSelection selection = CurrentSelection();
    const bool bServer = selection.eKind == CTreeSelection::EKind::Server;
    const bool bDevice = selection.eKind == CTreeSelection::EKind::Device;
    // A menu item can be chosen from a state the update handler has not seen
    // (a keyboard accelerator, a menu built before a change): the handler's
    // rule decides again.
    const CCommandState state = m_pController->CommandState(nCommandId, selection);
    if (state.bChange && !state.bEnabled) return;
    switch (nCommandId) {
    case ID_CLIENT_ADD_SERVER: OnAddServer(); break;
    case ID_CLIENT_REMOVE_SERVER:
        if (bServer && ConfirmRemoveServer(selection.pServerInfo)) m_pController->RemoveServer(selection.pServerInfo);
        break;
    case ID_CLIENT_WAIT_FOR_SERVER: OnWaitForServerConnection(); break;
    case ID_CLIENT_AUTOCONNECT_SERVER:
        if (bServer) m_pController->ToggleServerAutoConnect(selection.pServerInfo);
        break;
    case ID_CLIENT_RUN_AT_STARTUP: OnRunAtStartup(); break;
    case ID_CLIENT_RECONNECT_AUTOMATICALLY: m_pController->ToggleReconnectAutomatically(); break;
    case ID_CLIENT_CONNECT:
        if (bDevice) m_pController->ConnectDevice(selection.pServerInfo, selection.nDeviceIndex);
        break;
    case ID_CLIENT_DISCONNECT:
        if (bDevice && ConfirmDisconnect(selection.pServerInfo, selection.nDeviceIndex))
            m_pController->DisconnectDevice(selection.pServerInfo, selection.nDeviceIndex);
        break;
    case ID_CLIENT_AUTOCONNECT_DEVICE:
        if (bDevice) m_pController->ToggleDeviceAutoConnect(selection.pServerInfo, selection.nDeviceIndex);
        break;
    case ID_CLIENT_CONNECT_WHEN_AVAILABLE:
        if (bDevice) m_pController->ToggleConnectWhenAvailable(selection.pServerInfo, selection.nDeviceIndex);
        break;
    case ID_CLIENT_PROPERTIES:
        if (bDevice) OnProperties();
        else if (bServer) OnServerProperties();
        break;
    case ID_CLIENT_HELP: OnHelp(); break;
    default: break;
    }
    UpdateCommandStates();
}

void COrvexClientView::UpdateCommandStates() {
    static const uint32_t aCommands[] = {
        ID_CLIENT_ADD_SERVER,      ID_CLIENT_REMOVE_SERVER,      ID_CLIENT_WAIT_FOR_SERVER,
        ID_CLIENT_AUTOCONNECT_SERVER, ID_CLIENT_RUN_AT_STARTUP,  ID_CLIENT_CONNECT,
        ID_CLIENT_DISCONNECT,      ID_CLIENT_AUTOCONNECT_DEVICE, ID_CLIENT_CONNECT_WHEN_AVAILABLE,
        ID_CLIENT_PROPERTIES,      ID_CLIENT_HELP,               ID_CLIENT_RECONNECT_AUTOMATICALLY,
    };
    if (m_bShutDown) return;
    const CTreeSelection selection = CurrentSelection();
    for (uint32_t nCommand : aCommands) {
        QAction* pAction = m_frame.Action(nCommand);
        if (!pAction) continue;
        const CCommandState state = m_pController->CommandState(nCommand, selection);
        if (!state.bChange) continue;
        pAction->setEnabled(state.bEnabled);
        if (pAction->isCheckable()) pAction->setChecked(state.bChecked);
    }
}

// Gives an empty string when the controller does not know the server, so the confirmation texts
// can use the result without a null check.
QString COrvexClientView::ServerAddress(SERVER_INFO* pServerInfo) const {
    const CClientServerItem* pServer = m_pController->FindServer(pServerInfo);
    return pServer ? QString::fromStdString(ServerAddressText(pServer->strName, pServer->nPort)) : QString();
}

bool COrvexClientView::ConfirmRemoveServer(SERVER_INFO* pServerInfo) {
    const std::vector<std::string> aAttached = m_pController->AttachedDeviceLabels(pServerInfo);
    if (aAttached.empty()) return true;
    QString strText = QStringLiteral("Remove server %1?\n\nThese devices are connected from it and will be disconnected:")
                          .arg(ServerAddress(pServerInfo));
    // Each label goes on its own indented line below the question.
    for (const std::string& strLabel : aAttached) strText += QStringLiteral("\n    ") + QString::fromStdString(strLabel);
    return ShowMessageBox(this, strText, EMessageIcon::Question, EMessageButtons::YesNo) == EMessageAnswer::Yes;
}

bool COrvexClientView::ConfirmDisconnect(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) {
    const CClientDeviceItem* pDevice = m_pController->FindDevice(pServerInfo, nDeviceIndex);
    // Only a bConnected of exactly 1 leads to the question. A device the controller does not know,
    // or one with any other value, passes without it.
    if (!pDevice || pDevice->bConnected != 1) return true;
    // The text takes what it needs from pDevice before the box opens, so the pointer is not used
    // after the user has had time to answer.
    const QString strText =
        QStringLiteral("Disconnect %1 (from %2)?\n\nPrograms on this computer using the device will lose it.")
            .arg(QString::fromStdString(pDevice->strLabel), ServerAddress(pServerInfo));
    return ShowMessageBox(this, strText, EMessageIcon::Question, EMessageButtons::YesNo) == EMessageAnswer::Yes;
}

// Reads the controller's list and not the tree, so what an item displays plays no part. The order
// is by server, then by label as the controller returns them; an empty list means nothing is
// attached.
QStringList COrvexClientView::AttachedDevicesText() const {
    QStringList lines;
    for (const CClientServerItem& server : m_pController->Servers())
        for (const std::string& strLabel : m_pController->AttachedDeviceLabels(server.pServerInfo))
            lines << QStringLiteral("%1 (from %2)")
                         .arg(QString::fromStdString(strLabel),
                              QString::fromStdString(ServerAddressText(server.strName, server.nPort)));
    return lines;
}

void COrvexClientView::ActivateItem(QTreeWidgetItem* pItem) {
    // Activating the root or a server runs no command.
    if (!pItem || pItem->data(0, kRoleKind).toInt() != kKindDevice) return;
    // RunCommand works on the current item, so the activated one has to become current first.
    setCurrentItem(pItem);
    UpdateCommandStates();
    const CTreeSelection selection = SelectionOf(pItem);
    // Connect is asked first and disconnect only if connect is not enabled, so one activation runs
    // at most one of them. If neither is enabled, nothing happens.
    if (m_pController->CommandState(ID_CLIENT_CONNECT, selection).bEnabled)
        RunCommand(ID_CLIENT_CONNECT);
    else if (m_pController->CommandState(ID_CLIENT_DISCONNECT, selection).bEnabled)
        RunCommand(ID_CLIENT_DISCONNECT);
}

void COrvexClientView::OnAddServer() {
    // Declared before the dialog, which receives it, so it is destroyed after the dialog.
    CProfile profile(CLIENT_PROFILE_TITLE);
    CAddServerDlg dlg(profile, this);
    if (dlg.exec() != QDialog::Accepted) return;
    m_pController->AddServer(dlg.m_strServerName.toStdString(), static_cast<uint32_t>(dlg.m_nServerPort));
}

void COrvexClientView::OnWaitForServerConnection() {
    CProfile profile(CLIENT_PROFILE_TITLE);
    CConnectionWaitDlg dlg(profile, this);
    if (dlg.exec() != QDialog::Accepted) return;
    // Reached only when the dialog was accepted; cancelling leaves the controller untouched.
    m_pController->WaitForServerConnection(dlg.m_nLocalPort);
}

void COrvexClientView::OnRunAtStartup() {
    const bool bAdministrator = m_options.pfnIsAdministrator ? m_options.pfnIsAdministrator() : IsAdministrator();
    if (const std::optional<bool> bNew = m_pController->ToggleRunAtStartup(bAdministrator)) {
        m_frame.m_bRunAtStartup = *bNew;
        m_frame.ApplyRunAtStartup();
    }
}

void COrvexClientView::OnProperties() {
    const CTreeSelection selection = CurrentSelection();
    // A copy: the engine's record may change under its lock while the dialog is open.
    DEVICE_DETAILS record{};
    const bool bHave = m_pController->GetDeviceDetails(selection.pServerInfo, selection.nDeviceIndex, record);
    // The dialog opens even when no details were found, and then receives null. The record is
    // declared before the dialog because the dialog is given its address.
    client::CDevicePropertiesDlg dlg(bHave ? &record : nullptr, this);
    dlg.exec();
}

void COrvexClientView::OnServerProperties() {
    const std::string strText = m_pController->ServerPropertiesText(CurrentSelection().pServerInfo);
    if (!strText.empty()) ShowMessageBox(this, QString::fromStdString(strText));
}

void COrvexClientView::OnHelp() {
    // The path in the options wins; an empty one falls back to the running program's file.
    const QString strProgram =
        m_options.strProgramPath.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.strProgramPath;
    if (!m_help.Launch(strProgram))
        ShowMessageBox(this, QStringLiteral("Failed to launch the help file"), EMessageIcon::Warning);
}

// ---- Right-click menu ---------------------------------------------------------------------

std::unique_ptr<QMenu> COrvexClientView::CreateContextMenu(QTreeWidgetItem* pItem) {
    if (!pItem) return nullptr;
    // The menu's actions are the frame's shared ones, and they run on the current item. So the
    // clicked item becomes current and the states are refreshed before the menu shows them.
    setCurrentItem(pItem);
    UpdateCommandStates();
    // The caller's pointer deletes the menu although the frame is its parent; a deleted QObject
    // leaves its parent's list, so it is not deleted twice. addAction does not take ownership, so
    // the actions survive the menu.
    auto pMenu = std::make_unique<QMenu>(&m_frame);
    switch (pItem->data(0, kRoleKind).toInt()) {
    case kKindRoot: pMenu->addAction(m_frame.Action(ID_CLIENT_ADD_SERVER)); break;
    case kKindServer:
        pMenu->addAction(m_frame.Action(ID_CLIENT_REMOVE_SERVER));
        pMenu->addAction(m_frame.Action(ID_CLIENT_AUTOCONNECT_SERVER));
        break;
    // A device gets the same actions as the frame's device menu, so an entry added there appears
    // here too.
    default: pMenu->addActions(m_frame.DeviceMenu()->actions()); break;
    }
    return pMenu;
}

void COrvexClientView::keyPressEvent(QKeyEvent* pEvent) {
    // Shift+F10 opens the context menu as the Menu key does (the window system sends only that one).
    if (pEvent->key() == Qt::Key_F10 && pEvent->modifiers() == Qt::ShiftModifier) {
        // The position is only a filler: for the Keyboard reason contextMenuEvent works out its
        // own from the current item.
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(0, 0), mapToGlobal(QPoint(0, 0)));
        contextMenuEvent(&menuEvent);
        return;
    }
    // All other keys keep the tree's normal behaviour, such as moving with the arrows.
    QTreeWidget::keyPressEvent(pEvent);
}

void COrvexClientView::contextMenuEvent(QContextMenuEvent* pEvent) {
    // From the keyboard (Shift+F10, the Menu key) the menu is the current item's, beside it.
    QTreeWidgetItem* pItem = nullptr;
    QPoint position = pEvent->globalPos();
    if (pEvent->reason() == QContextMenuEvent::Keyboard) {
        pItem = currentItem();
        // visualItemRect is in viewport coordinates, so it is the viewport that maps the point to
        // the screen. Without a current item the position does not matter, as no menu is created.
        if (pItem) position = viewport()->mapToGlobal(visualItemRect(pItem).center());
    } else {
        // itemAt also expects viewport coordinates. A click on empty space gives null, and then
        // CreateContextMenu returns no menu.
        pItem = itemAt(viewport()->mapFromGlobal(pEvent->globalPos()));
    }
    std::unique_ptr<QMenu> pMenu = CreateContextMenu(pItem);
    // exec returns only when the menu has closed, so the menu lives in pMenu for as long as it is
    // shown and is deleted at the end of this method.
    if (pMenu) pMenu->exec(position);
}

}  // namespace orvex

