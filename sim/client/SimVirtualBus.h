#pragma once
// The simulated virtual USB bus driver: the bus's device interface, its six
// control codes with their buffers byte for byte, and the virtual devices
// plugged into it. A listener (the host stack) is told when a device is
// plugged in and when it is ejected, so that it can drive the device the way
// an operating system would.
//
// Tests inspect and steer it: the devices plugged in, their queues and
// pending requests, a control code that fails once or always, the interface
// missing, the open refused.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/VirtualBus.h"
#include "client/platform/VirtualBusDispatch.h"
#include "sim/client/SimBusDevice.h"

namespace orvex {

class ISimBusListener {
public:
    virtual ~ISimBusListener() = default;
    // On the plugging thread, with the device already on the bus and before
    // the plug-in request returns. Must not block for long.
    virtual void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) = 0;
    // On the ejecting thread, after the device's pending requests completed
    // as cancelled. Returns once the host side of the device has stopped.
    virtual void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>& pDevice) = 0;
};

class CSimVirtualBus final : public IVirtualBusDriver, public std::enable_shared_from_this<CSimVirtualBus> {
public:
    // How often an injected failure fires.
    static constexpr uint32_t kFailAlways = 0xFFFFFFFF;

    static std::shared_ptr<CSimVirtualBus> Create(std::shared_ptr<ISimBusListener> pListener);
    ~CSimVirtualBus() override;
    CSimVirtualBus(const CSimVirtualBus&) = delete;
    CSimVirtualBus& operator=(const CSimVirtualBus&) = delete;

    // ---- The driver's device interface ---------------------------------------
    const std::string& DevicePath() const { return m_strPath; }
    bool IsInterfacePresent() const;
    // Exclusive: ERROR_SHARING_VIOLATION while a handle is open,
    // ERROR_FILE_NOT_FOUND when the interface is missing or the bus shut down.
    std::unique_ptr<IVirtualBusHandle> Open(uint32_t* pulError);
    // The control codes, as IVirtualBusHandle::Control documents them.
    bool Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                 uint32_t* pulReturned, uint32_t* pulError) override;
    bool SignalsOutsideItsLocks() const override { return true; }
    // READ_PACKET and WRITE_PACKET by another way in: the same injected failures and counts.
    bool TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                    uint32_t* pulSize) override;
    bool WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) override;
    // Unloads the driver: ejects every device (host side stopped, threads
    // joined) and drops the listener. Every later request fails with
    // ERROR_NO_SUCH_DEVICE. Idempotent; the destructor runs it.
    void Shutdown();

    // ---- Steering ---------------------------------------------------------------
    // The next nTimes requests with this code fail with ulError, before
    // looking at their buffers (kFailAlways: until cleared).
    void FailControl(uint32_t ulCode, uint32_t ulError, uint32_t nTimes = 1);
    void ClearControlFailures();
    // Without the interface the bus cannot be found or opened (no driver installed).
    void SetInterfacePresent(bool bPresent);
    // The next nTimes opens fail with ulError.
    void FailOpen(uint32_t ulError, uint32_t nTimes = 1);
    // Ejects as the eject request would; false when no such device.
    bool Eject(uint32_t ulSerialNo);

    // ---- Inspection --------------------------------------------------------------
    bool IsOpen() const;
    std::vector<uint32_t> PluggedSerials() const;
    std::shared_ptr<CSimBusDevice> FindDevice(uint32_t ulSerialNo) const;
    // -1 when no such device.
    long PendingCount(uint32_t ulSerialNo) const;
    long QueuedCount(uint32_t ulSerialNo) const;
    // Requests received with this code, failed ones included.
    uint64_t ControlCount(uint32_t ulCode) const;

private:
    explicit CSimVirtualBus(std::shared_ptr<ISimBusListener> pListener);

    // IVirtualBusDriver: reached through the handle and the shared decoder.
    void CloseHandle() override;
    bool PlugIn(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                std::vector<std::u16string> aCompatibleIds, uint32_t* pulError) override;
    bool EjectSerial(uint32_t ulSerialNo, uint32_t* pulError) override;
    std::shared_ptr<IVirtualBusDevice> FindBusDevice(uint32_t ulSerialNo) const override;

    bool TakeInjectedFailure(uint32_t ulCode, uint32_t* pulError);

    const std::string m_strPath;

    // Held across a whole plug-in, eject or shutdown, listener calls included,
    // so that the host side sees them in order.
    std::mutex m_plugMutex;
    std::shared_ptr<ISimBusListener> m_pListener;  // guarded by m_plugMutex

    mutable std::mutex m_mutex;
    bool m_bShutDown = false;
    bool m_bInterfacePresent = true;
    bool m_bOpen = false;
    uint32_t m_ulOpenError = 0;
    uint32_t m_nOpenFailures = 0;
    std::map<uint32_t, std::shared_ptr<CSimBusDevice>> m_mapDevices;
    struct CFailure {
        uint32_t ulError;
        uint32_t nTimes;
    };
    std::map<uint32_t, CFailure> m_mapFailures;
    std::map<uint32_t, uint64_t> m_mapControlCounts;
};

}  // namespace orvex
