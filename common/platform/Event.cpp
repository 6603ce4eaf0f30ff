#include "common/platform/Event.h"

namespace orvex {

CEvent::CEvent(EventReset reset, bool bInitiallySet)
    : m_bAutoReset(reset == EventReset::Auto), m_bSet(bInitiallySet) {}

void CEvent::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_bSet = true;
    }
    if (m_bAutoReset)
        m_cv.notify_one();
    else
        m_cv.notify_all();
}

void CEvent::Reset() {
    std::lock_guard lock(m_mutex);
    m_bSet = false;
}

bool CEvent::IsSet() const {
    std::lock_guard lock(m_mutex);
    return m_bSet;
}

bool CEvent::Wait(uint32_t ulTimeoutMs) {
    if (ulTimeoutMs == kInfinite) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bSet; });
        if (m_bAutoReset) m_bSet = false;
        return true;
    }
    return WaitMs(std::chrono::milliseconds(ulTimeoutMs));
}

bool CEvent::WaitMs(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [this] { return m_bSet; })) return false;
    if (m_bAutoReset) m_bSet = false;
    return true;
}

}  // namespace orvex
