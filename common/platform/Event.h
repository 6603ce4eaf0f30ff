#pragma once
// A kernel-style event: manual-reset (stays set until Reset) or auto-reset
// (one successful wait clears it). Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvex {

enum class EventReset { Manual, Auto };

class CEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    explicit CEvent(EventReset reset, bool bInitiallySet = false);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // Blocks until the event is set or the time-out passes; true when it was set.
    bool Wait(uint32_t ulTimeoutMs = kInfinite);
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        return WaitMs(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    }
    bool IsSet() const;

private:
    bool WaitMs(std::chrono::milliseconds timeout);

    const bool m_bAutoReset;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSet;
};

}  // namespace orvex
