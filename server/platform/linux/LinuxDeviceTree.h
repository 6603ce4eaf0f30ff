#pragma once
// The device tree over the machine's USB devices (udev and sysfs through the
// seam) and the stub's device objects over the devices it holds (usbfs).
//
// Node rules, as the engine expects the tree to behave:
// - a node is keyed by its instance ID; a device plugged again finds its old
//   node and gets a new physical device object name "\Device\USBPDO-<n>";
//   it comes back on its kernel driver;
// - installing the stub takes every interface from its kernel driver and
//   gives the device a stub object, numbered 0, 1, 2, ... and again from 0
//   when none is left; that restart is notified as a removal and an arrival;
//   while held the device reports "Orvex USB Device Stub";
// - RemoveDevice gives a held device back to its kernel drivers and forgets
//   the node; the device gets a new node at the next ReenumerateTree;
// - the devices held (and those a crashed run left driverless) are kept in
//   a runtime record; a device the record names that is still present with
//   a driverless interface reports the stub's description, so the engine's
//   start-up clean-up removes it, which asks the kernel to bind its drivers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/platform/DeviceNotifier.h"
#include "server/platform/DeviceObjects.h"
#include "server/platform/DeviceTree.h"
#include "server/platform/DriverStore.h"
#include "server/platform/linux/HeldRecord.h"
#include "server/platform/linux/LinuxUsbSystem.h"
#include "server/platform/linux/UsbfsDevices.h"
#include "server/platform/stub/StubDeviceObject.h"

namespace orvex {

class CLinuxDeviceTree final : public IDeviceTree, public IDeviceObjects {
public:
    // Reads the runtime record and the present devices (without notifying
    // them) and starts following hot-plug. Both must outlive the tree.
    CLinuxDeviceTree(ILinuxUsbSystem& system, IUsbfsDevices& usbfs);
    // Stops the monitor and the notifications, gives back what is still held.
    ~CLinuxDeviceTree() override;
    CLinuxDeviceTree(const CLinuxDeviceTree&) = delete;
    CLinuxDeviceTree& operator=(const CLinuxDeviceTree&) = delete;

    // IDeviceTree
    uint32_t OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) override;
    uint32_t CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) override;
    uint32_t DeleteInfFromStore(const std::string& strStoredName) override;
    uint32_t InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) override;
    uint32_t UpdateDriverForHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) override;
    RescanResult ReenumerateTree() override;
    std::unique_ptr<IDeviceNotification> RegisterDeviceNotification(DeviceChangeCallback callback) override;

    // IDeviceObjects
    uint32_t OpenDeviceObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) override;

    // Brings the tree up to the system's state now: arrivals, departures
    // (the monitor's callback does the same).
    void Refresh();
    // Blocks until every notification made so far was delivered; not from a callback.
    void WaitForNotifications();
    std::vector<uint32_t> StubObjectNumbers() const;
    std::shared_ptr<CStubDeviceObject> StubObject(uint32_t ulNumber) const;

private:
    friend class CLinuxDeviceInfoSet;

    struct CNode {
        uint64_t ullId = 0;
        std::u16string strInstanceId;
        SysUsbDevice device;  // as last seen
        bool bPresent = false;
        std::u16string strPdoName;
        uint64_t ullAge = 0;
        bool bInstalled = false;     // a driver was chosen for this node
        bool bLeftByCrash = false;   // an earlier run held it and it is still driverless
        std::unique_ptr<IHeldUsbDevice> held;
        std::shared_ptr<CStubDeviceObject> stub;
        bool StubBound() const { return held != nullptr || bLeftByCrash; }
    };

    // For the info sets.
    uint32_t ReadProperty(uint64_t ullNode, DeviceProperty eProperty, std::u16string& strValue);
    uint32_t ReadInstanceId(uint64_t ullNode, std::u16string& strId);
    RemoveResult Remove(uint64_t ullNode);

    // All with m_mutex held.
    bool ReconcileLocked(bool bRescan);
    CNode* NodeByIdLocked(uint64_t ullId);
    CNode* NodeByInstanceLocked(std::u16string_view strInstanceId);
    CNode* PresentNodeByKeyLocked(const std::string& strKey);
    void ArriveLocked(const SysUsbDevice& device);
    void DepartLocked(CNode& node);
    uint32_t InstallLocked(CNode& node);
    void DropStubLocked(CNode& node);
    uint32_t ProbeDriversLocked(const CNode& node);
    void WriteRecordLocked();
    void NotifyLocked(DeviceChange eChange, const CNode& node);
    std::vector<const CNode*> OrderedNodesLocked(bool bPresentOnly) const;

    ILinuxUsbSystem& m_system;
    IUsbfsDevices& m_usbfs;
    const CHeldRecord m_record;
    const std::shared_ptr<CDeviceNotifier> m_notifier;

    mutable std::mutex m_mutex;
    std::map<uint64_t, CNode> m_mapNodes;
    // Devices whose node was removed: they get a new one at the next re-enumeration.
    std::set<std::string> m_setRemovedKeys;
    // What an earlier run recorded, until the first look at the devices.
    std::vector<HeldRecordEntry> m_vecEarlierRecord;
    CDriverStore m_store;
    std::map<uint32_t, std::shared_ptr<CStubDeviceObject>> m_mapStubObjects;
    uint32_t m_ulNextStubNumber = 0;
    uint64_t m_ullNextNodeId = 1;
    uint64_t m_ullNextAge = 1;
    uint64_t m_ullNextPdo = 0;
    bool m_bNotify = false;

    std::unique_ptr<IUsbHotplugMonitor> m_monitor;  // last: stopped first
};

}  // namespace orvex
