#include "common/platform/Thread.h"

#include <system_error>

namespace orvex {

bool CThread::Start(std::function<void()> fn) {
    Join();
    if (!fn) return false;  // would end the program on the new thread
    // Held while the new thread's identity is stored: the thread may already
    // be asking whether it is the current one.
    std::lock_guard lock(m_mutex);
    try {
        m_thread = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        return false;
    }
    m_id = m_thread.get_id();
    return true;
}

void CThread::Join() {
    {
        std::lock_guard lock(m_mutex);
        if (m_id == std::thread::id()) return;
        if (m_id == std::this_thread::get_id()) {
            if (m_thread.joinable()) m_thread.detach();
            m_id = {};
            return;
        }
    }
    std::lock_guard joinLock(m_joinMutex);
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
    }
    // Joined outside m_mutex, so the thread can still use this object meanwhile.
    if (thread.joinable()) thread.join();
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) m_id = {};
}

}  // namespace orvex
