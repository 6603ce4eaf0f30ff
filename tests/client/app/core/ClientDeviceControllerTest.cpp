// The client view's engine side against a real orvex-serverd --simulate on
// loopback, with short protocol timings. The test thread is the owner's
// thread: posted work runs when the test pumps its task queue. A second
// client, where one is needed, is orvex-client-cli (one engine per process).

#include "client/app/core/ClientDeviceController.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>

#include "server/engine/IPFilter.h"
#include "server/engine/PasswordSettings.h"
#include "sim/client/SimClientPlatform.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerdProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_SERVERD_PATH
#error "ORVEX_SERVERD_PATH must name the orvex-serverd program"
#endif
#ifndef ORVEX_CLIENT_CLI_PATH
#error "ORVEX_CLIENT_CLI_PATH must name the orvex-client-cli program"
#endif

namespace orvex::test {
namespace {

// Drives CClientDeviceController through server and device commands and checks the tree it keeps,
// the command states it reports and the calls its observer receives. The fixture runs the server
// as a child process with its own XDG folders, while the controller lives in the test process and
// uses a separate client home. Work the controller posts waits in CTaskQueue and runs only inside
// RunUntil, so a test that expects a server event has to pump the queue. StartServer comes before
// AddServer, because it supplies the port to connect to.
constexpr int kWaitMs = 30000;  // generous for sanitizer builds; passing runs wait only for what they expect

// The owner's thread's queue: Post may come from any thread.
class CTaskQueue {
public:
    // Only stores the task and wakes a waiting RunUntil; the posting thread does not run it.
    void Post(std::function<void()> task) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        m_cv.notify_all();
    }
    // Runs tasks on the calling thread until pred holds; false on time-out.
    bool RunUntil(const std::function<bool()>& pred, int nTimeoutMs = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!pred()) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                // After a time-out pred is asked once more, since its state can change without a
                // task being posted.
                if (!m_cv.wait_until(lock, deadline, [&] { return !m_queue.empty(); })) return pred();
                // The task is taken out under the lock but called after the block has released it,
                // because a task may itself call Post, which locks the same non-recursive mutex.
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
};

// Turns the controller's callbacks into counters and lists, in order of arrival, for the tests to
// compare. The members have no lock, so callbacks and checks have to happen on the test's own
// thread.
class CRecordingObserver : public IClientViewObserver {
public:
    void OnServerAdded(const CClientServerItem&) override { ++nServersAdded; }
    void OnServerRemoved(SERVER_INFO*) override { ++nServersRemoved; }
    void OnDeviceAdded(SERVER_INFO*, const CClientDeviceItem&) override {}
    void OnDeviceChanged(SERVER_INFO*, const CClientDeviceItem& device) override { aChanged.push_back(device.strText); }
    void OnDeviceRemoved(SERVER_INFO*, uint32_t) override { ++nDevicesRemoved; }
    void OnShowMessage(EClientMessage eMessage, const std::string& strDetail) override {
        aMessages.push_back(ClientMessageText(eMessage));
        aDetails.push_back(strDetail);
    }
    // aLost grows with each loss, while aLostAttached keeps only the labels of the latest one.
    void OnServerLost(const CClientServerItem& server, const std::vector<std::string>& aAttached) override {
        aLost.push_back(server.strText);
        aLostAttached = aAttached;
    }

    int nServersAdded = 0, nServersRemoved = 0, nDevicesRemoved = 0;
    std::vector<std::string> aChanged;
    std::vector<std::string> aMessages;
    std::vector<std::string> aDetails;  // what each message was about, and why
    std::vector<std::string> aLost;
    std::vector<std::string> aLostAttached;
};

class ClientDeviceControllerTest : public ::testing::Test {
protected:
    // The settings for the server process. The keep-alive times match those MakeController gives
    // the client, and StartCli takes this map and replaces only the three folders.
    std::map<std::string, std::string> ServerEnvironment() const {
        return {{"XDG_CONFIG_HOME", m_serverHome.File("config")},
                {"XDG_DATA_HOME", m_serverHome.File("data")},
                {"XDG_STATE_HOME", m_serverHome.File("state")},
                {"ORVEX_TEST_KEEPALIVE_MS", "200"},
                {"ORVEX_TEST_KEEPALIVE_WAIT_MS", "200"},
                {"ORVEX_TEST_DISCONNECT_WAIT_MS", "2000"},
                {"ORVEX_TEST_RESPONSE_MS", "5000"},
                {"ORVEX_SIM_KEYBOARD_INTERVAL_MS", "0"}};
    }
    // Runs fn with this process's XDG folders in the server's home (its profile and key).
    template <class Fn>
    void InServerHome(Fn&& fn) {
        const std::map<std::string, std::string> env = ServerEnvironment();
        const char* aNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
        std::string aSaved[3];
        for (int i = 0; i < 3; ++i) {
            // The string copies the value before setenv replaces it.
            aSaved[i] = std::getenv(aNames[i]);  // CTempXdgHome set them all
            setenv(aNames[i], env.at(aNames[i]).c_str(), 1);
        }
        fn();
        for (int i = 0; i < 3; ++i) setenv(aNames[i], aSaved[i].c_str(), 1);
    }
    bool StartServer(const std::string& strKinds) {
        int nPort = 0;
        const bool bStarted =
            StartSharingServerd(m_pServer, ORVEX_SERVERD_PATH, strKinds, ServerEnvironment(), kWaitMs, nPort);
        m_nPort = static_cast<uint32_t>(nPort);
        return bStarted;
    }
    // The instance ID the server printed for a device: "device <i> listed: <desc> [<id>]".
    std::string InstanceIdOfServerDevice(const std::string& strDesc) {
        const std::optional<std::string> line = m_pServer->WaitForLine(" listed: " + strDesc + " [", 0);
        if (!line) return {};
        const size_t nOpen = line->rfind('[');
        return line->substr(nOpen + 1, line->size() - nOpen - 2);
    }
    // Gives the second client a home of its own, so its profile mixes neither with the server's
    // nor with that of the controller under test.
    std::unique_ptr<CChildProcess> StartCli(std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), ORVEX_CLIENT_CLI_PATH);
        std::map<std::string, std::string> env = ServerEnvironment();
        env["XDG_CONFIG_HOME"] = m_cliHome.File("config");
        env["XDG_DATA_HOME"] = m_cliHome.File("data");
        env["XDG_STATE_HOME"] = m_cliHome.File("state");
        return std::make_unique<CChildProcess>(aArgs, env);
    }
    // Builds the controller on the simulated platform. The callbacks capture this and the options
    // hold raw pointers to the platform and the observer, so the controller must be destroyed
    // before those members.
    void MakeController() {
        CLIENT_CONTROLLER_OPTIONS options;
        options.framework.pPlatform = m_pPlatform.get();
        options.framework.bOpenLog = false;
        options.framework.ulResponseWaitMs = 5000;
        options.framework.keepAlive.ulIntervalMs = 200;
        options.framework.keepAlive.ulResponseWaitMs = 200;
        options.pfnPost = [this](std::function<void()> task) { m_tasks.Post(std::move(task)); };
        options.pfnAskPassword = [this](const std::string&, bool bWrongPassword) -> std::optional<std::string> {
            // Counts each prompt, a cancelled one included, so the total tells how often the user
            // was disturbed rather than how often a password was sent.
            ++m_nPasswordAsked;
            if (bWrongPassword) ++m_nWrongPasswordShown;
            // The user's answers in turn; none left: the dialog is cancelled.
            if (m_aPasswords.empty()) return std::nullopt;
            std::string strPassword = m_aPasswords.front();
            m_aPasswords.pop_front();
            return strPassword;
        };
        options.pObserver = &m_observer;
        m_pController = std::make_unique<CClientDeviceController>(std::move(options));
    }
    // Null for no server and also for more than one, so a non-null result proves that exactly one
    // is listed.
    SERVER_INFO* OnlyServer() const {
        return m_pController->Servers().size() == 1 ? m_pController->Servers()[0].pServerInfo : nullptr;
    }
    std::string DeviceText(uint32_t nIndex) const {
        const CClientDeviceItem* pDevice = m_pController->FindDevice(OnlyServer(), nIndex);
        // The placeholder matches none of the state suffixes, so a device that is missing fails
        // the check or keeps a RunUntil condition waiting.
        return pDevice ? pDevice->strText : "(none)";
    }
    bool DeviceTextEndsWith(uint32_t nIndex, const std::string& strEnd) const {
        const std::string strText = DeviceText(nIndex);
        // The size test has to come first: the sizes are unsigned, and the subtraction would wrap
        // round for a text shorter than strEnd.
        return strText.size() >= strEnd.size() && strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
    }
    // The controller goes first, while the server can still answer its detach requests. SIGKILL
    // then ends the server whatever state a failed test left it in, even stopped by SIGSTOP. Tests
    // that reset the controller themselves lose nothing, as a second reset does nothing.
    void TearDown() override {
        m_pController.reset();
        if (m_pServer) m_pServer->Signal(SIGKILL);
    }

    CTempXdgHome m_clientHome;  // this process: the client's profile
    CTempDir m_serverHome;
    CTempDir m_cliHome;
    std::unique_ptr<CChildProcess> m_pServer;
    uint32_t m_nPort = 0;
    std::unique_ptr<CSimClientPlatform> m_pPlatform = CreateSimClientPlatform();
    CTaskQueue m_tasks;
    CRecordingObserver m_observer;
    std::deque<std::string> m_aPasswords;
    int m_nPasswordAsked = 0;
    int m_nWrongPasswordShown = 0;
    // Declared last so that it is destroyed first, ahead of the platform, queue and observer it
    // refers to.
    std::unique_ptr<CClientDeviceController> m_pController;
};

TEST_F(ClientDeviceControllerTest, PasswordRefusedThenAcceptedAndRemoveServerDetachesEveryDevice) {
    // The password is in the server's profile before the server starts, so the first connection
    // already meets it.
    InServerHome([] {
        CProfile profile("Orvex-Server");
        ASSERT_TRUE(WritePasswordSetting(profile, true, u"open sesame"));
    });
    ASSERT_TRUE(StartServer("loopback,generic"));
    MakeController();

    // Dialog cancelled: the attempt ends quietly and nothing is listed.
    EXPECT_FALSE(m_pController->AddServer("127.0.0.1", m_nPort));
    EXPECT_EQ(m_nPasswordAsked, 1) << "asked only after the empty password was refused";
    EXPECT_TRUE(m_observer.aMessages.empty()) << "a cancel is not a failure";
    EXPECT_FALSE(m_pController->HasServers());

    // A wrong password asks again, saying so, on the same connection.
    m_aPasswords = {"guess", "open sesame"};
    ASSERT_TRUE(m_pController->AddServer("127.0.0.1", m_nPort));
    // One prompt from the cancelled attempt and two from this one make 3. Only the prompt that
    // follows "guess" reports a wrong password, hence the single count below.
    EXPECT_EQ(m_nPasswordAsked, 3);
    EXPECT_EQ(m_nWrongPasswordShown, 1);
    EXPECT_TRUE(m_observer.aMessages.empty());
    ASSERT_NE(OnlyServer(), nullptr);
    SERVER_INFO* pServer = OnlyServer();
    EXPECT_EQ(m_pController->Servers()[0].strName, "127.0.0.1");
    ASSERT_EQ(m_pController->Servers()[0].aDevices.size(), 2u);
    EXPECT_TRUE(DeviceTextEndsWith(0, " [Available]")) << DeviceText(0);
    EXPECT_EQ(m_pController->FindDevice(pServer, 0)->nImage, TREE_IMAGE_DEVICE);
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_CONNECT, CTreeSelection::Device(pServer, 0)).bEnabled);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_DISCONNECT, CTreeSelection::Device(pServer, 0)).bEnabled);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_REMOVE_SERVER, CTreeSelection::Root()).bEnabled);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_REMOVE_SERVER, CTreeSelection()).bChange);

    // ConnectDevice returns with the new state already in the tree, so the text is checked without
    // pumping the queue.
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_pController->ConnectDevice(pServer, i));
        EXPECT_TRUE(DeviceTextEndsWith(i, " [Connected]")) << DeviceText(i);
        EXPECT_EQ(m_pController->FindDevice(pServer, i)->nImage, TREE_IMAGE_CONNECTED);
    }
    // The server's list order need not be the client's slot order.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(m_pServer->WaitForLine("device " + std::to_string(i) + " attached by", kWaitMs));
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_DISCONNECT, CTreeSelection::Device(pServer, 1)).bEnabled);

    // Both devices are given back before the connection closes.
    m_pController->RemoveServer(pServer);
    EXPECT_FALSE(m_pController->HasServers());
    // These lines come from the server process, so they can be awaited without pumping the
    // client's queue.
    EXPECT_TRUE(m_pServer->WaitForLine("device 0 available", kWaitMs)) << m_pServer->Output();
    EXPECT_TRUE(m_pServer->WaitForLine("device 1 available", kWaitMs)) << m_pServer->Output();
}

TEST_F(ClientDeviceControllerTest, DeviceHeldElsewhereIsAttachedWhenFreedAndUnshareThenServerLossLeaveItOffline) {
    ASSERT_TRUE(StartServer("loopback,keyboard"));
    MakeController();
    ASSERT_TRUE(m_pController->AddServer("127.0.0.1", m_nPort));
    SERVER_INFO* pServer = OnlyServer();
    ASSERT_NE(pServer, nullptr);

    // Another client takes the keyboard (index 1): state 3.
    auto pCli = StartCli({"--server=127.0.0.1:" + std::to_string(m_nPort), "--simulate", "--attach=1"});
    // Makes sure the other client really holds the device before the tree is watched, so a failed
    // attach shows up here with that client's output.
    ASSERT_TRUE(pCli->WaitForLine(" 1 attached as serial ", kWaitMs)) << pCli->Output();
    // The tree learns of the change through posted work, so the text can only change while the
    // queue is pumped.
    ASSERT_TRUE(m_tasks.RunUntil([&] { return DeviceTextEndsWith(1, " [Not Available]"); })) << DeviceText(1);
    EXPECT_EQ(m_pController->FindDevice(pServer, 1)->nImage, TREE_IMAGE_HELD);
    const CTreeSelection keyboard = CTreeSelection::Device(pServer, 1);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_CONNECT, keyboard).bEnabled);
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_CONNECT_WHEN_AVAILABLE, keyboard).bEnabled);

    // Chosen twice the wish is gone; once more it stays.
    m_pController->ToggleConnectWhenAvailable(pServer, 1);
    m_pController->ToggleConnectWhenAvailable(pServer, 1);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_CONNECT_WHEN_AVAILABLE, keyboard).bChecked);
    m_pController->ToggleConnectWhenAvailable(pServer, 1);
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_CONNECT_WHEN_AVAILABLE, keyboard).bChecked);

    // The other client lets go: state 2 starts the worker, which attaches it once.
    pCli->Signal(SIGTERM);
    // Waiting for the exit confirms an orderly end before the controller is expected to pick up
    // the freed device.
    EXPECT_EQ(pCli->Wait(kWaitMs), 0) << pCli->Output();
    ASSERT_TRUE(m_tasks.RunUntil([&] { return DeviceTextEndsWith(1, " [Connected]"); })) << DeviceText(1);
    EXPECT_EQ(m_pController->FindDevice(pServer, 1)->bConnected, 1u);
    // The wish is used up by the attach; left in the list, it would attach the device again the
    // next time it came free.
    EXPECT_TRUE(m_pController->PendingConnect().Entries().empty());
    EXPECT_EQ(m_pController->WorkerCount(), 0u);

    // The server ends: it gives the device back (2), unshares both (6), then the connection goes (7).
    m_pServer->Signal(SIGTERM);
    ASSERT_TRUE(m_tasks.RunUntil([&] { return !m_observer.aLost.empty(); })) << m_pServer->Output();
    // Loopback and keyboard make two, each reported once.
    EXPECT_EQ(m_observer.nDevicesRemoved, 2) << "each unshared device left the tree before its server";
    ASSERT_EQ(m_pController->Servers().size(), 1u);
    EXPECT_TRUE(m_pController->Servers()[0].bOffline);
    EXPECT_TRUE(m_observer.aLostAttached.empty()) << "the server gave the device back before it went";
    EXPECT_TRUE(m_observer.aMessages.empty()) << "a lost server is told by a notification, not a box";
    EXPECT_EQ(m_pServer->Wait(kWaitMs), 0);
}

TEST_F(ClientDeviceControllerTest, ServerKilledStaysListedOfflineNamingWhatWasAttachedUntilRemoved) {
    ASSERT_TRUE(StartServer("loopback,generic"));
    MakeController();
    ASSERT_TRUE(m_pController->AddServer("127.0.0.1", m_nPort));
    SERVER_INFO* pServer = OnlyServer();
    ASSERT_TRUE(m_pController->ConnectDevice(pServer, 0));
    // Copied before the kill, because losing the server empties its device list. The label is used
    // because the displayed text also carries the state suffix.
    const std::string strAttached = m_pController->FindDevice(pServer, 0)->strLabel;
    EXPECT_EQ(m_pController->AttachedDeviceLabels(pServer), std::vector<std::string>{strAttached});
    // Unlike SIGTERM in the test above, SIGKILL gives the server no chance to return or unshare
    // anything. The client has to notice the loss itself, and so the device still counts as
    // attached.
    m_pServer->Signal(SIGKILL);
    ASSERT_TRUE(m_tasks.RunUntil([&] { return !m_observer.aLost.empty(); }));
    EXPECT_EQ(m_observer.aLost, std::vector<std::string>{"127.0.0.1:" + std::to_string(m_nPort)});
    EXPECT_EQ(m_observer.aLostAttached, std::vector<std::string>{strAttached});
    ASSERT_EQ(m_pController->Servers().size(), 1u) << "a lost server is shown, not hidden";
    EXPECT_TRUE(m_pController->Servers()[0].bOffline);
    EXPECT_TRUE(m_pController->Servers()[0].aDevices.empty());
    // The server's own row stays, but both devices under it are reported removed, the attached one
    // and the free one.
    EXPECT_EQ(m_observer.nDevicesRemoved, 2);
    EXPECT_TRUE(m_observer.aMessages.empty()) << "told by a notification, not a box";
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_REMOVE_SERVER, CTreeSelection::Server(pServer)).bEnabled);

    // Removing it frees its slot: the same server added again gets one.
    m_pController->RemoveServer(pServer);
    EXPECT_FALSE(m_pController->HasServers());
    EXPECT_EQ(m_observer.nServersRemoved, 1);
}

TEST_F(ClientDeviceControllerTest, OfflineServerGivesWayWhenItIsAddedAgain) {
    ASSERT_TRUE(StartServer("generic"));
    MakeController();
    ASSERT_TRUE(m_pController->AddServer("127.0.0.1", m_nPort));
    // Frozen, the server cannot take part in ending the connection, yet its process and listening
    // port survive, so SIGCONT makes the same address usable again.
    m_pServer->Signal(SIGSTOP);
    m_pController->Framework().CancelAttempt(OnlyServer());  // as a lost connection
    ASSERT_TRUE(m_tasks.RunUntil([&] { return !m_observer.aLost.empty(); }));
    m_pServer->Signal(SIGCONT);
    ASSERT_TRUE(m_pController->AddServer("127.0.0.1", m_nPort));
    // The new connection takes the place of the offline entry; a second row for the same address
    // would make this 2.
    ASSERT_EQ(m_pController->Servers().size(), 1u);
    EXPECT_FALSE(m_pController->Servers()[0].bOffline);
    EXPECT_EQ(m_pController->Servers()[0].aDevices.size(), 1u);
}

TEST_F(ClientDeviceControllerTest, ClientTheServerRejectsIsNotListed) {
    // The filter has to be saved before the server starts, so that it applies to the first
    // connection.
    InServerHome([] {
        CProfile profile("Orvex-Server");
        CIPFilterPropertyPage filter(profile);
        filter.SetFilterMode(IPFILTER_BLOCK);
        filter.SetBlockedList({u"127.0.0.1"});
        filter.SaveIPFilter();
    });
    ASSERT_TRUE(StartServer("generic"));
    MakeController();
    EXPECT_FALSE(m_pController->AddServer("127.0.0.1", m_nPort));
    EXPECT_EQ(m_nPasswordAsked, 0) << "a refused connection has no password to ask for";
    // The rejection (state 8) names a server the tree never listed: dropped.
    m_tasks.RunUntil([] { return false; }, 200);
    EXPECT_FALSE(m_pController->HasServers());
    // Comparing with a one-element list also proves that no second message followed.
    EXPECT_EQ(m_observer.aMessages, std::vector<std::string>{"Permission denied by server"});
    EXPECT_EQ(m_observer.aDetails,
              std::vector<std::string>{"127.0.0.1:" + std::to_string(m_nPort) + ": refused by the server's IP filter."});
}

TEST_F(ClientDeviceControllerTest, StartUpConnectsTheListedServersAndAttachesTheListedDevices) {
    ASSERT_TRUE(StartServer("loopback,generic"));
    const std::string strLoopbackId = InstanceIdOfServerDevice("Corvid Loopback Device");
    ASSERT_FALSE(strLoopbackId.empty());
    {
        // The block ends this CProfile before the controller opens the same profile.
        CProfile profile(CLIENT_PROFILE_TITLE);
        // Skipped: switched off, and unreachable.
        ASSERT_TRUE(SetServerAutoConnect(profile, "localhost", m_nPort, 1));
        ASSERT_TRUE(SetServerAutoConnect(profile, "localhost", m_nPort, 0));
        // Placed ahead of the reachable server, so start-up has to carry on after a failed
        // connection to get there.
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.2", 1, 1));
        ASSERT_TRUE(SetServerAutoConnect(profile, "127.0.0.1", m_nPort, 1));
        ASSERT_TRUE(ToggleDeviceAutoConnect(profile, strLoopbackId));
    }
    MakeController();
    m_pController->OnInitialUpdate();
    // One server out of three entries: the switched-off and the unreachable one must not be
    // listed.
    ASSERT_NE(OnlyServer(), nullptr);
    SERVER_INFO* pServer = OnlyServer();
    // The client's slot order need not be the server's list order.
    const uint32_t nLoopback = DeviceText(0).find("Loopback") != std::string::npos ? 0 : 1;
    // With two devices the indexes are 0 and 1, so this yields the other one: 1 - 0 = 1 and 1 - 1
    // = 0.
    const uint32_t nOther = 1 - nLoopback;
    EXPECT_TRUE(DeviceTextEndsWith(nLoopback, " [Connected]")) << DeviceText(nLoopback);
    EXPECT_TRUE(DeviceTextEndsWith(nOther, " [Available]")) << DeviceText(nOther);
    // Nobody asked for the unreachable server by hand, so its failure must not raise a message at
    // start-up.
    EXPECT_TRUE(m_observer.aMessages.empty());
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_AUTOCONNECT_SERVER, CTreeSelection::Server(pServer)).bChecked);
    EXPECT_TRUE(
        m_pController->CommandState(ID_CLIENT_AUTOCONNECT_DEVICE, CTreeSelection::Device(pServer, nLoopback)).bChecked);
    EXPECT_FALSE(
        m_pController->CommandState(ID_CLIENT_AUTOCONNECT_DEVICE, CTreeSelection::Device(pServer, nOther)).bChecked);

    // Off keeps the entry; on again reuses it.
    m_pController->ToggleServerAutoConnect(pServer);
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_AUTOCONNECT_SERVER, CTreeSelection::Server(pServer)).bChecked);
    m_pController->ToggleServerAutoConnect(pServer);
    // Opened after both toggles, so it reads what the controller stored: still three entries, with
    // index 2 switched on again.
    CProfile profile(CLIENT_PROFILE_TITLE);
    EXPECT_EQ(profile.GetInt("Server AutoConnect List", "AutoConn List Size", 0), 3u);
    EXPECT_EQ(IsServerAutoConnectEnabled(profile, 2), 1u);

    // Closing detaches the device and tells the server.
    m_pController.reset();
    EXPECT_TRUE(m_pServer->WaitForLine(" available", kWaitMs)) << m_pServer->Output();
}

TEST_F(ClientDeviceControllerTest, RunAtStartupNeedsAdministratorRights) {
    MakeController();
    // The argument tells whether the user has administrator rights. Without them the result is
    // empty rather than false, which would mean that the setting had been switched off.
    EXPECT_FALSE(m_pController->ToggleRunAtStartup(false).has_value());
    EXPECT_EQ(m_observer.aMessages,
              std::vector<std::string>{"Orvex requires administrative privileges\n\nPlease run as administrator"});
    EXPECT_FALSE(m_pController->CommandState(ID_CLIENT_RUN_AT_STARTUP, CTreeSelection()).bChecked);
    // With rights, the result holds the new setting.
    EXPECT_EQ(m_pController->ToggleRunAtStartup(true), std::optional<bool>(true));
    EXPECT_TRUE(m_pController->CommandState(ID_CLIENT_RUN_AT_STARTUP, CTreeSelection()).bChecked);
    // The default of 0 means that a 1 must really be stored in the profile.
    EXPECT_EQ(CProfile(CLIENT_PROFILE_TITLE).GetInt("Client Settings", "Run Client at Startup", 0), 1u);
}

}  // namespace
}  // namespace orvex::test
