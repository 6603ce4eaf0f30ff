/*
 * Queues device-change events and hands them to registered callbacks on a single thread. Post
 * appends to the queue, Run takes one event at a time and calls the registrations it finds, and
 * destroying a CRegistration ends in Unregister. One mutex guards the shared state, and one
 * condition variable serves Run, Unregister and WaitIdle, which is why wake-ups use notify_all.
 */
#include "server/platform/DeviceNotifier.h"

#include <algorithm>

namespace orvex {

class CDeviceNotifier::CRegistration : public IDeviceNotification {
public:
    CRegistration(std::shared_ptr<CDeviceNotifier> notifier, uint64_t ullId) : m_notifier(std::move(notifier)), m_ullId(ullId) {}
    ~CRegistration() override { m_notifier->Unregister(m_ullId); }

private:
    const std::shared_ptr<CDeviceNotifier> m_notifier;
    const uint64_t m_ullId;
};

std::shared_ptr<CDeviceNotifier> CDeviceNotifier::Create() {
    std::shared_ptr<CDeviceNotifier> notifier(new CDeviceNotifier);
    CDeviceNotifier* pNotifier = notifier.get();
    // The thread only runs between Create and Stop, which the owner calls
    // before it lets go of the notifier.
    std::lock_guard lock(pNotifier->m_mutex);
    // If the thread does not start, the stopping flag makes Post drop events and WaitIdle return
    // at once instead of waiting for deliveries that cannot come.
    if (!pNotifier->m_thread.Start([pNotifier] { pNotifier->Run(); })) pNotifier->m_bStopping = true;
    return notifier;
}

CDeviceNotifier::~CDeviceNotifier() { Stop(); }

void CDeviceNotifier::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
        // Only queued events are dropped: Run tests the flag between events, so one already being
        // delivered still reaches its remaining registrations before Join returns.
        m_dqEvents.clear();
    }
    m_cv.notify_all();
    m_thread.Join();
}

void CDeviceNotifier::Post(DeviceChangeEvent event) {
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping) return;
        m_dqEvents.push_back(std::move(event));
    }
    m_cv.notify_all();
}

std::unique_ptr<IDeviceNotification> CDeviceNotifier::Register(DeviceChangeCallback callback) {
    std::lock_guard lock(m_mutex);
    const uint64_t ullId = m_ullNextId++;
    m_vecEntries.push_back({ullId, std::make_shared<DeviceChangeCallback>(std::move(callback))});
    return std::make_unique<CRegistration>(shared_from_this(), ullId);
}

void CDeviceNotifier::Unregister(uint64_t ullId) {
    std::unique_lock lock(m_mutex);
    std::erase_if(m_vecEntries, [&](const CEntry& e) { return e.ullId == ullId; });
    // On the delivery thread the callback in flight may be the caller itself, so waiting for it
    // here would never end.
    if (std::this_thread::get_id() == m_threadId) return;
    m_cv.wait(lock, [&] { return m_ullInFlight != ullId; });
}

void CDeviceNotifier::WaitIdle() {
    std::unique_lock lock(m_mutex);
    // The queue is already empty while its last event is being delivered, so the flag is needed
    // too.
    m_cv.wait(lock, [&] { return m_bStopping || (m_dqEvents.empty() && !m_bDelivering); });
}

uint32_t CDeviceNotifier::Delivered() const {
    std::lock_guard lock(m_mutex);
    return m_ulDelivered;
}

void CDeviceNotifier::Run() {
    std::unique_lock lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    for (;;) {
        m_cv.wait(lock, [&] { return m_bStopping || !m_dqEvents.empty(); });
        if (m_bStopping) break;
        const DeviceChangeEvent event = std::move(m_dqEvents.front());
        m_dqEvents.pop_front();
        m_bDelivering = true;
        // The lock is released around each callback, so m_vecEntries may change and iterators into
        // it may become invalid. Looking up each ID again handles that: with IDs 1, 2, 3, if
        // callback 1 unregisters 2, then 2 is skipped and 3 still runs. A registration added
        // meanwhile first sees the next event.
        std::vector<uint64_t> vecIds;
        for (const auto& entry : m_vecEntries) vecIds.push_back(entry.ullId);
        for (const uint64_t ullId : vecIds) {
            const auto it = std::find_if(m_vecEntries.begin(), m_vecEntries.end(), [&](const CEntry& e) { return e.ullId == ullId; });
            if (it == m_vecEntries.end()) continue;  // unregistered meanwhile
            // This copy keeps the function alive if the callback unregisters itself while it runs.
            const std::shared_ptr<DeviceChangeCallback> callback = it->callback;
            m_ullInFlight = ullId;
            lock.unlock();
            (*callback)(event);
            lock.lock();
            m_ullInFlight = 0;
            m_cv.notify_all();
        }
        m_bDelivering = false;
        ++m_ulDelivered;
        m_cv.notify_all();
    }
    m_bDelivering = false;
    m_cv.notify_all();
}

}  // namespace orvex
