#pragma once
// A mutex whose acquisition can give up after a time-out, as the engines'
// "wait at most 5000 ms for the list" rule needs. Like the platform mutex the
// engines were designed on, it is recursive: the owning thread may lock it
// again and must unlock it as often.
//
// Built on std::mutex and a condition variable rather than std::timed_mutex:
// the latter's timed lock goes through pthread_mutex_clocklock, which our
// ThreadSanitizer runtime does not intercept, so every timed lock would be
// reported as an unlock of an unlocked mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvex {

class CTimedMutex {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    // True when the lock was taken within the time-out (kInfinite: no limit).
    bool Lock(uint32_t ulTimeoutMs) {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        if (m_nDepth > 0 && m_owner == self) {
            ++m_nDepth;
            return true;
        }
        const auto isFree = [this] { return m_nDepth == 0; };
        // A free mutex is taken without reading the clock: on machines without a
        // fast clock source every read is a system call.
        if (!isFree()) {
            if (ulTimeoutMs == 0) return false;
            if (ulTimeoutMs == kInfinite)
                m_cv.wait(lock, isFree);
            else if (!m_cv.wait_for(lock, std::chrono::milliseconds(ulTimeoutMs), isFree))
                return false;
        }
        m_owner = self;
        m_nDepth = 1;
        return true;
    }
    void Lock() { Lock(kInfinite); }
    // Gives up one level of ownership; ignored when the calling thread does not own the mutex.
    void Unlock() {
        {
            std::lock_guard lock(m_mutex);
            if (m_nDepth == 0 || m_owner != std::this_thread::get_id()) return;
            if (--m_nDepth > 0) return;
            m_owner = std::thread::id();
        }
        m_cv.notify_one();
    }

    // Lockable requirements, so std::unique_lock and friends work too.
    void lock() { Lock(kInfinite); }
    bool try_lock() { return Lock(0); }
    void unlock() { Unlock(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    uint32_t m_nDepth = 0;
};

// Holds a CTimedMutex taken with a time-out; owns it only when Owns() is true.
class CTimedLock {
public:
    CTimedLock(CTimedMutex& mutex, uint32_t ulTimeoutMs)
        : m_mutex(mutex), m_bOwns(mutex.Lock(ulTimeoutMs)) {}
    ~CTimedLock() {
        if (m_bOwns) m_mutex.Unlock();
    }
    CTimedLock(const CTimedLock&) = delete;
    CTimedLock& operator=(const CTimedLock&) = delete;
    bool Owns() const { return m_bOwns; }

private:
    CTimedMutex& m_mutex;
    bool m_bOwns;
};

}  // namespace orvex
