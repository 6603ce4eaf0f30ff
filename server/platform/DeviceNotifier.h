#pragma once
// Delivers device-change notifications on one thread of its own, in order,
// one at a time, with no lock held during a callback.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/Thread.h"
#include "server/platform/DeviceTree.h"

namespace orvex {

class CDeviceNotifier : public std::enable_shared_from_this<CDeviceNotifier> {
public:
    static std::shared_ptr<CDeviceNotifier> Create();
    ~CDeviceNotifier();

    void Post(DeviceChangeEvent event);
    // The registration lives until the returned object is destroyed; it may
    // outlive the notifier's owner.
    std::unique_ptr<IDeviceNotification> Register(DeviceChangeCallback callback);
    // Ends the thread; notifications not yet delivered are dropped.
    void Stop();
    // Blocks until everything posted so far was delivered (or Stop).
    void WaitIdle();
    uint32_t Delivered() const;

private:
    class CRegistration;
    struct CEntry {
        uint64_t ullId = 0;
        std::shared_ptr<DeviceChangeCallback> callback;
    };

    CDeviceNotifier() = default;
    void Unregister(uint64_t ullId);
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<DeviceChangeEvent> m_dqEvents;
    std::vector<CEntry> m_vecEntries;
    uint64_t m_ullNextId = 1;
    uint64_t m_ullInFlight = 0;
    bool m_bDelivering = false;
    bool m_bStopping = false;
    uint32_t m_ulDelivered = 0;
    std::thread::id m_threadId;
    CThread m_thread;
};

}  // namespace orvex
