#pragma once
// COrvexClientView: the tree of servers and their devices. A thin Qt view
// over CClientDeviceController, which owns the engine and the tree's data;
// the view renders what the controller reports and routes the commands of
// menu 128 to it. GUI thread only.

#include <QTimer>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <string>

#include "client/app/core/ClientDeviceController.h"
#include "common/widgets/HelpLauncher.h"

class QAction;
class QMenu;

namespace orvex {

class CMainFrame;
class CSimClientPlatform;

struct CClientViewOptions {
    // The engine's bus: the sim machine with --simulate, else none.
    IClientPlatform* pPlatform = nullptr;
    // The programs' timings; tests pass short ones.
    uint32_t ulResponseWaitMs = RESPONSE_WAIT_MS;
    uint32_t ulConnectTimeoutMs = CONNECT_TIMEOUT_MS;
    KEEPALIVE_TIMINGS keepAlive;
    // The waits between tries at a server lost for good.
    uint32_t ulRetryFirstMs = CReconnectBackoff::kFirstMs;
    uint32_t ulRetryMaxMs = CReconnectBackoff::kMaxMs;
    bool bOpenLog = true;
    // The administrator check of "Run a&t Startup"; none: this process's rights.
    std::function<bool()> pfnIsAdministrator;
    // The program file the help document is named after; empty: the running program.
    QString strProgramPath;
};

class COrvexClientView : public QTreeWidget, private IClientViewObserver {
    Q_OBJECT
public:
    COrvexClientView(CMainFrame& frame, CClientViewOptions options, QWidget* pParent = nullptr);
    ~COrvexClientView() override;

    // The root, then the start-up auto-connect.
    void OnInitialUpdate();
    // Detaches every device and tells every server, then stops the help viewer.
    // The frame calls it before it goes; the destructor calls it if it did not.
    void Shutdown();

    // At least one server is listed (the exit question).
    bool HasServers() const;
    // "label (from host:port)" for every attached device (the exit question).
    QStringList AttachedDevicesText() const;
    CClientDeviceController& Controller() { return *m_pController; }
    const CHelpLauncher& Help() const { return m_help; }

    // The command the id names, on the selected item.
    void RunCommand(uint32_t nCommandId);
    // Applies every command's update handler to the frame's actions.
    void UpdateCommandStates();
    // The right-click menu for an item (none for empty space); owned by the caller.
    std::unique_ptr<QMenu> CreateContextMenu(QTreeWidgetItem* pItem);

    QTreeWidgetItem* RootItem() const { return m_pRoot; }
    QTreeWidgetItem* ServerItem(SERVER_INFO* pServerInfo) const;
    QTreeWidgetItem* DeviceItem(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) const;
    CTreeSelection SelectionOf(QTreeWidgetItem* pItem) const;
    CTreeSelection CurrentSelection() const;

protected:
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;

private:
    // IClientViewObserver
    void OnServerAdded(const CClientServerItem& server) override;
    void OnServerRemoved(SERVER_INFO* pServerInfo) override;
    void OnDeviceAdded(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) override;
    void OnDeviceChanged(SERVER_INFO* pServerInfo, const CClientDeviceItem& device) override;
    void OnDeviceRemoved(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex) override;
    void OnSelect(const CTreeSelection& selection) override;
    void OnShowMessage(EClientMessage eMessage, const std::string& strDetail) override;
    void OnServerLost(const CClientServerItem& server, const std::vector<std::string>& aAttached) override;
    void OnServerReconnecting(const CClientServerItem& server) override;
    void OnServerResumed(const CClientServerItem& server) override;
    void OnServerBack(const CClientServerItem& server, const std::vector<std::string>& aAttached) override;
    // The reconnecting servers' items, with the time each has left.
    void ShowReconnecting();
    void OnStatusText(const std::string& strText) override;
    void OnCursor(EClientCursor eCursor) override;

    void OnAddServer();
    QString ServerAddress(SERVER_INFO* pServerInfo) const;
    // Asked only when something is in use; true: go ahead.
    bool ConfirmRemoveServer(SERVER_INFO* pServerInfo);
    bool ConfirmDisconnect(SERVER_INFO* pServerInfo, uint32_t nDeviceIndex);
    void ActivateItem(QTreeWidgetItem* pItem);
    void OnWaitForServerConnection();
    void OnRunAtStartup();
    void OnProperties();
    void OnServerProperties();
    void OnHelp();
    void ShowDevice(QTreeWidgetItem* pItem, const CClientDeviceItem& device);

    CMainFrame& m_frame;
    CClientViewOptions m_options;
    std::unique_ptr<CClientDeviceController> m_pController;
    QTreeWidgetItem* m_pRoot = nullptr;
    CHelpLauncher m_help;
    bool m_bCursorOverridden = false;
    bool m_bShutDown = false;
    // Servers resuming a lost connection, by item text; ticks while any is.
    std::map<SERVER_INFO*, std::string> m_mapReconnecting;
    QTimer* m_pReconnectTimer = nullptr;
};

}  // namespace orvex
