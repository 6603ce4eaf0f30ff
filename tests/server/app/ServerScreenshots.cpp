// Renders the server program's windows into PNG files, for people to look
// at: the main window with devices in every state, its device menu, the
// three settings pages, the properties dialog, the connect-to-client dialog,
// the About box, the progress dialog of a call to a client and of taking a
// device from its client, a refused call with its cause, and the question
// before a device is taken from its client. It runs on a simulated machine in a temporary home with
// a raw client attached to one device, on the offscreen platform.
//
// Usage: orvex-server-screenshots OUTPUT_FOLDER

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/Profile.h"
#include "common/protocol/Packet.h"
#include "common/widgets/AboutDlg.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/TrueColorToolBar.h"
#include "common/widgets/WaitDialog.h"
#include "server/app/ConnectToClientDialog.h"
#include "server/app/MainFrame.h"
#include "server/app/OrvexServerView.h"
#include "server/app/PropertiesDialog.h"
#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/app/SettingsPropertyPage.h"
#include "server/app/SettingsSheet.h"
#include "server/engine/DeviceSettingsCache.h"
#include "server/engine/ServerSettings.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerPlatform.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/SilentListeners.h"
#include "tests/support/TempDir.h"

namespace {

using namespace orvex;
using Kind = sim::SimDeviceKind;

// Set once in main, before the first picture is saved.
QString g_strOutput;
// A failure is counted and the run goes on, so one bad picture does not cost the others; main
// turns a count above 0 into exit code 1.
int g_nFailures = 0;

// qWait runs the event loop for the whole time, so pending layouts and paints get done; a plain
// sleep would hold them up.
void Settle(int nMs = 100) {
    QTest::qWait(nMs);
}

// Shows the widget, lets it settle and has it render itself with grab(), so other windows on the
// screen do not get into the picture. The widget stays visible afterwards; closing it is up to the
// caller.
void Save(QWidget& widget, const QString& strName) {
    widget.show();
    widget.raise();
    Settle();
    const QString strPath = QDir(g_strOutput).filePath(strName + QStringLiteral(".png"));
    if (!widget.grab().save(strPath)) {
        std::fprintf(stderr, "cannot write %s\n", strPath.toUtf8().constData());
        ++g_nFailures;
        return;
    }
    std::printf("%s\n", strPath.toUtf8().constData());
}

// Puts a nick name into the profile ahead of the server's start. The settings are stored under the
// identity of a throwaway device of the same kind, so they reach the device plugged in later only
// if its instance id is the same.
void SaveDeviceOptions(Kind eKind, const std::u16string& strNick) {
    DEVICE_DETAILS record;
    std::memset(&record, 0, sizeof(record));
    // The temporary device lives until the end of this statement, which is long enough for its id
    // to be copied into the record.
    SetDetailsText(record, DetailsText::InstanceId, sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(eKind)));
    SetDetailsText(record, DetailsText::NickName, strNick);
    CProfile profile(SERVER_PROFILE_TITLE);
    CDeviceSettingsCache(profile).SaveDeviceSettings(record);
}

// Keeps the event loop running while it polls, so the server's queued work can make pred true;
// answers false after 10 seconds.
bool WaitFor(const std::function<bool()>& pred) { return QTest::qWaitFor(pred, 10000); }

// The images at the sizes they are used, each beside a 4x enlargement of those pixels.
void SaveImageSheet(CMainFrame& frame) {
    std::vector<QPixmap> aRows;
    const COrvexServerView& view = frame.View();
    for (int i = 0; i < 4; ++i) aRows.push_back(view.Image(i).pixmap(QSize(16, 16)));
    aRows.push_back(QIcon(kAppIconPath).pixmap(QSize(16, 16)));
    aRows.push_back(QIcon(kAppIconPath).pixmap(QSize(48, 48)));
    // The toolbar's icons are listed once per mode: all normal ones, then all active ones, then
    // all disabled ones.
    for (QIcon::Mode eMode : {QIcon::Normal, QIcon::Active, QIcon::Disabled})
        for (QAction* pAction : frame.ToolBar().actions())
            if (!pAction->isSeparator()) aRows.push_back(pAction->icon().pixmap(QSize(32, 31), 1.0, eMode));
    // The height is added up before the image is made and must use the same step as the drawing
    // loop below. A row takes four times its image's height, at least 16, plus a gap of 8: 72 for
    // a 16 pixel image, 200 for a 48 pixel one.
    int nHeight = 8;
    for (const QPixmap& row : aRows) nHeight += std::max(row.height() * 4, 16) + 8;
    // The enlargements start at x = 80 and the widest is 48 * 4 = 192, so they end at 272 and a
    // width of 280 leaves a margin of 8.
    QImage sheet(48 * 4 + 64 + 24, nHeight, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int y = 8;
    for (const QPixmap& row : aRows) {
        painter.drawPixmap(8, y, row);
        // The fast transformation does not smooth, so every pixel becomes a clean 4x4 block.
        const QImage big = row.toImage().scaled(row.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        painter.drawImage(64 + 16, y, big);
        y += std::max(row.height() * 4, 16) + 8;
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    const QString strPath = QDir(g_strOutput).filePath(QStringLiteral("images.png"));
    if (sheet.save(strPath))
        std::printf("%s\n", strPath.toUtf8().constData());
    else
        ++g_nFailures;
}


// A box as ShowMessageBox draws it (the recorder keeps real ones from waiting for a user).
void SaveBox(const SMessageBoxRecord& record, QWidget& owner, const QString& strName) {
    const QMessageBox::Icon eIcon = record.eIcon == EMessageIcon::Warning    ? QMessageBox::Warning
                                    : record.eIcon == EMessageIcon::Question ? QMessageBox::Question
                                                                             : QMessageBox::Information;
    const QMessageBox::StandardButtons buttons =
        record.eButtons == EMessageButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
    QMessageBox box(eIcon, record.strCaption, record.strText, buttons, &owner);
    Save(box, strName);
}

// Runs a command of the view, answering Connect to Client's dialog with the
// port, and pictures the progress dialog once it shows as strName (none when
// empty; then cancels it when bCancel). False when no progress dialog came up.
bool RunPicturingWait(COrvexServerView& view, int nCommandId, int nPort, bool bCancel, const QString& strName) {
    bool bPictured = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* pModal = QApplication::activeModalWidget();
        if (auto* pAsk = qobject_cast<CConnectClientDlg*>(pModal)) {
            pAsk->NameField().setText(QStringLiteral("127.0.0.1"));
            pAsk->PortField().Edit().setText(QString::number(nPort));
            pAsk->ConnectButton().click();
            return;
        }
        auto* pWait = qobject_cast<CWaitDialog*>(pModal);
        if (!pWait || bPictured) return;
        bPictured = true;
        if (strName.isEmpty()) return;
        Settle(200);
        const QString strPath = QDir(g_strOutput).filePath(strName + QStringLiteral(".png"));
        if (pWait->grab().save(strPath))
            std::printf("%s\n", strPath.toUtf8().constData());
        else
            ++g_nFailures;
        if (bCancel && pWait->CancelButton()) pWait->CancelButton()->click();
    });
    watch.start();
    view.OnCommand(nCommandId);
    return bPictured;
}

// The progress dialog of a call to a client, a failed call with its cause,
// and taking a device from its client: the question, then the wait.
void PictureFeedback(CMainFrame& frame, int32_t nStorage, test::CRawProtocolClient& client) {
    COrvexServerView& view = frame.View();
    CMessageBoxRecorder boxes;
    test::CDroppingListener dropping;
    if (!dropping.IsFull()) ++g_nFailures;
    if (!RunPicturingWait(view, ID_SERVER_CONNECT_CLIENT, dropping.Port(), true, QStringLiteral("wait-connecting"))) {
        std::fprintf(stderr, "no progress dialog for Connect to Client\n");
        ++g_nFailures;
    }
    int nClosedPort = 0;
    {
        test::CLoopbackListener closed(1);
        nClosedPort = closed.Port();
    }
    boxes.Clear();
    RunPicturingWait(view, ID_SERVER_CONNECT_CLIENT, nClosedPort, false, QString());
    if (boxes.Count() == 1)
        SaveBox(boxes.Records()[0], frame, QStringLiteral("error-refused"));
    else
        ++g_nFailures;

    view.setCurrentItem(view.DeviceItem(nStorage));
    boxes.Clear();
    boxes.PushAnswer(EMessageAnswer::No);
    view.OnCommand(ID_DEVICE_STOP_SHARING);
    if (boxes.Count() == 1)
        SaveBox(boxes.Records()[0], frame, QStringLiteral("confirm-stop-sharing"));
    else
        ++g_nFailures;
    boxes.Clear();
    boxes.PushAnswer(EMessageAnswer::Yes);
    client.SetAnswerDisconnects(false);  // the server waits for the answer its whole disconnect wait
    if (!RunPicturingWait(view, ID_DEVICE_DISCONNECT, 0, false, QStringLiteral("wait-disconnecting"))) {
        std::fprintf(stderr, "no progress dialog for Disconnect\n");
        ++g_nFailures;
    }
    if (boxes.Count() == 1) SaveBox(boxes.Records()[0], frame, QStringLiteral("confirm-disconnect"));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    test::CTempXdgHome home;
    test::CTempRuntimeDir runtime;
    test::CTempDir program;
    QDir().mkpath(QString::fromStdString(program.File("drivers")));
    if (FILE* pInf = std::fopen(program.File("drivers/mirelo-stub.inf").c_str(), "w")) std::fclose(pInf);

    test::QtTestApp();
    QCoreApplication::setApplicationName(kApplicationTitle);
    g_strOutput = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_strOutput);

    SaveDeviceOptions(Kind::Loopback, u"Echo");
    CProfile(SERVER_PROFILE_TITLE).WriteString("CallbackSetting", "Name", "192.168.0.12");
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_BLOCK);
    CProfile(SERVER_PROFILE_TITLE).WriteBinary(
        PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST,
        CIPFilterPropertyPage::BuildListBlock({u"192.168.0.66", u"192.168.0.70", u"10.1.2.3"}));

    auto machine = std::make_shared<sim::CSimServerMachine>();
    for (Kind eKind : {Kind::MassStorage, Kind::Loopback, Kind::Keyboard, Kind::Generic})
        machine->Plug(sim::CreateSimDevice(eKind));
    machine->WaitForNotifications();
    std::unique_ptr<IServerPlatform> platform = sim::CreateSimServerPlatform(machine, program.File("Orvex-Server"));

    SERVER_FRAMEWORK_OPTIONS options;
    options.nPort = 0;
    options.bOpenLog = false;
    // Long enough to picture the wait for a client that does not answer.
    options.timings.ulDisconnectWaitMs = 1500;
    std::unique_ptr<test::CRawProtocolClient> client;
    {
        CMainFrame frame(*platform, options);
        COrvexServerView& view = frame.View();
        view.OnInitialUpdate();
        frame.ActivateFrame();
        // At the size of a first start: nothing stored in the temporary home.
        frame.show();
        if (!QTest::qWaitForWindowExposed(&frame)) ++g_nFailures;

        // Storage shared and attached by a client, loopback shared, the rest not.
        const auto indexOf = [&](const QString& strPrefix) {
            for (int i = 0; i < view.RootItem()->childCount(); ++i)
                if (view.RootItem()->child(i)->text(0).startsWith(strPrefix))
                    return COrvexServerView::DevIndexOf(view.RootItem()->child(i));
            return -1;
        };
        const int32_t nStorage = indexOf(QStringLiteral("Elmfield"));
        const int32_t nLoopback = indexOf(QStringLiteral("Corvid"));
        uint8_t uchStorageId = 0;
        for (int32_t nDevIndex : {nStorage, nLoopback}) {
            view.setCurrentItem(view.DeviceItem(nDevIndex));
            view.OnCommand(ID_DEVICE_SHARE);
            if (!WaitFor([&] {
                    DEV_INFO item;
                    return view.Controller().GetItem(nDevIndex, item) && item.bShared && !item.bSharePending;
                }))
                ++g_nFailures;
            machine->WaitForNotifications();
            Settle();
        }
        DEV_INFO storage;
        view.Controller().GetItem(nStorage, storage);
        uchStorageId = storage.uchDeviceId;
        client = std::make_unique<test::CRawProtocolClient>();
        client->Connect(view.Controller().Framework().WaitUntilListening(5000));
        WaitFor([&] { return view.Controller().Framework().GetConnectionCount() == 1; });
        client->SendConnect(uchStorageId);
        test::Packet response;
        if (!client->WaitFor(PType_ConnectResp, response)) ++g_nFailures;
        if (!WaitFor([&] { return COrvexServerView::ImageOf(view.DeviceItem(nStorage)) == TREE_IMAGE_SHARED_CONNECTED; }))
            ++g_nFailures;
        view.setCurrentItem(view.DeviceItem(nLoopback));
        frame.StatusPane().setText(kIdleStatusText);
        Save(frame, QStringLiteral("main-window"));
        SaveImageSheet(frame);

        frame.DeviceMenu().popup(frame.mapToGlobal(QPoint(40, 60)));
        Settle();
        Save(frame.DeviceMenu(), QStringLiteral("device-menu"));
        frame.DeviceMenu().close();
        frame.ServerMenu().popup(frame.mapToGlobal(QPoint(10, 30)));
        Settle();
        Save(frame.ServerMenu(), QStringLiteral("server-menu"));
        frame.ServerMenu().close();

        CServerFramework& framework = view.Controller().Framework();
        {
            CSettingsSheet sheet(framework.Profile(), framework.IPFilterPage(), {}, &frame);
            const char* aNames[] = {"settings-general", "settings-ipfilter", "settings-security"};
            for (int i = 0; i < 3; ++i) {
                sheet.show();
                sheet.Tabs().setCurrentIndex(i);
                Save(sheet, QString::fromLatin1(aNames[i]));
            }
            sheet.reject();
        }
        {
            DEVICE_DETAILS record;
            framework.GetDeviceRecord(indexOf(QStringLiteral("Dunmore")), record);
            CDevicePropertiesDlg properties(record, false, &frame);
            Save(properties, QStringLiteral("properties"));
            framework.GetDeviceRecord(nLoopback, record);
            CDevicePropertiesDlg shared(record, true, &frame);
            Save(shared, QStringLiteral("properties-shared"));
        }
        {
            CConnectClientDlg connect(framework.Profile(), &frame);
            Save(connect, QStringLiteral("connect-to-client"));
        }
        {
            CAboutDlg about(ServerAboutBox(), &frame);
            Save(about, QStringLiteral("about"));
        }
        PictureFeedback(frame, nStorage, *client);
        frame.m_bRunAtStartup = true;  // leave no registration behind in the temporary home either way
    }
    client.reset();
    return g_nFailures == 0 ? 0 : 1;
}
