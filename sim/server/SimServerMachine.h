#pragma once
// The simulated server machine: USB devices on the ports of one root hub
// ("Hub_#0001"), their device nodes with registry properties, a driver store,
// the stub driver with its numbered device objects, and arrival/removal
// notifications. Tests plug and unplug devices, inspect the state and make
// steps fail; the engine reaches it only through IServerPlatform
// (CreateSimServerPlatform).
//
// Node rules, as the real tree behaves:
// - a node is keyed by its instance ID "USB\VID_xxxx&PID_xxxx\<serial>"; a
//   device plugged again finds its old node (with the driver it had) and gets
//   a new physical device object name "\Device\USBPDO-<n>" (n counts per
//   machine);
// - a fresh node (first plug, or after RemoveDevice + re-enumeration) gets
//   the best driver: the stub when a stub INF lies in the driver store (hubs
//   excepted), otherwise its own driver;
// - a stub-bound device reports "Orvex USB Device Stub"; otherwise its
//   description is its product string;
// - the stub numbers its objects 0, 1, 2, ... in creation order and starts
//   again at 0 when none of them is left.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/DeviceTree.h"
#include "server/platform/DriverStore.h"
#include "sim/devices/UsbDevice.h"
#include "sim/server/SimFaults.h"
#include "server/platform/DeviceNotifier.h"
#include "sim/server/SimStubDevice.h"

namespace orvex::sim {

constexpr uint8_t SIM_ROOT_HUB_PORTS = 15;

struct SimNodeInfo {
    std::u16string strInstanceId;
    std::u16string strDescription;
    std::u16string strPdoName;  // empty when not present
    std::u16string strLocation;
    uint8_t uchPort = 0;
    bool bPresent = false;
    bool bStubBound = false;
    int nStubObject = -1;  // number of its stub object, -1 for none
    bool bStubObjectOpen = false;
};

class CSimServerMachine {
public:
    CSimServerMachine();
    ~CSimServerMachine();
    CSimServerMachine(const CSimServerMachine&) = delete;
    CSimServerMachine& operator=(const CSimServerMachine&) = delete;

    // Attaches a device at uchPort (0: its identity's default port); the node
    // is enumerated at once and an arrival notified. False when the port is
    // outside 1..SIM_ROOT_HUB_PORTS or taken, or the device (or one with the
    // same instance ID) is attached already.
    bool Plug(std::shared_ptr<IUsbDevice> device, uint8_t uchPort = 0);
    // Detaches the device at the port: its stub object goes (pending requests
    // complete with USBD_STATUS_DEVICE_GONE), its node stays as not present,
    // a removal is notified. False when the port is empty.
    bool Unplug(uint8_t uchPort);
    bool UnplugBySerial(std::u16string_view strSerial);

    // ---- Inspection ----
    std::vector<SimNodeInfo> Nodes() const;
    bool FindNode(std::u16string_view strInstanceId, SimNodeInfo& info) const;
    // Names of the INF copies in the driver store ("oem<N>.inf").
    std::vector<std::string> StoredInfs() const;
    // Numbers of the stub objects that exist now, ascending.
    std::vector<uint32_t> StubObjectNumbers() const;
    std::shared_ptr<CSimStubDevice> StubObject(uint32_t ulNumber) const;
    std::shared_ptr<IUsbDevice> DeviceAt(uint8_t uchPort) const;
    // Blocks until every notification made so far has been delivered; not
    // from inside a notification callback.
    void WaitForNotifications();
    uint32_t NotificationsDelivered() const;

    CSimFaults& Faults() { return *m_faults; }

    // The platform views of this machine (live as long as the machine).
    IDeviceTree& DeviceTree();
    IDeviceObjects& DeviceObjects();

    // The instance ID and properties the machine derives from a device.
    static std::u16string InstanceIdOf(const IUsbDevice& device);
    static std::u16string HardwareIdsOf(const IUsbDevice& device);    // multi-string, "\0"-separated, ends "\0\0"
    static std::u16string CompatibleIdsOf(const IUsbDevice& device);  // multi-string
    static std::u16string LocationOf(uint8_t uchPort);

private:
    friend class CSimDeviceTree;
    friend class CSimDeviceInfoSet;
    friend class CSimDeviceObjects;

    struct CNode {
        uint64_t ullId = 0;
        std::u16string strInstanceId;
        std::shared_ptr<IUsbDevice> device;  // the device last attached with this node
        uint8_t uchPort = 0;
        bool bPresent = false;
        bool bStubBound = false;
        std::u16string strPdoName;
        std::shared_ptr<CSimStubDevice> stub;
        uint64_t ullAge = 0;
        bool bInstalled = false;  // a driver was chosen for it
    };
    // All with m_mutex held.
    CNode* NodeByIdLocked(uint64_t ullId);
    CNode* NodeByInstanceLocked(std::u16string_view strInstanceId);
    CNode& NewNodeLocked(const std::shared_ptr<IUsbDevice>& device, uint8_t uchPort);
    void EnumerateLocked(CNode& node);  // make present with a new PDO and its driver
    void BindStubLocked(CNode& node);
    void DropStubLocked(CNode& node);
    void NotifyLocked(DeviceChange eChange, const CNode& node);
    std::vector<const CNode*> OrderedNodesLocked(bool bPresentOnly) const;

    uint32_t InstallStub(std::u16string_view strInstanceId, const std::string& strInfPath);
    uint32_t UpdateByHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath);
    uint32_t CopyInf(const std::string& strInfPath, std::string& strStoredName);
    uint32_t DeleteInf(const std::string& strStoredName);
    RemoveResult Remove(uint64_t ullNodeId);
    RescanResult Reenumerate();
    uint32_t OpenObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle);

    const std::shared_ptr<CSimFaults> m_faults;

    mutable std::mutex m_mutex;
    std::map<uint64_t, CNode> m_mapNodes;
    std::shared_ptr<IUsbDevice> m_aPorts[SIM_ROOT_HUB_PORTS + 1];
    CDriverStore m_store{7};
    uint64_t m_ullNextNodeId = 1;
    uint64_t m_ullNextAge = 1;
    uint32_t m_ulNextPdo = 0;
    uint32_t m_ulNextStubNumber = 0;
    std::map<uint32_t, std::shared_ptr<CSimStubDevice>> m_mapStubObjects;

    const std::shared_ptr<CDeviceNotifier> m_notifier;
    std::unique_ptr<IDeviceTree> m_tree;
    std::unique_ptr<IDeviceObjects> m_objects;
};

}  // namespace orvex::sim
