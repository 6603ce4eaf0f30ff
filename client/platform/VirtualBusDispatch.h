#pragma once
// The bus driver's control requests decoded once for every backend: the
// input checks of each code (client/platform/VirtualBus.h), then a call into
// the backend's bus or into one of its devices. Backends keep their own
// state, locking and the checks made before any buffer is looked at.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/VirtualBus.h"

namespace orvex {

// One plugged-in device's side of the per-device codes.
class IVirtualBusDevice {
public:
    virtual ~IVirtualBusDevice() = default;
    // The handle value has been checked to name a live event.
    virtual void RegisterEvent(uint64_t ullEventHandle) = 0;
    // Size of the oldest queued packet, 0 when none; false with *pulError
    // once the device is gone.
    virtual bool NextPacketSize(uint32_t* pulSize, uint32_t* pulError) = 0;
    virtual bool ReadPacket(uint8_t* pOut, uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) = 0;
    // pPacket is a completion packet whose lengths and kind have been checked.
    virtual bool WriteCompletion(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) = 0;
    // The oldest packet moved out of the queue; ERROR_NO_MORE_ITEMS when none.
    // This default copies it through NextPacketSize and ReadPacket.
    virtual bool TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError, uint32_t* pulSize);
};

// A backend's bus, as the decoder and the shared handle reach it.
class IVirtualBusDriver {
public:
    virtual ~IVirtualBusDriver() = default;
    // The whole request, as IVirtualBusHandle::Control documents it.
    virtual bool Control(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                         uint32_t* pulReturned, uint32_t* pulError) = 0;
    // The handle opened on the bus is closed.
    virtual void CloseHandle() = 0;
    // aHardwareIds is never empty.
    virtual bool PlugIn(uint32_t ulSerialNo, std::vector<std::u16string> aHardwareIds,
                        std::vector<std::u16string> aCompatibleIds, uint32_t* pulError) = 0;
    // ERROR_NO_SUCH_DEVICE when no device has that serial number.
    virtual bool EjectSerial(uint32_t ulSerialNo, uint32_t* pulError) = 0;
    // Null when no device has that serial number.
    virtual std::shared_ptr<IVirtualBusDevice> FindBusDevice(uint32_t ulSerialNo) const = 0;
    // As IVirtualBusHandle::SignalsOutsideItsLocks.
    virtual bool SignalsOutsideItsLocks() const { return false; }
    // As IVirtualBusHandle::TakePacket and WriteCompletion; the defaults go to
    // the device through DispatchTakePacket and DispatchWriteCompletion.
    virtual bool TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                            uint32_t* pulSize);
    virtual bool WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError);
};

// Checks the request's buffers and input, then calls the driver. Sets both
// out pointers (never null); *pulReturned stays 0 on failure.
bool DispatchBusControl(IVirtualBusDriver& driver, uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut,
                        uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError);

// The per-device halves of READ_PACKET and WRITE_PACKET, with the same checks.
bool DispatchTakePacket(IVirtualBusDriver& driver, uint32_t ulSerialNo, uint32_t ulMaxSize,
                        std::vector<uint8_t>& vecPacket, uint32_t* pulError, uint32_t* pulSize);
bool DispatchWriteCompletion(IVirtualBusDriver& driver, uint32_t ulSerialNo, const uint8_t* pPacket,
                             uint32_t ulLength, uint32_t* pulError);

// The handle every backend hands out: requests go to the driver, and
// destroying it closes the driver's handle.
class CVirtualBusHandle final : public IVirtualBusHandle {
public:
    explicit CVirtualBusHandle(std::shared_ptr<IVirtualBusDriver> pDriver) : m_pDriver(std::move(pDriver)) {}
    ~CVirtualBusHandle() override { m_pDriver->CloseHandle(); }
    bool SignalsOutsideItsLocks() const override { return m_pDriver->SignalsOutsideItsLocks(); }
    bool TakePacket(uint32_t ulSerialNo, uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError,
                    uint32_t* pulSize) override {
        *pulError = 0;
        *pulSize = 0;
        const bool bOk = m_pDriver->TakePacket(ulSerialNo, ulMaxSize, vecPacket, pulError, pulSize);
        if (bOk) *pulError = 0;
        return bOk;
    }
    bool WriteCompletion(uint32_t ulSerialNo, const uint8_t* pPacket, uint32_t ulLength,
                         uint32_t* pulError = nullptr) override {
        uint32_t ulError = 0;
        const bool bOk = m_pDriver->WriteCompletion(ulSerialNo, pPacket, ulLength, &ulError);
        if (pulError) *pulError = bOk ? 0 : ulError;
        return bOk;
    }

protected:
    bool DoControl(uint32_t ulCode, const void* pIn, uint32_t ulInLen, void* pOut, uint32_t ulOutLen,
                   uint32_t* pulReturned, uint32_t* pulError) override {
        return m_pDriver->Control(ulCode, pIn, ulInLen, pOut, ulOutLen, pulReturned, pulError);
    }

private:
    const std::shared_ptr<IVirtualBusDriver> m_pDriver;
};

}  // namespace orvex
