#pragma once
// The simulated server machine: USB devices on the ports of its root hubs
// (one per host controller, "Hub_#0001" first) and of hubs behind them, their
// device nodes with registry properties, a driver store,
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
//
// Bus rules, as USB 2.0 sets them: a bus has 127 addresses, hubs included
// (the root hub is the controller's and takes none); at most five hubs lie
// between the root hub and a device, so the root hub is tier 1, hubs sit at
// tiers 2..6 and devices at tier 7 at most. A hub (SimDeviceKind::Hub) that
// is plugged opens its SIM_HUB_PORTS ports; unplugging it takes everything
// behind it along. Hubs are nodes of the tree like other devices.

#include <cstdint>
#include <functional>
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
constexpr uint32_t SIM_BUS_ADDRESSES = 127;
constexpr uint8_t SIM_MAX_TIER = 7;  // the root hub's tier is 1
// Where Plug without a port grows a tree of hubs once the root hub's other
// ports are taken. Its devices sit on the ports of tier-5 hubs: a tree that
// deep can fill the bus's addresses (97 devices and 30 hubs), where a chain of
// hubs would end at the tier limit with 30 devices.
constexpr uint8_t SIM_HUB_TREE_PORT = SIM_ROOT_HUB_PORTS;
constexpr uint8_t SIM_HUB_TREE_LEAF_TIER = 5;

// A place on the machine: the bus (host controller, from 1) and the ports from
// its root hub down, root port first.
struct SimPortPath {
    uint8_t uchBus = 1;
    std::vector<uint8_t> vecPorts;

    // As Linux names the device: "<bus>-<port>.<port>...", e.g. "1-15.1.2".
    std::string ToString() const;
    // Tier of a device at this place.
    size_t Tier() const { return vecPorts.size() + 1; }
    friend bool operator==(const SimPortPath&, const SimPortPath&) = default;
    friend auto operator<=>(const SimPortPath&, const SimPortPath&) = default;
};

struct SimNodeInfo {
    std::u16string strInstanceId;
    std::u16string strDescription;
    std::u16string strPdoName;  // empty when not present
    std::u16string strLocation;
    SimPortPath path;     // where the device is, or was last
    uint8_t uchPort = 0;  // its root-hub port (the first of path)
    bool bHub = false;
    uint32_t ulHubNumber = 0;  // an attached hub: the number its ports' locations name
    bool bPresent = false;
    bool bStubBound = false;
    int nStubObject = -1;  // number of its stub object, -1 for none
    bool bStubObjectOpen = false;
};

class CSimServerMachine {
public:
    // uchBuses host controllers, each with its own root hub and addresses.
    explicit CSimServerMachine(uint8_t uchBuses = 1);
    ~CSimServerMachine();
    CSimServerMachine(const CSimServerMachine&) = delete;
    CSimServerMachine& operator=(const CSimServerMachine&) = delete;

    // Attaches a device at uchPort of the first bus's root hub; the node is
    // enumerated at once and an arrival notified. With uchPort 0 the machine
    // finds a place: the identity's default port when free, else the first
    // free root port below SIM_HUB_TREE_PORT, else a port in the hub tree
    // behind SIM_HUB_TREE_PORT, plugging the hubs it needs (each a node with
    // its arrival, serial "<hub serial>-<place>" so that a machine built
    // alike has the same instance IDs); then the next bus the same way.
    // False, with nothing changed, when the port is outside
    // 1..SIM_ROOT_HUB_PORTS or taken, no place is left, or the device (or one
    // with the same instance ID) is attached already.
    bool Plug(std::shared_ptr<IUsbDevice> device, uint8_t uchPort = 0);
    // Attaches a device at an exact place: every port of path but the last
    // must hold a hub. False, with nothing changed, also when the tier or the
    // bus's addresses would exceed the USB limits.
    bool PlugAt(std::shared_ptr<IUsbDevice> device, const SimPortPath& path);
    // Detaches the device at the place (a hub after everything behind it,
    // deepest first): its stub object goes (pending requests complete with
    // USBD_STATUS_DEVICE_GONE), its node stays as not present, a removal is
    // notified. False when nothing is there.
    bool Unplug(uint8_t uchPort);
    bool Unplug(const SimPortPath& path);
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
    std::shared_ptr<IUsbDevice> DeviceAt(const SimPortPath& path) const;
    // Where the device is attached; false when it is not.
    bool PathOf(const IUsbDevice& device, SimPortPath& path) const;
    // Addresses taken on the bus: its devices, hubs included.
    uint32_t AddressesUsed(uint8_t uchBus = 1) const;
    uint8_t Buses() const { return static_cast<uint8_t>(m_vecRoots.size()); }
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
    // "Port_#<port>.Hub_#<number of the hub the port belongs to>".
    static std::u16string LocationOf(uint8_t uchPort, uint32_t ulHubNumber = 1);

private:
    friend class CSimDeviceTree;
    friend class CSimDeviceInfoSet;
    friend class CSimDeviceObjects;

    struct CHub;
    struct CPort {
        std::shared_ptr<IUsbDevice> device;
        std::unique_ptr<CHub> hub;  // set while device is an attached hub
    };
    struct CHub {
        uint32_t ulNumber = 0;
        size_t nTier = 1;
        std::vector<CPort> vecPorts;  // port n at index n - 1
    };
    // A place found for a device: the hubs to plug first, on the way down to it.
    struct CPlacement {
        SimPortPath path;
        std::vector<SimPortPath> vecNewHubs;
    };

    struct CNode {
        uint64_t ullId = 0;
        std::u16string strInstanceId;
        std::shared_ptr<IUsbDevice> device;  // the device last attached with this node
        SimPortPath path;
        std::u16string strLocation;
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
    CNode& NewNodeLocked(const std::shared_ptr<IUsbDevice>& device);
    // The port at path and the hub it belongs to; null when there is none.
    CPort* PortLocked(const SimPortPath& path, const CHub** ppParent = nullptr) const;
    // Every attached device, parents before their children, in port order.
    void ForEachAttachedLocked(const std::function<void(const SimPortPath&, CPort&, const CHub&)>& fn) const;
    bool IsAttachedLocked(const IUsbDevice& device) const;
    // True when the device may go to path as the bus rules stand.
    bool CanAttachLocked(const IUsbDevice& device, const SimPortPath& path) const;
    bool FindPlacementLocked(const IUsbDevice& device, CPlacement& placement) const;
    bool FindInTreeLocked(const CHub& hub, SimPortPath path, uint32_t ulFree, CPlacement& placement) const;
    void AttachLocked(std::shared_ptr<IUsbDevice> device, const SimPortPath& path);
    void DetachLocked(const SimPortPath& path);
    // Tells the hub above path that its port holds a device, or no more.
    void TellHubLocked(const SimPortPath& path, bool bConnected);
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
    std::vector<std::unique_ptr<CHub>> m_vecRoots;  // one per bus
    uint32_t m_ulNextHubNumber = 1;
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
