/*
 * Simulates a host's USB buses, device nodes and driver installation. Plugging picks a port,
 * attaches the device there and enumerates a node for it; unplugging takes off the whole branch
 * but keeps its nodes, marked absent, so a returning device gets its earlier driver choice back.
 * Binding the stub driver to a node creates a numbered stub object, which OpenObject finds by
 * name. Arrivals and removals are posted to the notifier. m_mutex guards ports, nodes and stub
 * objects, and methods ending in Locked expect the caller to hold it.
 */
#include "sim/server/SimServerMachine.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/platform/Text.h"
#include "server/platform/ServerPlatform.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimHubDevice.h"

namespace orvex::sim {

// Defined in SimDeviceTree.cpp.
std::unique_ptr<IDeviceTree> MakeSimDeviceTree(CSimServerMachine& machine);
std::unique_ptr<IDeviceObjects> MakeSimDeviceObjects(CSimServerMachine& machine);

namespace {
// Formats up to three numbers and converts the text to UTF-16. Arguments the format does not use
// are ignored, hence the zero defaults. The buffer holds 63 characters and cuts off the rest, so
// callers append serial numbers afterwards instead of formatting them in.
std::u16string Hex(const char* pszFormat, unsigned a, unsigned b = 0, unsigned c = 0) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), pszFormat, a, b, c);
    return Utf8ToUtf16(sz);
}

// Folds ASCII a to z by subtracting 32 ('a' 97 becomes 'A' 65); other characters must match
// exactly.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Walks null-terminated strings up to the empty one that closes the list: for "A", "B" and the
// closing null, nPos goes 0, 2, 4 and stops. strMulti must have that form, as HardwareIdsOf builds
// it, because each step relies on finding the next null.
bool MultiSzContains(const std::u16string& strMulti, std::u16string_view strId) {
    size_t nPos = 0;
    while (nPos < strMulti.size() && strMulti[nPos] != 0) {
        const size_t nEnd = strMulti.find(char16_t(0), nPos);
        if (EqualsNoCase(std::u16string_view(strMulti).substr(nPos, nEnd - nPos), strId)) return true;
        nPos = nEnd + 1;
    }
    return false;
}

// Longest INF path that InstallStub and UpdateByHardwareId take: 259 characters pass, 260 give
// ERROR_INVALID_PARAMETER.
constexpr uint32_t kMaxInfPathChars = 259;
}  // namespace

// A count of 0 still gives one bus. The root hub at index i serves bus i + 1, the number
// SimPortPath uses. The tree and object views made at the end just store a reference, so they can
// be created while the machine is still being built.
CSimServerMachine::CSimServerMachine(uint8_t uchBuses)
    : m_faults(std::make_shared<CSimFaults>()), m_notifier(CDeviceNotifier::Create()) {
    // The root hubs take the first hub numbers, as the controllers are found first.
    for (uint8_t i = 0; i < std::max<uint8_t>(uchBuses, 1); ++i) {
        auto root = std::make_unique<CHub>();
        root->ulNumber = m_ulNextHubNumber++;
        root->nTier = 1;
        root->vecPorts.resize(SIM_ROOT_HUB_PORTS);
        m_vecRoots.push_back(std::move(root));
    }
    m_tree = MakeSimDeviceTree(*this);
    m_objects = MakeSimDeviceObjects(*this);
}

CSimServerMachine::~CSimServerMachine() {
    m_notifier->Stop();
    std::lock_guard lock(m_mutex);
    // A stub can be held elsewhere through a shared_ptr, so each is told that its device is gone
    // before the machine lets go of it.
    for (auto& [ullId, node] : m_mapNodes) DropStubLocked(node);
}

IDeviceTree& CSimServerMachine::DeviceTree() { return *m_tree; }
IDeviceObjects& CSimServerMachine::DeviceObjects() { return *m_objects; }

// ---- Identity and properties ----------------------------------------------

std::u16string CSimServerMachine::InstanceIdOf(const IUsbDevice& device) {
    const UsbDeviceIdentity& id = device.Identity();
    // This ID ties a device to its node across unplug and replug, so Plug and PlugAt refuse a
    // second device with the same ID while the first is present. Vendor 0x1234, product 0x00AB and
    // serial S1 give USB\VID_1234&PID_00AB\S1.
    return Hex("USB\\VID_%04X&PID_%04X\\", id.usVendorId, id.usProductId) + id.strSerialNumber;
}

std::u16string CSimServerMachine::HardwareIdsOf(const IUsbDevice& device) {
    const std::vector<uint8_t> d = device.DeviceDescriptor();
    // Descriptor fields are little-endian: bytes 0x34, 0x12 give 0x1234. The descriptor must have
    // at least 14 bytes.
    const unsigned uVid = d[8] | (d[9] << 8), uPid = d[10] | (d[11] << 8), uRev = d[12] | (d[13] << 8);
    // The more specific ID, with the revision, comes first. The extra null at the end closes the
    // list.
    std::u16string str = Hex("USB\\VID_%04X&PID_%04X&REV_%04X", uVid, uPid, uRev);
    str.push_back(0);
    str += Hex("USB\\VID_%04X&PID_%04X", uVid, uPid);
    str.push_back(0);
    str.push_back(0);
    return str;
}

std::u16string CSimServerMachine::CompatibleIdsOf(const IUsbDevice& device) {
    const std::vector<uint8_t> d = device.DeviceDescriptor();
    unsigned uClass = d[4], uSub = d[5], uProt = d[6];
    if (uClass == 0) {
        // Defined per interface: the first interface speaks for the device.
        const std::vector<uint8_t> c = device.ConfigurationDescriptor(0);
        // A descriptor starts with its length and type, so nPos advances by c[nPos]: after a
        // 9-byte configuration header the next one is at 9. A length below 2 ends the walk, since
        // 0 would never advance, and asking for 9 remaining bytes keeps the reads up to nPos + 7
        // in bounds. With no interface found the class stays 0.
        for (size_t nPos = 0; nPos + 9 <= c.size() && c[nPos] >= 2; nPos += c[nPos]) {
            if (c[nPos + 1] == 0x04) {
                uClass = c[nPos + 5];
                uSub = c[nPos + 6];
                uProt = c[nPos + 7];
                break;
            }
        }
    }
    std::u16string str = Hex("USB\\Class_%02X&SubClass_%02X&Prot_%02X", uClass, uSub, uProt);
    str.push_back(0);
    str += Hex("USB\\Class_%02X&SubClass_%02X", uClass, uSub);
    str.push_back(0);
    str += Hex("USB\\Class_%02X", uClass);
    str.push_back(0);
    str.push_back(0);
    return str;
}

std::u16string CSimServerMachine::LocationOf(uint8_t uchPort, uint32_t ulHubNumber) {
    // Port 3 of hub 12 gives Port_#0003.Hub_#0012. The modulo holds the hub part to four digits,
    // so hub 10012 gives the same text.
    return Hex("Port_#%04u.Hub_#%04u", uchPort, ulHubNumber % 10000);
}

// ---- Places on the buses -------------------------------------------------------

std::string SimPortPath::ToString() const {
    // Bus 1 with ports 4 and 2 gives 1-4.2. Plug builds the serial numbers of new hubs from this
    // text.
    std::string str = std::to_string(uchBus) + "-";
    for (size_t i = 0; i < vecPorts.size(); ++i) str += (i ? "." : "") + std::to_string(vecPorts[i]);
    return str;
}

// Follows the path from the root hub through the hub at each port. For 1-4.2 it needs a hub at
// root port 4 and returns that hub's port 2, whether occupied or empty. An unknown bus, an empty
// path, a port out of range or a missing hub on the way gives null, and ppParent is then not
// written.
CSimServerMachine::CPort* CSimServerMachine::PortLocked(const SimPortPath& path, const CHub** ppParent) const {
    if (path.uchBus < 1 || path.uchBus > m_vecRoots.size() || path.vecPorts.empty()) return nullptr;
    const CHub* pHub = m_vecRoots[path.uchBus - 1].get();
    for (size_t i = 0;; ++i) {
        const uint8_t uchPort = path.vecPorts[i];
        if (uchPort < 1 || uchPort > pHub->vecPorts.size()) return nullptr;
        // Ports count from 1, the vector from 0. The cast lets const inspection methods share this
        // lookup with AttachLocked and DetachLocked, which change the port.
        CPort& port = const_cast<CPort&>(pHub->vecPorts[uchPort - 1]);
        if (i + 1 == path.vecPorts.size()) {
            if (ppParent != nullptr) *ppParent = pHub;
            return &port;
        }
        if (!port.hub) return nullptr;
        pHub = port.hub.get();
    }
}

void CSimServerMachine::ForEachAttachedLocked(
    const std::function<void(const SimPortPath&, CPort&, const CHub&)>& fn) const {
    // Depth first, a hub before the devices behind it. One path object grows and shrinks along the
    // walk, so fn must copy it to keep it, as UnplugBySerial does. fn must not attach or detach
    // anything, because the walk holds references into the ports.
    const std::function<void(const CHub&, SimPortPath&)> walk = [&](const CHub& hub, SimPortPath& path) {
        for (size_t i = 0; i < hub.vecPorts.size(); ++i) {
            CPort& port = const_cast<CPort&>(hub.vecPorts[i]);
            if (!port.device) continue;
            path.vecPorts.push_back(static_cast<uint8_t>(i + 1));
            fn(path, port, hub);
            if (port.hub) walk(*port.hub, path);
            path.vecPorts.pop_back();
        }
    };
    for (size_t nBus = 0; nBus < m_vecRoots.size(); ++nBus) {
        SimPortPath path{static_cast<uint8_t>(nBus + 1), {}};
        walk(*m_vecRoots[nBus], path);
    }
}

bool CSimServerMachine::IsAttachedLocked(const IUsbDevice& device) const {
    bool bFound = false;
    ForEachAttachedLocked([&](const SimPortPath&, CPort& port, const CHub&) { bFound |= port.device.get() == &device; });
    return bFound;
}

uint32_t CSimServerMachine::AddressesUsed(uint8_t uchBus) const {
    std::lock_guard lock(m_mutex);
    uint32_t ulUsed = 0;
    // The comparison adds 0 or 1. Hubs plugged into ports count as well; root hubs do not, as they
    // sit in no port.
    ForEachAttachedLocked([&](const SimPortPath& path, CPort&, const CHub&) { ulUsed += path.uchBus == uchBus; });
    return ulUsed;
}

// Checks the place alone: it must exist, be empty, not lie too deep, and its bus must have an
// address left. Whether the device is already plugged in, or its instance ID is taken, is for the
// caller to check.
bool CSimServerMachine::CanAttachLocked(const IUsbDevice& device, const SimPortPath& path) const {
    const CPort* pPort = PortLocked(path);
    if (pPort == nullptr || pPort->device) return false;
    const bool bHub = device.Identity().eKind == SimDeviceKind::Hub;
    // A hub at the last tier could have nothing behind it.
    if (path.Tier() > (bHub ? SIM_MAX_TIER - 1u : SIM_MAX_TIER)) return false;
    uint32_t ulUsed = 0;
    ForEachAttachedLocked([&](const SimPortPath& other, CPort&, const CHub&) { ulUsed += other.uchBus == path.uchBus; });
    return ulUsed < SIM_BUS_ADDRESSES;
}

// Depth first, the hubs already there before new ones, so that the tree fills
// up before it grows. A new branch is a chain of hubs down to the leaf tier.
bool CSimServerMachine::FindInTreeLocked(const CHub& hub, SimPortPath path, uint32_t ulFree,
                                         CPlacement& placement) const {
    if (hub.nTier >= SIM_HUB_TREE_LEAF_TIER) {
        // On a leaf hub the device needs one address and takes the lowest free port, with no new
        // hubs.
        if (ulFree < 1) return false;
        for (size_t i = 0; i < hub.vecPorts.size(); ++i) {
            if (hub.vecPorts[i].device) continue;
            path.vecPorts.push_back(static_cast<uint8_t>(i + 1));
            placement = {path, {}};
            return true;
        }
        return false;
    }
    for (size_t i = 0; i < hub.vecPorts.size(); ++i) {
        if (!hub.vecPorts[i].hub) continue;
        // Each branch is searched with its own copy, so a full branch leaves path unchanged for
        // the next port.
        SimPortPath below = path;
        below.vecPorts.push_back(static_cast<uint8_t>(i + 1));
        if (FindInTreeLocked(*hub.vecPorts[i].hub, below, ulFree, placement)) return true;
    }
    const uint32_t ulNewHubs = static_cast<uint32_t>(SIM_HUB_TREE_LEAF_TIER - hub.nTier);
    // From a hub two tiers above the leaf tier, a new branch takes 2 hubs and the device, so 3
    // addresses must be free.
    if (ulFree < ulNewHubs + 1) return false;
    for (size_t i = 0; i < hub.vecPorts.size(); ++i) {
        if (hub.vecPorts[i].device) continue;
        placement = {};
        path.vecPorts.push_back(static_cast<uint8_t>(i + 1));
        // With 2 new hubs from free port 3 of a hub at 1-4, the hubs go to 1-4.3 and 1-4.3.1 and
        // the device to 1-4.3.1.1. A parent is listed before its child, the order in which Plug
        // attaches them.
        for (uint32_t n = 0; n < ulNewHubs; ++n) {
            placement.vecNewHubs.push_back(path);
            path.vecPorts.push_back(1);
        }
        placement.path = path;
        return true;
    }
    return false;
}

// Tries the device's default port on bus 1, then bus by bus the root ports below
// SIM_HUB_TREE_PORT, then that bus's hub tree. A later bus is used when the earlier ones have no
// room. Nothing is attached here; Plug carries out the placement.
bool CSimServerMachine::FindPlacementLocked(const IUsbDevice& device, CPlacement& placement) const {
    const uint8_t uchDefault = device.Identity().uchDefaultPort;
    if (uchDefault >= 1 && uchDefault <= SIM_ROOT_HUB_PORTS && CanAttachLocked(device, {1, {uchDefault}})) {
        placement = {{1, {uchDefault}}, {}};
        return true;
    }
    for (size_t nBus = 0; nBus < m_vecRoots.size(); ++nBus) {
        const uint8_t uchBus = static_cast<uint8_t>(nBus + 1);
        for (uint8_t uchPort = 1; uchPort < SIM_HUB_TREE_PORT; ++uchPort) {
            if (CanAttachLocked(device, {uchBus, {uchPort}})) {
                placement = {{uchBus, {uchPort}}, {}};
                return true;
            }
        }
        uint32_t ulUsed = 0;
        ForEachAttachedLocked([&](const SimPortPath& other, CPort&, const CHub&) { ulUsed += other.uchBus == uchBus; });
        // Does not wrap below 0, because CanAttachLocked and the address checks in
        // FindInTreeLocked keep each bus within SIM_BUS_ADDRESSES.
        const uint32_t ulFree = SIM_BUS_ADDRESSES - ulUsed;
        // If something other than a hub was plugged into this port, the bus has no tree and the
        // search moves on to the next bus.
        const CPort& treePort = m_vecRoots[nBus]->vecPorts[SIM_HUB_TREE_PORT - 1];
        const SimPortPath treePath{uchBus, {SIM_HUB_TREE_PORT}};
        if (treePort.hub) {
            if (FindInTreeLocked(*treePort.hub, treePath, ulFree, placement)) return true;
        } else if (!treePort.device) {
            // The tree's first hub, then the chain below it.
            CHub pretend;
            // An empty hub at tier 2, where a hub on a root port sits, lets the same search plan
            // the chain below it. The hub itself takes one address, hence ulFree - 1.
            pretend.nTier = 2;
            pretend.vecPorts.resize(SIM_HUB_PORTS);
            if (ulFree >= 1 && FindInTreeLocked(pretend, treePath, ulFree - 1, placement)) {
                // Put in front because it must be attached before the hubs planned behind it.
                placement.vecNewHubs.insert(placement.vecNewHubs.begin(), treePath);
                return true;
            }
        }
    }
    return false;
}

// Reports the change to the hub device one level up: for 1-4.2 the hub at 1-4 hears about port 2.
// Nothing happens when that port holds no CSimHubDevice.
void CSimServerMachine::TellHubLocked(const SimPortPath& path, bool bConnected) {
    if (path.vecPorts.size() < 2) return;  // the root hub is the controller's
    SimPortPath hubPath = path;
    hubPath.vecPorts.pop_back();
    const CPort* pHubPort = PortLocked(hubPath);
    if (auto hub = std::dynamic_pointer_cast<CSimHubDevice>(pHubPort != nullptr ? pHubPort->device : nullptr))
        hub->SetPortConnected(path.vecPorts.back(), bConnected);
}

// The path must have been accepted by CanAttachLocked or FindPlacementLocked, since the port is
// used without a null check. The port is filled first; then the node with the same instance ID is
// reused, or a new one made, and enumerated.
void CSimServerMachine::AttachLocked(std::shared_ptr<IUsbDevice> device, const SimPortPath& path) {
    const CHub* pParent = nullptr;
    CPort& port = *PortLocked(path, &pParent);
    port.device = device;
    if (device->Identity().eKind == SimDeviceKind::Hub) {
        port.hub = std::make_unique<CHub>();
        // Hub numbers are not reused: a hub plugged in again gets a new one, and the location text
        // of devices behind it changes with it.
        port.hub->ulNumber = m_ulNextHubNumber++;
        port.hub->nTier = path.Tier();
        port.hub->vecPorts.resize(SIM_HUB_PORTS);
    }
    device->ResetPort();
    TellHubLocked(path, true);
    CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
    CNode& node = pNode != nullptr ? *pNode : NewNodeLocked(device);
    // Set on a reused node too, as the device may come back as another object or in another place.
    node.device = device;
    node.path = path;
    node.strLocation = LocationOf(path.vecPorts.back(), pParent->ulNumber);
    EnumerateLocked(node);
}

// Takes off a device and what hangs behind it, the devices below before their hub and high ports
// first, so their removal notices come before the hub's. The port at path must be occupied.
void CSimServerMachine::DetachLocked(const SimPortPath& path) {
    CPort& port = *PortLocked(path);
    if (port.hub) {
        for (size_t i = port.hub->vecPorts.size(); i-- > 0;) {
            if (!port.hub->vecPorts[i].device) continue;
            SimPortPath below = path;
            below.vecPorts.push_back(static_cast<uint8_t>(i + 1));
            DetachLocked(below);
        }
    }
    // Held in a local because the port is emptied before the nodes are compared with the device
    // and the device is told.
    const std::shared_ptr<IUsbDevice> device = std::move(port.device);
    port.device.reset();
    port.hub.reset();
    for (auto& [ullId, node] : m_mapNodes) {
        if (node.device != device || !node.bPresent) continue;
        // The stub object goes, but bStubBound stays set, so EnumerateLocked binds a new stub when
        // the device returns. The node also keeps its device and last path, from which properties
        // are still answered.
        DropStubLocked(node);
        node.bPresent = false;
        node.strPdoName.clear();
        NotifyLocked(DeviceChange::RemoveComplete, node);
    }
    device->Disconnect();
    TellHubLocked(path, false);
}

// ---- Plug and unplug ---------------------------------------------------------

bool CSimServerMachine::Plug(std::shared_ptr<IUsbDevice> device, uint8_t uchPort) {
    if (!device) return false;
    // A given port means that root port of bus 1; 0 lets FindPlacementLocked choose. PlugAt takes
    // m_mutex itself, so it is called before the lock here.
    if (uchPort != 0) return PlugAt(std::move(device), {1, {uchPort}});
    std::lock_guard lock(m_mutex);
    if (IsAttachedLocked(*device)) return false;
    const CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
    // A present node means a device with the same IDs and serial is already there. An absent one
    // is welcome and gets reused.
    if (pNode != nullptr && pNode->bPresent) return false;
    CPlacement placement;
    if (!FindPlacementLocked(*device, placement)) return false;
    const UsbDeviceIdentity hubIdentity = SimDeviceIdentity(SimDeviceKind::Hub);
    std::vector<std::shared_ptr<IUsbDevice>> vecHubs;
    for (const SimPortPath& hubPath : placement.vecNewHubs) {
        // Named after their place, so that a machine built alike has the same instance IDs.
        SimDeviceOptions options;
        options.strSerialNumber = hubIdentity.strSerialNumber + Utf8ToUtf16("-" + hubPath.ToString());
        // The hubs are created and checked before any is attached, so a taken instance ID makes
        // Plug return false with the tree unchanged.
        vecHubs.push_back(CreateSimDevice(SimDeviceKind::Hub, options));
        const CNode* pHubNode = NodeByInstanceLocked(InstanceIdOf(*vecHubs.back()));
        if (pHubNode != nullptr && pHubNode->bPresent) return false;
    }
    // Parents come first in vecNewHubs, so the port a hub needs exists when its turn comes.
    for (size_t i = 0; i < vecHubs.size(); ++i) AttachLocked(std::move(vecHubs[i]), placement.vecNewHubs[i]);
    AttachLocked(std::move(device), placement.path);
    return true;
}

// Makes no hubs on the way: those along the path must already be plugged in.
bool CSimServerMachine::PlugAt(std::shared_ptr<IUsbDevice> device, const SimPortPath& path) {
    if (!device) return false;
    std::lock_guard lock(m_mutex);
    if (!CanAttachLocked(*device, path) || IsAttachedLocked(*device)) return false;
    const CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
    if (pNode != nullptr && pNode->bPresent) return false;
    AttachLocked(std::move(device), path);
    return true;
}

bool CSimServerMachine::Unplug(uint8_t uchPort) { return Unplug(SimPortPath{1, {uchPort}}); }

bool CSimServerMachine::Unplug(const SimPortPath& path) {
    std::lock_guard lock(m_mutex);
    const CPort* pPort = PortLocked(path);
    if (pPort == nullptr || !pPort->device) return false;
    DetachLocked(path);
    return true;
}

bool CSimServerMachine::UnplugBySerial(std::u16string_view strSerial) {
    std::optional<SimPortPath> found;
    {
        std::lock_guard lock(m_mutex);
        ForEachAttachedLocked([&](const SimPortPath& path, CPort& port, const CHub&) {
            // The first match in walk order wins: the lower bus and port, and a hub before the
            // devices behind it.
            if (!found && port.device->Identity().strSerialNumber == strSerial) found = path;
        });
    }
    // The search has given up m_mutex by now, as Unplug takes it itself.
    return found && Unplug(*found);
}

// ---- Node bookkeeping ----------------------------------------------------------

CSimServerMachine::CNode* CSimServerMachine::NodeByIdLocked(uint64_t ullId) {
    const auto it = m_mapNodes.find(ullId);
    return it == m_mapNodes.end() ? nullptr : &it->second;
}

CSimServerMachine::CNode* CSimServerMachine::NodeByInstanceLocked(std::u16string_view strInstanceId) {
    // Compares exactly, letter case included, and also finds absent nodes, so callers check
    // bPresent where it matters.
    for (auto& [ullId, node] : m_mapNodes)
        if (node.strInstanceId == strInstanceId) return &node;
    return nullptr;
}

CSimServerMachine::CNode& CSimServerMachine::NewNodeLocked(const std::shared_ptr<IUsbDevice>& device) {
    CNode node;
    // IDs count up and are not reused, so a device set holding the ID of an erased node finds
    // nothing instead of a different device.
    node.ullId = m_ullNextNodeId++;
    node.strInstanceId = InstanceIdOf(*device);
    node.device = device;
    node.ullAge = m_ullNextAge++;
    return m_mapNodes.emplace(node.ullId, std::move(node)).first->second;
}

// Each arrival brings a new object name, but the driver is chosen once for a node and kept while
// the node exists. Changing the store later does not alter that choice; InstallStub and
// UpdateByHardwareId can.
void CSimServerMachine::EnumerateLocked(CNode& node) {
    node.bPresent = true;
    node.strPdoName = Utf8ToUtf16("\\Device\\USBPDO-" + std::to_string(m_ulNextPdo++));
    if (!node.bInstalled) {
        // A fresh install takes the best driver on offer: an INF left in the
        // store outranks the device's own (hubs keep the system's).
        node.bInstalled = true;
        node.bStubBound = !m_store.Empty() && node.device->Identity().eKind != SimDeviceKind::Hub;
    }
    // Also covers a device that was unplugged while bound, since its old stub object was dropped
    // then.
    if (node.bStubBound) BindStubLocked(node);
    NotifyLocked(DeviceChange::Arrival, node);
}

void CSimServerMachine::BindStubLocked(CNode& node) {
    // The old stub goes before the number is chosen. Numbering restarts at 0 when no stub object
    // is left, so rebinding the sole stub gives 0 again; with 0, 1 and 2 bound and 3 next,
    // rebinding 1 gives 3.
    DropStubLocked(node);
    if (m_mapStubObjects.empty()) m_ulNextStubNumber = 0;
    const uint32_t ulNumber = m_ulNextStubNumber++;
    // The device restarts under its new driver.
    node.device->ResetPort();
    node.stub = CSimStubDevice::Create(node.device, ulNumber, m_faults);
    node.bStubBound = true;
    m_mapStubObjects[ulNumber] = node.stub;
}

void CSimServerMachine::DropStubLocked(CNode& node) {
    if (!node.stub) return;
    // MarkGone comes first because a caller of StubObject may still hold the stub. bStubBound is
    // left for the caller to decide.
    node.stub->MarkGone();
    m_mapStubObjects.erase(node.stub->Number());
    node.stub.reset();
}

void CSimServerMachine::NotifyLocked(DeviceChange eChange, const CNode& node) {
    const UsbDeviceIdentity& id = node.device->Identity();
    DeviceChangeEvent event;
    event.eChange = eChange;
    event.strInstanceId = node.strInstanceId;
    // The instance ID with # in place of its backslashes, between a prefix and the interface
    // class: USB\VID_1234&PID_00AB\S1 becomes \\?\USB#VID_1234&PID_00AB#S1# and the class.
    event.strInterfacePath = Hex("\\\\?\\USB#VID_%04X&PID_%04X#", id.usVendorId, id.usProductId) + id.strSerialNumber +
                             Utf8ToUtf16("#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    m_notifier->Post(std::move(event));
}

std::vector<const CSimServerMachine::CNode*> CSimServerMachine::OrderedNodesLocked(bool bPresentOnly) const {
    std::vector<const CNode*> vecNodes;
    for (const auto& [ullId, node] : m_mapNodes)
        if (node.bPresent || !bPresentOnly) vecNodes.push_back(&node);
    std::sort(vecNodes.begin(), vecNodes.end(), [](const CNode* a, const CNode* b) {
        // Sorted by place. An absent node keeps its last path and can share it with the device
        // there now; then the older node comes first.
        return a->path != b->path ? a->path < b->path : a->ullAge < b->ullAge;
    });
    return vecNodes;
}

// ---- Driver store and installation -------------------------------------------------

uint32_t CSimServerMachine::CopyInf(const std::string& strInfPath, std::string& strStoredName) {
    uint32_t ulError = 0;
    if (m_faults->Take(SimStep::CopyInf, SIM_ANY_DETAIL, u"", ulError)) return ulError;
    return m_store.Copy(strInfPath, strStoredName);
}

uint32_t CSimServerMachine::DeleteInf(const std::string& strStoredName) {
    uint32_t ulError = 0;
    if (m_faults->Take(SimStep::DeleteInf, SIM_ANY_DETAIL, u"", ulError)) return ulError;
    return m_store.Delete(strStoredName);
}

uint32_t CSimServerMachine::InstallStub(std::u16string_view strInstanceId, const std::string& strInfPath) {
    uint32_t ulError = 0;
    // The fault is asked for before the arguments are checked, so a matching rule decides the
    // result even for a bad path.
    if (m_faults->Take(SimStep::InstallStub, SIM_ANY_DETAIL, strInstanceId, ulError)) return ulError;
    if (strInfPath.size() > kMaxInfPathChars) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    CNode* pNode = NodeByInstanceLocked(strInstanceId);
    // An absent device still has a node but cannot be restarted, so it is answered like an unknown
    // one.
    if (pNode == nullptr || !pNode->bPresent) return ERROR_NO_SUCH_DEVINST;
    // The restart takes the device interface away and brings it back; the
    // physical device object stays.
    NotifyLocked(DeviceChange::RemoveComplete, *pNode);
    // EnumerateLocked is not used for this restart because it would give the node a new object
    // name.
    BindStubLocked(*pNode);
    NotifyLocked(DeviceChange::Arrival, *pNode);
    return ERROR_SUCCESS;
}

uint32_t CSimServerMachine::UpdateByHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) {
    uint32_t ulError = 0;
    if (m_faults->Take(SimStep::UpdateByHardwareId, SIM_ANY_DETAIL, u"", ulError)) return ulError;
    if (strHardwareId.empty() || strInfPath.size() > kMaxInfPathChars) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    bool bAny = false;
    for (const CNode* pConst : OrderedNodesLocked(true)) {
        // The ordered list has const pointers, so the node is fetched again by ID to change it.
        // Rebinding adds and erases no nodes, which keeps the list valid during the loop.
        CNode& node = *NodeByIdLocked(pConst->ullId);
        // Either hardware ID fits, with or without the revision, in any letter case. Compatible
        // IDs are not consulted.
        if (!MultiSzContains(HardwareIdsOf(*node.device), strHardwareId)) continue;
        NotifyLocked(DeviceChange::RemoveComplete, node);
        BindStubLocked(node);
        NotifyLocked(DeviceChange::Arrival, node);
        bAny = true;
    }
    return bAny ? ERROR_SUCCESS : ERROR_NO_SUCH_DEVINST;
}

// Forgets the node but leaves the device in its port. Reenumerate can then find it without a node
// and make a new one, for which the driver is chosen afresh.
RemoveResult CSimServerMachine::Remove(uint64_t ullNodeId) {
    RemoveResult result;
    std::u16string strInstanceId;
    {
        std::lock_guard lock(m_mutex);
        const CNode* pNode = NodeByIdLocked(ullNodeId);
        // Fault rules can name a device, so its ID is fetched first. For an unknown node it stays
        // empty, and rules that name a device do not match.
        if (pNode != nullptr) strInstanceId = pNode->strInstanceId;
    }
    if (m_faults->Take(SimStep::SetRemoveParams, SIM_ANY_DETAIL, strInstanceId, result.ulError)) {
        result.eFailedStage = RemoveStage::SetClassInstallParams;
        return result;
    }
    if (m_faults->Take(SimStep::CallRemoveInstaller, SIM_ANY_DETAIL, strInstanceId, result.ulError)) {
        result.eFailedStage = RemoveStage::CallClassInstaller;
        return result;
    }
    std::lock_guard lock(m_mutex);
    // Looked up again because the lock was released in between and the node may have been erased.
    CNode* pNode = NodeByIdLocked(ullNodeId);
    if (pNode == nullptr) {
        result.ulError = ERROR_NO_SUCH_DEVINST;
        result.eFailedStage = RemoveStage::CallClassInstaller;
        return result;
    }
    // An absent node lost its stub and was reported when its device was detached.
    if (pNode->bPresent) {
        DropStubLocked(*pNode);
        NotifyLocked(DeviceChange::RemoveComplete, *pNode);
    }
    m_mapNodes.erase(ullNodeId);
    return result;
}

RescanResult CSimServerMachine::Reenumerate() {
    RescanResult result;
    // The stages are asked in this order, so with rules for two of them the earlier one is
    // reported and the later rule is not used up.
    if (m_faults->Take(SimStep::RescanConnect, SIM_ANY_DETAIL, u"", result.ulError)) {
        result.eFailedStage = RescanStage::ConnectMachine;
        return result;
    }
    if (m_faults->Take(SimStep::RescanLocateRoot, SIM_ANY_DETAIL, u"", result.ulError)) {
        result.eFailedStage = RescanStage::LocateRoot;
        return result;
    }
    if (m_faults->Take(SimStep::Rescan, SIM_ANY_DETAIL, u"", result.ulError)) {
        result.eFailedStage = RescanStage::Reenumerate;
        return result;
    }
    std::lock_guard lock(m_mutex);
    ForEachAttachedLocked([&](const SimPortPath& path, CPort& port, const CHub& parent) {
        const std::shared_ptr<IUsbDevice>& device = port.device;
        // Looks for this very device object with a present node; a device whose node Remove erased
        // has none and is enumerated again.
        const bool bHasNode = std::any_of(m_mapNodes.begin(), m_mapNodes.end(),
                                          [&](const auto& entry) { return entry.second.device == device && entry.second.bPresent; });
        // Leaves the callback for this device; the walk goes on to the next.
        if (bHasNode) return;
        CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
        CNode& node = pNode != nullptr ? *pNode : NewNodeLocked(device);
        node.device = device;
        node.path = path;
        node.strLocation = LocationOf(path.vecPorts.back(), parent.ulNumber);
        device->ResetPort();
        EnumerateLocked(node);
    });
    return result;
}

uint32_t CSimServerMachine::OpenObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) {
    if (strName.empty()) return ERROR_INVALID_PARAMETER;
    uint32_t ulNumber = 0;
    if (!ParseStubDeviceName(strName, ulNumber)) return ERROR_FILE_NOT_FOUND;
    uint32_t ulError = 0;
    // The rule's detail is the stub number, so the name is parsed first. The fault comes before
    // the lookup and can fire even when no such stub object exists.
    if (m_faults->Take(SimStep::OpenDeviceObject, ulNumber, u"", ulError)) return ulError;
    std::shared_ptr<CSimStubDevice> stub;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapStubObjects.find(ulNumber);
        if (it == m_mapStubObjects.end()) return ERROR_FILE_NOT_FOUND;
        // The shared_ptr keeps the stub alive if it is unbound before Open, which runs without
        // m_mutex.
        stub = it->second;
    }
    return stub->Open(handle);
}

// ---- Inspection ---------------------------------------------------------------

std::vector<SimNodeInfo> CSimServerMachine::Nodes() const {
    std::lock_guard lock(m_mutex);
    std::vector<SimNodeInfo> vecInfo;
    for (const CNode* pNode : OrderedNodesLocked(false)) {
        SimNodeInfo info;
        info.strInstanceId = pNode->strInstanceId;
        info.strDescription = pNode->bStubBound ? std::u16string(STUB_DEVICE_DESCRIPTION) : pNode->device->Identity().strProduct;
        info.strPdoName = pNode->strPdoName;
        info.strLocation = pNode->strLocation;
        info.path = pNode->path;
        // The root port the device hangs behind: 4 for 1-4.2.
        info.uchPort = pNode->path.vecPorts.empty() ? 0 : pNode->path.vecPorts.front();
        info.bHub = pNode->device->Identity().eKind == SimDeviceKind::Hub;
        // The last path of an absent node may now lead to another device, so its port is not
        // looked up.
        const CPort* pPort = pNode->bPresent ? PortLocked(pNode->path) : nullptr;
        if (pPort != nullptr && pPort->hub) info.ulHubNumber = pPort->hub->ulNumber;
        info.bPresent = pNode->bPresent;
        info.bStubBound = pNode->bStubBound;
        // A node can be stub-bound and have no stub object, namely while its device is unplugged.
        if (pNode->stub) {
            info.nStubObject = static_cast<int>(pNode->stub->Number());
            info.bStubObjectOpen = pNode->stub->IsOpen();
        }
        vecInfo.push_back(std::move(info));
    }
    return vecInfo;
}

bool CSimServerMachine::FindNode(std::u16string_view strInstanceId, SimNodeInfo& info) const {
    // Nodes returns copies, so moving an entry out does not touch the machine. info is not written
    // when nothing matches.
    for (SimNodeInfo& candidate : Nodes()) {
        if (candidate.strInstanceId == strInstanceId) {
            info = std::move(candidate);
            return true;
        }
    }
    return false;
}

std::vector<std::string> CSimServerMachine::StoredInfs() const { return m_store.Names(); }

std::vector<uint32_t> CSimServerMachine::StubObjectNumbers() const {
    std::lock_guard lock(m_mutex);
    std::vector<uint32_t> vecNumbers;
    for (const auto& [ulNumber, stub] : m_mapStubObjects) vecNumbers.push_back(ulNumber);
    return vecNumbers;
}

std::shared_ptr<CSimStubDevice> CSimServerMachine::StubObject(uint32_t ulNumber) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapStubObjects.find(ulNumber);
    return it == m_mapStubObjects.end() ? nullptr : it->second;
}

std::shared_ptr<IUsbDevice> CSimServerMachine::DeviceAt(uint8_t uchPort) const { return DeviceAt(SimPortPath{1, {uchPort}}); }

std::shared_ptr<IUsbDevice> CSimServerMachine::DeviceAt(const SimPortPath& path) const {
    std::lock_guard lock(m_mutex);
    const CPort* pPort = PortLocked(path);
    return pPort != nullptr ? pPort->device : nullptr;
}

bool CSimServerMachine::PathOf(const IUsbDevice& device, SimPortPath& path) const {
    std::lock_guard lock(m_mutex);
    bool bFound = false;
    ForEachAttachedLocked([&](const SimPortPath& place, CPort& port, const CHub&) {
        // Compares object addresses, so another device with the same identity does not count. path
        // is left alone if the device is not attached.
        if (port.device.get() != &device) return;
        path = place;
        bFound = true;
    });
    return bFound;
}

void CSimServerMachine::WaitForNotifications() { m_notifier->WaitIdle(); }

uint32_t CSimServerMachine::NotificationsDelivered() const { return m_notifier->Delivered(); }

}  // namespace orvex::sim
