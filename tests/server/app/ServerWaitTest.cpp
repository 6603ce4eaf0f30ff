// The server's window never freezes on the network: Connect to Client asks
// for the client on the GUI thread, then calls it behind the modal progress
// dialog while the window keeps drawing (a timer on the GUI thread keeps
// firing and the tree repaints); Cancel and the time limit end the call
// cleanly, a failure names the client and the cause with the warning icon.
// Taking a device from its client (Disconnect, Stop Sharing) waits for the
// client's answer behind the dialog too.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "common/widgets/MessageBoxes.h"
#include "common/widgets/WaitDialog.h"
#include "server/app/ConnectToClientDialog.h"
#include "server/app/OrvexServerView.h"
#include "server/app/ServerResources.h"
#include "server/app/SettingsPropertyPage.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ServerAppTestSupport.h"
#include "tests/support/SilentListeners.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// Counts the paint events a widget gets.
class CPaintCounter : public QObject {
public:
    explicit CPaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int Count() const { return m_nPaints; }

protected:
    bool eventFilter(QObject*, QEvent* pEvent) override {
        if (pEvent->type() == QEvent::Paint) ++m_nPaints;
        return false;
    }

private:
    int m_nPaints = 0;
};

class ServerWaitTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    void TearDown() override {
        m_pView.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }

    COrvexServerView& Start(const SERVER_FRAMEWORK_OPTIONS& options = FastServerOptions()) {
        m_pView = std::make_unique<COrvexServerView>(m_server.Platform(), options);
        m_pView->OnInitialUpdate();
        m_pView->resize(300, 200);
        m_pView->show();
        ProcessPendingEvents();
        return *m_pView;
    }

    // Runs the command with a 5 ms timer on the GUI thread that asks the
    // tree to repaint, answers the connect dialog with 127.0.0.1:nPort, keeps
    // the wait dialog's texts and, with bCancel, presses Cancel once the
    // timer has fired a few times behind it.
    void RunWatching(int nCommandId, int nPort, bool bCancel) {
        m_nTicks = 0;
        m_nTicksAtCancel = -1;
        m_nTickWaitSeen = -1;
        m_aWaitTexts.clear();
        CPaintCounter paints(*m_pView->viewport());
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++m_nTicks;
            m_pView->viewport()->update();
            QWidget* pModal = QApplication::activeModalWidget();
            if (auto* pAsk = qobject_cast<CConnectClientDlg*>(pModal)) {
                pAsk->NameField().setText(QStringLiteral("127.0.0.1"));
                pAsk->PortField().Edit().setText(QString::number(nPort));
                pAsk->ConnectButton().click();
                return;
            }
            auto* pWait = qobject_cast<CWaitDialog*>(pModal);
            if (!pWait) return;
            if (m_aWaitTexts.isEmpty() || m_aWaitTexts.back() != pWait->Text()) m_aWaitTexts << pWait->Text();
            if (m_nTickWaitSeen < 0) m_nTickWaitSeen = m_nTicks;
            if (bCancel && m_nTicksAtCancel < 0 && m_nTicks > m_nTickWaitSeen + 10 && pWait->CancelButton()) {
                m_nTicksAtCancel = m_nTicks;
                pWait->CancelButton()->click();
            }
        });
        ticker.start();
        m_pView->OnCommand(nCommandId);
        ticker.stop();
        m_nPaints = paints.Count();
    }

    CMessageBoxRecorder m_boxes;
    CSimServer m_server;
    std::unique_ptr<COrvexServerView> m_pView;
    int m_nTicks = 0;
    int m_nTickWaitSeen = -1;   // the wait dialog was first seen then
    int m_nTicksAtCancel = -1;  // Cancel was pressed then
    int m_nPaints = 0;
    QStringList m_aWaitTexts;
};

TEST_F(ServerWaitTest, ConnectToClientWaitsBehindTheDialogAndEndsByCancelOrItsLimitWithTheCauseNamed) {
    CDroppingListener dropping;
    ASSERT_TRUE(dropping.IsFull());
    const int nRefusing = UnusedPort();
    const QString strDropped = QStringLiteral("127.0.0.1:%1").arg(dropping.Port());
    struct Case {
        const char* pszName;
        int nPort;
        bool bCancel;
        QString strBox;  // empty: none
    };
    const Case aCases[] = {
        {"dropped SYN, cancelled", dropping.Port(), true, ""},
        {"dropped SYN, time limit", dropping.Port(), false,
         "Failed to create connection with the client\n\n" + strDropped +
             ": the connection timed out (no answer within 1 s)."},
        {"nothing listening", nRefusing, false,
         QStringLiteral("Failed to create connection with the client\n\n127.0.0.1:%1: the connection was refused "
                        "(no client is listening on that port).")
             .arg(nRefusing)},
    };
    COrvexServerView& view = Start();
    view.SetConnectLimitMs(400);
    CServerFramework& framework = view.Controller().Framework();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        m_boxes.Clear();
        const int nOpenBefore = OpenConnectionsTo(c.nPort);
        const size_t nListedBefore = framework.GetConnectionCount();
        RunWatching(ID_SERVER_CONNECT_CLIENT, c.nPort, c.bCancel);
        if (c.nPort == dropping.Port()) {
            // (A refused call may end before the timer sees its dialog.)
            ASSERT_FALSE(m_aWaitTexts.isEmpty());
            EXPECT_EQ(m_aWaitTexts.front(), QStringLiteral("Connecting to 127.0.0.1:%1\u2026").arg(c.nPort));
            // The GUI thread ran all along: a 5 ms timer over (up to) a 400 ms limit, and the tree drew.
            EXPECT_GT(m_nTicks, c.bCancel ? 10 : 20);
            EXPECT_GT(m_nPaints, 5);
        }
        if (c.bCancel) {
            ASSERT_GE(m_nTicksAtCancel, 0) << "Cancel was pressed";
            EXPECT_LT(m_nTicks - m_nTicksAtCancel, 60) << "the call ends soon after Cancel";
        }
        EXPECT_EQ(m_boxes.Texts().join("|"), c.strBox) << "a cancel is no failure; a failure says what and why";
        if (!c.strBox.isEmpty()) {
            ASSERT_EQ(m_boxes.Count(), 1u);
            EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
            EXPECT_EQ(m_boxes.Records()[0].pOwner, &view);
        }
        EXPECT_EQ(framework.GetConnectionCount(), nListedBefore) << "nothing listed";
        EXPECT_EQ(OpenConnectionsTo(c.nPort), nOpenBefore) << "the socket is closed";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

TEST_F(ServerWaitTest, ACallBackThatIsAnsweredListsTheConnectionAndTheClientIsServed) {
    COrvexServerView& view = Start();
    CServerFramework& framework = view.Controller().Framework();
    CRawProtocolClient waiting;
    const int nPort = waiting.Listen();
    ASSERT_GT(nPort, 0);
    const size_t nBefore = framework.GetConnectionCount();
    RunWatching(ID_SERVER_CONNECT_CLIENT, nPort, false);
    EXPECT_TRUE(m_boxes.Texts().isEmpty());
    EXPECT_EQ(framework.GetConnectionCount(), nBefore + 1);
    ASSERT_TRUE(waiting.AcceptOne());
    ASSERT_TRUE(waiting.SendGetDeviceList());
    Packet list;
    EXPECT_TRUE(waiting.WaitFor(PType_DevListResp, list));
    EXPECT_EQ(framework.Profile().GetString("CallbackSetting", "Name"), "127.0.0.1");
}

// Disconnect and Stop Sharing of a device in use wait for the client's answer.
TEST_F(ServerWaitTest, TakingADeviceFromItsClientWaitsForTheAnswerBehindTheDialog) {
    m_server.Plug(Kind::MassStorage);
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    // Long enough for a loaded sanitizer run's GUI thread to tick many times;
    // a frozen window ticks not at all.
    options.timings.ulDisconnectWaitMs = 600;
    COrvexServerView& view = Start(options);
    CServerFramework& framework = view.Controller().Framework();
    struct Case {
        const char* pszName;
        int nCommandId;
        int nImageAfter;
        QString strTextAfter;
    };
    const Case aCases[] = {
        {"Disconnect", ID_DEVICE_DISCONNECT, TREE_IMAGE_SHARED, "Elmfield Flash Disk [Shared]"},
        {"Stop Sharing", ID_DEVICE_STOP_SHARING, TREE_IMAGE_DEVICE, "Elmfield Flash Disk"},
    };
    const auto image = [&] { return COrvexServerView::ImageOf(view.DeviceItem(0)); };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        if (image() != TREE_IMAGE_SHARED) {
            view.setCurrentItem(view.DeviceItem(0));
            view.OnCommand(ID_DEVICE_SHARE);
            ASSERT_TRUE(ProcessEventsUntil([&] { return image() == TREE_IMAGE_SHARED; }));
        }
        CRawProtocolClient client;
        ASSERT_TRUE(client.Connect(framework.WaitUntilListening(10000)));
        client.SetAnswerDisconnects(false);  // the server waits its whole disconnect wait
        ASSERT_EQ(CServerUnderTest::Attach(client, 0), ConnectStatus_Attached);
        ASSERT_TRUE(ProcessEventsUntil([&] { return image() == TREE_IMAGE_SHARED_CONNECTED; }));
        view.setCurrentItem(view.DeviceItem(0));

        m_boxes.PushAnswer(EMessageAnswer::Yes);  // in use: asked first
        RunWatching(c.nCommandId, 0, false);
        EXPECT_EQ(m_aWaitTexts, QStringList{"Disconnecting Elmfield Flash Disk from 127.0.0.1\u2026"});
        EXPECT_GT(m_nTicks, 15);
        EXPECT_GT(m_nPaints, 3);
        EXPECT_EQ(image(), c.nImageAfter);
        EXPECT_EQ(view.DeviceItem(0)->text(0), c.strTextAfter);
        EXPECT_FALSE(framework.IsDeviceConnected(0));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

}  // namespace
}  // namespace orvex::test
