#include "common/widgets/GuiThreadQueue.h"

#include <QMetaObject>
#include <QThread>

namespace orvex {

void CGuiThreadQueue::Post(std::function<void()> fnWork) {
    std::lock_guard lock(m_mutex);
    m_dqWork.push_back(std::move(fnWork));
    if (m_bWakePosted) return;
    m_bWakePosted = true;
    QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
}

bool CGuiThreadQueue::IsOwnThread() const { return QThread::currentThread() == thread(); }

void CGuiThreadQueue::RunOrPost(std::function<void()> fnWork) {
    if (IsOwnThread())
        fnWork();
    else
        Post(std::move(fnWork));
}

void CGuiThreadQueue::RunPending() {
    // One piece at a time, each taken off before it runs: work that opens a
    // modal loop lets later work run inside it (a post during it wakes the
    // loop anew), still in order.
    for (;;) {
        std::function<void()> fnWork;
        {
            std::lock_guard lock(m_mutex);
            m_bWakePosted = false;
            if (m_dqWork.empty()) return;
            fnWork = std::move(m_dqWork.front());
            m_dqWork.pop_front();
        }
        fnWork();
    }
}

}  // namespace orvex
