#include "server/engine/ServerDeviceController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>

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
        for (const std::string& strLine : Lines()) n += strLine.rfind(strPrefix, 0) == 0;
        return n;
    }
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
    void TearDown() override { EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0); }

    std::unique_ptr<CServerDeviceController> Start() {
        auto controller = std::make_unique<CServerDeviceController>(m_server.Platform(), m_observer, FastServerOptions());
        EXPECT_TRUE(controller->Init());
        controller->WaitForShareJobs();
        return controller;
    }
    // Delivers the machine's notifications as the view's window thread would.
    void Settle(CServerDeviceController& controller) {
        m_server.Machine().WaitForNotifications();
        controller.Refresh();
    }
    void SaveOptions(Kind eKind, uint32_t bAutoShare, uint32_t bDenySharing) {
        DEVICE_DETAILS record;
        std::memset(&record, 0, sizeof(record));
        SetDetailsText(record, DetailsText::InstanceId,
                       sim::CSimServerMachine::InstanceIdOf(*sim::CreateSimDevice(eKind)));
        record.bAutoShare = bAutoShare;
        record.bDenySharing = bDenySharing;
        CProfile profile(SERVER_PROFILE_TITLE);
        CDeviceSettingsCache(profile).SaveDeviceSettings(record);
    }

    CSimServer m_server;
    CRecordingObserver m_observer;
};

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
    CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 1);
    auto controller = Start();
    ASSERT_TRUE(controller->Share(0));
    controller->WaitForShareJobs();
    ASSERT_TRUE(m_observer.Has("state 0 1"));
    controller->StopSharing(0);
    EXPECT_TRUE(m_observer.Has("state 0 0"));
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
    EXPECT_EQ(m_observer.Count("progress"), 0u);
}

TEST_F(ServerDeviceControllerTest, ADeviceIsSharedOnlyOnceWhileItsJobRuns) {
    m_server.Plug(Kind::Loopback);
    auto controller = Start();
    CTimedMutex& shareMutex = controller->Framework().ShareMutex();
    shareMutex.Lock();  // holds the job before its share
    EXPECT_TRUE(controller->Share(0));
    EXPECT_FALSE(controller->Share(0));
    shareMutex.Unlock();
    controller->WaitForShareJobs();
    EXPECT_EQ(controller->Framework().GetSharedCount(), 1);
    EXPECT_FALSE(controller->Share(0));
}

TEST_F(ServerDeviceControllerTest, FailedUserShareIsReported) {
    m_server.Plug(Kind::Loopback);
    m_server.Program().RemoveInf();
    auto controller = Start();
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
    ASSERT_TRUE(WaitUntil([&] { return controller->Framework().GetConnectionCount() == 1; }));
    m_server.Machine().UnplugBySerial(sim::SimDeviceIdentity(Kind::MassStorage).strSerialNumber);
    Settle(*controller);
    EXPECT_TRUE(m_observer.Has("removed 1"));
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
    EXPECT_TRUE(m_observer.WaitFor("state 0 4 127.0.0.1"));
    controller->Disconnect(0);
    EXPECT_TRUE(m_observer.Has("progress 3"));
    EXPECT_TRUE(m_observer.WaitFor("state 0 1"));
    EXPECT_FALSE(controller->Framework().IsDeviceConnected(0));
}

TEST_F(ServerDeviceControllerTest, DestructionUnsharesEveryDeviceDetachingItsClient) {
    m_server.Plug(Kind::Loopback);
    m_server.Plug(Kind::MassStorage);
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
        record.bAutoShare = 1;
        ASSERT_TRUE(controller->UpdateDeviceSettings(0, record));
    }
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
    EXPECT_EQ(strRoot.rfind("My Computer (\\\\", 0), 0u) << strRoot;
    EXPECT_NE(strRoot.find(" : 4540)"), std::string::npos) << strRoot;
}

}  // namespace
}  // namespace orvex::test
