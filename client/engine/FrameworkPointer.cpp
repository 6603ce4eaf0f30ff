/*
 * Keeps the framework pointer and a count of its current holders under one mutex, so clearing can
 * turn new callbacks away and then wait for the count to reach zero.
 */
#include "client/engine/FrameworkPointer.h"

#include <condition_variable>
#include <mutex>

namespace orvex {

namespace {
struct CGate {
    std::mutex mutex;
    std::condition_variable cvIdle;
    CClientFramework* pFramework = nullptr;
    int nHolders = 0;
};
CGate& Gate() {
    static CGate gate;
    return gate;
}
}  // namespace

CFrameworkRef::CFrameworkRef() {
    CGate& gate = Gate();
    std::lock_guard lock(gate.mutex);
    m_pFramework = gate.pFramework;
    if (m_pFramework) ++gate.nHolders;
}

CFrameworkRef::~CFrameworkRef() {
    // An empty reference was never counted, so it must not lower the count.
    if (!m_pFramework) return;
    CGate& gate = Gate();
    std::lock_guard lock(gate.mutex);
    if (--gate.nHolders == 0) gate.cvIdle.notify_all();
}

void SetFrameworkPointer(CClientFramework* pFramework) {
    CGate& gate = Gate();
    std::lock_guard lock(gate.mutex);
    gate.pFramework = pFramework;
}

void ClearFrameworkPointer() {
    CGate& gate = Gate();
    std::unique_lock lock(gate.mutex);
    // Nulled before the wait releases the mutex: later references come up empty and uncounted, and
    // cannot prolong it.
    gate.pFramework = nullptr;
    gate.cvIdle.wait(lock, [&] { return gate.nHolders == 0; });
}

}  // namespace orvex
