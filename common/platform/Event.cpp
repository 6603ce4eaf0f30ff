/*
 * Implements events as a flag under a mutex with a condition variable, plus a process-wide table
 * that turns a handle number back into a live event. A Set normally runs the filter first and
 * raises the flag only if the filter declines. On a thread inside a serving scope, Set instead
 * queues the event in thread-local state, and the end of the outermost scope replays the queue
 * through the same Set.
 */
#include "common/platform/Event.h"

#include <unordered_map>
#include <vector>

namespace orvex {

namespace {
struct HandleRegistry {
    std::mutex mutex;
    // Weak references, so a registered handle does not keep its event alive.
    std::unordered_map<uint64_t, std::weak_ptr<CEvent>> events;
    uint64_t ullNext = 0x1000;
};
HandleRegistry& Registry() {
    static HandleRegistry* registry = new HandleRegistry;  // outlives every static event
    return *registry;
}

struct ServingState {
    int nDepth = 0;
    bool bDelivering = false;
    std::vector<std::shared_ptr<CEvent>> aDeferred;
};
thread_local ServingState t_serving;
}  // namespace

CEvent::CServingScope::CServingScope() { ++t_serving.nDepth; }

CEvent::CServingScope::~CServingScope() {
    // With nested scopes only the outermost one delivers; inner ones just lower the depth.
    if (--t_serving.nDepth > 0) return;
    std::vector<std::shared_ptr<CEvent>> aDeferred;
    aDeferred.swap(t_serving.aDeferred);
    t_serving.bDelivering = true;
    for (const std::shared_ptr<CEvent>& event : aDeferred) event->Set();
    t_serving.bDelivering = false;
    // Keeps its capacity: a completion thread goes through this per round.
    aDeferred.clear();
    if (t_serving.aDeferred.empty()) t_serving.aDeferred.swap(aDeferred);
}

bool CEvent::IsServingThread() { return t_serving.bDelivering; }

std::shared_ptr<CEvent> CEvent::Create(EventReset reset, bool bInitiallySet) {
    auto event = std::make_shared<CEvent>(reset, bInitiallySet);
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    event->m_ullHandle = registry.ullNext;
    // Handles run 0x1000, 0x1004, 0x1008, so none collides with 0, which marks an unregistered
    // event.
    registry.ullNext += 4;
    registry.events.emplace(event->m_ullHandle, event);
    return event;
}

std::shared_ptr<CEvent> CEvent::FromHandleValue(uint64_t ullHandle) {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.events.find(ullHandle);
    // lock() gives null for an event whose last owner is gone but whose destructor has not yet
    // erased the entry.
    return it == registry.events.end() ? nullptr : it->second.lock();
}

CEvent::~CEvent() {
    if (m_ullHandle == 0) return;
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.events.erase(m_ullHandle);
}

CEvent::CEvent(EventReset reset, bool bInitiallySet)
    : m_bAutoReset(reset == EventReset::Auto), m_bSet(bInitiallySet) {}

void CEvent::SetSignalFilter(std::function<bool()> fnFilter) {
    std::unique_lock lock(m_mutex);
    m_cvFilterDone.wait(lock, [this] { return m_nFiltering == 0; });
    m_fnFilter = std::move(fnFilter);
}

void CEvent::Set() {
    if (t_serving.nDepth > 0 && !t_serving.bDelivering) {
        // An event not owned by a shared_ptr cannot be kept until the scope ends, so it is set at
        // once.
        if (std::shared_ptr<CEvent> self = weak_from_this().lock()) {
            // Setting A, B, A in one scope queues A, B: the first Set fixes the place.
            for (const auto& deferred : t_serving.aDeferred)
                if (deferred.get() == this) return;
            t_serving.aDeferred.push_back(std::move(self));
            return;
        }
    }
    {
        std::unique_lock lock(m_mutex);
        if (m_fnFilter) {
            // Counted before unlocking, so SetSignalFilter cannot replace the function while it
            // runs here.
            ++m_nFiltering;
            lock.unlock();
            const bool bHandled = m_fnFilter();
            lock.lock();
            if (--m_nFiltering == 0) m_cvFilterDone.notify_all();
            if (bHandled) return;
        }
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
    // Handled apart because as a plain duration 0xFFFFFFFF ms would expire after about 49.7 days.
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
    // Cleared under the same lock that saw it set, so one signal releases one waiter.
    if (m_bAutoReset) m_bSet = false;
    return true;
}

}  // namespace orvex
