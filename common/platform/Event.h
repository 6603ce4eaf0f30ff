#pragma once
// A kernel-style event: manual-reset (stays set until Reset) or auto-reset
// (one successful wait clears it). Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace orvex {

enum class EventReset { Manual, Auto };

// Events are shared objects with a process-wide handle value, so that a driver
// interface can be handed "the handle of the event" as a number (as the stub
// and bus control codes do) and signal it later without owning it.
class CEvent : public std::enable_shared_from_this<CEvent> {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    static std::shared_ptr<CEvent> Create(EventReset reset, bool bInitiallySet = false);
    // The live event with this handle value, or null when it is gone or was never made.
    static std::shared_ptr<CEvent> FromHandleValue(uint64_t ullHandle);

    explicit CEvent(EventReset reset, bool bInitiallySet = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // A filter runs on the thread that calls Set, outside the event's lock but
    // possibly under the setter's own locks, before the event is set. When it
    // returns true it has taken care of what the signal announces (a queue's
    // owner draining it on the spot) and the event is left as it is. Replacing
    // or clearing (an empty function) waits for a filter still running on
    // another thread, so it must not be called from within the filter.
    void SetSignalFilter(std::function<bool()> fnFilter);
    // Blocks until the event is set or the time-out passes; true when it was set.
    bool Wait(uint32_t ulTimeoutMs = kInfinite);
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        // Rounded up, so a wait never ends before the time asked for.
        return WaitMs(std::chrono::ceil<std::chrono::milliseconds>(timeout));
    }
    bool IsSet() const;
    // Nonzero only for events made by Create.
    uint64_t HandleValue() const { return m_ullHandle; }

    // Declares the calling thread a serving thread for the scope's life: one
    // that works for a single waiter (a device's own completion thread). The
    // events it sets meanwhile (those made by Create) are set when the scope
    // ends, once each and in order, outside whatever locks their setters held;
    // their filters then run with IsServingThread() true and may do the
    // waiter's work on the spot, blocking only as long as that work may.
    class CServingScope {
    public:
        CServingScope();
        ~CServingScope();
        CServingScope(const CServingScope&) = delete;
        CServingScope& operator=(const CServingScope&) = delete;
    };
    // True on a serving thread while its scope's events are being set.
    static bool IsServingThread();

private:
    bool WaitMs(std::chrono::milliseconds timeout);

    const bool m_bAutoReset;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSet;
    std::function<bool()> m_fnFilter;  // replaced only while no Set runs it
    int m_nFiltering = 0;              // Sets running the filter
    std::condition_variable m_cvFilterDone;
    uint64_t m_ullHandle = 0;
};

}  // namespace orvex
