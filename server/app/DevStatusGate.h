#pragma once
// How VORANEL_DEVSTATUS_MSG reaches the view: an engine thread that sends it
// waits until the GUI thread has handled it, as a sent window message would.
//
// The GUI thread itself may be inside an engine call that waits for an
// engine thread - DisconnectDevice waits up to 10 s for the client's
// DISCONNECT_RESP, which the connection's receive thread reads - and that
// receive thread may be the one sending. A plain blocking call would hold
// both until the engine's wait ran out. So the GUI thread marks its engine
// calls (CEngineCall), and while it is inside one a sender only queues the
// message and goes on; the GUI thread handles it once it is back in its event
// loop.
//
// Send: any thread; on the GUI thread the handler runs at once. Close: GUI
// thread, before the handler's objects go; senders waiting then return and
// later sends do nothing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace orvex {

class CGuiThreadQueue;

class CDevStatusGate {
public:
    // The handler runs on the queue's (the GUI) thread.
    CDevStatusGate(CGuiThreadQueue& queue, std::function<void()> fnHandler);
    CDevStatusGate(const CDevStatusGate&) = delete;
    CDevStatusGate& operator=(const CDevStatusGate&) = delete;

    void Send();
    void Close();

    // While alive, the GUI thread is inside an engine call.
    class CEngineCall {
    public:
        explicit CEngineCall(CDevStatusGate& gate);
        ~CEngineCall();
        CEngineCall(const CEngineCall&) = delete;
        CEngineCall& operator=(const CEngineCall&) = delete;

    private:
        CDevStatusGate& m_gate;
    };
    bool IsInEngineCall() const;

private:
    void Handle(uint64_t ullTicket);

    CGuiThreadQueue& m_queue;
    const std::function<void()> m_fnHandler;
    mutable std::mutex m_mutex;
    std::condition_variable m_cvHandled;
    uint64_t m_ullSent = 0;      // tickets handed out; under m_mutex
    uint64_t m_ullHandled = 0;   // every ticket up to this one was handled; under m_mutex
    int m_nEngineCallDepth = 0;  // under m_mutex
    bool m_bClosed = false;      // under m_mutex
};

}  // namespace orvex
