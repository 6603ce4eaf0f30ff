#include "common/platform/Thread.h"

#include <system_error>

namespace orvex {

bool CThread::Start(std::function<void()> fn) {
    Join();
    try {
        m_thread = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CThread::Join() {
    if (!m_thread.joinable()) return;
    if (IsCurrent())
        m_thread.detach();
    else
        m_thread.join();
}

}  // namespace orvex
