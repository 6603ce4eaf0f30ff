/*
 * A test plugs FakeUsbDevice values into CFakeUsbSystem, whose device list is the one state that
 * enumeration, driver binding and usbfs claims read and change under its mutex. CFakeUsbfs::Take
 * looks a device up there by bus and address, sets its interfaces to "usbfs" and hands out a
 * CHeld, which undoes this on GiveBack or destruction. Plugging and unplugging call nobody: the
 * code under test learns of them when FireMonitor runs the registered callback or when it
 * enumerates again. The system must outlive the monitors, views and held devices, which keep plain
 * references to it.
 */
#pragma once
// A fake machine behind the linux backend's seams: devices as udev would
// list them, a drivers_probe file in a temporary folder that binds what it is
// asked to, the runtime record's folder, a hot-plug monitor the test fires,
// and a fake usbfs whose held devices run on simulated devices. Header-only.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/PlatformErrors.h"
#include "server/platform/linux/LinuxUsbSystem.h"
#include "server/platform/linux/UsbfsDevices.h"
#include "sim/devices/SimDeviceFactory.h"
#include "tests/support/TempDir.h"

namespace orvex::test {

// A device of the fake machine: what udev lists, the driver each interface
// gets from the kernel, and the simulated device that answers its transfers.
struct FakeUsbDevice {
    SysUsbDevice sys;
    // Runs parallel to sys.vecInterfaces and is read by the same index, so a test that adds an
    // interface must add its driver here too.
    std::vector<std::string> vecOwnDrivers;  // per interface
    // May be null for a device that is never taken, such as a hub: Take then answers
    // ERROR_NO_SUCH_DEVINST. Copies of the struct share one simulated device.
    std::shared_ptr<sim::IUsbDevice> target;
};

inline SysUsbInterface FakeInterface(const std::string& strBusId, uint8_t uchNumber, uint8_t uchClass, uint8_t uchSub,
                                     uint8_t uchProt, const std::string& strDriver) {
    SysUsbInterface iface;
    // Configuration 1 is fixed, so bus ID "2-1" and interface 0 give "2-1:1.0", the exact string
    // WriteDriversProbe compares with.
    iface.strName = strBusId + ":1." + std::to_string(uchNumber);
    iface.uchNumber = uchNumber;
    iface.uchClass = uchClass;
    iface.uchSubClass = uchSub;
    iface.uchProtocol = uchProt;
    iface.strDriver = strDriver;
    return iface;
}

// A stick with a serial on bus 2, port 1: usb-storage, answered by a simulated disk.
inline FakeUsbDevice FakeStick(const std::string& strBusId = "2-1", uint8_t uchAddress = 2,
                               const std::string& strSerial = "STICK-0001") {
    FakeUsbDevice device;
    SysUsbDevice& sys = device.sys;
    sys.strBusId = strBusId;
    sys.strSysPath = "/sys/devices/pci0000:00/0000:00:04.0/usb2/" + strBusId;
    sys.uchBusNumber = 2;
    // Take finds a device by bus and address alone, so sticks plugged in together need different
    // addresses.
    sys.uchDeviceAddress = uchAddress;
    sys.usVendorId = 0x46F4;
    sys.usProductId = 0x0001;
    sys.usBcdDevice = 0x0000;
    sys.uchConfiguration = 1;
    sys.strProduct = "QEMU USB HARDDRIVE";
    sys.strManufacturer = "QEMU";
    sys.strSerial = strSerial;
    sys.vecInterfaces = {FakeInterface(strBusId, 0, 0x08, 0x06, 0x50, "usb-storage")};
    device.vecOwnDrivers = {"usb-storage"};
    device.target = sim::CreateSimDevice(sim::SimDeviceKind::MassStorage);
    return device;
}

// A keyboard without a serial on bus 1, port 2.
inline FakeUsbDevice FakeKeyboard(const std::string& strBusId = "1-2", uint8_t uchAddress = 3) {
    FakeUsbDevice device;
    SysUsbDevice& sys = device.sys;
    sys.strBusId = strBusId;
    sys.strSysPath = "/sys/devices/pci0000:00/0000:00:04.0/usb1/" + strBusId;
    sys.uchBusNumber = 1;
    sys.uchDeviceAddress = uchAddress;
    sys.usVendorId = 0x0627;
    sys.usProductId = 0x0001;
    sys.usBcdDevice = 0x0000;
    sys.uchConfiguration = 1;
    // strSerial stays empty, and the tree tests then expect the bus ID in its place at the end of
    // the instance ID.
    sys.strProduct = "QEMU USB Keyboard";
    sys.vecInterfaces = {FakeInterface(strBusId, 0, 0x03, 0x01, 0x01, "usbhid")};
    device.vecOwnDrivers = {"usbhid"};
    device.target = sim::CreateSimDevice(sim::SimDeviceKind::Keyboard);
    return device;
}

class CFakeUsbSystem final : public ILinuxUsbSystem {
public:
    // The record lives in Dir()/run, drivers_probe is Dir()/sys/bus/usb/drivers_probe.
    CFakeUsbSystem() { std::filesystem::create_directories(m_dir.Path() + "/sys/bus/usb"); }

    const CTempDir& Dir() const { return m_dir; }
    std::string ProbeFile() const { return m_dir.Path() + "/sys/bus/usb/drivers_probe"; }
    std::string RecordFile() const { return m_dir.Path() + "/run/held"; }

    // Duplicates are not checked for; Find returns the first device with a bus ID.
    void Plug(FakeUsbDevice device) {
        std::lock_guard lock(m_mutex);
        m_vecDevices.push_back(std::move(device));
    }
    void Unplug(const std::string& strBusId) {
        std::shared_ptr<sim::IUsbDevice> target;
        {
            std::lock_guard lock(m_mutex);
            const auto it = Find(strBusId);
            if (it == m_vecDevices.end()) return;
            // Kept beyond the erase so that Disconnect can run after the lock is released. A
            // transfer it ends may lead back into this class, which would deadlock on m_mutex.
            target = it->target;
            m_vecDevices.erase(it);
        }
        if (target) target->Disconnect();
    }
    // Sets the driver of every interface of the device ("" for none, "usbfs" while claimed).
    void SetDrivers(const std::string& strBusId, const std::string& strDriver) {
        std::lock_guard lock(m_mutex);
        const auto it = Find(strBusId);
        if (it == m_vecDevices.end()) return;
        for (SysUsbInterface& iface : it->sys.vecInterfaces) iface.strDriver = strDriver;
    }
    // Sets every interface, even one that has a driver, where WriteDriversProbe binds one
    // driverless interface by name.
    void BindOwnDrivers(const std::string& strBusId) {
        std::lock_guard lock(m_mutex);
        const auto it = Find(strBusId);
        if (it == m_vecDevices.end()) return;
        for (size_t i = 0; i < it->sys.vecInterfaces.size(); ++i) it->sys.vecInterfaces[i].strDriver = it->vecOwnDrivers[i];
    }
    // An unknown bus ID gives an empty vector, a driverless device one empty string for each
    // interface.
    std::vector<std::string> Drivers(const std::string& strBusId) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> vecDrivers;
        const auto it = Find(strBusId);
        if (it != m_vecDevices.end())
            for (const SysUsbInterface& iface : it->sys.vecInterfaces) vecDrivers.push_back(iface.strDriver);
        return vecDrivers;
    }
    // strBusId is written only on a match. The returned pointer keeps the simulated device alive
    // even if it is unplugged right after.
    std::shared_ptr<sim::IUsbDevice> TargetAt(uint8_t uchBus, uint8_t uchAddress, std::string& strBusId) {
        std::lock_guard lock(m_mutex);
        for (const FakeUsbDevice& device : m_vecDevices) {
            if (device.sys.uchBusNumber != uchBus || device.sys.uchDeviceAddress != uchAddress) continue;
            strBusId = device.sys.strBusId;
            return device.target;
        }
        return nullptr;
    }
    // What was written to drivers_probe, one write a line.
    std::vector<std::string> Probes() const {
        // Until a first probe succeeds there is no file, and the result is empty.
        std::vector<std::string> vecLines;
        std::ifstream file(ProbeFile());
        for (std::string strLine; std::getline(file, strLine);) vecLines.push_back(strLine);
        return vecLines;
    }
    void FailEnumeration(bool bFail) {
        std::lock_guard lock(m_mutex);
        m_bFailEnumeration = bFail;
    }
    void FailProbes(bool bFail) {
        std::lock_guard lock(m_mutex);
        m_bFailProbes = bFail;
    }
    // A udev event: the monitor's callback runs on the caller's thread.
    void FireMonitor() {
        // A callback that enumerates takes m_mutex again, so it is copied under the lock and
        // called without it. With no monitor running it is empty and nothing happens.
        std::function<void()> onChange;
        {
            std::lock_guard lock(m_mutex);
            onChange = m_onChange;
        }
        if (onChange) onChange();
    }

    bool EnumerateUsbDevices(std::vector<SysUsbDevice>& vecDevices) override {
        std::lock_guard lock(m_mutex);
        // Returning before clear() leaves the caller's vector as it was.
        if (m_bFailEnumeration) return false;
        vecDevices.clear();
        for (const FakeUsbDevice& device : m_vecDevices) vecDevices.push_back(device.sys);
        return true;
    }
    // A name that matches nothing, or an interface that already has a driver, is still written to
    // the file and still succeeds, but binds nothing. "usbfs" counts as a driver, so a claimed
    // interface stays claimed.
    uint32_t WriteDriversProbe(const std::string& strInterface) override {
        std::lock_guard lock(m_mutex);
        // A refused probe is not written, so Probes() lists only the successful ones.
        if (m_bFailProbes) return ERROR_ACCESS_DENIED;
        std::ofstream(ProbeFile(), std::ios::app) << strInterface << "\n";
        // The kernel binds the interface's own driver.
        for (FakeUsbDevice& device : m_vecDevices)
            for (size_t i = 0; i < device.sys.vecInterfaces.size(); ++i)
                if (device.sys.vecInterfaces[i].strName == strInterface && device.sys.vecInterfaces[i].strDriver.empty())
                    device.sys.vecInterfaces[i].strDriver = device.vecOwnDrivers[i];
        return ERROR_SUCCESS;
    }
    // The constructor does not create this folder, so code that writes the record cannot count on
    // it being there.
    std::string RuntimeDirectory() const override { return m_dir.Path() + "/run"; }
    // There is one callback slot: a later monitor replaces the callback, and destroying a monitor
    // empties the slot.
    std::unique_ptr<IUsbHotplugMonitor> StartMonitor(std::function<void()> onChange) override {
        std::lock_guard lock(m_mutex);
        m_onChange = std::move(onChange);
        return std::make_unique<CMonitor>(*this);
    }

private:
    class CMonitor final : public IUsbHotplugMonitor {
    public:
        explicit CMonitor(CFakeUsbSystem& system) : m_system(system) {}
        ~CMonitor() override {
            std::lock_guard lock(m_system.m_mutex);
            m_system.m_onChange = nullptr;
        }

    private:
        CFakeUsbSystem& m_system;
    };

    // Call with m_mutex held. The iterator is good until the next Plug or Unplug.
    std::vector<FakeUsbDevice>::iterator Find(const std::string& strBusId) {
        return std::find_if(m_vecDevices.begin(), m_vecDevices.end(),
                            [&](const FakeUsbDevice& device) { return device.sys.strBusId == strBusId; });
    }

    CTempDir m_dir;
    // Where both locks are needed, this one is taken after the State mutex of CFakeUsbfs, as
    // GiveBack does. Code holding it must not call into CFakeUsbfs.
    std::mutex m_mutex;
    std::vector<FakeUsbDevice> m_vecDevices;
    std::function<void()> m_onChange;
    bool m_bFailEnumeration = false;
    bool m_bFailProbes = false;
};

// usbfs over the fake machine: Take claims every interface ("usbfs"),
// GiveBack binds the own drivers again, MarkGone disconnects the target.
class CFakeUsbfs final : public IUsbfsDevices {
public:
    explicit CFakeUsbfs(CFakeUsbSystem& system) : m_system(system) {}

    // Only what took effect is counted: a refused Take, a failed GiveBack and a repeated call
    // change nothing.
    struct Counts {
        int nTakes = 0;
        int nGiveBacks = 0;
        int nMarkedGone = 0;
    };
    Counts Calls() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->counts;
    }
    // Stays in force until set to ERROR_SUCCESS. Take reads it without a lock, so set it between
    // calls.
    void FailTake(uint32_t ulError) { m_ulTakeError = ulError; }
    // The error lives in the shared State, so it also reaches devices taken before this call.
    void FailGiveBack(uint32_t ulError) {
        std::lock_guard lock(m_state->mutex);
        m_state->ulGiveBackError = ulError;
    }

    // A set error is returned before the lookup, so drivers and counts stay as they were. On
    // failure held is not touched.
    uint32_t Take(const UsbfsAddress& address, std::unique_ptr<IHeldUsbDevice>& held) override {
        if (m_ulTakeError != ERROR_SUCCESS) return m_ulTakeError;
        std::string strBusId;
        std::shared_ptr<sim::IUsbDevice> target = m_system.TargetAt(address.uchBusNumber, address.uchDeviceAddress, strBusId);
        if (!target) return ERROR_NO_SUCH_DEVINST;
        m_system.SetDrivers(strBusId, "usbfs");
        {
            std::lock_guard lock(m_state->mutex);
            ++m_state->counts.nTakes;
        }
        // Sharing m_state lets a held device give itself back even after this CFakeUsbfs is
        // destroyed, as long as the system still exists.
        held = std::make_unique<CHeld>(m_system, m_state, strBusId, std::move(target));
        return ERROR_SUCCESS;
    }

private:
    // Its mutex also guards the two flags of each CHeld.
    struct State {
        mutable std::mutex mutex;
        Counts counts;
        uint32_t ulGiveBackError = ERROR_SUCCESS;
    };
    class CHeld final : public IHeldUsbDevice {
    public:
        CHeld(CFakeUsbSystem& system, std::shared_ptr<State> state, std::string strBusId, std::shared_ptr<sim::IUsbDevice> target)
            : m_system(system), m_state(std::move(state)), m_strBusId(std::move(strBusId)), m_target(std::move(target)) {}
        // Dropping a held device gives it back too; after an explicit GiveBack this does nothing.
        ~CHeld() override { GiveBack(); }
        std::shared_ptr<IUsbTarget> Target() const override { return m_target; }
        uint32_t GiveBack() override {
            std::lock_guard lock(m_state->mutex);
            // Only the first call acts and carries the result. Later ones, the destructor's among
            // them, return ERROR_SUCCESS even if the first failed.
            if (m_bDone) return ERROR_SUCCESS;
            m_bDone = true;
            // The bus ID may by now belong to a device plugged into the same port, so the drivers
            // of an unplugged one are left alone.
            if (m_bGone) return ERROR_DEVICE_NOT_CONNECTED;
            // Driverless interfaces are what WriteDriversProbe can bind, so a test can follow this
            // failure with the drivers_probe fallback.
            if (m_state->ulGiveBackError != ERROR_SUCCESS) {
                m_system.SetDrivers(m_strBusId, "");  // released, the reconnect failed
                return m_state->ulGiveBackError;
            }
            ++m_state->counts.nGiveBacks;
            m_system.BindOwnDrivers(m_strBusId);
            return ERROR_SUCCESS;
        }
        void MarkGone() override {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_bGone) return;
                m_bGone = true;
                ++m_state->counts.nMarkedGone;
            }
            // The lock is released first, because a transfer ended here may lead to GiveBack,
            // which takes it again. Unplug may have disconnected this target already, so
            // Disconnect has to bear a second call.
            m_target->Disconnect();
        }

    private:
        CFakeUsbSystem& m_system;
        const std::shared_ptr<State> m_state;
        const std::string m_strBusId;
        const std::shared_ptr<sim::IUsbDevice> m_target;
        bool m_bDone = false;
        bool m_bGone = false;
    };

    CFakeUsbSystem& m_system;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
    uint32_t m_ulTakeError = ERROR_SUCCESS;
};

}  // namespace orvex::test

namespace orvex::test {

// Views that let a platform own "its" system and usbfs while the test keeps the fakes.
class CFakeUsbSystemView final : public ILinuxUsbSystem {
public:
    explicit CFakeUsbSystemView(CFakeUsbSystem& system) : m_system(system) {}
    bool EnumerateUsbDevices(std::vector<SysUsbDevice>& vecDevices) override { return m_system.EnumerateUsbDevices(vecDevices); }
    uint32_t WriteDriversProbe(const std::string& strInterface) override { return m_system.WriteDriversProbe(strInterface); }
    std::string RuntimeDirectory() const override { return m_system.RuntimeDirectory(); }
    std::unique_ptr<IUsbHotplugMonitor> StartMonitor(std::function<void()> onChange) override {
        return m_system.StartMonitor(std::move(onChange));
    }

private:
    CFakeUsbSystem& m_system;
};

// A device taken through the view refers to the fakes behind it and may outlive the view.
class CFakeUsbfsView final : public IUsbfsDevices {
public:
    explicit CFakeUsbfsView(CFakeUsbfs& usbfs) : m_usbfs(usbfs) {}
    uint32_t Take(const UsbfsAddress& address, std::unique_ptr<IHeldUsbDevice>& held) override { return m_usbfs.Take(address, held); }

private:
    CFakeUsbfs& m_usbfs;
};

}  // namespace orvex::test
