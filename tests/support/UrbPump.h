#pragma once
// Carries URB packets between one virtual bus device (client side) and one
// stub device object (server side) inside one process, as the two programs
// and the network between them would: requests the bus queues go to the
// stub, completions the stub queues go back to the bus. Two threads, each
// woken by its own registered event and draining its queue before it waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/platform/VirtualBus.h"
#include "common/platform/Event.h"
#include "common/platform/Thread.h"
#include "server/platform/DeviceObjects.h"

namespace orvex::test {

class CUrbPump {
public:
    // Both handles must outlive the pump (Stop, or destruction, ends its use of them).
    CUrbPump(IVirtualBusHandle& bus, uint32_t ulSerialNo, IDeviceObjectHandle& stub);
    ~CUrbPump();
    CUrbPump(const CUrbPump&) = delete;
    CUrbPump& operator=(const CUrbPump&) = delete;

    // Sees, and may change, every packet on its way to the stub (fault
    // injection on the wire). Runs on the pump's thread; set before Start.
    using PacketFilter = std::function<void(std::vector<uint8_t>& aPacket)>;
    void SetRequestFilter(PacketFilter fnFilter) { m_fnRequestFilter = std::move(fnFilter); }

    // Registers an event with each side and starts both threads. False, with
    // nothing running, when a registration fails (FirstError() says which).
    bool Start();
    // Ends both threads. Idempotent.
    void Stop();

    uint64_t RequestsCarried() const { return m_ullToStub.load(); }
    uint64_t CompletionsCarried() const { return m_ullToBus.load(); }
    // Packets one side refused to take (the bus after an eject, for example).
    uint64_t PacketsDropped() const { return m_ullDropped.load(); }
    // The first failure of a control request, 0 when none.
    uint32_t FirstError() const;

private:
    void BusToStub();
    void StubToBus();
    void NoteError(uint32_t ulError);

    IVirtualBusHandle& m_bus;
    const uint32_t m_ulSerialNo;
    IDeviceObjectHandle& m_stub;
    PacketFilter m_fnRequestFilter;
    std::shared_ptr<CEvent> m_pBusEvent;
    std::shared_ptr<CEvent> m_pStubEvent;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_ullToStub{0}, m_ullToBus{0}, m_ullDropped{0};
    mutable std::mutex m_mutex;
    uint32_t m_ulFirstError = 0;
    CThread m_busThread;
    CThread m_stubThread;
};

}  // namespace orvex::test
