// The client's device view as a user sees it: what the tree shows when a
// server unshares, refuses or calls back, when a notice overtakes the device
// list or arrives while a command waits in a dialog, how long labels are cut,
// where a listed server gets its keep-alive, the start-up auto-connect, the
// help command and the device properties. Against orvex-serverd as a real process, or a server spoken by
// hand where the case needs packets the real one does not send.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemModel>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/app/DevicePropertiesDlg.h"
#include "client/app/ConnectionWaitDlg.h"
#include "client/app/core/AutoConnectLists.h"
#include "client/engine/ServerTrust.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "server/engine/PasswordSettings.h"
#include "tests/client/app/ClientAppTestSupport.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/RawTestServer.h"

namespace orvex::test {
namespace {

// Holds a loopback port that nothing listens on: connecting to it is refused at once.
class CClosedPort {
public:
    // Binding to port 0 lets the system choose a free port, and getsockname tells which one it
    // was. There is no listen call, so the port stays reserved while connections to it are
    // refused. If a step fails, Port() stays 0.
    CClosedPort() {
        // Close-on-exec keeps the servers and other programs these tests start from inheriting the
        // descriptor, which would hold the port after Release.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            m_nPort = ntohs(address.sin_port);
    }
    ~CClosedPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns the descriptor; a copy would close the same number a second time.
    CClosedPort(const CClosedPort&) = delete;
    CClosedPort& operator=(const CClosedPort&) = delete;
    // The port, free again for whoever takes it next.
    int Release() {
        if (m_fd >= 0) ::close(m_fd);
        // Marks the descriptor as given up. Without this the destructor would close the number
        // again, and by then it may belong to another open file.
        m_fd = -1;
        return m_nPort;
    }
    int Port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

// Every insertion, text change and removal of the tree's items, in order, with
// the text the item had at that moment.
class CTreeRecorder {
public:
    // All three connections have m_context as their receiver, so they end with the recorder even
    // when the model lives on. Recording starts at construction: build it after the set-up steps
    // whose events do not matter to the test.
    explicit CTreeRecorder(QAbstractItemModel* pModel) {
        QObject::connect(pModel, &QAbstractItemModel::dataChanged, &m_context,
                         [this](const QModelIndex& first, const QModelIndex&) {
                             const QString strText = "shows: " + first.data().toString();
                             // A change of the icon or colour also raises dataChanged, with the
                             // text as it was. Repeats in a row are dropped, so one state shown
                             // gives one event, while a return to an earlier text after another
                             // event is recorded again.
                             if (m_aEvents.isEmpty() || m_aEvents.back() != strText) m_aEvents << strText;
                         });
        QObject::connect(pModel, &QAbstractItemModel::rowsInserted, &m_context,
                         [this, pModel](const QModelIndex& parent, int nFirst, int nLast) {
                             // Qt gives the first and last new row inclusively, so a single new
                             // row has nFirst equal to nLast.
                             for (int i = nFirst; i <= nLast; ++i)
                                 m_aEvents << "added: " + pModel->index(i, 0, parent).data().toString();
                         });
        // Uses the signal sent before the removal, because the text of a row can no longer be read
        // from the model once the row is gone.
        QObject::connect(pModel, &QAbstractItemModel::rowsAboutToBeRemoved, &m_context,
                         [this, pModel](const QModelIndex& parent, int nFirst, int nLast) {
                             for (int i = nFirst; i <= nLast; ++i)
                                 m_aEvents << "removed: " + pModel->index(i, 0, parent).data().toString();
                         });
    }
    const QStringList& Events() const { return m_aEvents; }
    // Gives the first match, or -1 when the event never happened. Tests that compare two positions
    // therefore also check that the earlier one is not negative.
    qsizetype IndexOf(const QString& strEvent) const { return m_aEvents.indexOf(strEvent); }

private:
    QObject m_context;
    QStringList m_aEvents;
};

// Children of this process (not yet reaped) that run a program of one of these names.
std::vector<pid_t> ChildrenNamed(const std::vector<std::string>& aNames) {
    std::vector<pid_t> aPids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // A process may end between the listing of /proc and this open. Its stat file then cannot
        // be read, getline fails and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string strStat;
        if (!entry.is_directory() || !std::isdigit(entry.path().filename().string()[0]) ||
            !std::getline(stat, strStat))
            continue;
        // pid (comm) state ppid ...
        const size_t nOpen = strStat.find('('), nClose = strStat.rfind(')');
        if (nOpen == std::string::npos || nClose == std::string::npos) continue;
        // The name runs from the first opening to the last closing parenthesis, since a program
        // name may itself contain spaces and parentheses. For "123 (hh) S 77" the positions are 4
        // and 7, so the name is "hh" and the rest begins at 9 with "S 77".
        const std::string strComm = strStat.substr(nOpen + 1, nClose - nOpen - 1);
        std::istringstream rest(strStat.substr(nClose + 2));
        std::string strState;
        pid_t nParent = 0;
        rest >> strState >> nParent;
        // State Z is a child that has ended but has not been waited for; it no longer runs
        // anything, so it does not count.
        if (nParent == getpid() && strState != "Z" &&
            std::find(aNames.begin(), aNames.end(), strComm) != aNames.end())
            aPids.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return aPids;
}

// Runs the event loop until everything posted to this thread so far has run
// (posted events run in the order they were posted).
bool RunPostedWork() {
    // The flag is shared with the posted call, not a plain local: if the wait gives up first, the
    // call may still run after this function has returned.
    auto pbDone = std::make_shared<bool>(false);
    // A queued call goes to the end of the event queue of the application's thread, even when made
    // from that thread, so it runs after what was posted there earlier.
    QMetaObject::invokeMethod(qApp, [pbDone] { *pbDone = true; }, Qt::QueuedConnection);
    return WaitUntil([pbDone] { return *pbDone; });
}

// Writes a text field unit for unit, without a terminator when the text fills
// it, as a peer may send it.
void WriteTextField(DEVICE_DETAILS& record, DetailsText field, std::u16string_view text) {
    // The value of a DetailsText is used as the field's byte offset in the record, so one function
    // can write every text field.
    auto* pField = reinterpret_cast<uint8_t*>(&record) + static_cast<uint32_t>(field);
    // Clears the whole field first, so a text shorter than the field is followed by zeros. A
    // longer text is cut at the field's size, and neither it nor one of exactly that size leaves
    // room for a zero.
    std::memset(pField, 0, DEVICE_DETAILS_STRING_UNITS * sizeof(char16_t));
    for (size_t i = 0; i < text.size() && i < DEVICE_DETAILS_STRING_UNITS; ++i)
        PutU16(pField + 2 * i, static_cast<uint16_t>(text[i]));
}

// Adds to the frame fixture the steps that need a dialog answered. An action that opens a modal
// dialog does not return until the dialog ends, so the answer is registered with WhenDialogOpens
// before the action is triggered.
class ClientViewTest : public CClientFrameTest {
protected:
    // Keep-alive rounds short enough that three misses take well under a second.
    static void ShortKeepAlive(CClientViewOptions& options) {
        // Three rounds of a 50 ms interval and a 50 ms wait add up to about 300 ms.
        options.keepAlive.ulIntervalMs = 50;
        options.keepAlive.ulResponseWaitMs = 50;
        options.keepAlive.ulMaxMisses = 3;
    }
    // "&Wait for Server Connection" answered with the port; true once the wait listens.
    bool WaitForCallBack(int nPort) {
        WhenDialogOpens([nPort](QDialog* pDialog) {
            auto* pWait = qobject_cast<CConnectionWaitDlg*>(pDialog);
            // A fatal assertion inside a lambda leaves only the lambda, not the test. The failure
            // is recorded, and the caller goes on from its own next line.
            ASSERT_TRUE(pWait);
            pWait->PortEdit()->setText(QString::number(nPort));
            pWait->accept();
        });
        m_pFrame->Action(ID_CLIENT_WAIT_FOR_SERVER)->trigger();
        // The dialog has closed by now, but the listening socket may appear a little later, so the
        // port is polled. Callers must check the result before they let a server connect.
        return WaitUntil([nPort] { return IsPortListening(nPort); });
    }
    // "&Add Server" for a server that refuses the empty password; fnAnswer runs
    // while the password dialog is open and answers it.
    void AddServerAnsweringPassword(int nPort, std::function<void(CAuthDlg*)> fnAnswer) {
        WhenDialogOpens([nPort, fnAnswer](QDialog* pDialog) {
            auto* pAdd = qobject_cast<CAddServerDlg*>(pDialog);
            ASSERT_TRUE(pAdd);
            pAdd->NameEdit()->setText("127.0.0.1");
            pAdd->PortEdit()->setText(QString::number(nPort));
            // The second answer is registered while the first dialog is still open, before its
            // accept: accepting starts the connection, and the password question comes up in the
            // course of it.
            WhenDialogOpens([fnAnswer](QDialog* pAuth) {
                ASSERT_TRUE(qobject_cast<CAuthDlg*>(pAuth));
                fnAnswer(static_cast<CAuthDlg*>(pAuth));
            });
            pAdd->accept();
        });
        m_pFrame->Action(ID_CLIENT_ADD_SERVER)->trigger();
    }
    // Returns the controller's own list, not a copy, and does not check the index. Tests first
    // assert that the server is listed, and ask again after each change instead of keeping the
    // reference.
    const std::vector<CClientDeviceItem>& ControllerDevices(int nServerItem = 0) {
        return View().Controller().Servers()[static_cast<size_t>(nServerItem)].aDevices;
    }
    uint32_t PortOf(int nServerItem) {
        const auto& aServers = View().Controller().Servers();
        // Gives 0 when the controller has fewer servers than the tree has items, so a mismatch
        // between the two shows up as a wrong port in ListedPorts instead of an access past the
        // end.
        if (nServerItem >= static_cast<int>(aServers.size())) return 0;
        return View().Controller().Framework().ServerPort(aServers[static_cast<size_t>(nServerItem)].pServerInfo);
    }
    // Walks the items of the tree but takes each port from the controller's entry at the same
    // position, so a comparison with the expected list checks the number, the order and the
    // agreement of the two.
    std::vector<uint32_t> ListedPorts() {
        std::vector<uint32_t> aPorts;
        for (int i = 0; i < View().RootItem()->childCount(); ++i) aPorts.push_back(PortOf(i));
        return aPorts;
    }
    // Records every modal dialog other than a message box that opens, and cancels it.
    void RefuseEveryDialog(QStringList& aTitles) {
        // The timer belongs to the frame and ends with it. Polling works here because a modal
        // dialog's own event loop delivers timer events too, so a dialog that blocks its caller is
        // still reached, within about 10 ms.
        auto* pTimer = new QTimer(m_pFrame.get());
        pTimer->setInterval(10);
        QObject::connect(pTimer, &QTimer::timeout, pTimer, [&aTitles] {
            auto* pDialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // A network wait is no question to refuse.
            if (pDialog && pDialog->objectName() != QLatin1String(CWaitDialog::kObjectName)) {
                aTitles << pDialog->windowTitle();
                pDialog->reject();
            }
        });
        pTimer->start();
    }
};

TEST_F(ClientViewTest, UnsharedAttachedDeviceShowsAvailableThenLeavesTheTreeBeforeItsServerGoesOffline) {
    ASSERT_TRUE(StartServer("storage,loopback"));
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 2);
    View().setCurrentItem(Server()->child(0));
    m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
    ASSERT_TRUE(DeviceText(0).endsWith(" [Connected]")) << DeviceText(0).toStdString();
    ASSERT_EQ(m_pPlatform->Bus().PluggedSerials().size(), 1u);
    // The name is kept without its state, so that the text expected later can be put together with
    // another state. The second device was never attached and is remembered with its state as it
    // stands.
    const QString strAttached = DeviceText(0).chopped(QStringLiteral(" [Connected]").size());
    const QString strOther = DeviceText(1);

    // The daemon cannot unshare one device on command; its end unshares every
    // device (state 6 each) and then closes the connection (state 7).
    CTreeRecorder tree(View().model());
    m_pServer->Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return Server()->text(0).endsWith(" [Offline]"); })) << m_pServer->Output();
    EXPECT_EQ(m_pServer->Wait(kWaitMs), 0);
    EXPECT_TRUE(m_pServer->WaitForLine("device 0 unshared", kWaitMs)) << m_pServer->Output();
    EXPECT_TRUE(m_pServer->WaitForLine("device 1 unshared", kWaitMs)) << m_pServer->Output();

    const QStringList& aEvents = tree.Events();
    const qsizetype nAttachedGone = tree.IndexOf("removed: " + strAttached + " [Available]");
    const qsizetype nOtherGone = tree.IndexOf("removed: " + strOther);
    // Each position is the first time the text was seen. The two removals must be at 0 or later,
    // and the server's Offline must come after both, so an Offline that never came, with -1, fails
    // as well.
    const qsizetype nServerGone = tree.IndexOf(QStringLiteral("shows: 127.0.0.1:%1 [Offline]").arg(m_nPort));
    EXPECT_GE(nAttachedGone, 0) << "given back first, then removed: " << aEvents.join(" / ").toStdString();
    EXPECT_GE(nOtherGone, 0) << aEvents.join(" / ").toStdString();
    EXPECT_GT(nServerGone, nAttachedGone) << aEvents.join(" / ").toStdString();
    EXPECT_GT(nServerGone, nOtherGone) << aEvents.join(" / ").toStdString();
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty()) << "the virtual device is unplugged";
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

TEST_F(ClientViewTest, UnshareHandledAfterTheEngineEmptiedTheSlotStillShowsTheDevicesName) {
    // The window handles the notices only after the receive thread has dealt
    // with the whole unshare, so the device's slot is empty by then.
    struct CASE {
        const char* pszWhat;
        bool bServerDetachesFirst;  // DISCONNECT_REQ and state 2, as orvex-serverd does
    };
    const CASE aCases[] = {
        {"the server detaches, frees, then unshares", true},
        {"the server only unshares", false},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        CRawBehaviour behaviour;
        // The record carries the ID 6, which the messages below use to name the device. It is an
        // ID given by the server, not a position in the tree.
        behaviour.aDevices = {MakeDeviceRecord(6, u"Vanishing Gadget")};
        CRawTestServer server(behaviour);
        MakeFrame();
        AddServerAt(server.Port());
        ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
        ASSERT_EQ(Server()->childCount(), 1);
        View().setCurrentItem(Server()->child(0));
        m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
        ASSERT_EQ(DeviceText(0), "Vanishing Gadget [Connected]") << Boxes().toStdString();
        CRawConnection* pConnection = server.WaitForClient();
        ASSERT_TRUE(pConnection);

        // Begins after the attach, so the events hold only what the unshare brings about, and the
        // checks on all events below are not disturbed by the listing.
        CTreeRecorder tree(View().model());
        if (c.bServerDetachesFirst) {
            ASSERT_TRUE(pConnection->SendDisconnectReq(6));
            ASSERT_TRUE(pConnection->SendStateChange(6, DevState_Available));
        }
        ASSERT_TRUE(pConnection->SendStateChange(6, DevState_Unshared));
        // Packets are handled in order: the answer to this ping means the unshare is done.
        ASSERT_TRUE(pConnection->Send(PType_Ping));
        ASSERT_TRUE(pConnection->WaitFor(PType_PingResp, 1, kWaitMs));
        ASSERT_TRUE(WaitUntil([&] { return Server()->childCount() == 0; }));
        // The filtered list is as long as the full one only if every event carries the name. An
        // item that showed an empty or foreign text for a moment would make it shorter.
        EXPECT_EQ(tree.Events().filter("Vanishing Gadget").size(), tree.Events().size())
            << "never without its name: " << tree.Events().join(" / ").toStdString();
        // Both cases must end alike: even when the server sends nothing but the unshare, the
        // attached device is shown as available before its item goes.
        EXPECT_EQ(tree.Events().back(), "removed: Vanishing Gadget [Available]")
            << tree.Events().join(" / ").toStdString();
        EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
        EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
        // The frame goes before the raw server of this case, which is destroyed at the end of the
        // loop body, so the client does not see that server close its connection.
        m_pFrame.reset();
    }
}

TEST_F(ClientViewTest, DeviceSharedWhileTheListIsOnItsWayKeepsOneItemForItsSlot) {
    // The server shares a device after the list request left and lists it in
    // its answer: the engine puts the notice's record in the first free slot,
    // the list then fills that slot, and the notice arrives for a slot the
    // tree already shows.
    struct CASE {
        const char* pszWhat;
        uint32_t bAvailable;
        const char16_t* pszNickName;
        bool bAutoConnect;  // marked for the device auto-connect
        bool bAttached;     // by the listing's auto-connect
        const char* pszText;
        int nImage;
    };
    // The first case has a device held by someone else, the second one that is free and marked, so
    // the listing attaches it, and the third one that is marked but held, so only a wish remains.
    const CASE aCases[] = {
        {"held elsewhere, with a nick name", 0, u"Desk Pad", false, false, "Fresh Gadget - Desk Pad [Not Available]",
         TREE_IMAGE_HELD},
        {"attached as soon as it was listed", 1, u"", true, true, "Fresh Gadget [Connected]", TREE_IMAGE_CONNECTED},
        {"held elsewhere and wished for by the listing", 0, u"", true, false, "Fresh Gadget [Not Available]",
         TREE_IMAGE_HELD},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        CTempXdgHome home;  // a fresh client profile
        DEVICE_DETAILS record = MakeDeviceRecord(9, u"Fresh Gadget");
        record.bAvailable = c.bAvailable;
        SetDetailsText(record, DetailsText::NickName, c.pszNickName);
        if (c.bAutoConnect) {
            CProfile profile(CLIENT_PROFILE_TITLE);
            // The profile is empty at this point, so a single toggle marks the device.
            ASSERT_TRUE(ToggleDeviceAutoConnect(profile, Utf16ToUtf8(GetDetailsText(record, DetailsText::InstanceId))));
        }
        CRawBehaviour behaviour;
        behaviour.aDevices = {record};
        // Keeps the raw server from answering the list request by itself; the thread below sends
        // the answer, with the notice ahead of it.
        behaviour.bAnswerDevList = false;
        CRawTestServer server(behaviour);
        // Runs beside the test because the client's request and the hand-made answer have to
        // overlap: this thread is inside AddServerAt while the other one replies. The thread
        // object is declared after the server and the record it refers to, so it is joined before
        // they are destroyed on every way out.
        std::jthread answerer([&server, &record] {
            CRawConnection* pConnection = server.WaitForClient(0, kWaitMs);
            if (!pConnection || !pConnection->WaitFor(PType_GetDevList, 1, kWaitMs)) return;
            // The order is the point of the test: the notice goes out after the request has been
            // received but before the list.
            pConnection->SendStateChange(9, DevState_Shared, &record);
            pConnection->SendDevList({record});
        });
        MakeFrame();
        AddServerAt(server.Port());
        answerer.join();
        // The notice may still be queued for the window when the listing is done. The checks below
        // count only once it has been handled.
        ASSERT_TRUE(RunPostedWork());
        ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
        SERVER_INFO* pServerInfo = View().Controller().Servers()[0].pServerInfo;
        bool bValid = true;
        // Slot 1 would be in use if the notice and the list had each taken a slot of their own.
        // Finding it empty proves that the run really produced the overlap this test is about.
        ASSERT_TRUE(View().Controller().Framework().GetDeviceSlot(pServerInfo, 1, &bValid, nullptr));
        ASSERT_FALSE(bValid) << "the notice took the slot the list filled";

        ASSERT_EQ(Server()->childCount(), 1);
        EXPECT_EQ(DeviceText(0).toStdString(), c.pszText);
        // The lookup by slot must lead to the one item in the tree; a second item for slot 0 would
        // have left the two apart.
        EXPECT_EQ(View().DeviceItem(pServerInfo, 0), Server()->child(0));
        ASSERT_EQ(ControllerDevices().size(), 1u);
        EXPECT_EQ(ControllerDevices()[0].nDeviceIndex, 0u);
        EXPECT_EQ(ControllerDevices()[0].nImage, c.nImage);
        View().setCurrentItem(Server()->child(0));
        EXPECT_EQ(Enabled(ID_CLIENT_DISCONNECT), c.bAttached) << "an attach can be undone";
        EXPECT_EQ(m_pPlatform->Bus().PluggedSerials().size(), c.bAttached ? 1u : 0u);
        // Only the third case leaves an entry: its device is marked but held, so the wish waits.
        // In the second case the attach has used it up, and in the first none was made.
        EXPECT_EQ(View().Controller().PendingConnect().Entries().size(), c.bAutoConnect && !c.bAttached ? 1u : 0u)
            << "the listing's wish stays made";

        // One unshare leaves nothing behind that still claims the slot.
        CRawConnection* pConnection = server.WaitForClient();
        ASSERT_TRUE(pConnection);
        ASSERT_TRUE(pConnection->SendStateChange(9, DevState_Unshared));
        ASSERT_TRUE(pConnection->Send(PType_Ping));
        ASSERT_TRUE(pConnection->WaitFor(PType_PingResp, 1, kWaitMs));
        ASSERT_TRUE(RunPostedWork());
        EXPECT_EQ(Server()->childCount(), 0);
        EXPECT_TRUE(ControllerDevices().empty());
        EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
        // Counts the attach requests over the whole connection. One in the second case shows that
        // the notice for the device already attached did not lead to another.
        EXPECT_EQ(pConnection->CountReceived(PType_Connect), c.bAttached ? 1u : 0u);
        EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
        m_pFrame.reset();
    }
}

TEST_F(ClientViewTest, NoticesArrivingWhileACommandAsksForAPasswordWaitUntilTheCommandHasEnded) {
    CRawBehaviour listed;
    listed.aDevices = {MakeDeviceRecord(1, u"Steady Gadget")};
    CRawTestServer first(listed);
    CRawBehaviour guarded;
    guarded.aDevices = {MakeDeviceRecord(3, u"Guarded Gadget")};
    // The second server refuses at first, which brings up the password dialog. The answer below
    // changes this before the password is sent again.
    guarded.authStatus = AuthStatus_WrongPassword;
    CRawTestServer second(guarded);
    MakeFrame();
    AddServerAt(first.Port());
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(DeviceText(0), "Steady Gadget [Available]");
    CRawConnection* pFirst = first.WaitForClient();
    ASSERT_TRUE(pFirst);

    // Starts once the first server is listed, so an empty event list during the dialog means that
    // nothing in the tree has moved.
    CTreeRecorder tree(View().model());
    QStringList aWhileAsked;
    QStringList aShownWhileAsked;
    bool bAsked = false;
    // Runs inside the password dialog's own loop, nested in the command that adds the second
    // server. It can refer to the test's locals because that command has ended before the helper
    // returns.
    AddServerAnsweringPassword(second.Port(), [&](CAuthDlg* pAuth) {
        bAsked = true;
        // The listed server unshares its device and shares another; both
        // notices reach the window while the dialog's own loop runs.
        const DEVICE_DETAILS newcomer = MakeDeviceRecord(2, u"Newcomer");
        // Answered whatever happens: an assertion here would leave the dialog open.
        EXPECT_TRUE(pFirst->SendStateChange(1, DevState_Unshared));
        EXPECT_TRUE(pFirst->SendStateChange(2, DevState_Shared, &newcomer));
        // Packets are handled in order: the answer to this ping means both were posted.
        EXPECT_TRUE(pFirst->Send(PType_Ping));
        EXPECT_TRUE(pFirst->WaitFor(PType_PingResp, 1, kWaitMs));
        EXPECT_TRUE(RunPostedWork());
        // Copied after the posted notices have had their turn in the dialog's loop. An empty copy
        // thus shows that they were held back, not that they had yet to arrive.
        aWhileAsked = tree.Events();
        for (int i = 0; i < Server(0)->childCount(); ++i) aShownWhileAsked << Server(0)->child(i)->text(0);
        if (CRawConnection* pSecond = second.WaitForClient())
            pSecond->ChangeBehaviour([](CRawBehaviour& b) { b.authStatus = AuthStatus_Accepted; });
        // Accepting comes last: the server's new behaviour must be in place before the client
        // tries the password.
        pAuth->PasswordEdit()->setText("let me in");
        pAuth->accept();
    });
    // Without the dialog the lambda never ran, and the empty lists compared below would prove
    // nothing.
    ASSERT_TRUE(bAsked);
    EXPECT_TRUE(aWhileAsked.isEmpty()) << aWhileAsked.join(" / ").toStdString();
    EXPECT_EQ(aShownWhileAsked.join(" / ").toStdString(), "Steady Gadget [Available]");
    ASSERT_EQ(View().RootItem()->childCount(), 2) << Boxes().toStdString();
    EXPECT_EQ(Server(1)->childCount(), 1);

    ASSERT_TRUE(WaitUntil([&] {
        return Server(0)->childCount() == 1 && Server(0)->child(0)->text(0) == "Newcomer [Available]";
    })) << tree.Events().join(" / ").toStdString();
    const QStringList& aEvents = tree.Events();
    const qsizetype nSecondListed = tree.IndexOf("shows: Guarded Gadget [Available]");
    const qsizetype nUnshared = tree.IndexOf("removed: Steady Gadget [Available]");
    const qsizetype nShared = tree.IndexOf("shows: Newcomer [Available]");
    EXPECT_GE(nSecondListed, 0) << aEvents.join(" / ").toStdString();
    // The positions fix the whole order: first the device listed by the command, then the removal,
    // then the newcomer. As the earlier ones are shown to exist, a missing later event, with -1,
    // fails too.
    EXPECT_GT(nUnshared, nSecondListed) << "after the command: " << aEvents.join(" / ").toStdString();
    EXPECT_GT(nShared, nUnshared) << "in the order they came: " << aEvents.join(" / ").toStdString();
    ASSERT_EQ(ControllerDevices(0).size(), 1u);
    EXPECT_EQ(ControllerDevices(0)[0].strText, "Newcomer [Available]");
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

TEST_F(ClientViewTest, LabelIsCutAt259UnitsWithoutSplittingACharacter) {
    // One character but two UTF-16 units, so a cut by units can fall between its halves.
    const std::u16string strFace = u"\U0001F600";  // outside the basic plane: a surrogate pair
    struct CASE {
        const char* pszWhat;
        std::u16string strDescription;
        std::u16string strNickName;
        std::u16string strLabel;
    };
    // The label is description, " - " and nick name, cut at 259 units. First case: 258 + 2 is 260,
    // the cut would split the pair, and 258 units remain. Second: 257 + 2 is exactly 259, so the
    // pair stays and the nick name is lost. Third: 255 + 3 is 258, the pair would need units 259
    // and 260, and the label ends after the dash and its space.
    const CASE aCases[] = {
        // 260 units: the description fills its field, without a terminator.
        {"a pair across the cut goes whole", std::u16string(258, u'a') + strFace, u"Desk", std::u16string(258, u'a')},
        {"a pair that ends at the cut stays", std::u16string(257, u'b') + strFace, u"Desk",
         std::u16string(257, u'b') + strFace},
        {"a cut inside the nick name", std::u16string(255, u'c'), strFace + u"x", std::u16string(255, u'c') + u" - "},
    };
    CRawBehaviour behaviour;
    for (size_t i = 0; i < std::size(aCases); ++i) {
        DEVICE_DETAILS record = MakeDeviceRecord(static_cast<uint8_t>(i + 1), u"");
        // Written unit by unit, since the first description fills all the units of its field and
        // the exact layout matters here.
        WriteTextField(record, DetailsText::DeviceDesc, aCases[i].strDescription);
        WriteTextField(record, DetailsText::NickName, aCases[i].strNickName);
        behaviour.aDevices.push_back(record);
    }
    CRawTestServer server(behaviour);
    MakeFrame();
    AddServerAt(server.Port());
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), static_cast<int>(std::size(aCases)));
    for (size_t i = 0; i < std::size(aCases); ++i) {
        const CASE& c = aCases[i];
        SCOPED_TRACE(c.pszWhat);
        const QString strText = DeviceText(static_cast<int>(i));
        EXPECT_TRUE(QStringView(strText).isValidUtf16());
        // Half a pair that went through a conversion to UTF-8 would come back as the replacement
        // character, which is valid UTF-16. The check for validity alone would therefore miss it.
        EXPECT_FALSE(strText.contains(QChar::ReplacementCharacter));
        EXPECT_TRUE(strText.endsWith(" [Available]")) << strText.toStdString();
        // The state follows after the cut: the limit applies to description and nick name only, so
        // the text shown can be longer than 259 units.
        EXPECT_EQ(strText.toStdString(), (QString::fromStdU16String(c.strLabel) + " [Available]").toStdString());
        const std::string& strUtf8 = ControllerDevices()[i].strText;
        // Invalid bytes would turn into replacement characters on the way to QString, and the text
        // converted back would differ from the original.
        EXPECT_EQ(QString::fromUtf8(strUtf8).toStdString(), strUtf8) << "valid UTF-8";
    }
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

TEST_F(ClientViewTest, ServerThatRefusesAListedClientIsRemovedWithPermissionDenied) {
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(4, u"Refusing Gadget")};
    CRawTestServer server(behaviour);
    MakeFrame();
    AddServerAt(server.Port());
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 1);
    CRawConnection* pConnection = server.WaitForClient();
    ASSERT_TRUE(pConnection);

    // The refusal comes on a connection that is already listed, not in answer to the first
    // contact.
    ASSERT_TRUE(pConnection->Send(PType_ConnReject));
    ASSERT_TRUE(WaitUntil([&] { return View().RootItem()->childCount() == 0; }));
    // The item may go before the box is recorded, so each has a wait of its own. The exact count
    // follows, because only one box may appear.
    ASSERT_TRUE(WaitUntil([&] { return m_boxes.Count() > 0; }));
    ASSERT_EQ(m_boxes.Count(), 1u) << Boxes().toStdString();
    EXPECT_EQ(m_boxes.Records()[0].strText,
              QStringLiteral("Permission denied by server\n\n127.0.0.1:%1: refused by the server's IP filter.")
                  .arg(server.Port()));
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, &View());
    EXPECT_TRUE(pConnection->WaitForClose()) << "the connection is dropped";
    EXPECT_FALSE(View().HasServers());
}

TEST_F(ClientViewTest, ServerThatCallsBackIsListedUnderItsAddressWithoutPasswordOrAutoConnectAndKeptAlive) {
    // The device is marked for auto-connect and the server has a password:
    // neither matters for a server that made the connection itself.
    std::string strInstanceId;
    {
        // A first server is started only to learn the device's instance ID from its output. It
        // uses the same home and the same simulated device as the real one, and the mark in the
        // client's profile has to exist before that one connects.
        CChildProcess probe({ORVEX_SERVERD_PATH, "--simulate=loopback", "--port=0"}, ServerEnvironment(m_serverHome));
        const std::optional<std::string> listed = probe.WaitForLine("device 0 listed: ", kWaitMs);
        ASSERT_TRUE(listed) << probe.Output();
        strInstanceId = ListedInstanceId(*listed);
        // Ended at once so that the probe is out of the way before the password is written and the
        // real server starts in the same home.
        probe.Signal(SIGKILL);
    }
    {
        CProfile profile(CLIENT_PROFILE_TITLE);
        ASSERT_TRUE(ToggleDeviceAutoConnect(profile, strInstanceId));
    }
    InHome(m_serverHome, [] {
        CProfile profile("Orvex-Server");
        EXPECT_TRUE(WritePasswordSetting(profile, true, u"open sesame"));
    });
    MakeFrame(ShortKeepAlive);
    QStringList aDialogs;
    CClosedPort port;
    // The port is given up before the client waits on it, since the client has to bind it itself.
    const int nWaitPort = port.Release();
    ASSERT_TRUE(WaitForCallBack(nWaitPort));
    // Starts only after the wait is set up. The dialog that asks for the port is modal as well,
    // and this timer could otherwise cancel it.
    RefuseEveryDialog(aDialogs);

    ASSERT_TRUE(StartServer("loopback", {"--connect=127.0.0.1:" + std::to_string(nWaitPort)}));
    ASSERT_TRUE(m_pServer->WaitForLine("connected to client 127.0.0.1:" + std::to_string(nWaitPort), kWaitMs))
        << m_pServer->Output();
    ASSERT_TRUE(WaitUntil([&] { return View().RootItem()->childCount() == 1 && Server()->childCount() == 1; }))
        << Boxes().toStdString();
    EXPECT_EQ(Server()->text(0), "127.0.0.1");
    // The port the client listened on is nWaitPort, and the server's end has one chosen by the
    // system; neither is shown as the server's port.
    EXPECT_EQ(PortOf(0), 4540u) << "a server that called back is kept under the default port";
    EXPECT_TRUE(DeviceText(0).endsWith(" [Available]")) << DeviceText(0).toStdString();
    // The mark in the profile is there and the device is free, so an auto-connect would have left
    // a line here.
    EXPECT_EQ(m_pServer->CountLines(" attached by "), 0u) << m_pServer->Output();
    EXPECT_TRUE(aDialogs.isEmpty()) << aDialogs.join("|").toStdString();
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();

    // The connection stays open but the server stops answering: only the keep-alive notices.
    m_pServer->Signal(SIGSTOP);
    // A stopped process keeps its sockets open, so no close reaches the client. Offline can only
    // follow from unanswered pings, with the short rounds set by ShortKeepAlive.
    EXPECT_TRUE(WaitUntil([&] { return Server()->text(0) == "127.0.0.1 [Offline]"; }));
    EXPECT_EQ(m_boxes.Count(), 0u) << "a lost server is told without a box: " << Boxes().toStdString();
}

TEST_F(ClientViewTest, KeepAliveRunsForServersAddedOrCallingBackButNotForThoseOfTheStartUp) {
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(1, u"Quiet Gadget")};
    CRawTestServer atStartUp(behaviour), added(behaviour);
    {
        CProfile profile(CLIENT_PROFILE_TITLE);
        // Written before MakeFrame, because the frame contacts the listed servers while it starts
        // up.
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.1", atStartUp.Port(), 1));
    }
    MakeFrame(ShortKeepAlive);
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    AddServerAt(added.Port());
    CClosedPort port;
    const int nWaitPort = port.Release();
    ASSERT_TRUE(WaitForCallBack(nWaitPort));
    // Plays a server that calls the client: here the test opens the connection to the port the
    // client listens on.
    std::unique_ptr<CRawConnection> pCalling = CRawTestServer::Call(static_cast<uint16_t>(nWaitPort), behaviour);
    ASSERT_TRUE(pCalling);
    ASSERT_TRUE(WaitUntil([&] { return View().RootItem()->childCount() == 3; })) << Boxes().toStdString();
    // Fixes the order that the indexes below rely on: 0 is the server of the start-up, 1 the one
    // added by hand, 2 the one that called back.
    EXPECT_EQ(ListedPorts(), (std::vector<uint32_t>{atStartUp.Port(), added.Port(), 4540u}));

    CRawConnection* pStartUp = atStartUp.WaitForClient();
    CRawConnection* pAdded = added.WaitForClient();
    ASSERT_TRUE(pStartUp && pAdded);
    ASSERT_TRUE(pAdded->WaitFor(PType_Ping, 3, kWaitMs));
    ASSERT_TRUE(pCalling->WaitFor(PType_Ping, 3, kWaitMs));
    // Checked only after the other two have had three pings each. The start-up connection is the
    // oldest, so it has had at least as much time to get one.
    EXPECT_EQ(pStartUp->CountReceived(PType_Ping), 0u) << "connected first, yet never pinged";

    // Unanswered pings: the two with a keep-alive go offline, without a box; the other stays online.
    for (CRawConnection* pConnection : {pStartUp, pAdded, pCalling.get()})
        pConnection->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerPing = false; });
    auto offline = [&](int n) { return Server(n)->text(0).endsWith(" [Offline]"); };
    ASSERT_TRUE(WaitUntil([&] { return offline(1) && offline(2); }));
    EXPECT_FALSE(offline(0));
    EXPECT_EQ(ListedPorts(), (std::vector<uint32_t>{atStartUp.Port(), added.Port(), 4540u}));
    EXPECT_TRUE(pAdded->WaitForClose());
    EXPECT_TRUE(pCalling->WaitForClose());
    // The connection itself is looked at as well as the label: the server without a keep-alive has
    // stopped answering pings too, yet its connection is kept.
    EXPECT_FALSE(pStartUp->PeerClosed());
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

TEST_F(ClientViewTest, StartUpContactsOnlyTheEnabledEntriesOfAListWithASizeAndSkipsTheUnreachable) {
    enum ETarget { kFirst, kSecond, kUnreachable };
    struct ENTRY {
        ETarget eTarget;
        uint32_t bEnabled;
    };
    struct CASE {
        const char* pszWhat;
        std::optional<uint32_t> nSize;  // none: the value is missing
        std::vector<ENTRY> aEntries;
        std::vector<ETarget> aListed;
    };
    // The first two cases write a valid, enabled entry and still expect no server, since a missing
    // size or a size of 0 makes the list empty. The last one names the second server first, so the
    // tree must follow the order of the profile and not that of the servers' creation.
    const CASE aCases[] = {
        {"no list size", std::nullopt, {{kFirst, 1}}, {}},
        {"list size 0", 0u, {{kFirst, 1}}, {}},
        {"an entry switched off", 2u, {{kFirst, 0}, {kSecond, 1}}, {kSecond}},
        {"an unreachable entry", 2u, {{kUnreachable, 1}, {kSecond, 1}}, {kSecond}},
        {"both enabled, in order", 2u, {{kSecond, 1}, {kFirst, 1}}, {kSecond, kFirst}},
    };
    CRawBehaviour behaviour;
    behaviour.aDevices = {MakeDeviceRecord(2, u"Listed Gadget")};
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        CTempXdgHome home;  // a fresh client profile
        // New servers for each case, so their client counts start at 0 and tell exactly who was
        // contacted in this one.
        CRawTestServer first(behaviour), second(behaviour);
        // Stays bound for the whole case, so no other program can begin to listen on the port and
        // make the entry reachable.
        CClosedPort unreachable;
        const uint32_t aPorts[] = {first.Port(), second.Port(), static_cast<uint32_t>(unreachable.Port())};
        {
            CProfile profile(CLIENT_PROFILE_TITLE);
            if (c.nSize) profile.WriteInt("Server AutoConnect List", "AutoConn List Size", *c.nSize);
            for (size_t n = 0; n < c.aEntries.size(); ++n) {
                // Sections are numbered from 0 in list order: with two entries they are "Server#0"
                // and "Server#1".
                const std::string strSection = "Server#" + std::to_string(n);
                profile.WriteString(strSection, "Name", "127.0.0.1");
                profile.WriteInt(strSection, "Port", aPorts[c.aEntries[n].eTarget]);
                profile.WriteInt(strSection, "AutoConnect Enabled", c.aEntries[n].bEnabled);
            }
        }
        // The recorder belongs to the fixture and outlives each case; cleared here, the count
        // below covers this case alone.
        m_boxes.Clear();
        MakeFrame();
        // The start-up ran in the view's first update: every listed server answered by now.
        std::vector<uint32_t> aExpected;
        for (ETarget eTarget : c.aListed) aExpected.push_back(aPorts[eTarget]);
        EXPECT_EQ(ListedPorts(), aExpected);
        const auto isListed = [&](ETarget e) { return std::find(c.aListed.begin(), c.aListed.end(), e) != c.aListed.end(); };
        // The tree alone would not show a server that was contacted and then dropped, so the
        // servers are asked as well: an entry that is off must not see a connection at all.
        EXPECT_EQ(first.ClientCount(), isListed(kFirst) ? 1u : 0u);
        EXPECT_EQ(second.ClientCount(), isListed(kSecond) ? 1u : 0u);
        for (int i = 0; i < View().RootItem()->childCount(); ++i) EXPECT_EQ(Server(i)->childCount(), 1);
        EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
        m_pFrame.reset();
    }
}

TEST_F(ClientViewTest, ListedDeviceHeldElsewhereAtStartUpIsAttachedByItselfWhenFreed) {
    ASSERT_TRUE(StartServer("loopback"));
    const std::optional<std::string> listed = m_pServer->WaitForLine("device 0 listed: ", 0);
    ASSERT_TRUE(listed);
    const std::string strInstanceId = ListedInstanceId(*listed);
    // Another client process takes the device first. The test goes on only after the server has
    // reported that attach, so the frame is sure to find the device held.
    auto pOther = StartOtherClient({"--server=127.0.0.1:" + std::to_string(m_nPort), "--simulate", "--attach=all"});
    ASSERT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs)) << pOther->Output();
    {
        CProfile profile(CLIENT_PROFILE_TITLE);
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.1", static_cast<uint32_t>(m_nPort), 1));
        ASSERT_TRUE(ToggleDeviceAutoConnect(profile, strInstanceId));
    }
    MakeFrame();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 1);
    EXPECT_TRUE(DeviceText(0).endsWith(" [Not Available]")) << DeviceText(0).toStdString();
    // The menu command works on the current item, so the check mark tested below belongs to this
    // device.
    EXPECT_EQ(View().currentItem(), Server()->child(0)) << "the wish is made on the selected item";
    ASSERT_EQ(View().Controller().PendingConnect().Entries().size(), 1u);
    EXPECT_TRUE(View().Controller().PendingConnect().IsConnectWhenAvailable(strInstanceId));
    View().UpdateCommandStates();
    EXPECT_TRUE(m_pFrame->Action(ID_CLIENT_CONNECT_WHEN_AVAILABLE)->isChecked());

    // The other client ends in an orderly way, which frees its device; this client then has to act
    // without any command from the test.
    pOther->Signal(SIGTERM);
    EXPECT_EQ(pOther->Wait(kWaitMs), 0) << pOther->Output();
    ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
    EXPECT_TRUE(View().Controller().PendingConnect().Entries().empty()) << "the wish is fulfilled once";
    // The server's own line may come a moment after the client has its answer.
    const int nFreed = m_pServer->IndexOf("device 0 available");
    ASSERT_GE(nFreed, 0) << m_pServer->Output();
    // The search starts after the line that reports the device free. From the beginning it would
    // find the other client's attach and pass without a second one.
    EXPECT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs, static_cast<size_t>(nFreed) + 1))
        << m_pServer->Output();
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

// A folder on PATH that holds a fake "hh" (or nothing), and the program file the document is named after.
class ClientViewHelpTest : public ClientViewTest {
protected:
    void SetUp() override {
        ClientViewTest::SetUp();
        const char* pszPath = std::getenv("PATH");
        m_strSavedPath = pszPath ? pszPath : "";
        // PATH holds nothing but the temporary folder, so a viewer installed on the machine is
        // never found. This changes the whole test process, so TearDown has to put the old value
        // back.
        setenv("PATH", m_bin.Path().c_str(), 1);
        std::ofstream(m_program.File("Orvex.chm.html")) << "<html></html>";
    }
    void TearDown() override {
        ClientViewTest::TearDown();
        setenv("PATH", m_strSavedPath.c_str(), 1);
    }
    // Notes each start with its argument, then waits to be ended.
    void AddViewer() {
        const std::string strFile = m_bin.File("hh");
        // The note is appended, so two starts would leave two lines. The script then replaces
        // itself with sleep, which keeps the process ID but changes the name from "hh" to "sleep".
        // PATH is set for that command because the one inherited from the test leads only to the
        // temporary folder.
        std::ofstream(strFile) << "#!/bin/sh\necho \"hh $1\" >> '" << m_bin.File("starts")
                               << "'\nPATH=/usr/bin:/bin exec sleep 30\n";
        // A new file is not executable; without this the viewer could not be started.
        std::filesystem::permissions(strFile, std::filesystem::perms::owner_all);
    }
    std::string Starts() { return ReadWholeFile(m_bin.File("starts")); }
    // Looks for both names, since the same process is "hh" until the script replaces itself and
    // "sleep" afterwards.
    static std::vector<pid_t> Viewers() { return ChildrenNamed({"hh", "sleep"}); }
    void MakeHelpFrame(const std::string& strProgramName) {
        MakeFrame([this, strProgramName](CClientViewOptions& options) {
            // Only the folder and the name matter here: the program file itself is not created,
            // while the document lies beside where it would be.
            options.strProgramPath = QString::fromStdString(m_program.File(strProgramName));
        });
    }

    CTempDir m_bin;
    CTempDir m_program;
    std::string m_strSavedPath;
};

// QProcess starts the viewer with clone(CLONE_VM | CLONE_VFORK); the race
// detector keeps its books for that child in this process's memory and is
// lost for the rest of the process. So the one test that starts a viewer runs
// again, alone, in a process of its own, and its verdict is that process's.
constexpr const char* kViewerProcessEnvironment = "ORVEX_TEST_HELP_VIEWER_PROCESS";

TEST_F(ClientViewHelpTest, HelpStartsOneViewerOnTheProgramsDocumentAndEndsItWithTheProgram) {
    // Without the variable this is the outer run: it starts the same test in a new process and
    // returns with its verdict. The inner run finds the variable set and goes on below, so it does
    // not start a further process.
    if (!std::getenv(kViewerProcessEnvironment)) {
        char szSelf[PATH_MAX] = {};
        // readlink writes no terminator. The buffer is zeroed and one byte shorter is offered, so
        // the path always ends with a zero.
        ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof szSelf - 1), 0);
        const std::string strTest = std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                                    "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CChildProcess alone({szSelf, "--gtest_filter=" + strTest}, {{kViewerProcessEnvironment, "1"}});
        EXPECT_EQ(alone.Wait(kWaitMs), 0) << alone.Output();
        // A run whose filter matches no test also exits with 0, so the exit code is not enough;
        // this line shows that one test really ran.
        EXPECT_TRUE(alone.WaitForLine("[  PASSED  ] 1 test", 0)) << alone.Output();
        return;
    }
    AddViewer();
    MakeHelpFrame("Orvex-Client");
    ASSERT_TRUE(Viewers().empty());
    m_pFrame->Action(ID_CLIENT_HELP)->trigger();
    EXPECT_TRUE(View().Help().IsViewerRunning());
    const std::vector<pid_t> aFirst = Viewers();
    EXPECT_EQ(aFirst.size(), 1u);
    // A second command while it runs starts nothing: the same viewer is the
    // only one (a new start would be a child by now).
    m_pFrame->Action(ID_CLIENT_HELP)->trigger();
    // Compares the process IDs, not just their number: a viewer ended and started anew would also
    // be one process, but another one.
    EXPECT_EQ(Viewers(), aFirst);
    // The viewer exists before its script has written the note, so the file is waited for. The
    // comparison with a single line then also shows that there was just one start.
    ASSERT_TRUE(WaitUntil([&] { return !Starts().empty(); }));
    EXPECT_EQ(Starts(), "hh " + m_program.File("Orvex.chm.html") + "\n");
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();

    m_pFrame->close();
    m_pFrame.reset();
    // Ended viewers that have not been waited for are left out by ChildrenNamed, so this holds as
    // soon as the process has stopped running.
    EXPECT_TRUE(Viewers().empty()) << "the viewer ends with the program";
}

TEST_F(ClientViewHelpTest, HelpWithoutAViewerOpensTheDocumentInTheBuiltInViewer) {
    // AddViewer is not called, so the folder on PATH has no "hh" in it and the start of a program
    // has nothing to find.
    MakeHelpFrame("Orvex-Client");
    m_pFrame->Action(ID_CLIENT_HELP)->trigger();
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
    EXPECT_TRUE(View().Help().IsViewerRunning());
    EXPECT_NE(View().Help().BuiltInViewer(), nullptr);
    EXPECT_TRUE(Viewers().empty()) << "no program was started";
    m_pFrame.reset();
}

TEST_F(ClientViewHelpTest, HelpThatCannotStartSaysSoWithTheWarningIcon) {
    struct CASE {
        const char* pszWhat;
        bool bViewer;
        const char* pszProgram;
    };
    const CASE aCases[] = {
        {"a program name without a dash", true, "OrvexClient"},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // A working viewer is put on PATH, so the failure can come only from the program name:
        // "Orvex-Client" leads to "Orvex.chm.html", while "OrvexClient" has no dash to mark where
        // the document's name ends.
        if (c.bViewer) AddViewer();
        m_boxes.Clear();
        MakeHelpFrame(c.pszProgram);
        m_pFrame->Action(ID_CLIENT_HELP)->trigger();
        ASSERT_EQ(m_boxes.Count(), 1u);
        EXPECT_EQ(m_boxes.Records()[0].strText, "Failed to launch the help file");
        EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
        EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");
        EXPECT_EQ(m_boxes.Records()[0].pOwner, &View());
        EXPECT_FALSE(View().Help().IsViewerRunning());
        EXPECT_TRUE(Viewers().empty());
        m_pFrame.reset();
    }
}

// With encryption on, a server's new certificate is shown once with its
// fingerprint: no refuses the server and pins nothing, yes pins it; the
// server's properties then say the connection is encrypted and by which certificate.
TEST_F(ClientViewTest, AServersCertificateIsAskedAboutOnceAndShownInItsProperties) {
    ASSERT_TRUE(StartServer("loopback", {"--tls=required"}));
    const std::optional<std::string> certLine = m_pServer->WaitForLine(", certificate ", 0);
    ASSERT_TRUE(certLine) << m_pServer->Output();
    // Takes the fingerprint from its "SHA256:" prefix to the end of the line, in the same form in
    // which the question, the profile and the properties are expected to give it.
    const std::string strCert = certLine->substr(certLine->find("SHA256:"));
    CProfile profile(CLIENT_PROFILE_TITLE);
    ASSERT_TRUE(profile.WriteInt(PROFILE_SECTION_CLIENT_TLS, PROFILE_VALUE_TLS_MODE, 1));
    MakeFrame();

    // The answer is queued before the command, because the question comes up while AddServer is
    // still running.
    m_boxes.PushAnswer(EMessageAnswer::No);
    AddServer();
    // The first record is the question, the second the message about the refused server; both are
    // read by position below.
    ASSERT_GE(m_boxes.Count(), 2u) << Boxes().toStdString();
    EXPECT_EQ(m_boxes.Records()[0].eButtons, EMessageButtons::YesNo);
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains(QString::fromStdString(strCert))) << Boxes().toStdString();
    EXPECT_TRUE(m_boxes.Records()[1].strText.contains("which is not trusted")) << Boxes().toStdString();
    // An empty result means that no fingerprint is stored for this address, so the next attempt
    // has to ask again.
    EXPECT_EQ(profile.GetString(PROFILE_SECTION_TRUSTED_SERVERS, "127.0.0.1"), "");
    EXPECT_EQ(View().RootItem()->childCount(), 0) << "a refused server is not listed";

    m_boxes.Clear();
    m_boxes.PushAnswer(EMessageAnswer::Yes);
    AddServer();
    // The fingerprint is stored under the address alone, without the port.
    EXPECT_EQ(profile.GetString(PROFILE_SECTION_TRUSTED_SERVERS, "127.0.0.1"), strCert) << Boxes().toStdString();
    ASSERT_TRUE(Server()) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 1) << Boxes().toStdString();
    View().setCurrentItem(Server());
    ASSERT_TRUE(Enabled(ID_CLIENT_PROPERTIES));
    // Drops what was recorded while the server was added, so the one box counted below is the
    // properties box.
    m_boxes.Clear();
    m_pFrame->Action(ID_CLIENT_PROPERTIES)->trigger();
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains("Connection: encrypted (TLS 1.3)")) << Boxes().toStdString();
    EXPECT_TRUE(m_boxes.Records()[0].strText.contains(QString::fromStdString("Certificate: " + strCert)));
}

TEST_F(ClientViewTest, PropertiesShowTheSelectedDevicesRecord) {
    ASSERT_TRUE(StartServer("loopback"));
    const std::optional<std::string> listed = m_pServer->WaitForLine("device 0 listed: ", 0);
    const std::optional<std::string> shared = m_pServer->WaitForLine("device 0 shared as id ", 0);
    ASSERT_TRUE(listed && shared);
    MakeFrame();
    AddServer();
    ASSERT_EQ(View().RootItem()->childCount(), 1) << Boxes().toStdString();
    ASSERT_EQ(Server()->childCount(), 1);
    View().setCurrentItem(Server()->child(0));
    ASSERT_TRUE(Enabled(ID_CLIENT_PROPERTIES));

    std::map<int, QString> fields;
    QWidget* pOwner = nullptr;
    // The fields are copied while the dialog is open, because it is finished once the trigger
    // returns. If another dialog came up, the assertion would leave only this lambda, and the
    // empty map is noticed after the trigger.
    WhenDialogOpens([&](QDialog* pDialog) {
        auto* pProperties = qobject_cast<client::CDevicePropertiesDlg*>(pDialog);
        ASSERT_TRUE(pProperties) << pDialog->windowTitle().toStdString();
        for (int nControl : {1007, 1009, 1011, 1012, 1015, 1017, 1019}) fields[nControl] = pProperties->FieldText(nControl);
        pOwner = pDialog->parentWidget();
        pDialog->accept();
    });
    m_pFrame->Action(ID_CLIENT_PROPERTIES)->trigger();
    ASSERT_FALSE(fields.empty()) << "the dialog opened";
    EXPECT_EQ(pOwner, &View());
    // The ID is the last word of the server's line, so it is taken from after the last space: a
    // line ending in "shared as id 5" gives "5".
    EXPECT_EQ(fields[1007].toStdString(), shared->substr(shared->rfind(' ') + 1));
    EXPECT_EQ(fields[1012].toStdString(), ListedDescription(*listed));
    EXPECT_EQ(fields[1017].toStdString(), ListedInstanceId(*listed));
    EXPECT_TRUE(fields[1009].startsWith("USB\\VID_")) << fields[1009].toStdString();
    EXPECT_TRUE(fields[1011].startsWith("USB\\Class_")) << fields[1011].toStdString();
    EXPECT_EQ(fields[1019], "--") << "no nick name";
    EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
}

}  // namespace
}  // namespace orvex::test
