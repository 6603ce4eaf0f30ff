/*
 * Copies each callback of a protocol engine into a list that a test can read, count or wait on.
 * The static Callback finds the live recorder through one global atomic pointer, which the
 * constructor claims and the destructor clears; with no recorder alive the call is dropped. Engine
 * threads append under m_mutex and wake m_cv, where test threads wait. The engine must have
 * stopped calling before the recorder is destroyed.
 */
#include "tests/support/PacketRecorder.h"

#include <atomic>
#include <stdexcept>

namespace orvex::test {

namespace {
std::atomic<CPacketRecorder*> g_pRecorder{nullptr};
}

CPacketRecorder::CPacketRecorder() {
    CPacketRecorder* pExpected = nullptr;
    // The exchange succeeds only while the pointer is null. A second recorder throws here, its
    // destructor does not run, and the first stays installed.
    if (!g_pRecorder.compare_exchange_strong(pExpected, this))
        throw std::logic_error("one CPacketRecorder at a time");
}

CPacketRecorder::~CPacketRecorder() { g_pRecorder = nullptr; }

void CPacketRecorder::Callback(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    if (CPacketRecorder* pRecorder = g_pRecorder.load()) {
        pRecorder->Record(s, ulType, ulLength, pPayload);
        if (pRecorder->m_fnOnCall) pRecorder->m_fnOnCall(s, ulType, ulLength, pPayload);
    }
}

void CPacketRecorder::Record(SOCKET s, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    RECORDED_CALL call{s, ulType, ulLength, pPayload == nullptr, {}, std::this_thread::get_id()};
    // A null payload leaves the vector empty, while ulLength keeps the value that was passed.
    if (pPayload) call.payload.assign(pPayload, pPayload + ulLength);
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    m_cv.notify_all();
}

std::vector<RECORDED_CALL> CPacketRecorder::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void CPacketRecorder::Clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

size_t CPacketRecorder::Count(SOCKET s, uint32_t ulType) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& call : m_calls) n += call.s == s && call.ulType == ulType;
    return n;
}

bool CPacketRecorder::WaitFor(const std::function<bool(const std::vector<RECORDED_CALL>&)>& pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // pred runs with m_mutex held, so it must not call Calls, Count or Clear on this recorder.
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_calls); });
}

bool CPacketRecorder::WaitForCount(SOCKET s, uint32_t ulType, size_t nCount,
                                   std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&](const std::vector<RECORDED_CALL>& calls) {
            size_t n = 0;
            for (const auto& call : calls) n += call.s == s && call.ulType == ulType;
            return n >= nCount;
        },
        timeout);
}

}  // namespace orvex::test
