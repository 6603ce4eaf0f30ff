#pragma once
// The waits between tries at a server that was lost for good: the first
// wait, doubled after each failed try up to a cap. Both clients use it, so a
// lost server is tried at the same pace from either.

#include <algorithm>
#include <cstdint>

namespace orvex {

class CReconnectBackoff {
public:
    static constexpr uint32_t kFirstMs = 500;
    static constexpr uint32_t kMaxMs = 5000;

    explicit CReconnectBackoff(uint32_t ulFirstMs = kFirstMs, uint32_t ulMaxMs = kMaxMs)
        : m_ulDelayMs(std::max<uint32_t>(ulFirstMs, 1)), m_ulMaxMs(std::max(ulMaxMs, m_ulDelayMs)) {}

    // The wait before the next try.
    uint32_t DelayMs() const { return m_ulDelayMs; }
    uint32_t MaxMs() const { return m_ulMaxMs; }
    // A try failed: the next wait is twice as long, at most the cap.
    void Failed() { m_ulDelayMs = std::min(m_ulDelayMs * 2, m_ulMaxMs); }

private:
    uint32_t m_ulDelayMs;
    uint32_t m_ulMaxMs;
};

}  // namespace orvex
