#pragma once
// The client's side of one virtual device on the virtual USB bus: plugs the
// device in with the remote device's IDs, runs the reader that takes the URB
// packets the bus driver queues for it and hands each to a callback, writes
// the server's answers back, and unplugs the device.
//
// Threads: construction, PlugIn and PlugOut on the attaching or detaching
// thread; WriteData on the receive thread of the device's server; the reader
// on its own thread. The reader never outlives the object: PlugOut (and the
// destructor) stop it and wait for it, so neither may be called from the
// callback. Every member except the reader's thread is fixed after PlugIn.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "client/engine/ServerLink.h"
#include "client/platform/VirtualBus.h"
#include "client/platform/VirtualBusLayout.h"
#include "common/platform/Event.h"
#include "common/platform/Thread.h"
#include "common/platform/TimedMutex.h"

namespace orvex {
// The server engine has a CLocalDevice of its own (a stub device object), and
// a benchmark links both engines into one program: this one lives in a
// namespace of its own.
namespace client {

// Receives every packet read from the bus driver, on the reader's thread:
// the device's connection, its serial number, the packet's length and bytes
// (the reader's, lent for the call). Must not call PlugOut on the device.
using PFN_DEVICE_NOTIFY = void (*)(CServerLink& connection, uint32_t ulSerialNo, uint32_t ulLength,
                                   const uint8_t* pData);

class CLocalDevice {
public:
    // pHardwareId and pCompatibleId point at whole 520-byte ID fields (UTF-16LE
    // multi-strings, as DEVICE_DETAILS holds them; no alignment needed).
    // hConnection is the server's connection, passed back to the callback.
    CLocalDevice(std::shared_ptr<CServerLink> hConnection, uint8_t uchDeviceId, const void* pHardwareId,
                 const void* pCompatibleId);
    // Unplugs the device if it is still plugged in and waits for the reader.
    ~CLocalDevice();
    CLocalDevice(const CLocalDevice&) = delete;
    CLocalDevice& operator=(const CLocalDevice&) = delete;

    // Class-wide bus handle: opened once when the client framework is built,
    // closed when it is destroyed (no device may be plugged in by then).
    // Success shows only in IsVirtualBusOpen.
    static void OpenVirtualBus(IClientPlatform& platform);
    static void CloseVirtualBus();
    static bool IsVirtualBusOpen();

    // The virtual device is on the bus and its reader runs. A failure after
    // the plug-in has already unplugged the device again.
    bool PlugIn();
    // The eject request was accepted. Stops the reader and waits for it in any case.
    bool PlugOut();
    // The packet was handed to the bus driver.
    bool WriteData(const uint8_t* pData, uint32_t ulLength);

    // Set by the owner after construction, before PlugIn.
    PFN_DEVICE_NOTIFY m_pfnNotifyCallback = nullptr;

    uint32_t SerialNo() const { return m_ulSerialNo; }
    const std::shared_ptr<CServerLink>& Connection() const { return m_hConnection; }
    bool IsReaderRunning() const { return m_hReadThread.IsRunning(); }

    // 16-bit counter in the high half of every serial number: 0 at program
    // start, incremented (wrapping) by every construction.
    static uint16_t SerialCounter() { return s_usSerialCounter.load(); }

private:
    static void DataReadThread(CLocalDevice* pDevice);
    // Hands every queued packet to the callback; false when the reader must
    // end (stopped, or reading failed). m_drainMutex held.
    bool DrainQueue();
    // The event's filter: a request queued by a thread outside the engine is
    // sent from that thread when no other drain runs.
    bool DrainOnSignal();
    static std::shared_ptr<IVirtualBusHandle> BusHandle();

    static std::atomic<uint16_t> s_usSerialCounter;
    static std::mutex s_busMutex;
    static std::shared_ptr<IVirtualBusHandle> m_hVirtualBus;  // guarded by s_busMutex

    const std::shared_ptr<CServerLink> m_hConnection;
    uint32_t m_ulSerialNo = 0;
    std::shared_ptr<CEvent> m_hDataEvent;
    std::array<uint8_t, BUS_ID_FIELD_BYTES> m_szHardwareId{};
    std::array<uint8_t, BUS_ID_FIELD_BYTES> m_szCompatibleId{};

    // The bus handle this device was plugged in through; the reader and
    // WriteData use it, so they never race with the class-wide handle's close.
    std::shared_ptr<IVirtualBusHandle> m_pBus;
    std::atomic<bool> m_bStopReader{false};
    bool m_bPluggedIn = false;
    CThread m_hReadThread;

    // One drain of the driver's queue at a time (the reader's, or a queuing
    // thread's), so requests reach the server in the order they were queued.
    CTimedMutex m_drainMutex;
    std::vector<uint8_t> m_vecPacket;  // the packet being sent; under m_drainMutex
    std::atomic<bool> m_bDrainOnSignal{false};
};

}  // namespace client
}  // namespace orvex
