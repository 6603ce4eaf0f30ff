/*
 * Shows the machine and its devices as a two-level tree and turns menu commands into calls on the
 * device controller. The engine's reports return through the observer methods, which hand the
 * drawing to m_queue so that it happens on the GUI thread. Sharing, refreshing and connecting run
 * inside EngineCall or WaitCall; a device change or refresh that comes up meanwhile is just noted
 * and made good by one refresh afterwards. OnInitialUpdate has to run before a device can be
 * listed, since it makes the root item, and m_bClosing turns late work away during destruction.
 */
#include "server/app/OrvexServerView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QHeaderView>
#include <QMenu>

#include <cstring>
#include <string>

#include "common/desktop/ConnectText.h"
#include "common/platform/Text.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/SelectionFocusLook.h"
#include "common/widgets/WaitDialog.h"
#include "server/app/ConnectToClientDialog.h"
#include "server/app/PropertiesDialog.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/app/SettingsSheet.h"

namespace orvex {

namespace {

QString FromUtf16(const std::u16string& str) {
    return QString::fromUtf16(str.data(), static_cast<qsizetype>(str.size()));
}

// Cut as the item's fixed text buffer would, never inside a surrogate pair.
QString CutItemText(QString strText) {
    if (strText.size() <= COrvexServerView::kMaxItemTextChars) return strText;
    qsizetype nKeep = COrvexServerView::kMaxItemTextChars;
    // A high surrogate in the last kept place would lose its partner to the cut, so the text ends
    // one unit earlier.
    if (strText.at(nKeep - 1).isHighSurrogate()) --nKeep;
    strText.truncate(nKeep);
    return strText;
}

// A state other than the two shared ones gets the plain device image, so the result stays a usable
// index into m_aImages.
int ImageForState(int32_t nState) {
    switch (nState) {
        case DEVICE_ITEM_SHARED:
            return TREE_IMAGE_SHARED;
        case DEVICE_ITEM_SHARED_CONNECTED:
            return TREE_IMAGE_SHARED_CONNECTED;
        default:
            return TREE_IMAGE_DEVICE;
    }
}

}  // namespace

COrvexServerView::COrvexServerView(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options,
                                   QWidget* pParent)
    : QTreeWidget(pParent), m_platform(platform) {
    InitServerResources();
    // The TREE_IMAGE_ values index this list, so the order has to follow them: machine, device,
    // shared, shared and connected.
    m_aImages = {QIcon(kMachineIconPath), QIcon(kDeviceIconPath), QIcon(kSharedIconPath),
                 QIcon(kSharedConnectedIconPath)};
    // Has to outlive the controller, because the status callback set below keeps a bare pointer to
    // the gate.
    m_pGate = std::make_unique<CDevStatusGate>(m_queue, [this] { OnDeviceStatus(); });
    // The engine is built with the view (loading the IP filter, opening the log) and started by OnInitialUpdate.
    IServerDeviceObserver& observer = *this;
    m_pController = std::make_unique<CServerDeviceController>(platform, observer, options);
    CServerFramework& framework = m_pController->Framework();
    framework.SetDevStatusNotify([pGate = m_pGate.get()] { pGate->Send(); });
    // Runs when OnConnectToClient has the framework ask for an address. The dialog's modal loop
    // therefore turns inside an engine call, which is why device changes are held back meanwhile.
    framework.SetConnectDialog([this](std::u16string& strHost, int32_t& nPort) {
        return CConnectClientDlg::Run(this, m_pController->Framework().Profile(), strHost, nPort);
    });

    setHeaderHidden(true);
    // Without a header the tree has no name of its own for a screen reader.
    setAccessibleName(QStringLiteral("USB devices"));
    ShowFocusBySelection(*this);
    setColumnCount(1);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setIconSize(QSize(16, 16));
    setUniformRowHeights(true);
    // Signals sent before SetCommandEnabler has been called do nothing, because UpdateCommandUI
    // returns without an enabler.
    connect(this, &QTreeWidget::currentItemChanged, this, [this] { UpdateCommandUI(); });
}

// The order matters: closing is flagged first so that reports, commands and queued drawing turn
// back, then the sources of new events are shut off, and then the controller goes while the tree
// still exists. The tree is emptied last, and a current-item change this causes stops at
// m_bClosing in UpdateCommandUI before the controller, now null, is touched.
COrvexServerView::~COrvexServerView() {
    m_bClosing = true;
    m_pDevNotify.reset();
    m_pGate->Close();
    {
        // Marks the controller's destruction as an engine call, like its other long work.
        CDevStatusGate::CEngineCall call(*m_pGate);
        m_pController.reset();
    }
    // Progress reports are dropped once closing has begun, so a final SGUI_STATUS_DONE can no
    // longer take the wait cursor back.
    if (m_bWaitCursor) QApplication::restoreOverrideCursor();
    clear();
    m_help.Terminate();
}

// ---- Start-up ------------------------------------------------------------------------------

void COrvexServerView::OnInitialUpdate() {
    // A second call would register for device changes again and add a second root item.
    if (m_bInitialised) return;
    m_bInitialised = true;
    // The callback just posts, so the change is handled later from the queue and not inside the
    // notification. An event that is not an arrival is treated as a removal.
    m_pDevNotify = m_platform.DeviceTree().RegisterDeviceNotification([this](const DeviceChangeEvent& event) {
        const bool bArrival = event.eChange == DeviceChange::Arrival;
        m_queue.Post([this, bArrival] { OnDeviceChange(bArrival); });
    });

    // Made before the controller's Init, because InsertDevice drops a device while there is no
    // root item.
    m_pRootItem = new QTreeWidgetItem(this, {FromUtf16(m_pController->RootItemText())});
    m_pRootItem->setIcon(0, m_aImages[TREE_IMAGE_MACHINE]);
    m_pRootItem->setData(0, kImageRole, TREE_IMAGE_MACHINE);
    // Read aloud without the path's backslashes: "My Computer (host, port 4540)".
    QString strSpoken = m_pRootItem->text(0);
    strSpoken.replace(QStringLiteral("(\\\\"), QStringLiteral("(")).replace(QStringLiteral(" : "), QStringLiteral(", port "));
    m_pRootItem->setData(0, Qt::AccessibleTextRole, strSpoken);
    EngineCall([this] { m_pController->Init(); });
    // Starts on the first device, so that the device commands have an item to act on;
    // UpdateCommandUI changes nothing without a current item.
    if (m_pRootItem->childCount() > 0) setCurrentItem(m_pRootItem->child(0));
    UpdateCommandUI();
}

// ---- Items ---------------------------------------------------------------------------------

QString COrvexServerView::InsertedItemText(const DEVICE_DETAILS& record) {
    // The text of a new item joins the nickname with " - ", while ItemText uses a bare "-": "Disk"
    // with the nickname "Blue" is inserted as "Disk - Blue" and reads "Disk-Blue" once it is
    // redrawn.
    QString strText = FromUtf16(GetDetailsText(record, DetailsText::DeviceDesc));
    const QString strNick = FromUtf16(GetDetailsText(record, DetailsText::NickName));
    if (!strNick.isEmpty()) strText += QStringLiteral(" - ") + strNick;
    return CutItemText(strText);
}

// Builds the text for a redraw. "Disk" with the nickname "Blue", connected to PC7, becomes
// "Disk-Blue [... to PC7]", with kSharedConnectedWord in place of the dots; an empty peer name
// drops the "to" part. The arg() call with several values fills its places in one pass, so a "%2"
// in a device's name stays as it is.
QString COrvexServerView::ItemText(const DEVICE_DETAILS& record, int32_t nState, const QString& strPeer) {
    QString strBase = FromUtf16(GetDetailsText(record, DetailsText::DeviceDesc));
    const QString strNick = FromUtf16(GetDetailsText(record, DetailsText::NickName));
    if (!strNick.isEmpty()) strBase += QStringLiteral("-") + strNick;
    switch (nState) {
        case DEVICE_ITEM_SHARED:
            return CutItemText(QStringLiteral("%1 [%2]").arg(strBase, kSharedWord));
        case DEVICE_ITEM_SHARED_CONNECTED:
            if (strPeer.isEmpty()) return CutItemText(QStringLiteral("%1 [%2]").arg(strBase, kSharedConnectedWord));
            return CutItemText(QStringLiteral("%1 [%2 to %3]").arg(strBase, kSharedConnectedWord, strPeer));
        default:
            return CutItemText(strBase);
    }
}

// Gives -1 for no item and for the machine's item, which carries no index. 0 is a valid index, so
// callers test for less than 0.
int32_t COrvexServerView::DevIndexOf(const QTreeWidgetItem* pItem) {
    if (!pItem) return -1;
    const QVariant value = pItem->data(0, kDevIndexRole);
    return value.isValid() ? value.toInt() : -1;
}

int COrvexServerView::ImageOf(const QTreeWidgetItem* pItem) {
    return pItem ? pItem->data(0, kImageRole).toInt() : -1;
}

// Searches the root's children by their stored index and not by row, since the rows shift when an
// item is removed. Null when the index is not listed or the root is not made yet.
QTreeWidgetItem* COrvexServerView::DeviceItem(int32_t nDevIndex) const {
    if (!m_pRootItem) return nullptr;
    for (int i = 0; i < m_pRootItem->childCount(); ++i)
        if (DevIndexOf(m_pRootItem->child(i)) == nDevIndex) return m_pRootItem->child(i);
    return nullptr;
}

int32_t COrvexServerView::SelectedDevIndex() const { return DevIndexOf(currentItem()); }

// Puts the item in with the plain device image; a shared state is drawn later, by the redraw that
// its report causes.
void COrvexServerView::InsertDevice(int32_t nDevIndex, const DEVICE_DETAILS& record) {
    if (!m_pRootItem || m_bClosing) return;
    auto* pItem = new QTreeWidgetItem(m_pRootItem, {InsertedItemText(record)});
    pItem->setIcon(0, m_aImages[TREE_IMAGE_DEVICE]);
    pItem->setData(0, kImageRole, TREE_IMAGE_DEVICE);
    pItem->setData(0, kDevIndexRole, nDevIndex);
    // A collapsed root would hide the new item.
    m_pRootItem->setExpanded(true);
}

void COrvexServerView::RemoveDeviceItem(int32_t nDevIndex) {
    if (m_bClosing) return;
    // Deleting a tree item also takes it out of the tree, and an unknown index gives null, for
    // which delete does nothing.
    delete DeviceItem(nDevIndex);
    UpdateCommandUI();
}

void COrvexServerView::UpdateDeviceItem(QTreeWidgetItem* pItem, int32_t nState, const QString& strPeer) {
    const int32_t nDevIndex = DevIndexOf(pItem);
    if (nDevIndex < 0) return;
    DEVICE_DETAILS record;
    // Cleared first so that no field holds leftover stack bytes if the call below does not fill
    // it.
    std::memset(&record, 0, sizeof(record));
    m_pController->Framework().GetDeviceRecord(nDevIndex, record);
    pItem->setText(0, ItemText(record, nState, strPeer));
    const int nImage = ImageForState(nState);
    pItem->setIcon(0, m_aImages[static_cast<size_t>(nImage)]);
    pItem->setData(0, kImageRole, nImage);
}

// Draws what the controller holds as last reported, in contrast to RedrawCurrent, which works the
// state out anew. An index that has gone from the tree or the controller meanwhile is passed over.
void COrvexServerView::RedrawReported(int32_t nDevIndex) {
    if (m_bClosing) return;
    DEV_INFO item;
    QTreeWidgetItem* pItem = DeviceItem(nDevIndex);
    if (!pItem || !m_pController->GetItem(nDevIndex, item)) return;
    // The newest report wins, whatever order the threads' reports were queued in.
    UpdateDeviceItem(pItem, item.nShownState, FromUtf16(item.strShownPeer));
    UpdateCommandUI();
}

// Works out the state from the share flag and the live connection: not shared, shared, or shared
// and connected with the peer's name. The connection is asked about just for a shared device.
void COrvexServerView::RedrawCurrent(int32_t nDevIndex) {
    DEV_INFO item;
    QTreeWidgetItem* pItem = DeviceItem(nDevIndex);
    if (!pItem || !m_pController->GetItem(nDevIndex, item)) return;
    CServerFramework& framework = m_pController->Framework();
    int32_t nState = DEVICE_ITEM_NOT_SHARED;
    std::u16string strPeer;
    if (item.bShared) {
        nState = DEVICE_ITEM_SHARED;
        if (framework.IsDeviceConnected(item.uchDeviceId)) {
            nState = DEVICE_ITEM_SHARED_CONNECTED;
            strPeer = m_pController->PeerShown(item.uchDeviceId);
        }
    }
    UpdateDeviceItem(pItem, nState, FromUtf16(strPeer));
    UpdateCommandUI();
}

// ---- Engine reports ------------------------------------------------------------------------

void COrvexServerView::OnGuiThread(std::function<void()> fn) {
    // Work accepted here may run after closing has begun, so the methods it calls test m_bClosing
    // again.
    if (!m_bClosing) m_queue.RunOrPost(std::move(fn));
}

// Queues even when called on the GUI thread, for work that must not start inside the caller, such
// as a message box or a refresh.
void COrvexServerView::Later(std::function<void()> fn) {
    if (!m_bClosing) m_queue.Post(std::move(fn));
}

void COrvexServerView::OnDeviceInserted(int32_t nDevIndex, const DEVICE_DETAILS& record) {
    // The record is captured by value, because the engine's reference need not be valid any more
    // when queued work runs.
    OnGuiThread([this, nDevIndex, record] { InsertDevice(nDevIndex, record); });
}

void COrvexServerView::OnDeviceRemoved(int32_t nDevIndex) {
    OnGuiThread([this, nDevIndex] { RemoveDeviceItem(nDevIndex); });
}

// The state and peer in the report are left unused. If "shared" and "not shared" are queued in the
// wrong order, both redraws read the controller's stored state and show the same, latest one.
void COrvexServerView::OnItemStateChanged(int32_t nDevIndex, int32_t, uint8_t, const std::u16string&) {
    OnGuiThread([this, nDevIndex] { RedrawReported(nDevIndex); });
}

void COrvexServerView::OnShareFailed(int32_t, bool bAuto) {
    // Automatic shares fail silently; the engine has logged it.
    if (bAuto) return;
    // Always queued: a box opened inside an engine call would run other
    // engine work in its modal loop.
    Later([] { ShowMessageBox(nullptr, kShareFailedText, EMessageIcon::Information); });
}

void COrvexServerView::OnShareDenied(int32_t) {
    Later([this] { ShowMessageBox(this, kShareDeniedText, EMessageIcon::Warning); });
}

void COrvexServerView::OnProgress(uint32_t ulCode) {
    OnGuiThread([this, ulCode] { ApplyProgress(ulCode); });
}

// Sets the override cursor once however many start codes come. Qt stacks these cursors, so
// sharing, unsharing, done changes the text three times but makes one set and one restore; a
// "done" without a start restores nothing.
void COrvexServerView::ApplyProgress(uint32_t ulCode) {
    if (m_bClosing) return;
    switch (ulCode) {
        case SGUI_STATUS_SHARING:
        case SGUI_STATUS_UNSHARING:
            emit StatusTextChanged(ulCode == SGUI_STATUS_SHARING ? kSharingStatusText : kUnsharingStatusText);
            if (!m_bWaitCursor) QApplication::setOverrideCursor(Qt::WaitCursor);
            m_bWaitCursor = true;
            break;
        case SGUI_STATUS_DONE:
            emit StatusTextChanged(QString());
            if (m_bWaitCursor) QApplication::restoreOverrideCursor();
            m_bWaitCursor = false;
            break;
        default:  // SGUI_STATUS_DISCONNECTING changes neither
            break;
    }
}

void COrvexServerView::OnDeviceStatus() {
    if (m_bClosing) return;
    m_pController->OnDeviceStatus();
    if (QWidget* pWindow = window()) pWindow->update();
}

// Runs fn with the gate marked as inside an engine call. The inner block ends the mark before the
// test below; in a nested call the gate still reports the outer one, so the refresh is left to the
// outermost.
void COrvexServerView::EngineCall(const std::function<void()>& fn) {
    {
        CDevStatusGate::CEngineCall call(*m_pGate);
        fn();
    }
    if (m_bDeviceChangeDeferred && !m_pGate->IsInEngineCall() && !m_bClosing) {
        // Cleared before queueing, so several changes during one call lead to a single refresh,
        // and a change during that refresh can ask for another.
        m_bDeviceChangeDeferred = false;
        // What arrived or left meanwhile is found by the search a refresh makes.
        Later([this] { OnRefresh(); });
    }
}

// Runs fnWork behind a wait dialog and returns the dialog's result. m_bWaiting makes OnCommand
// ignore commands until the work has ended.
bool COrvexServerView::WaitCall(const QString& strText, const std::function<void()>& fnWork,
                                const std::function<void()>& fnCancel) {
    m_bWaiting = true;
    bool bDone = false;
    // Device changes wait for the command's end, as during any engine call.
    EngineCall([&] { bDone = CWaitDialog::Run(this, strText, fnWork, fnCancel); });
    m_bWaiting = false;
    // Has to come after m_bWaiting is cleared, or HandleShutdown would put itself off again.
    if (m_bShutdownDeferred) {
        m_bShutdownDeferred = false;
        HandleShutdown();
    }
    return bDone;
}

void COrvexServerView::OnDeviceChange(bool bArrival) {
    if (m_bClosing) return;
    // Inside an engine call (a dialog's modal loop in ConnectToClient) the
    // engine's owner calls must not nest.
    if (m_pGate->IsInEngineCall()) {
        // Whether it was an arrival or a removal need not be kept, as the later refresh covers
        // both.
        m_bDeviceChangeDeferred = true;
        return;
    }
    EngineCall([this, bArrival] {
        if (bArrival)
            m_pController->OnDeviceArrival();
        else
            m_pController->OnDeviceRemoval();
    });
    UpdateCommandUI();
}

// ---- Commands ------------------------------------------------------------------------------

bool COrvexServerView::IsViewCommand(int nCommandId) {
    // Keep these ids the same as in OnCommand's switch: one missing here is not recognised as the
    // view's, one missing there does nothing.
    switch (nCommandId) {
        case ID_DEVICE_SHARE:
        case ID_DEVICE_STOP_SHARING:
        case ID_DEVICE_DISCONNECT:
        case ID_DEVICE_PROPERTIES:
        case ID_SERVER_SETTINGS:
        case ID_SERVER_REFRESH:
        case ID_SERVER_CONNECT_CLIENT:
        case ID_SERVER_EXIT:
        case ID_HELP_FILE:
            return true;
        default:
            return false;
    }
}

void COrvexServerView::OnCommand(int nCommandId) {
    // The tray menu stays reachable while a command waits behind its dialog.
    if (m_bClosing || m_bWaiting) return;
    switch (nCommandId) {
        case ID_DEVICE_SHARE: OnShare(); break;
        case ID_DEVICE_STOP_SHARING: OnStopSharing(); break;
        case ID_DEVICE_DISCONNECT: OnDisconnect(); break;
        case ID_DEVICE_PROPERTIES: OnProperties(); break;
        case ID_SERVER_SETTINGS: OnSettings(); break;
        case ID_SERVER_REFRESH: OnRefresh(); break;
        case ID_SERVER_CONNECT_CLIENT: OnConnectToClient(); break;
        case ID_SERVER_EXIT: OnExit(); break;
        case ID_HELP_FILE: OnHelp(); break;
        default: break;
    }
}

void COrvexServerView::SetCommandEnabler(std::function<void(int, bool)> fnEnable) {
    m_fnEnable = std::move(fnEnable);
    // Brings the new enabler's commands in line at once, without waiting for the next selection
    // change.
    UpdateCommandUI();
}

void COrvexServerView::UpdateCommandUI() {
    // The m_bClosing test also guards the controller, which is already null late in destruction.
    // Without a current item the commands keep the state they had.
    if (!m_fnEnable || m_bClosing || !currentItem()) return;
    DEV_INFO item;
    const int32_t nDevIndex = SelectedDevIndex();
    // The item is filled just when this is true, so the tests below check it before reading the
    // item. With the machine selected all four commands are off; with a shared device in use all
    // but Share are on.
    const bool bHasInfo = nDevIndex >= 0 && m_pController->GetItem(nDevIndex, item);
    const bool bShared = bHasInfo && item.bShared;
    m_fnEnable(ID_DEVICE_SHARE, bHasInfo && !bShared);
    m_fnEnable(ID_DEVICE_STOP_SHARING, bShared);
    m_fnEnable(ID_DEVICE_DISCONNECT, bShared && m_pController->Framework().IsDeviceConnected(item.uchDeviceId));
    m_fnEnable(ID_DEVICE_PROPERTIES, bHasInfo);
}

void COrvexServerView::OnShare() {
    DEV_INFO item;
    const int32_t nDevIndex = SelectedDevIndex();
    // Tested again here, so the command does not rely on its menu entry being up to date.
    if (nDevIndex < 0 || !m_pController->GetItem(nDevIndex, item) || item.bShared) return;
    EngineCall([&] { m_pController->Share(nDevIndex); });
}

QString COrvexServerView::DeviceLabel(int32_t nDevIndex) const {
    QTreeWidgetItem* pItem = DeviceItem(nDevIndex);
    if (!pItem) return {};
    const QString strText = pItem->text(0);
    // On a shared item the last " [" begins the state, so a bracket in the name survives: "Disk
    // [A]-Blue [...]" gives "Disk [A]-Blue".
    const qsizetype nState = strText.lastIndexOf(QStringLiteral(" ["));
    return nState > 0 ? strText.left(nState) : strText;
}

// An empty result means that nobody uses the device, and callers then skip the question and the
// wait. A connected client without a known name therefore has to give "a client" and not an empty
// text.
QString COrvexServerView::DeviceUser(int32_t nDevIndex) {
    DEV_INFO item;
    if (nDevIndex < 0 || !m_pController->GetItem(nDevIndex, item) || !item.bShared) return {};
    CServerFramework& framework = m_pController->Framework();
    if (!framework.IsDeviceConnected(item.uchDeviceId)) return {};
    std::u16string strPeer;
    if (!framework.GetDevicePeerName(item.uchDeviceId, strPeer) || strPeer.empty()) return QStringLiteral("a client");
    return FromUtf16(strPeer);
}

bool COrvexServerView::ConfirmTakingAway(int32_t nDevIndex, bool bUnshare) {
    const QString strUser = DeviceUser(nDevIndex);
    // Nobody loses anything, so there is no question; this also covers an index of -1.
    if (strUser.isEmpty()) return true;
    const QString strText =
        bUnshare ? QStringLiteral("Stop sharing %1?\n\nIt is in use by %2, which will lose it.")
                       .arg(DeviceLabel(nDevIndex), strUser)
                 : QStringLiteral("Disconnect %1 from %2?\n\nPrograms on that computer using the device will lose it.")
                       .arg(DeviceLabel(nDevIndex), strUser);
    return ShowMessageBox(this, strText, EMessageIcon::Question, EMessageButtons::YesNo) == EMessageAnswer::Yes;
}

void COrvexServerView::TakeAwayCall(int32_t nDevIndex, const std::function<void()>& fnCommand) {
    // Read before the command runs, because afterwards the client is gone and its name with it.
    const QString strUser = DeviceUser(nDevIndex);
    if (strUser.isEmpty()) {
        EngineCall(fnCommand);
        return;
    }
    // The engine waits for the client's answer, up to its disconnect wait. The
    // controller's owner calls run on the wait's thread meanwhile: the GUI
    // thread only draws and handles the engine's reports until it has ended.
    WaitCall(QStringLiteral("Disconnecting %1 from %2\u2026").arg(DeviceLabel(nDevIndex), strUser), fnCommand, {});
    // Brings the item to the last reported state once the wait is over.
    RedrawReported(nDevIndex);
}

void COrvexServerView::OnStopSharing() {
    // Taken once, before the question, so that the command acts on the device the user was asked
    // about even if the selection changes while the box is open.
    const int32_t nDevIndex = SelectedDevIndex();
    if (!ConfirmTakingAway(nDevIndex, true)) return;
    // The progress codes are passed also without a device, as the engine does.
    TakeAwayCall(nDevIndex, [&] { m_pController->StopSharing(nDevIndex); });
    UpdateCommandUI();
}

void COrvexServerView::OnDisconnect() {
    const int32_t nDevIndex = SelectedDevIndex();
    if (!ConfirmTakingAway(nDevIndex, false)) return;
    TakeAwayCall(nDevIndex, [&] { m_pController->Disconnect(nDevIndex); });
    UpdateCommandUI();
}

void COrvexServerView::OnProperties() {
    DEV_INFO item;
    const int32_t nDevIndex = SelectedDevIndex();
    if (nDevIndex < 0 || !m_pController->GetItem(nDevIndex, item)) return;
    // When Run returns true the text is built again from a freshly read record, so a changed name
    // shows.
    if (CDevicePropertiesDlg::Run(this, m_pController->Framework(), nDevIndex, item.bShared != 0))
        RedrawCurrent(nDevIndex);
}

void COrvexServerView::OnSettings() {
    CServerFramework& framework = m_pController->Framework();
    CSettingsSheet::RunCommand(this, framework.Profile(), framework.IPFilterPage(), [this](bool bRunAtStartup) {
        // The handler is optional; without one the new choice goes no further than the sheet.
        if (m_fnRunAtStartup) m_fnRunAtStartup(bRunAtStartup);
    });
}

void COrvexServerView::OnRefresh() {
    if (m_bClosing) return;
    // Shares its flag with OnDeviceChange: a refresh asked for during an engine call is queued
    // again when the outermost call ends.
    if (m_pGate->IsInEngineCall()) {
        m_bDeviceChangeDeferred = true;
        return;
    }
    EngineCall([this] { m_pController->Refresh(); });
    UpdateCommandUI();
}

// Works in two steps: the address is asked for inside one engine call, then the connection is made
// behind a wait dialog. The locals are passed by reference, so they have to live until the wait
// has ended.
void COrvexServerView::OnConnectToClient() {
    CServerFramework& framework = m_pController->Framework();
    std::u16string strHost;
    int32_t nPort = 0;
    bool bAsked = false;
    EngineCall([&] { bAsked = framework.AskClientAddress(strHost, nPort); });
    if (!bAsked) return;
    const std::string strWhere = HostPortText(Utf16ToUtf8(strHost), static_cast<uint32_t>(nPort));
    // Atomic because Cancel sets it on the GUI thread while the connecting thread reads it through
    // the limits.
    std::atomic<bool> bCancel{false};
    // Starts as a failure, so a call that sets no result is not taken for a connection.
    EConnectResult eResult = EConnectResult::Failed;
    const CONNECT_LIMITS limits{m_ulConnectLimitMs, &bCancel};
    WaitCall(QStringLiteral("Connecting to %1\u2026").arg(QString::fromStdString(strWhere)),
             [&] { framework.ConnectWithClientAt(strHost, nPort, limits, &eResult); }, [&] { bCancel = true; });
    // The engine's result counts: a call made before Cancel was seen stays made.
    if (eResult == EConnectResult::Connected || eResult == EConnectResult::Cancelled) return;
    const std::string strCause = ConnectFailureText(eResult, m_ulConnectLimitMs, "client");
    const QString strDetail = QString::fromStdString(strWhere + ": " + strCause);
    ShowMessageBox(this, kConnectClientFailedText + QStringLiteral("\n\n") + strDetail, EMessageIcon::Warning);
}

bool COrvexServerView::ConfirmExit() {
    // The controller may allow the exit outright, and then no question is shown.
    if (m_pController->ConfirmExit()) return true;
    // The question, then what is shared and who uses it.
    QString strText = kExitQuestionText;
    QStringList lines;
    for (const DEV_INFO& item : m_pController->Items()) {
        if (!item.bShared) continue;
        const QString strUser = DeviceUser(item.nDevIndex);
        // Gives lines such as "Disk (in use by PC7)" or "Mouse (shared)".
        lines << (strUser.isEmpty() ? QStringLiteral("%1 (shared)").arg(DeviceLabel(item.nDevIndex))
                                    : QStringLiteral("%1 (in use by %2)").arg(DeviceLabel(item.nDevIndex), strUser));
    }
    if (!lines.isEmpty()) strText += QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
    return ShowMessageBox(this, strText, EMessageIcon::Warning, EMessageButtons::OkCancel) == EMessageAnswer::Ok;
}

void COrvexServerView::OnExit() {
    // Just announces the decision; ending the program is left to whoever is connected to the
    // signal.
    if (ConfirmExit()) emit ExitConfirmed();
}

void COrvexServerView::OnHelp() {
    std::string strProgramPath;
    // The path comes from the platform, so on a simulated machine it is the one that machine was
    // given.
    m_platform.GetProgramFilePath(strProgramPath);
    if (!m_help.Launch(QString::fromStdString(strProgramPath)))
        ShowMessageBox(this, kHelpFailedText, EMessageIcon::Warning);
}

void COrvexServerView::HandleShutdown() {
    if (m_bClosing) return;
    // Not beside a command's wait: it runs once that has ended.
    if (m_bWaiting) {
        // WaitCall sees this flag when its work has ended and calls this method again.
        m_bShutdownDeferred = true;
        return;
    }
    EngineCall([this] { m_pController->HandleShutdown(); });
}

// ---- Context menu --------------------------------------------------------------------------

void COrvexServerView::keyPressEvent(QKeyEvent* pEvent) {
    // Shift+F10 opens the context menu as the Menu key does (the window system sends only that one).
    if (pEvent->key() == Qt::Key_F10 && pEvent->modifiers() == Qt::ShiftModifier) {
        // The position is a placeholder: contextMenuEvent puts the current item's place in its
        // stead, and opens nothing if there is none.
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(0, 0), mapToGlobal(QPoint(0, 0)));
        contextMenuEvent(&menuEvent);
        return;
    }
    QTreeWidget::keyPressEvent(pEvent);
}

void COrvexServerView::contextMenuEvent(QContextMenuEvent* pEvent) {
    pEvent->accept();
    // From the keyboard the menu is the current item's, beside it; the mouse picks the item under it.
    QTreeWidgetItem* pItem = nullptr;
    QPoint position = pEvent->globalPos();
    if (pEvent->reason() == QContextMenuEvent::Keyboard) {
        pItem = currentItem();
        if (pItem) position = viewport()->mapToGlobal(visualItemRect(pItem).center());
    } else {
        // itemAt expects viewport coordinates, hence the mapping from the screen position.
        pItem = itemAt(viewport()->mapFromGlobal(pEvent->globalPos()));
    }
    if (!pItem) return;
    // Selected before the menu opens, because the commands act on the current item. The machine's
    // item gets selected too, but has no menu.
    setCurrentItem(pItem);
    if (DevIndexOf(pItem) < 0 || !m_pDeviceMenu) return;
    // Needed even after the selection: choosing the item that is already current sends no signal,
    // and a client may have connected or left since the last update.
    UpdateCommandUI();
    // popup() returns at once, so the chosen command runs later from the event loop and not inside
    // this handler.
    m_pDeviceMenu->popup(position);
}

}  // namespace orvex
