/*
 * Checks that CTimedMutex gives up after its timeout, can be locked repeatedly by its owner and
 * works with standard lock guards. Because the owner may lock again, contention has to come from a
 * second thread, which CHolder or a short-lived CThread provides.
 */
#include "common/platform/TimedMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "common/platform/Event.h"
#include "common/platform/Thread.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Holds the mutex on its own thread until told to let go.
class CHolder {
public:
    explicit CHolder(CTimedMutex& mutex) {
        m_thread.Start([&] {
            CTimedLock lock(mutex, CTimedMutex::kInfinite);
            m_held.Set();
            m_release.Wait();
        });
        // Returns only once the other thread owns the mutex, so a test can rely on the contention
        // from its next line on.
        m_held.Wait();
    }
    // May be called twice, since the destructor calls it again after an explicit release; the
    // event simply stays set and the second join finds no running thread.
    void Release() {
        m_release.Set();
        m_thread.Join();
    }
    ~CHolder() { Release(); }

private:
    CEvent m_held{EventReset::Manual};
    CEvent m_release{EventReset::Manual};
    CThread m_thread;
};

TEST(TimedMutexTest, LockGivesUpAfterTimeoutWhileAnotherThreadHoldsIt) {
    CTimedMutex mutex;
    CHolder holder(mutex);
    const auto start = std::chrono::steady_clock::now();
    {
        CTimedLock lock(mutex, 20);
        EXPECT_FALSE(lock.Owns());
    }
    // Only the lower bound is checked, because a busy machine may make the wait longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    holder.Release();
    CTimedLock lock(mutex, 5000);
    EXPECT_TRUE(lock.Owns());
}

TEST(TimedMutexTest, TimedLockReleasesOnScopeExit) {
    CTimedMutex mutex;
    { CTimedLock lock(mutex, 0); ASSERT_TRUE(lock.Owns()); }
    // A failed lock must not unlock what someone else holds.
    CHolder holder(mutex);
    { CTimedLock lock(mutex, 0); EXPECT_FALSE(lock.Owns()); }
    EXPECT_FALSE(mutex.try_lock());
    holder.Release();
    EXPECT_TRUE(mutex.Lock(0));
    mutex.Unlock();
}

TEST(TimedMutexTest, OwnerMayLockAgainAndMustUnlockAsOften) {
    CTimedMutex mutex;
    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(mutex.Lock(0));
    // Tries from a new thread, as the owner itself would always succeed. After two locks and one
    // unlock the answer must still be no. Join orders the access to bTaken.
    const auto othersCanLock = [&] {
        bool bTaken = false;
        CThread other;
        other.Start([&] {
            CTimedLock lock(mutex, 0);
            bTaken = lock.Owns();
        });
        other.Join();
        return bTaken;
    };
    mutex.Unlock();
    EXPECT_FALSE(othersCanLock());
    mutex.Unlock();
    EXPECT_TRUE(othersCanLock());
}

TEST(TimedMutexTest, ExcludesThreadsThroughStdLocks) {
    CTimedMutex mutex;
    int nCount = 0;
    {
        CThread threads[4];
        for (auto& t : threads)
            t.Start([&] {
                for (int i = 0; i < 1000; ++i) {
                    // The counter is a plain int, so a gap in the exclusion could lose increments
                    // and leave it below 4 * 1000.
                    std::lock_guard lock(mutex);
                    ++nCount;
                }
            });
    }
    EXPECT_EQ(nCount, 4000);
}

}  // namespace
}  // namespace orvex
