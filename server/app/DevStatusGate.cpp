/*
 * Makes a sender wait until its message has been handled on the queue's thread. Send takes a
 * ticket and posts Handle, which runs the handler, raises the handled count and wakes the waiters.
 * Close and CEngineCall change the other conditions of that wait, so they notify too.
 */
#include "server/app/DevStatusGate.h"

#include "common/widgets/GuiThreadQueue.h"

namespace orvex {

CDevStatusGate::CDevStatusGate(CGuiThreadQueue& queue, std::function<void()> fnHandler)
    : m_queue(queue), m_fnHandler(std::move(fnHandler)) {}

void CDevStatusGate::Send() {
    if (m_queue.IsOwnThread()) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed) return;
        }
        // Runs with the mutex released: it is not recursive, and a handler that calls Send or
        // opens a CEngineCall locks it again.
        m_fnHandler();
        return;
    }
    std::unique_lock lock(m_mutex);
    if (m_bClosed) return;
    const uint64_t ullTicket = ++m_ullSent;
    // The queue runs its work in order, so tickets are handled in order.
    m_queue.Post([this, ullTicket] { Handle(ullTicket); });
    // The wait frees the mutex, which Handle needs. Ticket 3, for instance, returns once
    // m_ullHandled reaches 3.
    m_cvHandled.wait(lock, [&] { return m_bClosed || m_nEngineCallDepth > 0 || m_ullHandled >= ullTicket; });
}

void CDevStatusGate::Handle(uint64_t ullTicket) {
    {
        std::lock_guard lock(m_mutex);
        if (m_bClosed) return;
    }
    m_fnHandler();
    {
        std::lock_guard lock(m_mutex);
        if (ullTicket > m_ullHandled) m_ullHandled = ullTicket;
    }
    m_cvHandled.notify_all();
}

void CDevStatusGate::Close() {
    {
        std::lock_guard lock(m_mutex);
        m_bClosed = true;
    }
    m_cvHandled.notify_all();
}

bool CDevStatusGate::IsInEngineCall() const {
    std::lock_guard lock(m_mutex);
    return m_nEngineCallDepth > 0;
}

CDevStatusGate::CEngineCall::CEngineCall(CDevStatusGate& gate) : m_gate(gate) {
    {
        std::lock_guard lock(m_gate.m_mutex);
        ++m_gate.m_nEngineCallDepth;
    }
    // Senders waiting now would wait for a GUI thread that is about to block.
    m_gate.m_cvHandled.notify_all();
}

CDevStatusGate::CEngineCall::~CEngineCall() {
    std::lock_guard lock(m_gate.m_mutex);
    // No notify here: a falling depth cannot make a waiter's condition true.
    --m_gate.m_nEngineCallDepth;
}

}  // namespace orvex
