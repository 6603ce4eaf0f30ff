/*
 * Drives COrvexServerView on a simulated machine with the command ids of its menus, and checks
 * tree items, images, enabled commands, message boxes and the engine's state. Start() builds the
 * view and lets automatic shares finish; Select() and ShareSelected() then share a device, and a
 * raw protocol client from Client() can attach to it. Finished jobs and the machine's
 * notifications come in through the event queue, so the helpers pump events before a test looks.
 * Profile values meant for the start are written before Start(), and answers to questions are
 * pushed before the command that asks.
 */
#include "server/app/OrvexServerView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "common/widgets/MessageBoxes.h"
#include "server/app/ServerResources.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/server/app/ServerAppTestSupport.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// The view is declared last and so destroyed first: it works on the platform in m_server, and its
// command enabler writes to m_mapEnabled.
class OrvexServerViewTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    // Some tests end with a device still shared. Destroying the view has to give it back, which
    // the count read afterwards confirms.
    void TearDown() override {
        m_pView.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }

    // The enabler is installed before OnInitialUpdate so that the command states set during the
    // first fill are recorded too. The pumping then lets automatic shares run to their end, and
    // Settle takes in the notifications they caused.
    COrvexServerView& Start(const SERVER_FRAMEWORK_OPTIONS& options = FastServerOptions()) {
        m_pView = std::make_unique<COrvexServerView>(m_server.Platform(), options);
        m_pView->SetCommandEnabler([this](int nCommandId, bool bEnabled) { m_mapEnabled[nCommandId] = bEnabled; });
        m_pView->OnInitialUpdate();
        ProcessEventsUntil([&] { return !AnyJobPending(); });
        Settle();
        return *m_pView;
    }
    // An item's bSharePending is set while its share job runs. The job's end is taken in through
    // the event queue, so callers have to pump events between two calls rather than just repeat
    // them.
    bool AnyJobPending() {
        for (const DEV_INFO& item : m_pView->Controller().Items())
            if (item.bSharePending) return true;
        return false;
    }
    // The machine's notifications reach the view through its event queue.
    void Settle() {
        // The wait comes first: pumping before it would leave notifications that arrive during the
        // wait in the queue.
        m_server.Machine().WaitForNotifications();
        ProcessPendingEvents();
    }
    // Takes the device's list index, not its row in the tree; the two differ once a device has
    // come back as a new item. The device commands act on the item made current here. If it is
    // missing, the ASSERT leaves this helper but not the test.
    void Select(int32_t nDevIndex) {
        QTreeWidgetItem* pItem = m_pView->DeviceItem(nDevIndex);
        ASSERT_NE(pItem, nullptr) << nDevIndex;
        m_pView->setCurrentItem(pItem);
    }
    // Returns when the job has ended, whether the share worked or not; the test of failed shares
    // relies on that, so success has to be checked by the caller.
    void ShareSelected() {
        m_pView->OnCommand(ID_DEVICE_SHARE);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !AnyJobPending(); }));
        Settle();
    }
    QString Text(int32_t nDevIndex) {
        QTreeWidgetItem* pItem = m_pView->DeviceItem(nDevIndex);
        // A missing item gives a readable mismatch in the test's output instead of a null access.
        return pItem ? pItem->text(0) : QStringLiteral("<no item>");
    }
    // Cuts the state off at the last " [", so "Corvid Loopback Device [Shared]" gives "Corvid
    // Loopback Device". Without a bracket lastIndexOf is -1, and left(-1) returns the whole text.
    QString DeviceLabel0() { return Text(0).left(Text(0).lastIndexOf(" [")); }
    int Image(int32_t nDevIndex) { return COrvexServerView::ImageOf(m_pView->DeviceItem(nDevIndex)); }
    // Stores settings for a device as if saved in an earlier run, so it is called before Start().
    // They are keyed by instance id, which a throwaway device of the same kind supplies. The
    // record is zeroed first, leaving the fields not set here empty.
    void SaveOptions(Kind eKind, const std::u16string& strNick, uint32_t bAutoShare, uint32_t bDenySharing) {
        DEVICE_DETAILS record;
        std::memset(&record, 0, sizeof(record));
        SetDetailsText(record, DetailsText::InstanceId,
                       sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(eKind)));
        SetDetailsText(record, DetailsText::NickName, strNick);
        record.bAutoShare = bAutoShare;
        record.bDenySharing = bDenySharing;
        CProfile profile(SERVER_PROFILE_TITLE);
        CDeviceSettingsCache(profile).SaveDeviceSettings(record);
    }
    std::unique_ptr<CRawProtocolClient> Client() {
        auto client = std::make_unique<CRawProtocolClient>();
        CServerFramework& framework = m_pView->Controller().Framework();
        // Connect can succeed on the client's side before the server has registered the
        // connection. Waiting for the count to rise above its earlier value makes sure the server
        // knows this client before the test changes anything.
        const size_t nBefore = framework.GetConnectionCount();
        EXPECT_TRUE(client->Connect(framework.WaitUntilListening(10000)));
        EXPECT_TRUE(WaitUntil([&] { return framework.GetConnectionCount() > nBefore; }));
        return client;
    }

    CMessageBoxRecorder m_boxes;
    CSimServer m_server;
    std::map<int, bool> m_mapEnabled;
    std::unique_ptr<COrvexServerView> m_pView;
};

TEST_F(OrvexServerViewTest, RootNamesTheMachineAndItsPortAndDevicesFollowInListOrder) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    char szHost[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // is cut.
    gethostname(szHost, sizeof(szHost) - 1);
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, 4711);
    COrvexServerView& view = Start();
    ASSERT_NE(view.RootItem(), nullptr);
    EXPECT_EQ(view.RootItem()->text(0), QStringLiteral("My Computer (\\\\%1 : 4711)").arg(szHost));
    EXPECT_EQ(COrvexServerView::ImageOf(view.RootItem()), TREE_IMAGE_MACHINE);
    // The root stands for the machine and not for a device, hence the index -1.
    EXPECT_EQ(COrvexServerView::DevIndexOf(view.RootItem()), -1);
    ASSERT_EQ(view.RootItem()->childCount(), 2);
    EXPECT_EQ(view.RootItem()->child(0)->text(0), "Corvid Loopback Device");
    EXPECT_EQ(view.RootItem()->child(1)->text(0), "Elmfield Flash Disk");
    EXPECT_TRUE(view.RootItem()->isExpanded());
    // After the start the first device is selected, not the root.
    EXPECT_EQ(view.currentItem(), view.RootItem()->child(0));
    EXPECT_EQ(Image(0), TREE_IMAGE_DEVICE);
    EXPECT_FALSE(view.Image(TREE_IMAGE_SHARED_CONNECTED).isNull());
}

TEST_F(OrvexServerViewTest, ItemTextAndImageFollowTheDeviceThroughEveryState) {
    m_server.Plug(Kind::Loopback);
    SaveOptions(Kind::Loopback, u"Echo", 0, 0);
    COrvexServerView& view = Start();
    // The separator tells how the text was drawn: " - " when the item is inserted, "-" when an
    // existing one is redrawn.
    EXPECT_EQ(Text(0), "Corvid Loopback Device - Echo");  // at insertion
    EXPECT_EQ(Image(0), TREE_IMAGE_DEVICE);

    Select(0);
    ShareSelected();
    EXPECT_EQ(Text(0), "Corvid Loopback Device-Echo [Shared]");  // every redraw
    EXPECT_EQ(Image(0), TREE_IMAGE_SHARED);
    EXPECT_EQ(view.RootItem()->childCount(), 1);  // the stub's arrival is no new device

    auto client = Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    // The attach is reported from the engine's side, so the new image shows up after events have
    // been pumped.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED_CONNECTED; }));
    EXPECT_EQ(Text(0), "Corvid Loopback Device-Echo [Shared,Connected to 127.0.0.1]");

    ASSERT_TRUE(client->SendDisconnect(0));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED; }));
    EXPECT_EQ(Text(0), "Corvid Loopback Device-Echo [Shared]");

    view.OnCommand(ID_DEVICE_STOP_SHARING);
    // Unlike sharing, this is finished when OnCommand returns, so text and image are checked
    // without pumping events.
    EXPECT_EQ(Text(0), "Corvid Loopback Device-Echo");
    EXPECT_EQ(Image(0), TREE_IMAGE_DEVICE);
    // Given back to its own driver, it comes back as a new item, drawn as at insertion.
    Settle();
    view.OnCommand(ID_SERVER_REFRESH);
    ASSERT_EQ(view.RootItem()->childCount(), 1);
    // The index is read from the item because the returning device gets a new one; looking up 0
    // would miss it.
    const int32_t nBack = COrvexServerView::DevIndexOf(view.RootItem()->child(0));
    EXPECT_NE(nBack, 0);
    EXPECT_EQ(Text(nBack), "Corvid Loopback Device - Echo");
}

TEST_F(OrvexServerViewTest, LongTextsAreCutToTheItemBuffer) {
    DEVICE_DETAILS record;
    std::memset(&record, 0, sizeof(record));
    SetDetailsText(record, DetailsText::DeviceDesc, std::u16string(200, u'd'));
    SetDetailsText(record, DetailsText::NickName, std::u16string(200, u'n'));
    // 200 + 3 + 200 characters would be 403, well over the limit.
    EXPECT_EQ(COrvexServerView::InsertedItemText(record).size(), COrvexServerView::kMaxItemTextChars);
    const QString strConnected = COrvexServerView::ItemText(record, DEVICE_ITEM_SHARED_CONNECTED, "10.0.0.1");
    EXPECT_EQ(strConnected.size(), COrvexServerView::kMaxItemTextChars);
    EXPECT_TRUE(strConnected.startsWith(QString(200, 'd') + "-nnn"));
    // A text equals its own left(259) when it has at most 259 characters. 200 d and the dash leave
    // room for no more than 58 n, so the state in brackets is cut off as well.
    EXPECT_EQ(COrvexServerView::ItemText(record, DEVICE_ITEM_SHARED_CONNECTED, ""),
              COrvexServerView::ItemText(record, DEVICE_ITEM_SHARED_CONNECTED, "").left(259));
    SetDetailsText(record, DetailsText::NickName, u"");
    SetDetailsText(record, DetailsText::DeviceDesc, u"Disk");
    // An empty nickname drops the dash, and an empty client address drops the "to" part.
    EXPECT_EQ(COrvexServerView::ItemText(record, DEVICE_ITEM_SHARED_CONNECTED, ""), "Disk [Shared,Connected]");
}

TEST_F(OrvexServerViewTest, DeviceCommandsAreEnabledByTheSelectedItemsState) {
    m_server.Plug(Kind::Loopback);
    COrvexServerView& view = Start();
    // The order is share, stop sharing, disconnect, properties. A command the view has not
    // reported yet reads as false, since operator[] creates the entry.
    const auto enabled = [&] {
        return std::vector<bool>{m_mapEnabled[ID_DEVICE_SHARE], m_mapEnabled[ID_DEVICE_STOP_SHARING],
                                 m_mapEnabled[ID_DEVICE_DISCONNECT], m_mapEnabled[ID_DEVICE_PROPERTIES]};
    };
    Select(0);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true}));
    view.setCurrentItem(view.RootItem());
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false}));
    Select(0);
    ShareSelected();
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, false, true}));
    auto client = Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    // The selection stays the same here, so the attach by itself has to make the view update its
    // commands.
    ASSERT_TRUE(ProcessEventsUntil([&] { return m_mapEnabled[ID_DEVICE_DISCONNECT]; }));
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true}));

    // Without a selected item nothing changes.
    view.setCurrentItem(nullptr);
    view.UpdateCommandUI();
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true}));
}

TEST_F(OrvexServerViewTest, DisconnectDetachesTheClientAndKeepsTheDeviceShared) {
    m_server.Plug(Kind::MassStorage);
    COrvexServerView& view = Start();
    Select(0);
    ShareSelected();
    auto client = Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED_CONNECTED; }));
    // Asked first, naming the device and its client; No changes nothing.
    for (const EMessageAnswer eAnswer : {EMessageAnswer::No, EMessageAnswer::Yes}) {
        m_boxes.PushAnswer(eAnswer);
        view.OnCommand(ID_DEVICE_DISCONNECT);
        if (eAnswer == EMessageAnswer::No) {
            EXPECT_EQ(Image(0), TREE_IMAGE_SHARED_CONNECTED);
        }
    }
    ASSERT_EQ(m_boxes.Count(), 2u);
    EXPECT_EQ(m_boxes.Records()[0].strText,
              "Disconnect Elmfield Flash Disk from 127.0.0.1?\n\nPrograms on that computer using the device will lose it.");
    EXPECT_EQ(m_boxes.Records()[0].eButtons, EMessageButtons::YesNo);
    Packet request;
    EXPECT_TRUE(client->WaitFor(PType_Disconnect, request));
    // No events are pumped after the command: the item must already be redrawn when OnCommand
    // returns.
    EXPECT_EQ(Image(0), TREE_IMAGE_SHARED);
    EXPECT_EQ(Text(0), "Elmfield Flash Disk [Shared]");
    EXPECT_FALSE(view.Controller().Framework().IsDeviceConnected(0));
    // The client is told Available and not Unshared, so the device can be attached again.
    EXPECT_TRUE(client->WaitForState(0, DevState_Available));
}

// The client lets go by itself while the GUI thread waits in DisconnectDevice:
// the receive thread that reads its answer first reports the detach to the
// view. The view must not hold that thread until the engine's wait runs out.
TEST_F(OrvexServerViewTest, DisconnectDoesNotWaitForTheEnginesTimeOutWhenTheClientLetsGoAtTheSameTime) {
    m_server.Plug(Kind::Loopback);
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    // Set far above the 20 seconds allowed below, so a view that sits out this wait fails the test
    // clearly.
    options.timings.ulDisconnectWaitMs = 60000;
    COrvexServerView& view = Start(options);
    Select(0);
    ShareSelected();
    auto client = Client();
    // The client must not answer by itself, or the detach and the answer could not be sent in the
    // order needed below.
    client->SetAnswerDisconnects(false);
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED_CONNECTED; }));
    std::thread clientSide([&] {
        Packet request;
        if (!client->WaitFor(PType_Disconnect, request)) return;
        client->SendDisconnect(0);                // its own detach, reported to the view first
        client->Send(PType_DisconnectResp, {0, 0});  // then the answer the server waits for
    });
    m_boxes.PushAnswer(EMessageAnswer::Yes);  // the device is in use: asked first
    const auto start = std::chrono::steady_clock::now();
    view.OnCommand(ID_DEVICE_DISCONNECT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The thread uses the client by reference and has to be joined before an ASSERT may leave the
    // test; destroying a joinable std::thread ends the process.
    clientSide.join();
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED; }));
    EXPECT_FALSE(view.Controller().Framework().IsDeviceConnected(0));
}

TEST_F(OrvexServerViewTest, ShareShowsItsProgressWithTheWaitCursor) {
    m_server.Plug(Kind::Loopback);
    COrvexServerView& view = Start();
    QStringList aTexts;
    bool bWaitCursorSeen = false;
    // The lambda runs inside the emit, so it sees the cursor that is in force at the moment the
    // text changes.
    QObject::connect(&view, &COrvexServerView::StatusTextChanged, [&](const QString& strText) {
        aTexts << strText;
        if (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor)
            bWaitCursorSeen = true;
    });
    Select(0);
    ShareSelected();
    ASSERT_FALSE(aTexts.isEmpty());
    // For a share the first and last texts are checked, leaving room for others in between;
    // unsharing below must give exactly two.
    EXPECT_EQ(aTexts.front(), "Sharing Device..");
    EXPECT_EQ(aTexts.back(), "");
    EXPECT_TRUE(bWaitCursorSeen);
    // Qt keeps override cursors on a stack, so null means that each one set has been restored.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    aTexts.clear();
    view.OnCommand(ID_DEVICE_STOP_SHARING);
    EXPECT_EQ(aTexts, (QStringList{"Unsharing Device..", ""}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(OrvexServerViewTest, ADeniedShareIsRefusedWithItsMessageAndStartsNoJob) {
    m_server.Plug(Kind::Loopback);
    // The last two arguments are automatic sharing off and sharing denied.
    SaveOptions(Kind::Loopback, u"", 0, 1);
    COrvexServerView& view = Start();
    Select(0);
    view.OnCommand(ID_DEVICE_SHARE);
    // Pumping gives a job started by mistake the chance to show up in the shared count.
    ProcessPendingEvents();
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText, "Sharing is denied for this device");
    EXPECT_EQ(m_boxes.Records()[0].strCaption, "Orvex");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, &view);
    EXPECT_EQ(view.Controller().Framework().GetSharedCount(), 0);
}

TEST_F(OrvexServerViewTest, AFailedUserShareIsToldButAFailedAutomaticShareIsNot) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    SaveOptions(Kind::MassStorage, u"", 1, 0);
    // Without the INF both shares fail. It is removed before Start() because the storage's
    // automatic share begins there.
    m_server.Program().RemoveInf();
    Start();  // the storage's automatic share fails silently
    EXPECT_EQ(m_boxes.Count(), 0u);
    Select(0);
    ShareSelected();
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText,
              "Sharing device failed!\nClose all applications which might be using the device and try again..");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Information);
    EXPECT_EQ(m_boxes.Records()[0].pOwner, nullptr);
    EXPECT_EQ(Image(0), TREE_IMAGE_DEVICE);
}

TEST_F(OrvexServerViewTest, ExitAsksOnlyWhileADeviceIsShared) {
    m_server.Plug(Kind::Loopback);
    COrvexServerView& view = Start();
    // The view just signals that the exit is confirmed; ending the program is left to the
    // receiver, so the test can ask repeatedly.
    QSignalSpy exits(&view, &COrvexServerView::ExitConfirmed);
    view.OnCommand(ID_SERVER_EXIT);
    EXPECT_EQ(m_boxes.Count(), 0u);
    EXPECT_EQ(exits.count(), 1);

    Select(0);
    ShareSelected();
    m_boxes.PushAnswer(EMessageAnswer::Cancel);
    view.OnCommand(ID_SERVER_EXIT);
    ASSERT_EQ(m_boxes.Count(), 1u);
    const SMessageBoxRecord& question = m_boxes.Records()[0];
    EXPECT_EQ(question.strText,
              "There are shared/connected devices. Would you like to exit anyway ?\n\n" + DeviceLabel0() + " (shared)");
    EXPECT_EQ(question.strCaption, "Orvex") << "one caption everywhere";
    EXPECT_EQ(question.eButtons, EMessageButtons::OkCancel);
    // Cancel adds no signal, so the count is still the 1 from the exit without a shared device; Ok
    // then makes it 2.
    EXPECT_EQ(exits.count(), 1);
    m_boxes.PushAnswer(EMessageAnswer::Ok);
    view.OnCommand(ID_SERVER_EXIT);
    EXPECT_EQ(exits.count(), 2);
}

TEST_F(OrvexServerViewTest, UnshareAndExitNameTheClientThatUsesTheDevice) {
    m_server.Plug(Kind::MassStorage);
    COrvexServerView& view = Start();
    Select(0);
    ShareSelected();
    auto client = Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED_CONNECTED; }));

    // Both answers refuse, so the client has to stay attached through the two questions.
    m_boxes.PushAnswer(EMessageAnswer::No);
    view.OnCommand(ID_DEVICE_STOP_SHARING);
    m_boxes.PushAnswer(EMessageAnswer::Cancel);
    view.OnCommand(ID_SERVER_EXIT);
    ASSERT_EQ(m_boxes.Count(), 2u);
    EXPECT_EQ(m_boxes.Records()[0].strText,
              "Stop sharing Elmfield Flash Disk?\n\nIt is in use by 127.0.0.1, which will lose it.");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Question);
    EXPECT_EQ(m_boxes.Records()[1].strText,
              "There are shared/connected devices. Would you like to exit anyway ?\n\n"
              "Elmfield Flash Disk (in use by 127.0.0.1)");
    EXPECT_EQ(Image(0), TREE_IMAGE_SHARED_CONNECTED) << "No keeps it shared and attached";

    m_boxes.PushAnswer(EMessageAnswer::Yes);
    view.OnCommand(ID_DEVICE_STOP_SHARING);
    // Any image other than the connected one will do, because a device given back to its own
    // driver can return as a new item.
    EXPECT_TRUE(ProcessEventsUntil([&] { return Image(0) != TREE_IMAGE_SHARED_CONNECTED; }));
    EXPECT_TRUE(client->WaitForState(0, DevState_Unshared));
}

TEST_F(OrvexServerViewTest, UnpluggingASharedDeviceUnsharesItAndDeletesItsItem) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::Keyboard);
    COrvexServerView& view = Start();
    Select(1);
    ShareSelected();
    auto client = Client();
    m_server.Machine().UnplugBySerial(sim::SimDeviceIdentity(Kind::Keyboard).strSerialNumber);
    Settle();
    EXPECT_EQ(view.DeviceItem(1), nullptr);
    ASSERT_EQ(view.RootItem()->childCount(), 1);
    EXPECT_EQ(view.Controller().Framework().GetSharedCount(), 0);
    // On the wire the keyboard is device 0 although its list index is 1: the client's numbers are
    // not the view's indexes.
    EXPECT_TRUE(client->WaitForState(0, DevState_Unshared));
}

TEST_F(OrvexServerViewTest, APluggedDeviceIsListedAndSharedWhenTheProfileSaysSo) {
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
    COrvexServerView& view = Start();
    EXPECT_EQ(view.RootItem()->childCount(), 0);
    m_server.Plug(Kind::MassStorage);
    // This brings in the arrival, which starts the automatic share. The second Settle takes in the
    // notifications caused by the share itself, which must not add another item.
    Settle();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Image(0) == TREE_IMAGE_SHARED; }));
    Settle();
    EXPECT_EQ(view.RootItem()->childCount(), 1);
    EXPECT_EQ(Text(0), "Elmfield Flash Disk [Shared]");
}

TEST_F(OrvexServerViewTest, ConnectToClientThatIsNotThereIsToldWithItsMessage) {
    COrvexServerView& view = Start();
    const int nPort = UnusedPort();
    // Takes the place of the dialog; true means the user confirmed the host and port. The port is
    // captured by value because the framework outlives this test's locals.
    view.Controller().Framework().SetConnectDialog([nPort](std::u16string& strHost, int32_t& nDialogPort) {
        strHost = u"127.0.0.1";
        nDialogPort = nPort;
        return true;
    });
    view.OnCommand(ID_SERVER_CONNECT_CLIENT);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText,
              QStringLiteral("Failed to create connection with the client\n\n127.0.0.1:%1: the connection was refused "
                             "(no client is listening on that port).")
                  .arg(nPort));
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
}

TEST_F(OrvexServerViewTest, HelpWithoutAViewerIsToldWithItsMessage) {
    const char* pszPath = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string strSaved = pszPath ? pszPath : "";
    CTempDir emptyBin;
    setenv("PATH", emptyBin.Path().c_str(), 1);
    COrvexServerView& view = Start();
    view.OnCommand(ID_HELP_FILE);
    // Restored before the first ASSERT, so that a failure cannot leave later tests with the empty
    // PATH.
    setenv("PATH", strSaved.c_str(), 1);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].strText, "Failed to launch the help file");
    EXPECT_EQ(m_boxes.Records()[0].eIcon, EMessageIcon::Warning);
}

TEST_F(OrvexServerViewTest, ShutdownGivesEverySharedDeviceBackToItsOwnDriver) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    COrvexServerView& view = Start();
    Select(0);
    ShareSelected();
    Select(1);
    ShareSelected();
    // With both devices shared beforehand, the unbound nodes below show the work of
    // HandleShutdown.
    ASSERT_EQ(view.Controller().Framework().GetSharedCount(), 2);
    view.HandleShutdown();
    // The result is read from the machine and not from the view, so no events need to be pumped.
    m_server.Machine().WaitForNotifications();
    for (const sim::SimNodeInfo& node : m_server.Machine().Nodes()) {
        EXPECT_FALSE(node.bStubBound);
    }
}

}  // namespace
}  // namespace orvex::test
