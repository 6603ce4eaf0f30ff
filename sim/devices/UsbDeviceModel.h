#pragma once
// Common behaviour of the simulated devices: descriptors, standard control
// requests, configuration and halt state, and the queue of pending
// transfers. A device kind adds its class/vendor requests and what its
// endpoints do.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/devices/UsbDevice.h"

namespace orvex::sim {

class CUsbDeviceModel : public IUsbDevice {
public:
    ~CUsbDeviceModel() override;

    const UsbDeviceIdentity& Identity() const override { return m_identity; }
    std::vector<uint8_t> DeviceDescriptor() const override { return m_vecDeviceDescriptor; }
    std::vector<uint8_t> ConfigurationDescriptor(uint8_t uchIndex = 0) const override;
    std::vector<uint8_t> StringDescriptor(uint8_t uchIndex, uint16_t usLangId) const override;
    bool DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                           UsbInterfaceInfo& info) const override;

    void Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) override;
    bool Cancel(uint64_t ullId) override;
    void AbortEndpoint(uint8_t uchEndpoint) override;
    bool SetConfiguration(uint8_t uchValue) override;
    bool SetInterface(uint8_t uchInterface, uint8_t uchAlt) override;
    bool ClearHalt(uint8_t uchEndpoint) override;
    uint8_t Configuration() const override;
    UsbDeviceSpeed Speed() const override { return m_identity.eSpeed; }
    uint32_t CurrentFrameNumber() const override;
    void ResetPort() override;
    void Disconnect() override;

    // Inspection for tests.
    uint8_t Address() const;
    bool IsHalted(uint8_t uchEndpoint) const;
    size_t PendingCount() const;

protected:
    // vecConfiguration: the whole configuration descriptor set of the one
    // configuration (value 1); strings by index from 1 (manufacturer,
    // product, serial are 1, 2, 3 when the device descriptor names them).
    CUsbDeviceModel(UsbDeviceIdentity identity, std::vector<uint8_t> vecDeviceDescriptor,
                    std::vector<uint8_t> vecConfiguration, std::vector<std::u16string> vecStrings);

    // Manufacturer, product, serial: string indices 1, 2, 3.
    static std::vector<std::u16string> StandardStrings(const UsbDeviceIdentity& identity) {
        return {identity.strManufacturer, identity.strProduct, identity.strSerialNumber};
    }

    struct CPending {
        uint64_t ullId = 0;
        UsbTransfer transfer;
        UsbCompletion done;
    };

    // ---- Hooks, all called with m_mutex held ----
    // A class or vendor request on the default pipe (or a standard request the
    // base does not know, such as GET_DESCRIPTOR of a class descriptor).
    // Answer true with the result (IN data in r.vecIn), false to stall.
    virtual bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                        UsbTransferResult& r);
    // A transfer was queued on an endpoint of the current configuration, or
    // state changed: complete what can be completed now.
    virtual void ServiceLocked() {}
    // The configuration, an interface setting or the port state changed:
    // forget class state tied to it (queues were already cancelled).
    virtual void OnConfigurationChangedLocked() {}
    // The halt of an endpoint was cleared by the host.
    virtual void OnHaltClearedLocked(uint8_t /*uchEndpoint*/) {}

    // ---- Helpers for the hooks (m_mutex held) ----
    std::deque<CPending>& QueueLocked(uint8_t uchEndpoint) { return m_mapQueues[uchEndpoint]; }
    // Pops the oldest transfer of the endpoint and completes it with r
    // (delivered after the lock is released).
    void CompleteFrontLocked(uint8_t uchEndpoint, UsbTransferResult r);
    void CompleteLocked(CPending pending, UsbTransferResult r);
    void SetHaltLocked(uint8_t uchEndpoint, bool bHalted);
    bool IsHaltedLocked(uint8_t uchEndpoint) const;
    bool IsConfiguredLocked() const { return m_uchConfiguration != 0; }
    // Runs fn under m_mutex, then delivers the completions it made. For
    // device kinds' own entry points (key presses and the like).
    template <class Fn>
    void RunLocked(Fn&& fn) {
        {
            std::lock_guard lock(m_mutex);
            fn();
        }
        Deliver();
    }

    mutable std::mutex m_mutex;

private:
    struct CReady {
        UsbCompletion done;
        UsbTransferResult result;
    };

    enum class Handled { Done, Stall, NotStandard };
    Handled StandardRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut, UsbTransferResult& r);
    Handled GetDescriptorLocked(const UsbSetup& setup, UsbTransferResult& r);
    bool InterfaceExistsLocked(uint8_t uchInterface) const;
    void ControlLocked(CPending pending);
    bool EndpointExistsLocked(uint8_t uchEndpoint, bool bIn) const;
    void CancelAllLocked(uint32_t ulStatus);
    void ApplyConfigurationLocked(uint8_t uchValue);
    void Deliver();

    const UsbDeviceIdentity m_identity;
    const std::vector<uint8_t> m_vecDeviceDescriptor;
    const std::vector<uint8_t> m_vecConfiguration;
    const std::vector<std::u16string> m_vecStrings;
    const std::vector<UsbInterfaceInfo> m_vecInterfaces;  // every alternate setting

    uint8_t m_uchAddress = 0;
    uint8_t m_uchConfiguration = 0;
    bool m_bRemoteWakeup = false;
    bool m_bGone = false;
    std::map<uint8_t, uint8_t> m_mapAltSettings;  // interface -> alternate setting
    std::map<uint8_t, bool> m_mapHalted;
    std::map<uint8_t, std::deque<CPending>> m_mapQueues;
    std::vector<CReady> m_vecReady;

    std::mutex m_deliverMutex;
    std::atomic<std::thread::id> m_deliveringThread{};
};

}  // namespace orvex::sim
