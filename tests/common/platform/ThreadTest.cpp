/*
 * Checks when a CThread counts as running and which operations wait for its function to end:
 * destruction, Join and a second Start. Short sleeps inside the thread functions let the waiting
 * side arrive first, so an operation that returned too early would find the flag still unset.
 * Results are read only after a join or an event has ordered them.
 */
#include "common/platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "common/platform/Event.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, DestructorWaitsForTheThread) {
    std::atomic<bool> bDone{false};
    {
        CThread thread;
        ASSERT_TRUE(thread.Start([&] {
            std::this_thread::sleep_for(10ms);
            bDone = true;
        }));
        EXPECT_TRUE(thread.IsRunning());
    }
    EXPECT_TRUE(bDone);
}

TEST(ThreadTest, EmptyFunctionStartsNothing) {
    CThread thread;
    EXPECT_FALSE(thread.Start(std::function<void()>()));
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, RestartJoinsThePreviousThread) {
    int nRuns = 0;  // unsynchronised on purpose: the join orders the two runs
    CThread thread;
    ASSERT_TRUE(thread.Start([&] { ++nRuns; }));
    ASSERT_TRUE(thread.Start([&] { ++nRuns; }));
    thread.Join();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(nRuns, 2);
}

// The started thread may use its own CThread at once, before Start returns.
TEST(ThreadTest, ThreadCanJoinItselfRightAway) {
    // The thread detaches itself and may still be inside Set when the test returns. Its own shared
    // pointer keeps the event alive until then.
    auto done = std::make_shared<CEvent>(EventReset::Manual);
    std::atomic<bool> bWasCurrent{false};
    CThread thread;
    ASSERT_TRUE(thread.Start([&thread, &bWasCurrent, done] {
        bWasCurrent = thread.IsCurrent();
        thread.Join();  // detaches instead of deadlocking
        done->Set();
    }));
    ASSERT_TRUE(done->Wait(5000));
    EXPECT_TRUE(bWasCurrent);
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, EveryConcurrentJoinWaitsForTheEnd) {
    CEvent release(EventReset::Manual);
    std::atomic<bool> bEnded{false};
    std::atomic<int> nSawEnd{0};
    CThread worker;
    ASSERT_TRUE(worker.Start([&] {
        release.Wait();
        std::this_thread::sleep_for(5ms);
        bEnded = true;
    }));
    {
        // The joiners live in an inner scope, so all three have finished before the count is read.
        CThread joiners[3];
        for (auto& j : joiners)
            j.Start([&] {
                worker.Join();
                if (bEnded) ++nSawEnd;
            });
        // Gives the joiners time to be waiting in Join before the worker is let go.
        std::this_thread::sleep_for(5ms);
        release.Set();
    }
    EXPECT_EQ(nSawEnd, 3);
}

TEST(ThreadTest, MoveHandsOverTheThread) {
    std::atomic<bool> bDone{false};
    CThread a;
    ASSERT_TRUE(a.Start([&] {
        std::this_thread::sleep_for(5ms);
        bDone = true;
    }));
    // The new object takes over the running thread, so joining b must wait for the function that
    // was started through a.
    CThread b(std::move(a));
    EXPECT_FALSE(a.IsRunning());
    EXPECT_TRUE(b.IsRunning());
    b.Join();
    EXPECT_TRUE(bDone);
}

}  // namespace
}  // namespace orvex
