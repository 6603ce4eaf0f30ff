#pragma once
// Thread start. A CThread is joinable and joins in its destructor, so no
// thread outlives the object that owns it.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace orvex {

// Start, IsRunning, IsCurrent and Join may be called from any thread,
// including the started thread itself (which may be running before Start has
// returned). Every Join from another thread returns only once the thread has
// ended, however many threads call it at once. Moving a CThread is for its
// owner only, never while another thread uses the object.
class CThread {
public:
    CThread() = default;
    CThread(CThread&& other) noexcept {
        std::lock_guard lock(other.m_mutex);
        m_thread = std::move(other.m_thread);
        m_id = std::exchange(other.m_id, {});
    }
    CThread& operator=(CThread&& other) noexcept {
        if (this == &other) return *this;
        Join();
        std::scoped_lock lock(m_mutex, other.m_mutex);
        m_thread = std::move(other.m_thread);
        m_id = std::exchange(other.m_id, {});
        return *this;
    }
    ~CThread() { Join(); }

    // Starts fn on a new thread; false (and nothing started) when fn is empty or
    // the system refuses.
    bool Start(std::function<void()> fn);
    // Started and neither joined nor detached yet.
    bool IsRunning() const {
        std::lock_guard lock(m_mutex);
        return m_id != std::thread::id();
    }
    bool IsCurrent() const {
        std::lock_guard lock(m_mutex);
        return m_id == std::this_thread::get_id();
    }
    // Waits for the thread to end; a thread may not join itself, it detaches instead.
    void Join();

private:
    mutable std::mutex m_mutex;  // guards m_thread and m_id, never held while joining
    std::mutex m_joinMutex;      // makes concurrent joiners wait for the one joining
    std::thread m_thread;
    std::thread::id m_id;
};

}  // namespace orvex
