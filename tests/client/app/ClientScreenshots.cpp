// Renders the client program's windows into PNG files, for people to look
// at: the main window with two servers and devices in every state, its
// menus, the right-click menus, the four dialogs and the About box. The
// servers are orvex-serverd processes on simulated machines, each in a
// temporary home of its own; a device shown "Not Available" is held by
// orvex-client-cli as a second client. Runs on the offscreen platform.
//
// Usage: orvex-client-screenshots OUTPUT_FOLDER
// Every file is named "client-<picture>.png".

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/AddServerDlg.h"
#include "client/app/AuthDlg.h"
#include "client/app/ClientIcons.h"
#include "client/app/ConnectionWaitDlg.h"
#include "client/app/DevicePropertiesDlg.h"
#include "client/app/MainFrame.h"
#include "common/desktop/StartAtLogon.h"
#include "common/platform/Profile.h"
#include "common/protocol/Packet.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/DeviceSettingsCache.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/ServerSettings.h"
#include "sim/client/SimClientPlatform.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerMachine.h"
#include "tests/support/ChildProcess.h"
#include "common/widgets/WaitDialog.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/SilentListeners.h"
#include "tests/support/TempDir.h"

namespace {

using namespace orvex;
using test::CChildProcess;
using Kind = sim::SimDeviceKind;

// Thirty seconds is the limit for each wait on a child process and the default for WaitUntil.
// Nearly every wait that runs into it is reported as a failure.
constexpr int kWaitMs = 30000;
// Written into server B's profile and later typed into the password dialog, so both uses must
// share this one value.
const char16_t* const kPassword = u"open sesame";
const char16_t* const kNickName = u"Echo";

QString g_strOutput;
// Counted over the whole run; Run() turns any value but 0 into exit status 1.
int g_nFailures = 0;

// Reports and counts a problem but does not stop the run. A caller that cannot go on has to return
// by itself.
void Fail(const std::string& strWhat) {
    std::fprintf(stderr, "screenshots: %s\n", strWhat.c_str());
    ++g_nFailures;
}

// Waits with the event loop running, so layout, painting and timers go on; a plain sleep would
// hold them up.
void Settle(int nMs = 100) { QTest::qWait(nMs); }

// Runs the event loop until the condition holds (the engine's notifications arrive through it).
bool WaitUntil(const std::function<bool()>& fnDone, int nMs = kWaitMs) { return test::ProcessEventsUntil(fnDone, nMs); }

// The name "auth" becomes client-auth.png in the output folder, and the suffix selects the PNG
// format. The folder must exist already, which main() sees to. Only files that were written are
// printed on standard output.
void SaveImage(const QImage& image, const QString& strName) {
    const QString strPath = QDir(g_strOutput).filePath(QStringLiteral("client-%1.png").arg(strName));
    if (!image.save(strPath)) {
        Fail("cannot write " + strPath.toStdString());
        return;
    }
    std::printf("%s\n", strPath.toUtf8().constData());
}

// Leaves the widget visible: the caller closes or destroys it. A dialog pictured this way is shown
// without being run modally, so the call returns.
void Save(QWidget& widget, const QString& strName) {
    widget.show();
    Settle();
    SaveImage(widget.grab().toImage(), strName);
}

// Answers the next modal dialog of type T once it is open.
template <class T>
void WhenDialogOpens(std::function<void(T&)> fnAnswer) {
    // Arm this before the action that opens the dialog. That action does not return while the
    // dialog is open, and the timer fires in the dialog's own event loop.
    auto* pTimer = new QTimer(qApp);
    pTimer->setInterval(10);
    QObject::connect(pTimer, &QTimer::timeout, pTimer, [pTimer, fnAnswer] {
        // The cast gives null for a dialog of another type, so a waiter for the password dialog
        // ignores the Add Server dialog and keeps polling.
        auto* pDialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!pDialog || !pDialog->isVisible()) return;
        // Stopped before the answer runs, because an answer that takes a picture runs the event
        // loop, and a live timer would then answer the same dialog again.
        pTimer->stop();
        // Deletion is deferred because this code runs inside the timer's own signal.
        pTimer->deleteLater();
        fnAnswer(*pDialog);
    });
    pTimer->start();
}

// A server's own profile lives in its home: this process's profile calls are
// pointed there while fnWrite runs.
void InHome(const test::CTempDir& home, const std::function<void()>& fnWrite) {
    const char* const aNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    // These subfolders must match those in HomeEnvironment, or the server process would not find
    // the settings written here.
    const std::string aFolders[] = {home.File("config"), home.File("data")};
    std::string aSaved[2];
    for (int i = 0; i < 2; ++i) {
        const char* pszOld = std::getenv(aNames[i]);
        // Copied at once, since setenv may invalidate the pointer from getenv. A variable that was
        // not set comes back as an empty string, which the XDG rules treat like an unset one.
        aSaved[i] = pszOld ? pszOld : "";
        setenv(aNames[i], aFolders[i].c_str(), 1);
    }
    fnWrite();
    for (int i = 0; i < 2; ++i) setenv(aNames[i], aSaved[i].c_str(), 1);
}

// Gives a child process the folders that InHome writes to, plus a state folder, so two servers and
// the second client share no settings.
std::map<std::string, std::string> HomeEnvironment(const test::CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")},
            {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},
            {"ORVEX_SIM_KEYBOARD_INTERVAL_MS", "0"}};
}

// orvex-serverd on a simulated machine with the kinds, every device shared.
struct CServer {
    test::CTempDir home;
    std::unique_ptr<CChildProcess> pProcess;
    int nPort = 0;
    std::vector<int> aDeviceIds;  // shared-device id per list index
    std::vector<std::string> aDescriptions;  // per list index

    // Returns once the server has reported its port and an id for each device. Settings in its
    // home must be written before this call. nKinds has to equal the number of names in strKinds:
    // a larger count waits for a device that never comes. Call it once per object, as the lists
    // are only appended to.
    bool Start(const std::string& strKinds, size_t nKinds) {
        pProcess = std::make_unique<CChildProcess>(
            std::vector<std::string>{ORVEX_SERVERD_PATH, "--simulate=" + strKinds, "--share-all", "--port=0"},
            HomeEnvironment(home));
        const std::optional<std::string> line = pProcess->WaitForLine("listening on port ", kWaitMs);
        if (!line) return false;
        // Takes what follows the last space: "listening on port 40123" gives 40123. The server was
        // started with port 0, so the real number is known only from this line.
        nPort = std::stoi(line->substr(line->rfind(' ') + 1));
        for (size_t i = 0; i < nKinds; ++i) {
            const std::string strPrefix = "device " + std::to_string(i) + " shared as id ";
            const std::optional<std::string> shared = pProcess->WaitForLine(strPrefix, kWaitMs);
            if (!shared) return false;
            // For index 1, the line "device 1 shared as id 7" gives 7. The index is the place in
            // the server's list, the id is what a client attaches by.
            aDeviceIds.push_back(std::stoi(shared->substr(shared->find(strPrefix) + strPrefix.size())));
            const std::string strListed = "device " + std::to_string(i) + " listed: ";
            const std::optional<std::string> listed = pProcess->WaitForLine(strListed, kWaitMs);
            // A missing description is stored as an empty string and is no failure, which keeps
            // both lists aligned by index.
            aDescriptions.push_back(listed ? listed->substr(listed->find(strListed) + strListed.size()) : "");
        }
        return true;
    }
    // The list index of the device whose description starts so; -1 for none.
    int IndexOf(const std::string& strPrefix) const {
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        for (size_t i = 0; i < aDescriptions.size(); ++i)
            if (aDescriptions[i].rfind(strPrefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    // Resetting the pointer makes a second call return at once. Server B relies on this:
    // PictureFeedback stops it, and Run() calls Stop() on it again.
    void Stop() {
        if (!pProcess) return;
        pProcess->Signal(SIGTERM);
        if (!pProcess->Wait(kWaitMs)) Fail("orvex-serverd did not end");
        pProcess.reset();
    }
};

// Matches a prefix because the item's text changes its ending with the state, such as "
// [Connected]". The first match wins; a null parent or no match gives null.
QTreeWidgetItem* ChildStartingWith(QTreeWidgetItem* pParent, const QString& strPrefix) {
    for (int i = 0; pParent && i < pParent->childCount(); ++i)
        if (pParent->child(i)->text(0).startsWith(strPrefix)) return pParent->child(i);
    return nullptr;
}

// The images at the sizes they are used, each beside a 4x enlargement of
// those pixels; one row per group: tree, application icon, toolbar (normal,
// hot, disabled), dialog bitmaps.
void SaveImageSheet(CMainFrame& frame) {
    std::vector<std::vector<QPixmap>> aGroups(6);
    // Walks the image numbers from root to held, so those constants must stay consecutive.
    for (int i = TREE_IMAGE_ROOT; i <= TREE_IMAGE_HELD; ++i) aGroups[0].push_back(TreeImage(i).pixmap(QSize(16, 16)));
    aGroups[1].push_back(ClientAppIcon().pixmap(QSize(16, 16)));
    aGroups[1].push_back(ClientAppIcon().pixmap(QSize(48, 48)));
    int nGroup = 2;
    // The order of the modes fixes the rows: normal goes to group 2, active (hot) to 3 and
    // disabled to 4. Group 5 is left for the dialog bitmaps.
    for (QIcon::Mode eMode : {QIcon::Normal, QIcon::Active, QIcon::Disabled}) {
        for (QAction* pAction : frame.ToolBar()->actions())
            if (!pAction->isSeparator()) aGroups[nGroup].push_back(pAction->icon().pixmap(QSize(32, 32), 1.0, eMode));
        ++nGroup;
    }
    aGroups[5].push_back(DialogBanner("banner-server"));
    aGroups[5].push_back(DialogBanner("banner-key"));
    constexpr int kGap = 8;
    int nWidth = 0, nHeight = kGap;
    for (const auto& group : aGroups) {
        int nRowWidth = kGap, nRowHeight = 0;
        for (const QPixmap& pixmap : group) {
            // Room for the image, its fourfold copy and the gaps. A 16-pixel image takes 16 + 8 +
            // 64 + 16 = 104 pixels, which is 16 * 5 + 3 * 8. The drawing loop below must advance x
            // by the same amounts, or the sheet would be cut off.
            nRowWidth += pixmap.width() * 5 + 3 * kGap;
            nRowHeight = std::max(nRowHeight, pixmap.height() * 4);
        }
        nWidth = std::max(nWidth, nRowWidth);
        // One gap above the separating line and one below it, matching the two steps of y in the
        // drawing loop.
        nHeight += nRowHeight + 2 * kGap;
    }
    QImage sheet(nWidth, nHeight, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int y = kGap;
    for (const auto& group : aGroups) {
        int x = kGap, nRowHeight = 0;
        for (const QPixmap& pixmap : group) {
            painter.drawPixmap(x, y, pixmap);
            x += pixmap.width() + kGap;
            // The fast transformation repeats pixels without smoothing, so each source pixel shows
            // as a sharp 4x4 block.
            painter.drawImage(x, y, pixmap.toImage().scaled(pixmap.size() * 4, Qt::IgnoreAspectRatio,
                                                            Qt::FastTransformation));
            x += pixmap.width() * 4 + 2 * kGap;
            nRowHeight = std::max(nRowHeight, pixmap.height() * 4);
        }
        y += nRowHeight + kGap;
        painter.setPen(QColor(0xc9, 0xce, 0xd6));
        painter.drawLine(0, y, nWidth, y);
        y += kGap;
    }
    // Painting is ended before the sheet is read for saving.
    painter.end();
    SaveImage(sheet, QStringLiteral("images"));
}

// popup() returns at once, where exec() would block until the menu closed. The short wait at the
// end lets the closing finish before the next menu opens.
void SaveMenu(QMenu& menu, const QPoint& at, const QString& strName) {
    menu.popup(at);
    Settle();
    Save(menu, strName);
    menu.close();
    Settle(20);
}

// Run() is the only entry, and its steps build on each other. The servers and the second client
// start first, then the main window, then both servers are added through the real dialog.
// PictureWindow leaves the storage attached and the keyboard held, and the menu and dialog
// pictures use those states. PictureFeedback comes last because it stops server B.
class CScreenshots {
public:
    int Run();

private:
    bool StartServers();
    void MakeFrame();
    // "&Add Server" answered as a user would; the dialogs it opens are pictured.
    bool AddServer(const QString& strName, int nPort, bool bAutoConnect, const char* pszAddPicture,
                   bool bAsksPassword);
    // Items stand in the order Run() adds them: 0 is server A and 1 is server B.
    QTreeWidgetItem* Server(int n) { return m_pFrame->View().RootItem()->child(n); }
    void Select(QTreeWidgetItem* pItem) {
        m_pFrame->View().setCurrentItem(pItem);
        m_pFrame->View().scrollToItem(pItem);
    }
    // Triggers the frame's own action for the command. If the command opens a modal dialog, this
    // returns only after the dialog has closed, so its answer must be arranged beforehand.
    void Trigger(uint32_t nCommand) { m_pFrame->Action(nCommand)->trigger(); }
    bool RecordOf(QTreeWidgetItem* pItem, DEVICE_DETAILS& record) {
        const CTreeSelection selection = m_pFrame->View().SelectionOf(pItem);
        return m_pFrame->View().Controller().GetDeviceDetails(selection.pServerInfo, selection.nDeviceIndex, record);
    }
    // The item's rectangle is in viewport coordinates, while a popup needs a screen position,
    // hence the mapping. The point lies 40 pixels in from the item's left edge, on its bottom
    // edge.
    QPoint Below(QTreeWidgetItem* pItem) {
        COrvexClientView& view = m_pFrame->View();
        const QRect rect = view.visualItemRect(pItem);
        return view.viewport()->mapToGlobal(QPoint(rect.left() + 40, rect.bottom()));
    }
    void PictureWindow();
    void PictureMenus();
    void PictureDialogs();
    // The progress dialog, a failure with its cause, a confirmation, a lost server.
    void PictureFeedback();
    // A box as ShowMessageBox draws it (the recorder keeps real ones from waiting for a user).
    void SaveBox(const SMessageBoxRecord& record, const QString& strName);

    CServer m_serverA;  // no password; one device held by the other client
    CServer m_serverB;  // password protected
    test::CTempDir m_otherClientHome;
    std::unique_ptr<CChildProcess> m_pOtherClient;
    // The frame gets only a raw pointer to the platform. It is declared after the platform and so
    // destroyed before it.
    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<CMainFrame> m_pFrame;
    CMessageBoxRecorder m_boxes;  // a box would wait for a user; it is reported instead
};

bool CScreenshots::StartServers() {
    // The loopback device has a nick name in server A's settings cache.
    InHome(m_serverA.home, [] {
        DEVICE_DETAILS record;
        std::memset(&record, 0, sizeof(record));
        // The instance ID is taken from a simulated device of the same kind, so that the stored
        // nick name belongs to the loopback device server A will share.
        SetDetailsText(record, DetailsText::InstanceId,
                       sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(Kind::Loopback)));
        SetDetailsText(record, DetailsText::NickName, kNickName);
        CProfile profile(SERVER_PROFILE_TITLE);
        if (!CDeviceSettingsCache(profile).SaveDeviceSettings(record)) Fail("cannot store the nick name");
    });
    InHome(m_serverB.home, [] {
        CProfile profile(SERVER_PROFILE_TITLE);
        if (!WritePasswordSetting(profile, true, kPassword)) Fail("cannot store the password");
    });
    // Both homes are filled by now, so the servers start with the nick name and the password in
    // place. If server A fails, server B is not started.
    if (!m_serverA.Start("storage,loopback,keyboard", 3) || !m_serverB.Start("generic,loopback", 2)) {
        Fail("orvex-serverd did not share its devices");
        return false;
    }
    // The second client holds server A's keyboard.
    const int nKeyboard = m_serverA.IndexOf("Dunmore");
    if (nKeyboard < 0) {
        Fail("server A lists no keyboard");
        return false;
    }
    m_pOtherClient = std::make_unique<CChildProcess>(
        std::vector<std::string>{ORVEX_CLIENT_CLI_PATH, "--server=127.0.0.1:" + std::to_string(m_serverA.nPort),
                                 "--simulate", "--attach=" + std::to_string(m_serverA.aDeviceIds[nKeyboard])},
        HomeEnvironment(m_otherClientHome));
    // Waits for the server's word, not the client's, so the keyboard is certain to be held before
    // the main window connects.
    if (!m_serverA.pProcess->WaitForLine("device " + std::to_string(nKeyboard) + " attached by", kWaitMs)) {
        Fail("orvex-client-cli did not attach the keyboard");
        return false;
    }
    return true;
}

void CScreenshots::MakeFrame() {
    CClientViewOptions options;
    options.bOpenLog = false;
    options.ulResponseWaitMs = 5000;
    CHostStackOptions host;
    host.bRunClassDrivers = false;
    m_pPlatform = CreateSimClientPlatform(host);
    options.pPlatform = m_pPlatform.get();
    // A fixed answer, so the pictures do not depend on which user runs the program.
    options.pfnIsAdministrator = [] { return false; };
    m_pFrame = std::make_unique<CMainFrame>(std::move(options));
    m_pFrame->ActivateFrame();
    m_pFrame->show();
    if (!QTest::qWaitForWindowExposed(m_pFrame.get())) Fail("the main window was not shown");
}

bool CScreenshots::AddServer(const QString& strName, int nPort, bool bAutoConnect, const char* pszAddPicture,
                             bool bAsksPassword) {
    // Shared: a waiter whose dialog never opens outlives this call.
    auto pAsked = std::make_shared<bool>(false);
    // Captures by value: this waiter may fire after the call has returned, when references to the
    // arguments would be dangling.
    WhenDialogOpens<CAddServerDlg>([=](CAddServerDlg& dlg) {
        dlg.NameEdit()->setText(strName);
        dlg.PortEdit()->setText(QString::number(nPort));
        dlg.AutoConnectBox()->setChecked(bAutoConnect);
        if (pszAddPicture) Save(dlg, QString::fromLatin1(pszAddPicture));
        if (bAsksPassword) {
            // Armed before accept(), since the password dialog can only appear once the server has
            // been contacted. Its waiter runs beside the still open Add Server dialog.
            WhenDialogOpens<CAuthDlg>([pAsked](CAuthDlg& auth) {
                *pAsked = true;
                auth.PasswordEdit()->setText(QString::fromStdU16String(kPassword));
                Save(auth, QStringLiteral("auth"));
                auth.accept();
            });
        }
        dlg.accept();
    });
    const int nBefore = m_pFrame->View().RootItem()->childCount();
    Trigger(ID_CLIENT_ADD_SERVER);
    // A missing password prompt counts as a failure, but the return value depends only on whether
    // the server was listed.
    if (bAsksPassword && !*pAsked) Fail("the password was not asked for");
    if (m_pFrame->View().RootItem()->childCount() != nBefore + 1) {
        Fail("server " + strName.toStdString() + " was not listed: " + m_boxes.Texts().join('|').toStdString());
        return false;
    }
    return true;
}

void CScreenshots::PictureWindow() {
    QTreeWidgetItem* pA = Server(0);
    QTreeWidgetItem* pStorage = ChildStartingWith(pA, QStringLiteral("Elmfield"));
    QTreeWidgetItem* pLoopback = ChildStartingWith(pA, QStringLiteral("Corvid"));
    QTreeWidgetItem* pKeyboard = ChildStartingWith(pA, QStringLiteral("Dunmore"));
    if (!pStorage || !pLoopback || !pKeyboard) {
        Fail("server A's devices are not listed");
        return;
    }
    // Storage attached by this client; the keyboard waits until the other client lets it go.
    Select(pStorage);
    Trigger(ID_CLIENT_CONNECT);
    if (!pStorage->text(0).endsWith(QStringLiteral(" [Connected]"))) Fail("the storage was not attached");
    Trigger(ID_CLIENT_AUTOCONNECT_DEVICE);
    // The other client's hold reaches the tree through the event loop, so it has to be waited for,
    // unlike the attach above, which is checked as soon as the command returns.
    if (!WaitUntil([&] { return pKeyboard->text(0).endsWith(QStringLiteral(" [Not Available]")); }))
        Fail("the keyboard is not shown as held: " + pKeyboard->text(0).toStdString());
    Select(pKeyboard);
    Trigger(ID_CLIENT_CONNECT_WHEN_AVAILABLE);

    // At the size a first start opens with.
    Select(pLoopback);
    Save(*m_pFrame, QStringLiteral("main-window"));
    SaveImageSheet(*m_pFrame);
}

void CScreenshots::PictureMenus() {
    COrvexClientView& view = m_pFrame->View();
    QTreeWidgetItem* pA = Server(0);
    QTreeWidgetItem* pStorage = ChildStartingWith(pA, QStringLiteral("Elmfield"));
    QTreeWidgetItem* pKeyboard = ChildStartingWith(pA, QStringLiteral("Dunmore"));

    // The selection comes first because the commands in the menu refer to the selected item.
    Select(pA);
    SaveMenu(*m_pFrame->ClientMenu(), m_pFrame->mapToGlobal(QPoint(8, 24)), QStringLiteral("client-menu"));
    Select(pStorage);
    SaveMenu(*m_pFrame->DeviceMenu(), m_pFrame->mapToGlobal(QPoint(60, 24)), QStringLiteral("device-menu"));

    struct SContext {
        QTreeWidgetItem* pItem;
        const char* pszName;
    };
    const SContext aContexts[] = {
        {view.RootItem(), "context-root"},
        {pA, "context-server"},
        {pKeyboard, "context-device-held"},
        {pStorage, "context-device-connected"},
    };
    for (const SContext& context : aContexts) {
        // Skipped without a report, as PictureWindow has already reported a device that is not
        // listed.
        if (!context.pItem) continue;
        std::unique_ptr<QMenu> pMenu = view.CreateContextMenu(context.pItem);
        if (!pMenu) {
            Fail(std::string("no right-click menu for ") + context.pszName);
            continue;
        }
        SaveMenu(*pMenu, Below(context.pItem), QString::fromLatin1(context.pszName));
    }
}

void CScreenshots::PictureDialogs() {
    QTreeWidgetItem* pA = Server(0);
    {
        // Reopened after a first use: the last server and its auto-connect flag.
        CProfile profile(CLIENT_PROFILE_TITLE);
        // Reads the client profile afresh, so the dialog shows what the earlier Add Server steps
        // stored.
        CAddServerDlg dlg(profile, m_pFrame.get());
        Save(dlg, QStringLiteral("add-server-reopened"));
    }
    {
        CProfile profile(CLIENT_PROFILE_TITLE);
        CConnectionWaitDlg dlg(profile, m_pFrame.get());
        Save(dlg, QStringLiteral("wait-for-server"));
    }
    struct SDevice {
        QTreeWidgetItem* pItem;
        const char* pszName;
    };
    const SDevice aDevices[] = {
        {ChildStartingWith(pA, QStringLiteral("Corvid")), "properties-nick-name"},
        {ChildStartingWith(pA, QStringLiteral("Elmfield")), "properties"},
    };
    for (const SDevice& device : aDevices) {
        DEVICE_DETAILS record{};
        if (!device.pItem || !RecordOf(device.pItem, record)) {
            Fail(std::string("no record for ") + device.pszName);
            continue;
        }
        client::CDevicePropertiesDlg dlg(&record, m_pFrame.get());
        Save(dlg, QString::fromLatin1(device.pszName));
    }
    {
        CAboutDlg about(ClientAboutBox(), m_pFrame.get());
        Save(about, QStringLiteral("about"));
    }
}

// Icons other than warning and question become information, and anything but Yes/No gets a single
// OK button.
void CScreenshots::SaveBox(const SMessageBoxRecord& record, const QString& strName) {
    const QMessageBox::Icon eIcon = record.eIcon == EMessageIcon::Warning    ? QMessageBox::Warning
                                    : record.eIcon == EMessageIcon::Question ? QMessageBox::Question
                                                                             : QMessageBox::Information;
    const QMessageBox::StandardButtons buttons =
        record.eButtons == EMessageButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
    QMessageBox box(eIcon, record.strCaption, record.strText, buttons, m_pFrame.get());
    Save(box, strName);
}

void CScreenshots::PictureFeedback() {
    // A server whose address drops packets: the wait as it shows, then Cancel.
    test::CDroppingListener dropping;
    if (!dropping.IsFull()) Fail("the dropping port did not fill");
    bool bPictured = false;
    auto* pWatch = new QTimer(m_pFrame.get());
    pWatch->setInterval(20);
    QObject::connect(pWatch, &QTimer::timeout, pWatch, [&] {
        auto* pWait = qobject_cast<CWaitDialog*>(QApplication::activeModalWidget());
        // The timer goes on firing while Settle() below runs the event loop; without the flag this
        // handler would enter itself again.
        if (!pWait || bPictured) return;
        bPictured = true;
        Settle(300);
        SaveImage(pWait->grab().toImage(), QStringLiteral("wait-connecting"));
        // Cancel ends the wait, which lets the Trigger() call further down return.
        pWait->CancelButton()->click();
    });
    pWatch->start();
    WhenDialogOpens<CAddServerDlg>([&](CAddServerDlg& dlg) {
        dlg.NameEdit()->setText(QStringLiteral("127.0.0.1"));
        dlg.PortEdit()->setText(QString::number(dropping.Port()));
        dlg.AutoConnectBox()->setChecked(false);
        dlg.accept();
    });
    Trigger(ID_CLIENT_ADD_SERVER);
    // The handler refers to local variables, so the timer must be gone before this function ends.
    // Its parent, the main window, lives longer.
    delete pWatch;
    if (!bPictured) Fail("no progress dialog was shown");

    // A refused connection: the box names the server and the cause.
    int nClosedPort = 0;
    {
        // The listener obtains a port and gives it up at the end of the block, which leaves a
        // number where nothing listens and a connection is refused.
        test::CLoopbackListener closed(1);
        nClosedPort = closed.Port();
    }
    // Drops boxes from the cancelled attempt, so the count below covers the refused connection
    // alone.
    m_boxes.Clear();
    WhenDialogOpens<CAddServerDlg>([&](CAddServerDlg& dlg) {
        dlg.NameEdit()->setText(QStringLiteral("127.0.0.1"));
        dlg.PortEdit()->setText(QString::number(nClosedPort));
        dlg.AutoConnectBox()->setChecked(false);
        dlg.accept();
    });
    Trigger(ID_CLIENT_ADD_SERVER);
    if (m_boxes.Count() != 1)
        Fail("the refused connection gave no box");
    else
        SaveBox(m_boxes.Records()[0], QStringLiteral("error-refused"));

    // Remove Server with a device attached asks first.
    m_boxes.Clear();
    Select(Server(0));
    // Queued before the command asks. Answering No keeps server A in the tree, and the steps below
    // still need it at index 0 and server B at index 1.
    m_boxes.PushAnswer(EMessageAnswer::No);
    Trigger(ID_CLIENT_REMOVE_SERVER);
    if (m_boxes.Count() != 1)
        Fail("Remove Server did not ask");
    else
        SaveBox(m_boxes.Records()[0], QStringLiteral("confirm-remove-server"));
    // An expected box has to be cleared here, because Run() counts each box left over as a
    // failure.
    m_boxes.Clear();

    // Server B goes away: its item stays, offline.
    m_serverB.Stop();
    if (!WaitUntil([&] { return Server(1)->text(0).endsWith(QStringLiteral(" [Offline]")); }))
        Fail("server B was not shown offline");
    // Another item selected, so the offline one shows greyed.
    Select(Server(0));
    Save(*m_pFrame, QStringLiteral("server-offline"));
}

int CScreenshots::Run() {
    if (StartServers()) {
        MakeFrame();
        const bool bA = AddServer(QStringLiteral("127.0.0.1"), m_serverA.nPort, true, "add-server", false);
        const bool bB = AddServer(QStringLiteral("localhost"), m_serverB.nPort, false, nullptr, true);
        // The pictures need both servers in their places; if one is missing they are skipped, but
        // the shutdown below still runs.
        if (bA && bB) {
            PictureWindow();
            PictureMenus();
            PictureDialogs();
            PictureFeedback();
        }
        if (m_boxes.Count() != 0) Fail("message boxes: " + m_boxes.Texts().join('|').toStdString());
        // Yes to the exit question: every device detached, every server told.
        m_boxes.PushAnswer(EMessageAnswer::Yes);
        m_pFrame->close();
        // The window goes before the platform it points to.
        m_pFrame.reset();
        m_pPlatform.reset();
    }
    // Outside the block above, so child processes are ended even when only part of the start
    // succeeded.
    if (m_pOtherClient) {
        m_pOtherClient->Signal(SIGTERM);
        if (!m_pOtherClient->Wait(kWaitMs)) Fail("orvex-client-cli did not end");
    }
    m_serverA.Stop();
    m_serverB.Stop();
    return g_nFailures == 0 ? 0 : 1;
}

}  // namespace

// Exit status 2 means wrong usage, 1 that at least one step failed, and 0 that every step went
// through.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    // Declared before anything else so that the temporary folders outlive the windows and
    // processes using them.
    test::CTempXdgHome home;
    test::CTempRuntimeDir runtime;
    // Start at logon is brought in line when the window goes; the machine-wide
    // folder stays out of reach, as it is for a user without administrator rights.
    test::CTempDir machine;
    setenv(kMachineAutostartEnvironment, machine.File("missing").c_str(), 1);

    test::QtTestApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Pellmarch"));
    QCoreApplication::setApplicationName(QString::fromLatin1(CLIENT_PROFILE_TITLE));
    g_strOutput = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_strOutput);

    // The temporary object is destroyed at the end of this statement, before the variable is unset
    // and the folders are removed.
    const int nResult = CScreenshots().Run();
    unsetenv(kMachineAutostartEnvironment);
    return nResult;
}
