#pragma once
// A mutex whose acquisition can give up after a time-out, as the engines'
// "wait at most 5000 ms for the list" rule needs.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvex {

class CTimedMutex {
public:
    // True when the lock was taken within the time-out.
    bool Lock(uint32_t ulTimeoutMs) {
        return m_mutex.try_lock_for(std::chrono::milliseconds(ulTimeoutMs));
    }
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

    // Lockable requirements, so std::unique_lock and friends work too.
    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::timed_mutex m_mutex;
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
