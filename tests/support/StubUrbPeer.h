/*
 * Opens the stub, registers one auto-reset event with it and starts a reader thread that waits on
 * that event and drains queued packets into the callback. Write runs on the caller's thread while
 * the callback runs on the reader, so state that both touch needs its own locking. Destruction
 * stops and joins the reader before it releases the handle.
 */
#pragma once
// The far end of a device's URBs for client tests that run without the
// server engine: a simulated stub device object on a simulated device. URB
// packets handed to Write go to the stub; every completion it queues is
// handed to the sink on the peer's reader thread. Header-only.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "server/platform/DeviceObjects.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimStubDevice.h"

namespace orvex::test {

class CStubUrbPeer {
public:
    using Sink = std::function<void(std::vector<uint8_t> completion)>;

    CStubUrbPeer(std::shared_ptr<sim::IUsbDevice> pDevice, Sink fnSink)
        : m_pStub(sim::CSimStubDevice::Create(std::move(pDevice), 1)), m_fnSink(std::move(fnSink)) {
        // Open counts only with a zero result and a handle present. Otherwise no thread starts,
        // and Write returns false without touching the handle.
        m_bOpen = m_pStub->Open(m_pHandle) == 0 && m_pHandle;
        if (!m_bOpen) return;
        uint8_t auchEvent[STUB_REGISTER_EVENTS_INPUT_BYTES];
        PutU64(auchEvent, m_pEvent->HandleValue());
        m_pHandle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchEvent, sizeof auchEvent, nullptr, 0, nullptr);
        m_reader = std::thread([this] { ReadLoop(); });
    }
    ~CStubUrbPeer() {
        // Flag before event: the woken reader must find it set at its next loop test. It finishes
        // the current drain first, so whatever the sink captures must outlive this peer.
        m_bStop = true;
        m_pEvent->Set();
        if (m_reader.joinable()) m_reader.join();
        m_pHandle.reset();
    }
    CStubUrbPeer(const CStubUrbPeer&) = delete;
    CStubUrbPeer& operator=(const CStubUrbPeer&) = delete;

    bool IsOpen() const { return m_bOpen; }
    bool Write(const std::vector<uint8_t>& urb) {
        return m_bOpen && m_pHandle->Control(IOCTL_USBFUNC_WRITE_PACKET, urb.data(), static_cast<uint32_t>(urb.size()),
                                             nullptr, 0, nullptr) == 0;
    }

private:
    void ReadLoop() {
        while (!m_bStop) {
            m_pEvent->Wait();
            // One wake-up of an auto-reset event can stand for several packets, so this reads on
            // until the size query fails or reports 0.
            for (;;) {
                uint8_t auchSize[STUB_GET_PACKET_SIZE_OUTPUT_BYTES] = {};
                uint32_t ulReturned = 0;
                if (m_pHandle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, sizeof auchSize,
                                       &ulReturned) != 0)
                    break;
                const uint32_t ulSize = GetU32(auchSize);
                if (ulSize == 0) break;
                std::vector<uint8_t> packet(ulSize);
                if (m_pHandle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), ulSize, &ulReturned) != 0)
                    break;
                packet.resize(ulReturned);
                m_fnSink(std::move(packet));
            }
        }
    }

    std::shared_ptr<sim::CSimStubDevice> m_pStub;
    Sink m_fnSink;
    std::unique_ptr<IDeviceObjectHandle> m_pHandle;
    std::shared_ptr<CEvent> m_pEvent = CEvent::Create(EventReset::Auto);
    bool m_bOpen = false;
    std::atomic<bool> m_bStop{false};
    std::thread m_reader;
};

}  // namespace orvex::test
