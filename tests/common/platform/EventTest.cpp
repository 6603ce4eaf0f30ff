/*
 * Checks how events behave when they are set, waited on, looked up by handle value and filtered. A
 * set manual event lets waits through until Reset, while an auto-reset one is used up by a single
 * wait; IsSet looks without using it up. A signal filter runs as part of Set and can keep the
 * event from being set, and a serving scope puts both the filter and the setting off until the
 * scope ends. Threaded tests bound their waits or release their threads explicitly.
 */
#include "common/platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/platform/Thread.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One mode and starting state, with the results expected of two zero-length waits in a row once
// the event has been set, whether by the constructor or by Set.
struct ResetCase {
    const char* pszName;
    EventReset eReset;
    bool bInitiallySet;
    bool bFirstWait;
    bool bSecondWait;  // an auto-reset event is consumed by the first wait
    // GoogleTest finds this by argument-dependent lookup and prints the case by name; without it a
    // failure would show the struct's raw bytes.
    friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.pszName; }
};

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, SetIsConsumedOnlyByAutoReset) {
    const ResetCase& c = GetParam();
    CEvent event(c.eReset, c.bInitiallySet);
    // An event that starts set skips this, so that its first wait meets the state given by the
    // constructor and not one made by Set.
    if (!c.bInitiallySet) {
        EXPECT_FALSE(event.Wait(0));
        event.Set();
    }
    EXPECT_EQ(event.Wait(0), c.bFirstWait);
    EXPECT_EQ(event.Wait(0), c.bSecondWait);
    // Looking must agree with the second wait: for auto-reset the waits give true, then false, and
    // the event reads unset; for manual all three are true.
    EXPECT_EQ(event.IsSet(), c.bSecondWait);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventResetTest,
                         ::testing::Values(ResetCase{"Manual", EventReset::Manual, false, true, true},
                                           ResetCase{"ManualInitiallySet", EventReset::Manual, true, true, true},
                                           ResetCase{"Auto", EventReset::Auto, false, true, false},
                                           ResetCase{"AutoInitiallySet", EventReset::Auto, true, true, false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(EventTest, ResetClearsManualEvent) {
    CEvent event(EventReset::Manual, true);
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, TimedWaitLastsAtLeastItsTimeout) {
    CEvent event(EventReset::Auto);
    auto start = Clock::now();
    EXPECT_FALSE(event.Wait(20));
    // Only the lower bound is checked, as a busy machine may wake the thread much later.
    EXPECT_GE(Clock::now() - start, 20ms);
    // Sub-millisecond parts round up rather than cutting the wait short.
    start = Clock::now();
    // Cut to whole milliseconds, 1500 us would become 1 ms and the wait would end 500 us early.
    EXPECT_FALSE(event.WaitFor(1500us));
    EXPECT_GE(Clock::now() - start, 1500us);
}

TEST(EventTest, SetFromAnotherThreadWakesInfiniteWait) {
    CEvent event(EventReset::Auto);
    // Declared after the event and so destroyed before it, since the thread may still be inside
    // Set when the wait below returns.
    CThread setter;
    ASSERT_TRUE(setter.Start([&] {
        std::this_thread::sleep_for(5ms);
        event.Set();
    }));
    // The order of the threads does not matter: a Set that comes before the wait is remembered
    // until the wait uses it up.
    EXPECT_TRUE(event.Wait());
    EXPECT_FALSE(event.IsSet());
}

// Each Set of an auto-reset event releases exactly one waiter; a manual one releases all.
TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
    CEvent event(EventReset::Auto);
    std::atomic<int> nReleased{0};
    std::vector<CThread> waiters(2);
    for (auto& t : waiters) ASSERT_TRUE(t.Start([&] {
        // The limit turns a lost wake-up into a wrong count instead of a test that hangs.
        if (event.Wait(5000)) ++nReleased;
    }));
    std::this_thread::sleep_for(10ms);  // let both block
    event.Set();
    const auto deadline = Clock::now() + 5s;
    while (nReleased == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // a second release would show by now
    EXPECT_EQ(nReleased, 1);
    event.Set();
    for (auto& t : waiters) t.Join();
    EXPECT_EQ(nReleased, 2);
}

TEST(EventTest, ManualResetReleasesAllWaiters) {
    CEvent event(EventReset::Manual);
    std::atomic<int> nReleased{0};
    {
        std::vector<CThread> waiters(3);
        for (auto& t : waiters) ASSERT_TRUE(t.Start([&] {
            if (event.Wait(5000)) ++nReleased;
        }));
        // No pause is needed here, unlike in the auto-reset test: a thread that starts late finds
        // the event still set and passes as well. The count is read after the block because the
        // threads are joined as the vector goes.
        event.Set();
    }
    EXPECT_EQ(nReleased, 3);
    EXPECT_TRUE(event.IsSet());
}

TEST(EventTest, HandleValueFindsLiveEventAndDiesWithIt) {
    auto a = CEvent::Create(EventReset::Auto);
    auto b = CEvent::Create(EventReset::Manual, true);
    const uint64_t ullA = a->HandleValue();
    const uint64_t ullB = b->HandleValue();
    EXPECT_NE(ullA, 0u);
    EXPECT_NE(ullA, ullB);
    EXPECT_EQ(CEvent::FromHandleValue(ullA), a);
    EXPECT_EQ(CEvent::FromHandleValue(ullB), b);
    EXPECT_TRUE(CEvent::FromHandleValue(ullB)->IsSet());

    // This was the only owner, so the event dies here; the lookups above must not have kept it
    // alive.
    a.reset();
    EXPECT_EQ(CEvent::FromHandleValue(ullA), nullptr);
    EXPECT_EQ(CEvent::FromHandleValue(ullB), b);
    // Zero stands for no event, and it is also what an event not made by Create reports.
    EXPECT_EQ(CEvent::FromHandleValue(0), nullptr);
    EXPECT_EQ(CEvent(EventReset::Auto).HandleValue(), 0u);
}

TEST(EventTest, HandleLookupRacesWithDestruction) {
    std::atomic<uint64_t> ullLatest{0};
    std::atomic<bool> bStop{false};
    CThread looker;
    ASSERT_TRUE(looker.Start([&] {
        while (!bStop) {
            // The lookup races with the end of the loop body below, which drops the event. It must
            // give either null or a pointer that keeps the event alive through Set.
            if (auto e = CEvent::FromHandleValue(ullLatest)) e->Set();
        }
    }));
    for (int i = 0; i < 2000; ++i) {
        auto e = CEvent::Create(EventReset::Auto);
        ullLatest = e->HandleValue();
    }
    bStop = true;
    // The looker may hold the last event a little longer than the loop does, so its value is sure
    // to be dead only after the join.
    looker.Join();
    EXPECT_EQ(CEvent::FromHandleValue(ullLatest), nullptr);
}

}  // namespace
TEST(EventTest, SignalFilterDecidesWhetherTheEventIsSet) {
    const auto event = CEvent::Create(EventReset::Auto);
    bool bTakeIt = true;
    int nCalls = 0;
    event->SetSignalFilter([&] {
        ++nCalls;
        // True means that the filter has dealt with the signal itself and the event stays unset;
        // false lets Set go on.
        return bTakeIt;
    });
    event->Set();
    EXPECT_FALSE(event->IsSet());
    bTakeIt = false;
    event->Set();
    EXPECT_TRUE(event->IsSet());
    event->SetSignalFilter({});
    // IsSet did not use up the signal from before, so without this the last check would pass even
    // if the final Set did nothing.
    event->Reset();
    event->Set();
    EXPECT_TRUE(event->IsSet());
    // The third Set came after the filter was cleared and must not have called it.
    EXPECT_EQ(nCalls, 2);
}

// The filter's owner may be destroyed once clearing returns: a Set that is
// still inside the filter holds the clearing back.
TEST(EventTest, ClearingTheFilterWaitsForAFilterStillRunning) {
    const auto event = CEvent::Create(EventReset::Auto);
    std::atomic<bool> bInFilter{false}, bRelease{false}, bCleared{false};
    event->SetSignalFilter([&] {
        bInFilter = true;
        while (!bRelease) std::this_thread::yield();
        return true;
    });
    std::thread setter([&] { event->Set(); });
    while (!bInFilter) std::this_thread::yield();
    std::thread clearer([&] {
        event->SetSignalFilter({});
        bCleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bCleared);
    // This has to come before the joins: the setter spins in the filter until it is released, and
    // the clearer waits for the setter.
    bRelease = true;
    setter.join();
    clearer.join();
    EXPECT_TRUE(bCleared);
    // The filter returned true, and that answer holds even though it was being cleared at the
    // time.
    EXPECT_FALSE(event->IsSet());
}

// A serving thread's events are set when its outermost scope ends, once each,
// with their filters told where they run; an event no shared_ptr owns cannot
// wait that long and is set at once.
TEST(EventTest, ServingScopeSetsItsEventsOnceWhenItEnds) {
    const auto filtered = CEvent::Create(EventReset::Manual);
    const auto plain = CEvent::Create(EventReset::Manual);
    int nFilterCalls = 0;
    bool bServingInFilter = false;
    filtered->SetSignalFilter([&] {
        ++nFilterCalls;
        bServingInFilter = CEvent::IsServingThread();
        return false;
    });
    CEvent unowned(EventReset::Manual);
    {
        CEvent::CServingScope outer;
        {
            // The end of a nested scope sets nothing; the checks below still find both events
            // unset after it.
            CEvent::CServingScope inner;
            filtered->Set();
            plain->Set();
            filtered->Set();
        }
        unowned.Set();
        EXPECT_TRUE(unowned.IsSet());
        EXPECT_FALSE(filtered->IsSet());
        EXPECT_FALSE(plain->IsSet());
        // The answer is false even inside the scope. It becomes true only while the events put off
        // are being set, which is when the filter sees it.
        EXPECT_FALSE(CEvent::IsServingThread());
    }
    EXPECT_TRUE(filtered->IsSet());
    EXPECT_TRUE(plain->IsSet());
    // Two Sets of the same event within the scope come to one filter call and one signal.
    EXPECT_EQ(nFilterCalls, 1);
    EXPECT_TRUE(bServingInFilter);
    EXPECT_FALSE(CEvent::IsServingThread());
    // The filter refers to local variables declared after the event, which are destroyed before
    // it.
    filtered->SetSignalFilter({});
}

}  // namespace orvex
