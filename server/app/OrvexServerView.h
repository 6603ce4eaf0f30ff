#pragma once
// The server's device tree: the machine as the root and every listed USB
// device as its child, with the sharing state in the item's text and image.
// It owns the engine (through CServerDeviceController, the Qt-free half of
// this view), turns the frame's commands into engine operations, and draws
// what the engine reports.
//
// Threads: the widget and every public method belong to the GUI thread. The
// engine reports from its own threads through IServerDeviceObserver; those
// reports are queued onto the GUI thread, and VORANEL_DEVSTATUS_MSG goes
// through CDevStatusGate, so its sender waits until the view has handled it
// unless the GUI thread is inside an engine call. Device arrival and removal
// notifications of the platform are queued onto the GUI thread as well.
// Commands that wait on the network (Connect to Client, taking a device from
// its client) wait on a thread of their own behind the modal progress dialog,
// as an engine call of the GUI thread; no other command starts meanwhile.

#include <QIcon>
#include <QTreeWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/app/DevStatusGate.h"
#include "common/widgets/GuiThreadQueue.h"
#include "common/widgets/HelpLauncher.h"
#include "server/engine/ServerDeviceController.h"

class QMenu;

namespace orvex {

// The tree's four images, in the order of the image list.
enum TreeImage : int {
    TREE_IMAGE_MACHINE = 0,
    TREE_IMAGE_DEVICE = 1,
    TREE_IMAGE_SHARED = 2,
    TREE_IMAGE_SHARED_CONNECTED = 3,
};

class COrvexServerView : public QTreeWidget, private IServerDeviceObserver {
    Q_OBJECT
public:
    // Item data: the device's nDevIndex (device items only) and the image index.
    static constexpr int kDevIndexRole = Qt::UserRole;
    static constexpr int kImageRole = Qt::UserRole + 1;
    // An item's text holds at most this many characters (a 260-unit buffer with its terminator).
    static constexpr int kMaxItemTextChars = 259;

    // Builds the engine on the platform (which must outlive the view).
    COrvexServerView(IServerPlatform& platform, const SERVER_FRAMEWORK_OPTIONS& options, QWidget* pParent = nullptr);
    // Unshares every device (detaching its client) before the engine goes,
    // and ends a help viewer that still runs.
    ~COrvexServerView() override;

    // Registers for device notifications, starts the engine and lists the
    // devices (which starts the automatic shares). Once.
    void OnInitialUpdate();

    // The frame's commands: true when the view handles nCommandId.
    static bool IsViewCommand(int nCommandId);
    void OnCommand(int nCommandId);
    // Sets the device commands' enabled state from the selected item
    // (unchanged without one) through the frame's enabler.
    void UpdateCommandUI();
    // True when the program may end: no device is shared, or the user
    // confirmed with OK.
    bool ConfirmExit();
    // The desktop session ends: every shared device goes back to its own driver.
    void HandleShutdown();

    // ---- Set by the frame ----
    // The "&Device" popup of the frame's menu: the tree's context menu.
    void SetDeviceMenu(QMenu* pMenu) { m_pDeviceMenu = pMenu; }
    void SetCommandEnabler(std::function<void(int nCommandId, bool bEnabled)> fnEnable);
    // The General page's start-at-logon box after OK (the frame's m_bRunAtStartup).
    void SetRunAtStartupSink(std::function<void(bool)> fnSink) { m_fnRunAtStartup = std::move(fnSink); }

    // The time limit of Connect to Client's call (tests shorten it).
    static constexpr uint32_t kConnectClientLimitMs = 10000;
    void SetConnectLimitMs(uint32_t ulLimitMs) { m_ulConnectLimitMs = ulLimitMs; }

    // ---- For the frame and tests ----
    CServerDeviceController& Controller() { return *m_pController; }
    QTreeWidgetItem* RootItem() const { return m_pRootItem; }
    QTreeWidgetItem* DeviceItem(int32_t nDevIndex) const;
    // The item's nDevIndex, -1 for an item without device data (the root).
    static int32_t DevIndexOf(const QTreeWidgetItem* pItem);
    static int ImageOf(const QTreeWidgetItem* pItem);
    const QIcon& Image(int nImage) const { return m_aImages[static_cast<size_t>(nImage)]; }
    CHelpLauncher& Help() { return m_help; }

    // The item texts: at insertion " - " joins the nick name, every redraw "-".
    static QString InsertedItemText(const DEVICE_DETAILS& record);
    static QString ItemText(const DEVICE_DETAILS& record, int32_t nState, const QString& strPeer);

signals:
    // VORANEL_SGUI_STATUS_MSG's text for pane 0 of the frame's status bar.
    void StatusTextChanged(const QString& strText);
    // "&Exit" was confirmed: the frame takes itself out of the tray and closes.
    void ExitConfirmed();

protected:
    void keyPressEvent(QKeyEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;

private:
    // ---- IServerDeviceObserver (see the header comment for threads) ----
    void OnDeviceInserted(int32_t nDevIndex, const DEVICE_DETAILS& record) override;
    void OnDeviceRemoved(int32_t nDevIndex) override;
    void OnItemStateChanged(int32_t nDevIndex, int32_t nState, uint8_t uchDeviceId,
                            const std::u16string& strPeer) override;
    void OnShareFailed(int32_t nDevIndex, bool bAuto) override;
    void OnShareDenied(int32_t nDevIndex) override;
    void OnProgress(uint32_t ulCode) override;

    // Runs fn as an engine call of the GUI thread (see CDevStatusGate).
    void EngineCall(const std::function<void()>& fn);
    // Runs a command's network wait as an engine call: fnWork on a thread of
    // its own behind the modal progress dialog (with Cancel when fnCancel is
    // given), while the window keeps drawing. False when it was cancelled.
    bool WaitCall(const QString& strText, const std::function<void()>& fnWork, const std::function<void()>& fnCancel);
    // Runs fn on the GUI thread: now when called there, else queued.
    void OnGuiThread(std::function<void()> fn);
    // Runs fn on the GUI thread from the event loop, also when called there.
    void Later(std::function<void()> fn);

    void InsertDevice(int32_t nDevIndex, const DEVICE_DETAILS& record);
    void RemoveDeviceItem(int32_t nDevIndex);
    void UpdateDeviceItem(QTreeWidgetItem* pItem, int32_t nState, const QString& strPeer);
    // Draws the item as the controller last reported it.
    void RedrawReported(int32_t nDevIndex);
    // Draws the item from the engine's state now (as OnDeviceStatus does).
    void RedrawCurrent(int32_t nDevIndex);
    void ApplyProgress(uint32_t ulCode);
    void OnDeviceStatus();
    void OnDeviceChange(bool bArrival);
    int32_t SelectedDevIndex() const;
    // The device's label without its state; who uses it (empty: nobody).
    QString DeviceLabel(int32_t nDevIndex) const;
    QString DeviceUser(int32_t nDevIndex);
    // Asked before a device a client uses is taken from it; true: go ahead.
    bool ConfirmTakingAway(int32_t nDevIndex, bool bUnshare);
    // Runs Disconnect or Stop Sharing: behind the progress dialog while a
    // client uses the device (the engine waits for its answer), else at once.
    void TakeAwayCall(int32_t nDevIndex, const std::function<void()>& fnCommand);

    void OnShare();
    void OnStopSharing();
    void OnDisconnect();
    void OnProperties();
    void OnSettings();
    void OnRefresh();
    void OnConnectToClient();
    void OnExit();
    void OnHelp();

    IServerPlatform& m_platform;
    std::array<QIcon, 4> m_aImages;
    QTreeWidgetItem* m_pRootItem = nullptr;
    QMenu* m_pDeviceMenu = nullptr;
    std::function<void(int, bool)> m_fnEnable;
    std::function<void(bool)> m_fnRunAtStartup;
    CHelpLauncher m_help;
    bool m_bWaitCursor = false;
    // A command waits behind the progress dialog: no other command starts meanwhile.
    bool m_bWaiting = false;
    bool m_bShutdownDeferred = false;
    uint32_t m_ulConnectLimitMs = kConnectClientLimitMs;
    std::atomic<bool> m_bClosing{false};  // read by the engine's threads when they report
    bool m_bDeviceChangeDeferred = false;
    bool m_bInitialised = false;

    // Declared before the controller: what its threads post or wait for is
    // released (Close) and they are joined (the controller's end) before these go.
    CGuiThreadQueue m_queue;
    std::unique_ptr<CDevStatusGate> m_pGate;
    std::unique_ptr<CServerDeviceController> m_pController;
    // Declared last, so it goes first: no notification arrives while the rest goes.
    std::unique_ptr<IDeviceNotification> m_pDevNotify;
};

}  // namespace orvex
