/*
 * Runs the device controller against a simulated machine and checks three views of the result: the
 * lines its observer records, the items it lists, and the driver state of the machine's nodes. A
 * test plugs simulated devices in, starts a controller, and lets arrivals and removals reach it
 * through Settle. Shares run as jobs, so a test calls WaitForShareJobs before it judges their
 * outcome, above all when it expects something not to have happened. Some tests also connect a raw
 * protocol client to see what the server sends. The parameterised tests at the end make automatic
 * shares fail, once with the job held in the middle by a wrapping platform.
 */
#include "server/engine/ServerDeviceController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "server/engine/ServerSettings.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;

// Everything the controller reports, as text lines in order.
class CRecordingObserver final : public IServerDeviceObserver {
public:
    void OnDeviceInserted(int32_t nDevIndex, const DEVICE_DETAILS& record) override {
        Add("inserted " + std::to_string(nDevIndex) + " " + Text(record, DetailsText::DeviceDesc));
    }
    void OnDeviceRemoved(int32_t nDevIndex) override { Add("removed " + std::to_string(nDevIndex)); }
    void OnItemStateChanged(int32_t nDevIndex, int32_t nState, uint8_t, const std::u16string& strPeer) override {
        Add("state " + std::to_string(nDevIndex) + " " + std::to_string(nState) +
            (strPeer.empty() ? "" : " " + Utf16ToUtf8(strPeer)));
    }
    void OnShareFailed(int32_t nDevIndex, bool bAuto) override {
        Add("failed " + std::to_string(nDevIndex) + (bAuto ? " auto" : " user"));
    }
    void OnShareDenied(int32_t nDevIndex) override { Add("denied " + std::to_string(nDevIndex)); }
    void OnProgress(uint32_t ulCode) override { Add("progress " + std::to_string(ulCode)); }

    // Returns a copy made under the lock, so a caller can search it while further reports are
    // being appended.
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool Has(const std::string& strLine) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), strLine) != lines.end();
    }
    size_t Count(const std::string& strPrefix) {
        size_t n = 0;
        // rfind with position 0 can only match at the start of the line, which makes it a prefix
        // test, and the comparison adds 1 or 0. The prefix "failed " therefore counts both the
        // auto and the user failures.
        for (const std::string& strLine : Lines()) n += strLine.rfind(strPrefix, 0) == 0;
        return n;
    }
    // Lines are never removed, so a state that lasted only a moment is still found. For the same
    // reason a line recorded before the call satisfies the wait at once.
    bool WaitFor(const std::string& strLine) { return WaitUntil([&] { return Has(strLine); }); }

private:
    void Add(std::string strLine) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(strLine));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class ServerDeviceControllerTest : public ::testing::Test {
protected:
    // Runs after the test body has returned, when the controllers it held are already destroyed.
    // By then each stub binding must have been released, whether the test shared devices, failed
    // to, or unplugged them.
    void TearDown() override { EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0); }

    std::unique_ptr<CServerDeviceController> Start() { return Start(m_server.Platform()); }
    // Waits for the jobs that Init started, so a check that a device is not shared cannot pass
    // merely because its job has not run yet.
    std::unique_ptr<CServerDeviceController> Start(IServerPlatform& platform) {
        auto controller = Launch(platform);
        controller->WaitForShareJobs();
        return controller;
    }
    // Leaves the start-up's share jobs running.
    std::unique_ptr<CServerDeviceController> Launch(IServerPlatform& platform) {
        auto controller = std::make_unique<CServerDeviceController>(platform, m_observer, FastServerOptions());
        // EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(controller->Init());
        return controller;
    }
    // Delivers the machine's notifications as the view's window thread would.
    void Settle(CServerDeviceController& controller) {
        // The machine has to finish delivering first: Refresh can only handle what has arrived by
        // then.
        m_server.Machine().WaitForNotifications();
        controller.Refresh();
    }
    // Stores the options under the instance ID of a device of this kind, taken from a temporary
    // simulated device, so the real one need not be plugged in yet. The tests call it before they
    // create the controller.
    void SaveOptions(Kind eKind, uint32_t bAutoShare, uint32_t bDenySharing) {
        DEVICE_DETAILS record;
        // Zeroes the whole record, so only the instance ID and the two flags set below carry a
        // value.
        std::memset(&record, 0, sizeof(record));
        SetDetailsText(record, DetailsText::InstanceId,
                       sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(eKind)));
        record.bAutoShare = bAutoShare;
        record.bDenySharing = bDenySharing;
        CProfile profile(SERVER_PROFILE_TITLE);
        CDeviceSettingsCache(profile).SaveDeviceSettings(record);
    }
    // Every share then fails after the binding, so the device goes back to its own driver.
    void FailStubObjectOpen() {
        sim::SimFaultRule rule;
        rule.eStep = sim::SimStep::OpenDeviceObject;
        rule.ulError = ERROR_GEN_FAILURE;
        // The rule stays in force until Faults().Clear(), so a repeated share would fail again and
        // be reported again. The tests rely on that to notice an unwanted retry.
        rule.nTimes = sim::SIM_FAIL_ALWAYS;
        m_server.Machine().Faults().Add(rule);
    }
    // The one loopback device is listed, not shared, and back on its own driver.
    void ExpectListedOnItsOwnDriver(CServerDeviceController& controller) {
        const std::vector<DEV_INFO> aItems = controller.Items();
        // ASSERT leaves only this helper, not the calling test. It guards the aItems[0] accesses
        // below.
        ASSERT_EQ(aItems.size(), 1u);
        EXPECT_FALSE(aItems[0].bShared);
        EXPECT_FALSE(aItems[0].bSharePending);
        DEVICE_DETAILS record;
        // The index comes from the item because a device that went and came back is listed under a
        // new one, not under 0 again.
        ASSERT_TRUE(controller.Framework().GetDeviceRecord(aItems[0].nDevIndex, record));
        EXPECT_EQ(Text(record, DetailsText::DeviceDesc), "Corvid Loopback Device");
        EXPECT_EQ(controller.Framework().GetSharedCount(), 0);
        // The machine's own view: a node that is present without the stub is back on its own
        // driver, whatever the controller lists.
        const auto nodes = m_server.Machine().Nodes();
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_TRUE(nodes[0].bPresent);
        EXPECT_FALSE(nodes[0].bStubBound);
    }

    // The controllers refer to the platform and the observer. As fixture members, both outlive the
    // controllers held in the test bodies.
    CSimServer m_server;
    CRecordingObserver m_observer;
};

// Indices follow the order of plugging: 0 loopback, 1 keyboard, 2 flash disk. Only 0 and 2 have
// bAutoShare stored, so there is no "state 1 1", and "progress 4" is counted twice, once for each
// share.
TEST_F(ServerDeviceControllerTest, StartUpListsTheDevicesAndSharesThoseMarkedForIt) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::Keyboard);
    m_server.Plug(Kind::MassStorage);
    SaveOptions(Kind::Loopback, 1, 0);
    SaveOptions(Kind::MassStorage, 1, 0);
    auto controller = Start();
    EXPECT_TRUE(m_observer.Has("inserted 0 Corvid Loopback Device"));
    EXPECT_TRUE(m_observer.Has("inserted 1 Dunmore Compact Keyboard"));
    EXPECT_TRUE(m_observer.Has("inserted 2 Elmfield Flash Disk"));
    EXPECT_TRUE(m_observer.Has("state 0 1"));
    EXPECT_TRUE(m_observer.Has("state 2 1"));
    EXPECT_FALSE(m_observer.Has("state 1 1"));
    EXPECT_EQ(m_observer.Count("progress 4"), 2u);
    EXPECT_FALSE(controller->ConfirmExit());
    DEV_INFO item;
    ASSERT_TRUE(controller->GetItem(2, item));
    EXPECT_TRUE(item.bShared);
}

TEST_F(ServerDeviceControllerTest, StoppedDeviceComesBackAsANewItemAndIsNotSharedAgain) {
    m_server.Plug(Kind::Loopback);
    // This switch works on arrivals, not on devices found at start-up. That is why Share(0) can
    // still start a job after Start(); for a device already shared it would return false.
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(0));
    controller->WaitForShareJobs();
    ASSERT_TRUE(m_observer.Has("state 0 1"));
    controller->StopSharing(0);
    EXPECT_TRUE(m_observer.Has("state 0 0"));
    // Stopping the share returns the device to its own driver, which the controller sees as a
    // removal and an arrival. The index 0 is not reused, so the same device is now item 1, and the
    // switch set above must not share it again.
    Settle(*controller);
    EXPECT_TRUE(m_observer.Has("removed 0"));
    EXPECT_TRUE(m_observer.Has("inserted 1 Corvid Loopback Device"));
    controller->WaitForShareJobs();
    EXPECT_FALSE(m_observer.Has("state 1 1"));
    ASSERT_EQ(controller->Items().size(), 1u);
    EXPECT_EQ(controller->Items()[0].nDevIndex, 1);
    EXPECT_TRUE(controller->ConfirmExit());
}

TEST_F(ServerDeviceControllerTest, ArrivalsAreSharedAsTheProfileAndTheRecordSay) {
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
    SaveOptions(Kind::Keyboard, 0, 1);  // denied: not shared by the general switch
    SaveOptions(Kind::MassStorage, 1, 1);  // its own auto-share wins over the denial
    // Started before anything is plugged in, so all three devices are handled as arrivals, where
    // the general switch counts.
    auto controller = Start();
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::Keyboard);
    m_server.Plug(Kind::MassStorage);
    Settle(*controller);
    controller->WaitForShareJobs();
    EXPECT_TRUE(m_observer.Has("state 0 1"));
    EXPECT_FALSE(m_observer.Has("state 1 1"));
    EXPECT_TRUE(m_observer.Has("state 2 1"));
}

TEST_F(ServerDeviceControllerTest, SharingADeniedDeviceStartsNoJob) {
    m_server.Plug(Kind::Loopback);
    SaveOptions(Kind::Loopback, 0, 1);
    auto controller = Start();
    EXPECT_FALSE(controller->Share(0));
    EXPECT_TRUE(m_observer.Has("denied 0"));
    // The bare prefix matches any progress code, so this shows that no step of a share was
    // reported.
    EXPECT_EQ(m_observer.Count("progress"), 0u);
}

TEST_F(ServerDeviceControllerTest, ADeviceIsSharedOnlyOnceWhileItsJobRuns) {
    m_server.Plug(Kind::Loopback);
    auto controller = Start();
    CTimedMutex& shareMutex = controller->Framework().ShareMutex();
    shareMutex.Lock();  // holds the job before its share
    EXPECT_TRUE(controller->Share(0));
    // Refused because the first job is still waiting for the lock. The refusal at the end has
    // another cause: the job has ended and the device is shared.
    EXPECT_FALSE(controller->Share(0));
    // Must come before WaitForShareJobs, which would otherwise wait for a job that is itself
    // waiting for this lock.
    shareMutex.Unlock();
    controller->WaitForShareJobs();
    EXPECT_EQ(controller->Framework().GetSharedCount(), 1);
    EXPECT_FALSE(controller->Share(0));
}

TEST_F(ServerDeviceControllerTest, FailedUserShareIsReported) {
    m_server.Plug(Kind::Loopback);
    m_server.Program().RemoveInf();
    auto controller = Start();
    // Share returns true because a job was started, not because it succeeded. The failure is known
    // only from the observer once the job has ended.
    ASSERT_TRUE(controller->Share(0));
    controller->WaitForShareJobs();
    EXPECT_TRUE(m_observer.Has("failed 0 user"));
    EXPECT_FALSE(m_observer.Has("state 0 1"));
    EXPECT_TRUE(controller->Share(0));  // may be tried again
    controller->WaitForShareJobs();
}

TEST_F(ServerDeviceControllerTest, UnpluggedSharedDeviceIsUnsharedAndItsItemGoes) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(1));
    controller->WaitForShareJobs();
    auto client = std::make_unique<CRawProtocolClient>();
    ASSERT_TRUE(client->Connect(controller->Framework().WaitUntilListening(10000)));
    // The server may register the connection later than the client sees it. Unplugging before that
    // could leave the client without the state change awaited below.
    ASSERT_TRUE(WaitUntil([&] { return controller->Framework().GetConnectionCount() == 1; }));
    m_server.Machine().UnplugBySerial(sim::SimDeviceIdentity(Kind::MassStorage).strSerialNumber);
    Settle(*controller);
    EXPECT_TRUE(m_observer.Has("removed 1"));
    // The numbers differ: the device is item 1 in the controller, but 0 for the client, as the
    // only shared device.
    EXPECT_TRUE(client->WaitForState(0, DevState_Unshared));
    EXPECT_EQ(controller->Framework().GetSharedCount(), 0);
    EXPECT_EQ(controller->Items().size(), 1u);
}

TEST_F(ServerDeviceControllerTest, ConnectionStateIsShownWithThePeer) {
    m_server.Plug(Kind::Loopback);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(0));
    controller->WaitForShareJobs();
    auto client = std::make_unique<CRawProtocolClient>();
    ASSERT_TRUE(client->Connect(controller->Framework().WaitUntilListening(10000)));
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    // Attaching is reported on the server's own time, so the line is waited for instead of being
    // checked at once.
    EXPECT_TRUE(m_observer.WaitFor("state 0 4 127.0.0.1"));
    controller->Disconnect(0);
    EXPECT_TRUE(m_observer.Has("progress 3"));
    EXPECT_TRUE(m_observer.WaitFor("state 0 1"));
    EXPECT_FALSE(controller->Framework().IsDeviceConnected(0));
}

// A client that agreed to resume loses its connection: the item says the
// device is held for it, and says no more once it is back.
TEST_F(ServerDeviceControllerTest, DeviceHeldForAReconnectingClientIsShownSo) {
    m_server.Plug(Kind::Loopback);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(0));
    controller->WaitForShareJobs();
    const int nPort = controller->Framework().WaitUntilListening(10000);
    auto client = std::make_unique<CRawProtocolClient>();
    ASSERT_TRUE(client->Connect(nPort));
    Packet packet;
    ASSERT_TRUE(client->SendAuth(u"") && client->WaitFor(PType_AuthResp, packet));
    // The client offers to resume before it attaches, and the token it needs later arrives only
    // after the attach.
    ASSERT_TRUE(client->Send(PType_ResumeHello, {1, 0, 0, 0}) && client->WaitFor(PType_ResumeHelloResp, packet));
    ASSERT_EQ(CServerUnderTest::Attach(*client, 0), ConnectStatus_Attached);
    ASSERT_TRUE(client->WaitFor(PType_SessionToken, packet));
    // The token is everything from its offset to the end of the packet. It is copied out because
    // packet is reused for the later answers.
    const std::vector<uint8_t> token(packet.begin() + SESSION_TOKEN_OFS_TOKEN, packet.end());
    EXPECT_TRUE(m_observer.WaitFor("state 0 4 127.0.0.1"));
    // Closing without detaching first is what the server sees as a lost connection.
    client->Close();
    EXPECT_TRUE(m_observer.WaitFor("state 0 4 127.0.0.1, held while it reconnects"));

    auto back = std::make_unique<CRawProtocolClient>();
    ASSERT_TRUE(back->Connect(nPort));
    ASSERT_TRUE(back->SendAuth(u"") && back->WaitFor(PType_AuthResp, packet));
    ASSERT_TRUE(back->Send(PType_ResumeHello, {1, 0, 0, 0}) && back->WaitFor(PType_ResumeHelloResp, packet));
    // Send takes the payload without the header, while the RESUME_REQ constants count from the
    // start of the packet. The header size is therefore subtracted from both the total size and
    // the token's offset.
    std::vector<uint8_t> request(RESUME_REQ_SIZE - PACKET_HEADER_SIZE, 0);
    std::copy(token.begin(), token.end(), request.begin() + (RESUME_REQ_OFS_TOKEN - PACKET_HEADER_SIZE));
    ASSERT_TRUE(back->Send(PType_ResumeReq, request) && back->WaitFor(PType_ResumeResp, packet));
    EXPECT_EQ(packet[RESUME_RESP_OFS_STATUS], ResumeStatus_Resumed);
    // The same line was already recorded at the first attach, so Has would be true at once.
    // Requiring it to be the last line proves that it came after the "held while it reconnects"
    // one.
    EXPECT_TRUE(WaitUntil([&] {
        const auto lines = m_observer.Lines();
        return !lines.empty() && lines.back() == "state 0 4 127.0.0.1";
    }));
}

TEST_F(ServerDeviceControllerTest, DestructionUnsharesEveryDeviceDetachingItsClient) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    // Declared outside the block so that it is still connected when the controller is destroyed
    // and can receive what the destruction sends.
    auto client = std::make_unique<CRawProtocolClient>();
    {
        auto controller = Start();
        ASSERT_TRUE(controller->Share(0));
        ASSERT_TRUE(controller->Share(1));
        controller->WaitForShareJobs();
        ASSERT_TRUE(client->Connect(controller->Framework().WaitUntilListening(10000)));
        ASSERT_EQ(CServerUnderTest::Attach(*client, 1), ConnectStatus_Attached);
    }
    Packet packet;
    EXPECT_TRUE(client->WaitFor(PType_Disconnect, packet));
    EXPECT_TRUE(client->WaitForState(1, DevState_Unshared));
    EXPECT_TRUE(client->WaitForState(0, DevState_Unshared));
    m_server.Machine().WaitForNotifications();
    for (const sim::SimNodeInfo& node : m_server.Machine().Nodes()) EXPECT_FALSE(node.bStubBound);
}

TEST_F(ServerDeviceControllerTest, ShutdownGivesEverySharedDeviceBack) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(0));
    ASSERT_TRUE(controller->Share(1));
    controller->WaitForShareJobs();
    controller->HandleShutdown();
    m_server.Machine().WaitForNotifications();
    // Taken after the shutdown and before the controller is destroyed. The PDO names in it are the
    // reference for the comparison below, which goes by position and so needs equal sizes.
    const auto nodes = m_server.Machine().Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    for (const sim::SimNodeInfo& node : nodes) {
        EXPECT_FALSE(node.bStubBound);
        EXPECT_TRUE(node.bPresent);
    }
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    // The program ends after this; its slots go without taking the devices
    // from their own drivers again (a new PDO name would show a re-enumeration).
    controller.reset();
    m_server.Machine().WaitForNotifications();
    const auto after = m_server.Machine().Nodes();
    ASSERT_EQ(after.size(), nodes.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].strPdoName, nodes[i].strPdoName);
        EXPECT_FALSE(after[i].bStubBound);
    }
}

TEST_F(ServerDeviceControllerTest, PropertiesAreStoredAndShownAtTheNextStart) {
    m_server.Plug(Kind::Loopback);
    {
        auto controller = Start();
        DEVICE_DETAILS record;
        ASSERT_TRUE(controller->Framework().GetDeviceRecord(0, record));
        SetDetailsText(record, DetailsText::NickName, u"Echo");
        // Set after start-up, so this controller does not share the device. The stored flag takes
        // effect when the next one starts.
        record.bAutoShare = 1;
        ASSERT_TRUE(controller->UpdateDeviceSettings(0, record));
    }
    // A separate observer makes sure that "state 0 1" can only come from the second controller. It
    // is declared before the controller so that it is destroyed after it.
    CRecordingObserver observer;
    CServerDeviceController controller(m_server.Platform(), observer, FastServerOptions());
    ASSERT_TRUE(controller.Init());
    controller.WaitForShareJobs();
    DEVICE_DETAILS record;
    ASSERT_TRUE(controller.Framework().GetDeviceRecord(0, record));
    EXPECT_EQ(Text(record, DetailsText::NickName), "Echo");
    EXPECT_TRUE(observer.Has("state 0 1"));
}

TEST_F(ServerDeviceControllerTest, RootTextNamesTheHostAndThePort) {
    auto controller = Start();
    const std::string strRoot = Utf16ToUtf8(controller->RootItemText());
    // Another prefix test through rfind at position 0. Unescaped, the text must begin with "My
    // Computer (" and two backslashes.
    EXPECT_EQ(strRoot.rfind("My Computer (\\\\", 0), 0u) << strRoot;
    EXPECT_NE(strRoot.find(" : 4540)"), std::string::npos) << strRoot;
}

// The simulated platform, able to hold the thread that re-enumerates the tree
// right after the re-enumeration, until the test has handled what it notified.
class CPausingPlatform final : public IServerPlatform, public IDeviceTree {
public:
    // Keeps only a reference, so the inner platform must outlive this object.
    explicit CPausingPlatform(IServerPlatform& inner) : m_inner(inner) {}

    // Arms a single stop: the next ReenumerateTree call uses it up, and later calls pass straight
    // through until it is armed again.
    void PauseAfterNextRescan() {
        std::lock_guard lock(m_mutex);
        m_bArmed = true;
    }
    bool WaitUntilPaused() {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so this returns true at once if the pause has
        // already begun. After 10 seconds without a pause it returns false.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_bPaused; });
    }
    void Resume() {
        std::lock_guard lock(m_mutex);
        m_bPaused = false;
        m_cv.notify_all();
    }

    // Returning this object instead of the inner tree is what routes ReenumerateTree through the
    // pause. The other tree calls are only forwarded.
    IDeviceTree& DeviceTree() override { return *this; }
    IDeviceObjects& DeviceObjects() override { return m_inner.DeviceObjects(); }
    bool GetProgramFilePath(std::string& strPath) override { return m_inner.GetProgramFilePath(strPath); }
    const char* BackendName() const override { return m_inner.BackendName(); }

    uint32_t OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) override {
        return Inner().OpenUsbDeviceSet(eScope, set);
    }
    uint32_t CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) override {
        return Inner().CopyInfToStore(strInfPath, strStoredName);
    }
    uint32_t DeleteInfFromStore(const std::string& strStoredName) override {
        return Inner().DeleteInfFromStore(strStoredName);
    }
    uint32_t InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) override {
        return Inner().InstallStubForInstance(strInstanceId, strInfPath);
    }
    uint32_t UpdateDriverForHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) override {
        return Inner().UpdateDriverForHardwareId(strHardwareId, strInfPath);
    }
    RescanResult ReenumerateTree() override {
        // Done before the lock is taken and before any pause, so the tree has already changed and
        // its notifications can be handled while the calling thread is held.
        const RescanResult result = Inner().ReenumerateTree();
        std::unique_lock lock(m_mutex);
        if (m_bArmed) {
            // Disarmed before the wait, which releases the mutex, so a second thread
            // re-enumerating meanwhile is not stopped too.
            m_bArmed = false;
            m_bPaused = true;
            m_cv.notify_all();
            // The time limit lets the held thread go on after 10 seconds even if the test ends
            // without calling Resume.
            m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_bPaused; });
        }
        return result;
    }
    std::unique_ptr<IDeviceNotification> RegisterDeviceNotification(DeviceChangeCallback callback) override {
        return Inner().RegisterDeviceNotification(std::move(callback));
    }

private:
    IDeviceTree& Inner() { return m_inner.DeviceTree(); }

    IServerPlatform& m_inner;
    std::mutex m_mutex;
    // Shared by both directions: the test waits for m_bPaused to become true, the held thread for
    // it to become false. Each has its own predicate, so notify_all wakes both without harm.
    std::condition_variable m_cv;
    bool m_bArmed = false;
    bool m_bPaused = false;
};

struct AUTO_SHARE_CASE {
    const char* pszName;
    bool bProfileSwitch;  // "Is AutoShare Enabled"
    bool bOwnAutoShare;   // the device's own bAutoShare
    bool bPlugFirst;      // plugged before the start: the start-up shares it
};

class FailedAutoShareTest : public ServerDeviceControllerTest,
                            public ::testing::WithParamInterface<AUTO_SHARE_CASE> {
protected:
    // GoogleTest calls this before the test body, so the switch, the stored options and the fault
    // are in place before the controller starts.
    void SetUp() override {
        if (GetParam().bProfileSwitch)
            CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
        if (GetParam().bOwnAutoShare) SaveOptions(Kind::Loopback, 1, 0);
        FailStubObjectOpen();
    }
    // Arrivals are handled, and what they started has ended.
    void SettleRounds(CServerDeviceController& controller, int nRounds) {
        // One round is not enough: handling an arrival can start a job, and that job can cause new
        // arrivals. Further rounds give an unwanted second share the chance to show itself.
        for (int i = 0; i < nRounds; ++i) {
            Settle(controller);
            controller.WaitForShareJobs();
        }
    }
    // Only the return from the failed share is left alone, not the device for good.
    void ExpectSharedAutomaticallyWhenPluggedAgain(CServerDeviceController& controller) {
        // The fault has to go first, or the new share would fail as well. The round after the
        // unplugging lets the controller drop the old item, so the device then counts as newly
        // plugged. Two rounds follow so that arrivals caused by the share itself are handled too.
        m_server.Machine().Faults().Clear();
        ASSERT_TRUE(m_server.Machine().UnplugBySerial(sim::SimDeviceIdentity(Kind::Loopback).strSerialNumber));
        SettleRounds(controller, 1);
        m_server.Plug(Kind::Loopback);
        SettleRounds(controller, 2);
        const std::vector<DEV_INFO> aItems = controller.Items();
        ASSERT_EQ(aItems.size(), 1u);
        EXPECT_TRUE(aItems[0].bShared);
        EXPECT_EQ(controller.Framework().GetSharedCount(), 1);
    }
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const AUTO_SHARE_CASE& autoShareCase, std::ostream* pStream) { *pStream << autoShareCase.pszName; }

TEST_P(FailedAutoShareTest, DeviceBackOnItsOwnDriverIsListedAndNotSharedAgain) {
    if (GetParam().bPlugFirst) m_server.Plug(Kind::Loopback);
    auto controller = Start();
    if (!GetParam().bPlugFirst) m_server.Plug(Kind::Loopback);
    SettleRounds(*controller, 5);
    // The fault is still active, so a second automatic share would have failed too and made this
    // 2.
    EXPECT_EQ(m_observer.Count("failed "), 1u);
    ExpectListedOnItsOwnDriver(*controller);

    ExpectSharedAutomaticallyWhenPluggedAgain(*controller);
}

TEST_P(FailedAutoShareTest, DeviceBackWhileItsJobStillRunsIsListedAndNotSharedAgain) {
    // Declared before the controller, which refers to it, so that it is destroyed after it.
    CPausingPlatform platform(m_server.Platform());
    // Armed before the start, because in the start-up case the job may re-enumerate as soon as
    // Init has launched it.
    platform.PauseAfterNextRescan();
    if (GetParam().bPlugFirst) m_server.Plug(Kind::Loopback);
    // Launch, not Start: Start would wait for the share jobs, and the job is about to be held
    // until Resume.
    auto controller = Launch(platform);
    if (!GetParam().bPlugFirst) {
        m_server.Plug(Kind::Loopback);
        // The arrival must be handled here, since that is what starts the job that will pause.
        Settle(*controller);
    }
    // The failed job has given the device back and not yet finished.
    ASSERT_TRUE(platform.WaitUntilPaused());
    // Handles the device's return while the job is still held, so the arrival comes before the job
    // has finished. The controller must recognise it as the return from a failed share even then.
    Settle(*controller);
    platform.Resume();
    controller->WaitForShareJobs();
    SettleRounds(*controller, 4);
    EXPECT_EQ(m_observer.Count("failed "), 1u);
    ExpectListedOnItsOwnDriver(*controller);
    ExpectSharedAutomaticallyWhenPluggedAgain(*controller);
}

// The profile switch has no start-up case because it does not share devices found at the start.
// The lambda makes the case names part of the test names, so they must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, FailedAutoShareTest,
                         ::testing::Values(AUTO_SHARE_CASE{"ProfileSwitch", true, false, false},
                                           AUTO_SHARE_CASE{"OwnAutoShare", false, true, false},
                                           AUTO_SHARE_CASE{"OwnAutoShareAtStartUp", false, true, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ServerDeviceControllerTest, AutomaticallySharedDeviceStaysOneSharedItem) {
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
    auto controller = Start();
    m_server.Plug(Kind::Loopback);
    // Sharing changes the device's driver, which can itself cause a removal and an arrival.
    // Repeated rounds show that this neither adds a second item nor starts another share.
    for (int i = 0; i < 4; ++i) {
        Settle(*controller);
        controller->WaitForShareJobs();
    }
    const std::vector<DEV_INFO> aItems = controller->Items();
    ASSERT_EQ(aItems.size(), 1u);
    EXPECT_TRUE(aItems[0].bShared);
    EXPECT_EQ(controller->Framework().GetSharedCount(), 1);
}

}  // namespace
}  // namespace orvex::test
