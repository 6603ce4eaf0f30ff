// The client's window never freezes on the network and says what happened:
// a command's wait runs behind a modal progress dialog that names what it
// waits for and can be cancelled, while the GUI thread goes on (a timer on it
// keeps firing); connects end at their time limit; every failure names the
// server and its cause with the warning icon. Also the confirmations before
// something in use is given up, and the tree from the keyboard.

#include <QAccessible>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/app/core/AutoConnectLists.h"
#include "common/protocol/NameResolver.h"
#include "tests/client/app/ClientAppTestSupport.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/KeyboardReach.h"
#include "tests/support/RawTestServer.h"
#include "tests/support/SilentListeners.h"

namespace orvex::test {
namespace {

// A server whose IP filter refuses us: the refusal as it accepts, then it closes.
class CRefusingListener : public CLoopbackListener {
public:
    CRefusingListener() : CLoopbackListener(4) {
        // The thread starts in the constructor body, when the base class is already built and m_fd
        // can be used. It serves one connection and then ends, so a second client would get no
        // refusal.
        m_thread = std::thread([this] {
            pollfd pfd{m_fd, POLLIN, 0};
            // The 10 s bound lets the thread end even if no client ever connects; without it the
            // join in the destructor would block for good.
            if (poll(&pfd, 1, 10000) != 1) return;
            const int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0) return;
            const std::vector<uint8_t> packet = BuildRawPacket(PType_ConnReject, {});
            // The empty body just consumes the result, since a failed send needs no handling here.
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error return
            // instead of a SIGPIPE that would end the test process.
            if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {}
            close(fd);
        });
    }
    // Joining here, before the base class destructor runs, keeps m_fd valid for as long as the
    // thread may use it. If no client came, this can take up to the 10 s of the poll.
    ~CRefusingListener() { m_thread.join(); }

private:
    std::thread m_thread;
};

// The members below are written by a timer callback and read by the test body, both on the GUI
// thread, so they need no lock. They describe the latest AddServerWatching call.
class ClientWaitTest : public CClientFrameTest {
protected:
    // Short limits: no test waits for the real ones.
    void MakeShortFrame() {
        MakeFrame([](CClientViewOptions& options) {
            // The messages give the limit in whole seconds, so 400 ms appears as "within 1 s" in
            // the expected texts of the tests that use this frame.
            options.ulConnectTimeoutMs = 400;
            options.ulResponseWaitMs = 400;
        });
    }
    // "&Add Server" to 127.0.0.1:nPort; while the wait dialog is open, its
    // text is kept and, with bCancel, Cancel is pressed once the GUI thread's
    // timer has fired a few times.
    void AddServerWatching(int nPort, bool bCancel, const QString& strHost = "127.0.0.1") {
        // Tests call this once per case on the same fixture, so what the previous call recorded
        // has to go first.
        m_nTicks = 0;
        m_aWaitTexts.clear();
        m_bCancelPressed = false;
        m_nTicksAtCancel = -1;
        auto* pTicker = new QTimer(m_pFrame.get());
        pTicker->setInterval(5);
        QObject::connect(pTicker, &QTimer::timeout, pTicker, [this, bCancel] {
            // Ticks are counted before the dialog check, so those that pass while another dialog,
            // or none, is open count too.
            ++m_nTicks;
            auto* pWait = qobject_cast<CWaitDialog*>(QApplication::activeModalWidget());
            if (!pWait) return;
            // A text is kept only when it differs from the last one. A dialog that moves from
            // connecting to waiting for an answer gives two entries, not one per tick.
            if (m_aWaitTexts.isEmpty() || m_aWaitTexts.back() != pWait->Text()) m_aWaitTexts << pWait->Text();
            // The first tick that can press Cancel is the 11th, nominally 55 ms after the start.
            // That is well inside the 400 ms limit, so the cancel and not the limit ends the
            // attempt.
            if (bCancel && !m_bCancelPressed && m_nTicks > 10 && pWait->CancelButton()) {
                // Both members are set before click(), which runs the connected handlers before it
                // returns. The flag also stops a second press if the dialog is still there on a
                // later tick.
                m_bCancelPressed = true;
                m_nTicksAtCancel = m_nTicks;
                pWait->CancelButton()->click();
            }
        });
        pTicker->start();
        AddServerAt(nPort, QString(), strHost);
        // Deleting the timer right after the attempt ends its callback, so m_nTicks covers just
        // the span of the AddServerAt call.
        delete pTicker;
    }

    int m_nTicks = 0;
    // Stays -1 as long as Cancel has not been pressed.
    int m_nTicksAtCancel = -1;
    bool m_bCancelPressed = false;
    QStringList m_aWaitTexts;
};

TEST_F(ClientWaitTest, ConnectAndAnswerWaitsKeepTheWindowAliveAndEndByCancelOrTheirLimit) {
    CDroppingListener dropping;
    // The dropped SYN cases depend on the listener being full. With room left, the connect would
    // complete and the client would wait for an answer instead of for the connection.
    ASSERT_TRUE(dropping.IsFull());
    CMuteListener mute;
    struct Case {
        const char* pszName;
        int nPort;
        bool bCancel;
        // Looked for anywhere among the recorded texts, not just at the first position.
        QString strFirstWait;
        QString strBox;  // empty: none
    };
    const QString strDropped = QStringLiteral("127.0.0.1:%1").arg(dropping.Port());
    const QString strMute = QStringLiteral("127.0.0.1:%1").arg(mute.Port());
    const Case aCases[] = {
        {"dropped SYN, cancelled", dropping.Port(), true, "Connecting to " + strDropped + "\u2026", ""},
        {"dropped SYN, time limit", dropping.Port(), false, "Connecting to " + strDropped + "\u2026",
         "Failed to create connection with the server !\n\n" + strDropped +
             ": the connection timed out (no answer within 1 s)."},
        {"never answers, cancelled", mute.Port(), true, "Waiting for " + strMute + " to answer\u2026", ""},
        {"never answers, time limit", mute.Port(), false, "Waiting for " + strMute + " to answer\u2026",
         "Failed to create connection with the server !\n\n" + strMute +
             ": no answer (the server accepted the connection but did not answer within 1 s)."},
    };
    MakeShortFrame();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        m_boxes.Clear();
        // The count is compared with its value before the attempt rather than with zero, so
        // connections already open to the port do not disturb the check.
        const int nOpenBefore = OpenConnectionsTo(c.nPort);
        AddServerWatching(c.nPort, c.bCancel);
        // A connect to a listening port completes at once; the answer is then waited for.
        EXPECT_TRUE(m_aWaitTexts.contains(c.strFirstWait)) << m_aWaitTexts.join("|").toStdString();
        // The GUI thread ran all along: a 5 ms timer over a 400 ms limit.
        EXPECT_GT(m_nTicks, c.bCancel ? 10 : 20);
        if (c.bCancel) {
            EXPECT_TRUE(m_bCancelPressed);
            // 60 ticks are nominally 300 ms. Cancelled at tick 11, an attempt that still ran to
            // its 400 ms limit would end near tick 80, 69 ticks later, and fail here.
            EXPECT_LT(m_nTicks - m_nTicksAtCancel, 60) << "the attempt ends soon after Cancel";
        }
        EXPECT_EQ(Boxes(), c.strBox) << "a cancel is no failure; a failure says what and why";
        if (!c.strBox.isEmpty()) {
            // An ASSERT, because the next line reads record 0 and must not run on an empty list.
            ASSERT_EQ(m_boxes.Count(), 1u);
            EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
        }
        EXPECT_EQ(View().RootItem()->childCount(), 0) << "nothing left listed";
        EXPECT_EQ(OpenConnectionsTo(c.nPort), nOpenBefore) << "the socket is closed";
        EXPECT_EQ(m_pFrame->StatusText(), "Ready");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// A name whose lookup never ends: the lookup too is under the connect's
// limit, and Cancel ends it at once.
struct HANGING_LOOKUP {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool bOpen = false;  // under mutex, as is the count
    static inline int nRunning = 0;
};
// Stands in for the real lookup and blocks its calling thread until bOpen is set. It never adds an
// address; once released it reports EAI_AGAIN, a temporary resolver failure.
int HangingLookup(const std::string&, uint16_t, std::vector<RESOLVED_ADDRESS>&) {
    std::unique_lock lock(HANGING_LOOKUP::mutex);
    ++HANGING_LOOKUP::nRunning;
    // Waiting gives up the mutex, so several lookups can hang here at once and the test can still
    // take the lock to release them.
    HANGING_LOOKUP::cv.wait(lock, [] { return HANGING_LOOKUP::bOpen; });
    --HANGING_LOOKUP::nRunning;
    // The lookups and the test wait on the same condition variable, so all are woken: a single
    // notification could go to another lookup and leave the test asleep.
    HANGING_LOOKUP::cv.notify_all();
    return EAI_AGAIN;
}

TEST_F(ClientWaitTest, SlowNameLookupEndsByCancelOrTheConnectLimit) {
    // The previous lookup is kept so that it can be put back at the end. The test body uses EXPECT
    // and no ASSERT, as an early return would leave the hanging lookup installed and its threads
    // blocked.
    const PFN_HOST_LOOKUP pfnSaved = SetHostLookup(&HangingLookup);
    const int nPort = 4540;
    struct Case {
        const char* pszName;
        bool bCancel;
        QString strBox;  // empty: none
    };
    const Case aCases[] = {
        {"cancelled", true, ""},
        {"time limit", false,
         "Failed to create connection with the server !\n\nslow.example:4540: the connection timed out (no answer "
         "within 1 s)."},
    };
    MakeShortFrame();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        m_boxes.Clear();
        AddServerWatching(nPort, c.bCancel, "slow.example");
        EXPECT_TRUE(m_aWaitTexts.contains("Connecting to slow.example:4540\u2026")) << m_aWaitTexts.join("|").toStdString();
        if (c.bCancel) {
            EXPECT_TRUE(m_bCancelPressed);
            EXPECT_LT(m_nTicks - m_nTicksAtCancel, 60) << "the lookup is given up soon after Cancel";
        }
        EXPECT_EQ(Boxes(), c.strBox);
        EXPECT_EQ(View().RootItem()->childCount(), 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    {
        // The abandoned lookups end before the next test.
        std::unique_lock lock(HANGING_LOOKUP::mutex);
        // The flag is changed under the mutex that the lookups hold when they test it, so the
        // wake-up cannot be missed.
        HANGING_LOOKUP::bOpen = true;
        HANGING_LOOKUP::cv.notify_all();
        // The wait releases the lock, which each woken lookup needs in order to lower the count.
        HANGING_LOOKUP::cv.wait(lock, [] { return HANGING_LOOKUP::nRunning == 0; });
        // Closed again only after the count is zero. Done earlier, a lookup that had not yet
        // rechecked the flag would go back to sleep. The reset also lets the test run again in the
        // same process.
        HANGING_LOOKUP::bOpen = false;
    }
    SetHostLookup(pfnSaved);
}

TEST_F(ClientWaitTest, StartUpConnectWaitsBehindTheDialogAndCancelSkipsTheServerQuietly) {
    CDroppingListener dropping;
    ASSERT_TRUE(dropping.IsFull());
    {
        CProfile profile(CLIENT_PROFILE_TITLE);
        // The entry has to exist before MakeFrame, because the automatic connect takes place while
        // that call is still running.
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.1", static_cast<uint32_t>(dropping.Port()), 1));
    }
    QString strWait;
    // Started before the frame exists, since the wait dialog opens inside MakeFrame and the test
    // gets no chance to act in between. It is declared after strWait, so it is destroyed first and
    // its callback never outlives the string.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* pWait = qobject_cast<CWaitDialog*>(QApplication::activeModalWidget());
        // Once a text has been recorded, later ticks do nothing, so Cancel is pressed a single
        // time.
        if (!pWait || !strWait.isEmpty()) return;
        strWait = pWait->Text();
        pWait->CancelButton()->click();
    });
    watch.start();
    const auto start = std::chrono::steady_clock::now();
    // The limit is far off: only Cancel ends the wait this soon.
    MakeFrame([](CClientViewOptions& options) { options.ulConnectTimeoutMs = 60000; });
    // 20 s is far above what a cancel takes on a slow machine and far below the 60 s limit, so
    // passing shows that the limit did not end the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(strWait, QStringLiteral("Connecting to 127.0.0.1:%1\u2026").arg(dropping.Port()));
    EXPECT_EQ(View().RootItem()->childCount(), 0);
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

TEST_F(ClientWaitTest, EachConnectFailureNamesTheServerAndItsCause) {
    CMuteListener mute;
    // Its thread answers a single connection, so just one case of the table can use this port.
    CRefusingListener filtering;
    int nClosedPort = 0;
    {
        // Bound just long enough to learn a port number; leaving the scope closes the listener
        // before the cases run.
        CLoopbackListener closed(1);
        nClosedPort = closed.Port();
    }  // nothing listens there any more: refused
    struct Case {
        const char* pszName;
        QString strHost;
        int nPort;
        QString strExpected;
    };
    // The three causes arise at different stages: the connect itself, the server's first packet
    // after an accepted connect, and the name lookup. Names under .invalid are reserved never to
    // resolve, so the last case does not depend on the local network.
    const Case aCases[] = {
        {"refused", "127.0.0.1", nClosedPort,
         QStringLiteral("Failed to create connection with the server !\n\n127.0.0.1:%1: the connection was refused (no "
                        "server is listening on that port).")
             .arg(nClosedPort)},
        {"IP filter", "127.0.0.1", filtering.Port(),
         QStringLiteral("Permission denied by server\n\n127.0.0.1:%1: refused by the server's IP filter.")
             .arg(filtering.Port())},
        {"no such host", "no-such-host.invalid", 4540,
         "Failed to create connection with the server !\n\nno-such-host.invalid:4540: no such host (the name could not "
         "be resolved)."},
    };
    MakeShortFrame();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        m_boxes.Clear();
        bool bPasswordAsked = false;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // A password dialog would be a failure here, but it is also modal and would hold up
            // the test. Rejecting it lets the run go on to the EXPECT_FALSE that reports it.
            if (auto* pAuth = qobject_cast<CAuthDlg*>(QApplication::activeModalWidget())) {
                bPasswordAsked = true;
                pAuth->reject();
            }
        });
        watch.start();
        // Arranged before the action is triggered, because the trigger does not return while the
        // modal dialog is open. An ASSERT inside the lambda leaves the lambda, not the test.
        WhenDialogOpens([&](QDialog* pDialog) {
            auto* pAdd = qobject_cast<CAddServerDlg*>(pDialog);
            ASSERT_TRUE(pAdd);
            pAdd->NameEdit()->setText(c.strHost);
            pAdd->PortEdit()->setText(QString::number(c.nPort));
            pAdd->accept();
        });
        m_pFrame->Action(ID_CLIENT_ADD_SERVER)->trigger();
        EXPECT_EQ(Boxes(), c.strExpected);
        ASSERT_EQ(m_boxes.Count(), 1u);
        EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
        EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");
        EXPECT_FALSE(bPasswordAsked);
        EXPECT_EQ(View().RootItem()->childCount(), 0);
    }
    // A server that does not answer is never taken for one that wants a password.
    bool bPasswordAsked = false;
    // Drops the box of the last case, so the text checked below comes from the mute server.
    m_boxes.Clear();
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* pAuth = qobject_cast<CAuthDlg*>(QApplication::activeModalWidget())) {
            bPasswordAsked = true;
            pAuth->reject();
        }
    });
    watch.start();
    AddServerAt(mute.Port());
    EXPECT_FALSE(bPasswordAsked);
    // A fragment is enough here, as the full wording for a server that never answers is checked in
    // the first test of this fixture.
    EXPECT_TRUE(Boxes().contains(": no answer")) << Boxes().toStdString();
}

TEST_F(ClientWaitTest, DeviceThatDoesNotAnswerWaitsBehindTheDialogAndTheTreeStaysAsItWas) {
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(1, u"Slow Gadget")};
    // The server still answers the listing, so adding it succeeds and the device appears. Only the
    // later request to connect the device is left without a reply and runs into the 400 ms limit.
    behaviour.bAnswerConnect = false;
    CRawTestServer server(behaviour);
    MakeShortFrame();
    AddServerAt(server.Port());
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 1);
    // Kept as the reference for two checks: the row must read the same while the dialog is open
    // and after the failure.
    const QString strBefore = DeviceText(0);
    int nTicks = 0;
    QString strWait;
    QString strTreeDuringWait;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++nTicks;
        if (auto* pWait = qobject_cast<CWaitDialog*>(QApplication::activeModalWidget())) {
            strWait = pWait->Text();
            // Overwritten on each tick, so what remains is the row as it was last seen under the
            // open dialog.
            strTreeDuringWait = DeviceText(0);
        }
    });
    ticker.start();
    // Enter on the device connects it.
    View().setCurrentItem(Server()->child(0));
    View().setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key directly and returns when its handling is over, including the
    // wait and the message box. The ticker can fire in between only because the wait runs an event
    // loop of its own; a blocking wait would leave nTicks at 0.
    QApplication::sendEvent(&View(), &enter);
    ticker.stop();
    EXPECT_EQ(strWait, "Connecting to Slow Gadget\u2026");
    EXPECT_EQ(strTreeDuringWait, strBefore) << "the tree is unchanged under the wait";
    // As with the server waits, 400 ms allow about 80 ticks, and 20 is the tolerant lower bound.
    EXPECT_GT(nTicks, 20);
    EXPECT_EQ(Boxes(), QStringLiteral("Failed to connect with the device !\n\nSlow Gadget on 127.0.0.1:%1: the server did "
                                      "not answer.")
                           .arg(server.Port()));
    EXPECT_EQ(DeviceText(0), strBefore);
    EXPECT_EQ(m_pFrame->StatusText(), "Ready");
}

TEST_F(ClientWaitTest, GivingUpWhatIsInUseAsksFirstNamingIt) {
    ASSERT_TRUE(StartServer("storage"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    // Double-click (activation) connects the device.
    emit View().itemActivated(Server()->child(0), 0);
    ASSERT_TRUE(DeviceText(0).endsWith(" [Connected]")) << DeviceText(0).toStdString();
    // Cuts the 12 characters of the state suffix, so "X [Connected]" becomes "X", the form in
    // which the questions name the device.
    const QString strLabel = DeviceText(0).chopped(QStringLiteral(" [Connected]").size());
    const QString strServer = QStringLiteral("127.0.0.1:%1").arg(m_nPort);

    struct Case {
        const char* pszName;
        uint32_t nCommand;
        bool bOnServer;
        QString strQuestion;
    };
    // Both cases use the same connected device. That works because each is answered No, which must
    // leave the connection as it was for the next one.
    const Case aCases[] = {
        {"disconnect", ID_CLIENT_DISCONNECT, false,
         "Disconnect " + strLabel + " (from " + strServer +
             ")?\n\nPrograms on this computer using the device will lose it."},
        {"remove server", ID_CLIENT_REMOVE_SERVER, true,
         "Remove server " + strServer +
             "?\n\nThese devices are connected from it and will be disconnected:\n    " + strLabel},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        m_boxes.Clear();
        View().setCurrentItem(c.bOnServer ? Server() : Server()->child(0));
        // The answer is queued before the trigger, since the question is raised and answered while
        // the command runs.
        m_boxes.PushAnswer(EMessageAnswer::No);
        m_pFrame->Action(c.nCommand)->trigger();
        ASSERT_EQ(m_boxes.Count(), 1u);
        EXPECT_EQ(m_boxes.Records()[0].strText, c.strQuestion);
        EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Question);
        EXPECT_EQ(m_boxes.Records()[0].eButtons, EMessageButtons::YesNo);
        ASSERT_EQ(View().RootItem()->childCount(), 1);
        EXPECT_TRUE(DeviceText(0).endsWith(" [Connected]")) << "No changes nothing";
    }
    // Yes: the device is disconnected; with nothing in use the server goes without a question.
    m_boxes.Clear();
    View().setCurrentItem(Server()->child(0));
    // Just one answer is queued for the two commands that follow, since removing the server should
    // ask nothing once its device is disconnected.
    m_boxes.PushAnswer(EMessageAnswer::Yes);
    m_pFrame->Action(ID_CLIENT_DISCONNECT)->trigger();
    EXPECT_TRUE(DeviceText(0).endsWith(" [Available]")) << DeviceText(0).toStdString();
    View().setCurrentItem(Server());
    m_pFrame->Action(ID_CLIENT_REMOVE_SERVER)->trigger();
    // The single record is the question of the disconnect; a second one would mean that the
    // removal had asked as well.
    EXPECT_EQ(m_boxes.Count(), 1u) << Boxes().toStdString();
    EXPECT_EQ(View().RootItem()->childCount(), 0);
}

TEST_F(ClientWaitTest, KeyboardOpensTheContextMenuAndTreeAndToolbarHaveAccessibleNames) {
    ASSERT_TRUE(StartServer("storage"));
    MakeFrame();
    // Checked before AddServer, whose dialog could move the focus.
    EXPECT_EQ(m_pFrame->focusWidget(), &View()) << "the window opens with the tree's focus";
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();

    // Shift+F10 and the Menu key give the current item's menu.
    for (const auto& [nKey, eModifiers] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
        View().setCurrentItem(Server());
        QStringList texts;
        // Set up before the key is sent, so the menu can be read and closed while the key is still
        // being handled. If no menu opens, texts stays empty and the comparison below fails
        // instead of the test hanging.
        QTimer::singleShot(50, [&] {
            if (auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                texts = ActionTexts(pMenu->actions());
                pMenu->close();
            }
        });
        View().setFocus();
        if (nKey == Qt::Key_Menu) {
            // The window system turns the Menu key into a keyboard context-menu event.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(0, 0), View().mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(&View(), &event);
        } else {
            QTest::keyClick(&View(), nKey, eModifiers);
        }
        EXPECT_EQ(texts, (QStringList{"&Remove Server", "Auto &Connect on Startup"}));
    }

    // The accessibility tree names the tree's items and the toolbar's buttons.
    QAccessibleInterface* pTree = QAccessible::queryAccessibleInterface(&View());
    ASSERT_TRUE(pTree);
    QStringList names;
    // A std::function rather than auto, because the lambda calls itself. It goes depth first and
    // adds each name before those of its children.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* p) {
        for (int i = 0; i < p->childCount(); ++i) {
            QAccessibleInterface* pChild = p->child(i);
            // An interface may return null for a child it counts, so the walk skips such a gap.
            if (!pChild) continue;
            names << pChild->text(QAccessible::Name);
            walk(pChild);
        }
    };
    walk(pTree);
    EXPECT_TRUE(names.contains("Remote Devices")) << names.join("|").toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("Server 127.0.0.1:%1").arg(m_nPort))) << names.join("|").toStdString();
    QStringList buttons;
    for (QToolButton* pButton : m_pFrame->ToolBar()->findChildren<QToolButton*>()) {
        // Buttons without an action are not commands, such as the one a toolbar keeps for items
        // that do not fit.
        if (!pButton->defaultAction()) continue;
        QAccessibleInterface* pButtonAccess = QAccessible::queryAccessibleInterface(pButton);
        ASSERT_TRUE(pButtonAccess);
        buttons << pButtonAccess->text(QAccessible::Name);
        EXPECT_NE(pButton->focusPolicy(), Qt::NoFocus) << "reachable by keyboard";
    }
    EXPECT_EQ(buttons, (QStringList{"Add Server", "Remove Server", "Connect", "Disconnect", "Help"}));

    // Tab goes round the enabled toolbar buttons and the tree, each showing that it has the focus.
    View().setCurrentItem(Server()->child(0));
    // Which commands are enabled depends on the current item, so the states are brought up to date
    // after the device is made current. Tab passes over disabled buttons, and stale states would
    // change the round.
    m_pFrame->View().UpdateCommandStates();
    const SKeyboardReach reach = WalkWithTab(*m_pFrame);
    EXPECT_EQ(reach.Faults(), "");
    EXPECT_TRUE(reach.aVisited.contains("orvex::COrvexClientView ClientView")) << reach.aVisited.join("|").toStdString();
}

}  // namespace
}  // namespace orvex::test
