#pragma once
// Work handed to the GUI thread by other threads, run there in the order it
// was posted. The work itself waits in our own list under our own lock; the
// event that wakes the GUI thread carries nothing. (A functor posted as a Qt
// event would be handed over only through Qt's internal lock, which thread
// checkers cannot see in an uninstrumented Qt.)
//
// Post: any thread. Work runs on the thread the queue lives on; work still
// waiting when the queue goes is dropped, so the owner declares the queue
// before anything whose threads post to it and stops those threads first.

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace orvex {

class CGuiThreadQueue : public QObject {
    Q_OBJECT
public:
    explicit CGuiThreadQueue(QObject* pParent = nullptr) : QObject(pParent) {}

    void Post(std::function<void()> fnWork);
    // True on the thread the queue runs its work on.
    bool IsOwnThread() const;
    // Runs fnWork now on the queue's thread, else posts it.
    void RunOrPost(std::function<void()> fnWork);

private:
    Q_INVOKABLE void RunPending();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_dqWork;  // under m_mutex
    bool m_bWakePosted = false;                  // under m_mutex
};

}  // namespace orvex
