// The password-guessing throttle on its own: its schedule with the program's
// timings, and its order and waits with short ones on real threads.

#include "server/engine/AuthThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::test {
namespace {

using Clock = CAuthThrottle::Clock;
using std::chrono::milliseconds;

// The delay is the first delay doubled for each further failure and held at the cap, so the fourth
// failure already reaches 8000 ms. The counts 40 and 100000 lie far beyond what 32-bit doubling
// could hold (1000 times 2 to the 39th), so they show that the cap also wins over overflow.
TEST(AuthThrottleTest, ScheduleDoublesFromOneSecondToItsCapAndKeepsGuessingBelowOnePerSecond) {
    const SERVER_TIMINGS timings;  // the program's values
    const struct {
        uint32_t nFailure;
        uint32_t ulDelayMs;
    } aCases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 8000}, {40, 8000}, {100000, 8000}};
    for (const auto& c : aCases) EXPECT_EQ(CAuthThrottle::FailureDelayMs(timings, c.nFailure), c.ulDelayMs) << c.nFailure;
    EXPECT_LT(timings.ulAuthDelayMaxMs, 10000u) << "answered within the clients' wait";

    // Checks from one address are serial and each failure holds the next for
    // its delay: n guesses take at least the sum of the first n-1 delays.
    // The rate is the guesses after the first over the time they took.
    uint64_t ullMs = 0;
    // n counts guesses and the sum covers the failures before the last guess. At n = 2 that is one
    // further guess in 1 s, exactly the limit of 1.0; at n = 3 it is two in 3 s.
    for (uint32_t n = 2; n <= 10000; ++n) {
        ullMs += CAuthThrottle::FailureDelayMs(timings, n - 1);
        EXPECT_LE(static_cast<double>(n - 1) / (static_cast<double>(ullMs) / 1000.0), 1.0) << n;
    }
    // The sum is 1 + 2 + 4 + 9996 * 8 = 79975 s, so 9999 guesses run at about 0.1250 per second,
    // just under 1 / 7.9, which is about 0.1266.
    EXPECT_LE(9999.0 / (static_cast<double>(ullMs) / 1000.0), 1.0 / 7.9) << "sustained, the cap sets the pace";
}

// Gives delays of 20, 40, 80, 80 ms and so on. The other fields keep the program's values,
// including the time after which failures are forgotten.
SERVER_TIMINGS ShortTimings() {
    SERVER_TIMINGS timings;
    timings.ulAuthDelayMs = 20;
    timings.ulAuthDelayMaxMs = 80;
    return timings;
}

TEST(AuthThrottleTest, ChecksFromOneAddressWaitForTheLastFailuresDelayOtherAddressesDoNot) {
    CAuthThrottle throttle(ShortTimings());
    // Taken before the first failure, so the 20 ms bound below holds however slowly the thread is
    // scheduled.
    const Clock::time_point tStart = Clock::now();
    // A check that BeginCheck admits is closed by Fail or Succeed for the same address; the tests
    // here keep to that pairing throughout.
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 5));
    const CAuthThrottle::FAILURE failure = throttle.Fail(u"10.0.0.1", 5);
    EXPECT_EQ(failure.nAddressFailures, 1u);
    EXPECT_EQ(failure.nConnectionFailures, 1u);
    EXPECT_EQ(failure.ulDelayMs, 20u);

    // Another address is checked at once.
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.2", 6));
    throttle.Succeed(u"10.0.0.2");
    // Another connection from the first address waits out the delay.
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 7));
    EXPECT_GE(Clock::now() - tStart, milliseconds(20));
    const CAuthThrottle::FAILURE second = throttle.Fail(u"10.0.0.1", 7);
    EXPECT_EQ(second.nAddressFailures, 2u) << "the address remembers";
    EXPECT_EQ(second.nConnectionFailures, 1u) << "the connection counts its own";
    EXPECT_EQ(second.ulDelayMs, 40u);
    // True means the time was reached; a cancelled or stopped wait returns false.
    ASSERT_TRUE(throttle.WaitUntil(second.tAnswer, 7));
    EXPECT_GE(Clock::now(), second.tAnswer);

    // A success forgets the address's failures.
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 7));
    throttle.Succeed(u"10.0.0.1");
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 8));
    // Without the success in between, this would be the address's third failure.
    EXPECT_EQ(throttle.Fail(u"10.0.0.1", 8).nAddressFailures, 1u);
}

// Four connections with three guesses each make twelve failures on one address. The test looks at
// both promises: no two checks are open together, and the gap between checks grows with the shared
// failure count.
TEST(AuthThrottleTest, ParallelGuessersFromOneAddressAreCheckedOneAtATime) {
    CAuthThrottle throttle(ShortTimings());
    std::atomic<int> nChecking{0};
    std::atomic<int> nOverlaps{0};
    std::mutex mutex;
    std::vector<Clock::time_point> aChecks;
    std::vector<std::thread> aThreads;
    for (SOCKET s = 10; s < 14; ++s) {
        aThreads.emplace_back([&, s] {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(throttle.BeginCheck(u"192.0.2.7", s));
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between its BeginCheck and its Fail.
                if (nChecking.fetch_add(1) != 0) ++nOverlaps;
                {
                    std::lock_guard lock(mutex);
                    aChecks.push_back(Clock::now());
                }
                // Must come before Fail. Fail ends the check, and a thread admitted after it would
                // otherwise be counted as an overlap.
                nChecking.fetch_sub(1);
                const CAuthThrottle::FAILURE failure = throttle.Fail(u"192.0.2.7", s);
                ASSERT_TRUE(throttle.WaitUntil(failure.tAnswer, s));
            }
        });
    }
    for (std::thread& thread : aThreads) thread.join();
    EXPECT_EQ(nOverlaps.load(), 0);
    ASSERT_EQ(aChecks.size(), 12u);
    std::sort(aChecks.begin(), aChecks.end());
    const SERVER_TIMINGS timings = ShortTimings();
    // Gap k follows the k-th failure: at least 20 ms, then 40, then 80 for the other nine, 780 ms
    // in all. That is 39 units of 20 ms for 11 further guesses.
    for (size_t k = 1; k < aChecks.size(); ++k)
        EXPECT_GE(aChecks[k] - aChecks[k - 1], milliseconds(CAuthThrottle::FailureDelayMs(timings, k))) << k;
    // In units of the first delay (one second in the program): at most one guess each.
    const double dUnits = std::chrono::duration<double, std::milli>(aChecks.back() - aChecks.front()).count() /
                          timings.ulAuthDelayMs;
    EXPECT_LE(static_cast<double>(aChecks.size() - 1), dUnits);
}

// With delays of a minute, a wait that returns false soon can have been ended by Cancel or Stop
// but not by its own time.
TEST(AuthThrottleTest, CancelAndStopEndWaitsAtOnce) {
    SERVER_TIMINGS timings;
    timings.ulAuthDelayMs = 60000;
    timings.ulAuthDelayMaxMs = 60000;
    CAuthThrottle throttle(timings);
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 5));
    const CAuthThrottle::FAILURE failure = throttle.Fail(u"10.0.0.1", 5);
    std::atomic<int> nEnded{0};
    std::thread answer([&] {
        EXPECT_FALSE(throttle.WaitUntil(failure.tAnswer, 5));
        ++nEnded;
    });
    std::thread next([&] {
        EXPECT_FALSE(throttle.BeginCheck(u"10.0.0.1", 6));
        ++nEnded;
    });
    // Nothing ensures that the thread is already waiting here, so a cancel must also end a wait
    // that begins after it.
    throttle.Cancel(5);
    // Joined before Stop, so that the count of 1 shows the effect of Cancel alone; the other
    // connection is still held by the address's delay.
    answer.join();
    EXPECT_EQ(nEnded.load(), 1) << "only the cancelled connection's wait ended";
    throttle.Stop();
    next.join();
    EXPECT_EQ(nEnded.load(), 2);
    EXPECT_FALSE(throttle.BeginCheck(u"10.0.0.3", 7)) << "nothing waits after a stop";
}

TEST(AuthThrottleTest, FailuresAreForgottenAfterTheirTimeAndProbesAreFreeOncePerConnection) {
    SERVER_TIMINGS timings = ShortTimings();
    timings.ulAuthForgetMs = 30;
    CAuthThrottle throttle(timings);
    EXPECT_TRUE(throttle.TakeProbe(5));
    EXPECT_FALSE(throttle.TakeProbe(5));
    EXPECT_TRUE(throttle.TakeProbe(6));
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 5));
    throttle.Fail(u"10.0.0.1", 5);
    // Longer than both the 30 ms memory and the 20 ms delay. If the failure were still remembered,
    // the next one would count as 2.
    std::this_thread::sleep_for(milliseconds(40));
    ASSERT_TRUE(throttle.BeginCheck(u"10.0.0.1", 5));
    EXPECT_EQ(throttle.Fail(u"10.0.0.1", 5).nAddressFailures, 1u);
    throttle.Forget(5);
    EXPECT_TRUE(throttle.TakeProbe(5)) << "a new connection with that number starts afresh";
}

}  // namespace
}  // namespace orvex::test
