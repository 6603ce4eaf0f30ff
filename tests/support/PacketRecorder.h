#pragma once
// Records what a protocol engine hands to its callback. The engine takes a plain
// function, so the recorder that exists installs itself behind Callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/protocol/Protocol.h"

namespace orvex::test {

struct RECORDED_CALL {
    SOCKET s;
    uint32_t ulType;
    uint32_t ulLength;
    bool bPayloadNull;
    std::vector<uint8_t> payload;
    std::thread::id thread;
};

class CPacketRecorder {
public:
    CPacketRecorder();
    ~CPacketRecorder();
    CPacketRecorder(const CPacketRecorder&) = delete;
    CPacketRecorder& operator=(const CPacketRecorder&) = delete;

    // The function to put into m_pfnCallback.
    static void Callback(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);

    // Runs on the engine's thread after each call is recorded (set it before
    // any engine thread starts).
    std::function<void(SOCKET, uint32_t, uint32_t, const uint8_t*)> m_fnOnCall;

    std::vector<RECORDED_CALL> Calls() const;
    void Clear();
    size_t Count(SOCKET s, uint32_t ulType) const;
    // Waits until pred holds for the calls so far; false after the time-out.
    bool WaitFor(const std::function<bool(const std::vector<RECORDED_CALL>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForCount(SOCKET s, uint32_t ulType, size_t nCount,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void Record(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<RECORDED_CALL> m_calls;
};

}  // namespace orvex::test
