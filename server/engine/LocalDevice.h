#pragma once
// The server's object for one shared device: binding it to the stub driver
// and giving it back to its own driver, and the channel to the stub's device
// object (the reader thread, the write path, the 32/64-bit conversion and the
// inactivity time-out).
//
// Threads: LoadStubDriver/OpenDevice run on a share job's thread, WriteData on
// the attached client's receive thread, ResetDevice on a receive, reader or
// owner thread, ReloadOriginalDriver on the owner's thread. Every driver
// change of one device is serialised by the device's own lock, and every
// binding, restore and reset of the process by one process-wide lock, which
// also guards the two binding counters (the stub's object names depend on
// them). Reads and writes on the open device object run in parallel.
//
// Reader threads: each open has exactly one. Closing the device (ResetDevice,
// ReloadOriginalDriver, destruction) ends its reader and waits for it before
// the device object is closed, except when the close runs on that reader
// itself (from a callback); that reader then ends as soon as its callback
// returns, and is waited for by the next close or by the destructor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/platform/Event.h"
#include "common/platform/Thread.h"
#include "common/platform/TimedMutex.h"
#include "common/protocol/Packet.h"
#include "common/protocol/PacketTranslator.h"
#include "common/protocol/Protocol.h"
#include "server/platform/ServerPlatform.h"

namespace orvex {

// Receives the packets read from the driver at one go, in their order (the
// framework's Device_Callback), each in two pieces that follow each other on
// the wire: the head (header and URB) and the data. The bytes are the
// reader's, lent for the call. A packet that could not be converted for a
// 32-bit client comes empty.
using PFN_DEVICE_NOTIFY_CALLBACK = void (*)(uint8_t uchDeviceId, const URB_PACKET_PIECES* pPackets, uint32_t nPackets);
// Called on the reader thread when the inactivity time-out expired.
using PFN_DEVICE_TIMEOUT_CALLBACK = void (*)(uint8_t uchDeviceId, int64_t llIdleMinutes);

class CLocalDevice {
public:
    // Copies pDetails (all zero when null). ulMinuteMs is the length of one
    // minute of the inactivity time-out.
    CLocalDevice(IServerPlatform& platform, const DEVICE_DETAILS* pDetails, uint32_t ulMinuteMs = 60000);
    ~CLocalDevice();
    CLocalDevice(const CLocalDevice&) = delete;
    CLocalDevice& operator=(const CLocalDevice&) = delete;

    // Binds the device to the stub driver (by instance ID, else by its first
    // hardware ID); the stub's INF is "drivers/mirelo-stub.inf" beside the program.
    bool LoadStubDriver();
    // Closes the device, removes its node and, when bRescan, re-enumerates the
    // tree so that it comes back with its own driver. After a successful
    // restore the object never binds the device again.
    bool ReloadOriginalDriver(bool bRescan);
    static bool ReScanDevices(IDeviceTree& tree);
    // Closes the device, binds it to the stub afresh and reopens it; a failed
    // reopen gives the device back to its own driver.
    bool ResetDevice();
    // Opens the newest stub device object, registers the data event and starts
    // the reader.
    bool OpenDevice();
    // Hands one URB packet from the client to the driver, widened to the
    // 64-bit layout for a 32-bit client.
    bool WriteData(const uint8_t* pPacket, uint32_t ulSize);
    // Ends the reader and closes the device object.
    void CloseDevice();
    // Returns once no binding, reset or restore of this device runs: a reset
    // begun when one client left must end before the next client's packets come.
    void WaitForDriverChanges();
    bool IsOpen() const;

    // Holds the device's lock and the process-wide binding lock, so that a
    // LoadStubDriver and the OpenDevice after it run as one step.
    class CBindingStep {
    public:
        explicit CBindingStep(CLocalDevice& device);
        ~CBindingStep();
        CBindingStep(const CBindingStep&) = delete;
        CBindingStep& operator=(const CBindingStep&) = delete;

    private:
        CLocalDevice& m_device;
    };

    DEVICE_DETAILS GetDetails() const;
    // Wakes the reader when the value changes: its time-out depends on it.
    void SetAvailable(uint32_t bAvailable);
    void SetDeviceId(uint8_t uchDeviceId);
    uint8_t GetDeviceId() const;
    // 1: the client uses the 64-bit layout; anything else is converted as 0.
    void SetClientPlatform(uint32_t ulClientPlatform) { m_ulClientPlatform.store(ulClientPlatform); }
    uint32_t GetClientPlatform() const { return m_ulClientPlatform.load(); }
    void SetNotifyCallback(PFN_DEVICE_NOTIFY_CALLBACK pfn) { m_pfnNotifyCallback.store(pfn); }
    void SetTimeoutCallback(PFN_DEVICE_TIMEOUT_CALLBACK pfn) { m_pfnTimeoutCallback.store(pfn); }

    // The process-wide binding counters.
    static int32_t GetLiveStubBindings();
    static int32_t GetStubNameCounter();

private:
    bool LoadStubDriverLocked();
    bool OpenDeviceLocked();
    bool ReloadOriginalDriverLocked(bool bRescan);
    void CloseDeviceLocked();
    // Drops this object's binding from the counters (it holds one after a
    // successful LoadStubDriver, until a restore or the start of a reset).
    void ReleaseBindingLocked();
    // Takes the device's lock. On the device's own reader thread it gives up
    // (false) once another thread has started closing the device, because
    // that thread waits for this reader while holding the lock.
    bool LockDevice();
    void DataReadThread(uint64_t ullSession);
    // Hands every queued packet to the callback; false when the reader must
    // end (the session is over, or reading failed), or, without bMayWait,
    // when the handle's lock was taken. m_drainMutex held.
    bool DrainQueue(uint64_t ullSession, bool bMayWait);
    // The reader's DrainQueue, under m_drainMutex.
    bool DrainWithLock(uint64_t ullSession);
    // From the signal filter on the driver's serving thread; false leaves
    // the drain to the reader.
    bool DrainOnServingThread();
    bool IsSessionOver(uint64_t ullSession) const { return m_ullSession.load() != ullSession; }
    // Converts for the driver (bToDriver) or for the client; false when the
    // conversion failed. pConverted stays null when no conversion is needed.
    bool TranslatePacket(bool bToDriver, const uint8_t* pPacket, uint32_t ulSize,
                         std::unique_ptr<uint8_t[]>& pConverted, uint32_t& ulConvertedSize);
    static int64_t NowMs();
    static int64_t CoarseNowMs();

    IServerPlatform& m_platform;
    const uint32_t m_ulMinuteMs;

    CThread m_hReadThread;                  // the current reader; under m_deviceLock
    std::vector<CThread> m_aRetiredReaders;  // readers that closed their own device; under m_deviceLock
    CPacketTranslator m_translator;

    mutable std::mutex m_detailsMutex;
    DEVICE_DETAILS m_details;  // guarded by m_detailsMutex

    std::atomic<PFN_DEVICE_NOTIFY_CALLBACK> m_pfnNotifyCallback{nullptr};
    std::atomic<PFN_DEVICE_TIMEOUT_CALLBACK> m_pfnTimeoutCallback{nullptr};
    std::atomic<int64_t> m_tLastActivity;  // ms of a monotonic clock: only its differences count

    mutable std::shared_mutex m_handleLock;         // exclusive to replace m_hDevice, shared to use it
    std::unique_ptr<IDeviceObjectHandle> m_hDevice;  // null when closed
    std::shared_ptr<CEvent> m_hDataEvent;
    std::atomic<uint32_t> m_ulClientPlatform{0};

    // One drain of the driver's queue at a time (the reader's, or a writer's
    // for a completion queued during its write), so completions keep their order.
    CTimedMutex m_drainMutex;
    // The packets being handed on; under m_drainMutex.
    struct CTakenPacket {
        std::vector<uint8_t> vecHead;
        std::vector<uint8_t> vecData;
        std::unique_ptr<uint8_t[]> pConverted;  // for a 32-bit client
    };
    std::vector<CTakenPacket> m_aTaken;
    std::vector<URB_PACKET_PIECES> m_aPieces;

    CTimedMutex m_deviceLock;  // serialises this device's driver changes (recursive)
    std::atomic<uint64_t> m_ullSession{0};  // changes at every open and close; a reader runs for one value
    bool m_bHoldsBinding = false;  // under the binding lock
    bool m_bRestored = false;      // under m_deviceLock
};

}  // namespace orvex
