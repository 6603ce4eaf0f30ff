#pragma once
// Thread start. A CThread is joinable and joins in its destructor, so no
// thread outlives the object that owns it.

#include <functional>
#include <thread>

namespace orvex {

class CThread {
public:
    CThread() = default;
    CThread(CThread&&) noexcept = default;
    CThread& operator=(CThread&& other) noexcept {
        Join();
        m_thread = std::move(other.m_thread);
        return *this;
    }
    ~CThread() { Join(); }

    // Starts fn on a new thread; false (and nothing started) when the system refuses.
    bool Start(std::function<void()> fn);
    bool IsRunning() const { return m_thread.joinable(); }
    bool IsCurrent() const { return m_thread.get_id() == std::this_thread::get_id(); }
    // Waits for the thread to end; a thread may not join itself, it detaches instead.
    void Join();

private:
    std::thread m_thread;
};

}  // namespace orvex
