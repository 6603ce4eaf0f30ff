#include "server/app/DevStatusGate.h"

#include "common/widgets/GuiThreadQueue.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <thread>

#include "tests/support/QtTestApp.h"

namespace orvex::test {
namespace {

// The GUI thread is the test's; the sender is a thread of the test's own.
class DevStatusGateTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    void TearDown() override {
        m_gate.Close();
        if (m_sender.joinable()) m_sender.join();
    }
    void StartSender() {
        m_sender = std::thread([this] {
            m_gate.Send();
            m_bReturned = true;
        });
    }

    CGuiThreadQueue m_queue;
    std::atomic<int> m_nHandled{0};
    std::atomic<bool> m_bReturned{false};
    CDevStatusGate m_gate{m_queue, [this] { ++m_nHandled; }};
    std::thread m_sender;
};

TEST_F(DevStatusGateTest, ASenderWaitsUntilTheGuiThreadHandledIt) {
    StartSender();
    // Nothing runs the GUI thread's events yet: the sender must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(m_bReturned);
    EXPECT_EQ(m_nHandled, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_bReturned.load(); }, 5000));
    EXPECT_EQ(m_nHandled, 1);
}

TEST_F(DevStatusGateTest, OnTheGuiThreadItIsHandledAtOnce) {
    m_gate.Send();
    EXPECT_EQ(m_nHandled, 1);
}

TEST_F(DevStatusGateTest, WhileTheGuiThreadIsInAnEngineCallTheSenderGoesOnAndItIsHandledLater) {
    {
        CDevStatusGate::CEngineCall call(m_gate);
        StartSender();
        // The GUI thread blocks here as DisconnectDevice would; the sender must not need it.
        m_sender.join();
        EXPECT_TRUE(m_bReturned);
        EXPECT_EQ(m_nHandled, 0);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_nHandled.load() == 1; }, 5000));
}

TEST_F(DevStatusGateTest, AnEngineCallReleasesASenderThatIsAlreadyWaiting) {
    StartSender();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CDevStatusGate::CEngineCall call(m_gate);
    m_sender.join();
    EXPECT_TRUE(m_bReturned);
}

TEST_F(DevStatusGateTest, CloseReleasesWaitingSendersAndDropsLaterOnes) {
    StartSender();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_gate.Close();
    m_sender.join();
    EXPECT_TRUE(m_bReturned);
    m_gate.Send();
    QTest::qWait(50);
    EXPECT_EQ(m_nHandled, 0);
}

}  // namespace
}  // namespace orvex::test
