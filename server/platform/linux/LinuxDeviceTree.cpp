/*
 * Keeps a map of device nodes in step with the USB devices the system enumerates, and moves
 * devices between their kernel drivers and the stub. Arrivals and departures go through
 * ReconcileLocked, whether the hot-plug monitor, an opened set or a rescan asks for it. Installing
 * takes the device through usbfs and makes a stub object; removing gives it back and forgets the
 * node. Nodes, stub objects and removed keys are guarded by m_mutex, which the methods ending in
 * Locked expect to be held already; it is not recursive, so they must not call the public methods
 * that lock it.
 */
#include "server/platform/linux/LinuxDeviceTree.h"

#include <algorithm>

#include "common/platform/Text.h"
#include "server/platform/ServerPlatform.h"
#include "server/platform/linux/UsbNodeProperties.h"

namespace orvex {
namespace {

// Counted in bytes of the std::string, not in characters: a path of 259 bytes passes, one of 260
// is refused.
constexpr size_t kMaxInfPathChars = 259;

// Folds ASCII letters only, so the result does not depend on the locale; any other character must
// match exactly.
char16_t Upper(char16_t ch) { return ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - 32) : ch; }

// Walks a list of zero-terminated strings up to the first empty one: "A", 0, "B", 0, 0 is compared
// as "A", then "B". Whole entries must match, a prefix does not count.
bool MultiSzContainsNoCase(const std::u16string& strMulti, std::u16string_view strId) {
    size_t nPos = 0;
    while (nPos < strMulti.size() && strMulti[nPos] != 0) {
        const size_t nEnd = strMulti.find(char16_t(0), nPos);
        const std::u16string_view one = std::u16string_view(strMulti).substr(nPos, nEnd - nPos);
        // The sizes are compared first because std::equal reads as many characters from strId as
        // the entry has.
        if (one.size() == strId.size() &&
            std::equal(one.begin(), one.end(), strId.begin(), [](char16_t a, char16_t b) { return Upper(a) == Upper(b); }))
            return true;
        nPos = nEnd + 1;
    }
    return false;
}

// One attachment of a device: the address changes when it is plugged again.
std::string KeyOf(const SysUsbDevice& device) {
    return device.strBusId + "@" + std::to_string(device.uchBusNumber) + "." + std::to_string(device.uchDeviceAddress);
}

// False for a device that lists no interfaces, as there is nothing a driver could be bound to.
bool HasDriverlessInterface(const SysUsbDevice& device) {
    return std::any_of(device.vecInterfaces.begin(), device.vecInterfaces.end(),
                       [](const SysUsbInterface& iface) { return iface.strDriver.empty(); });
}

// The device address is not compared, so a device that was given a new address on the same port
// since the record was written still matches.
bool Recorded(const HeldRecordEntry& entry, const SysUsbDevice& device) {
    return entry.strBusId == device.strBusId && entry.usVendorId == device.usVendorId &&
           entry.usProductId == device.usProductId && entry.strSerial == device.strSerial;
}

}  // namespace

// ---- The device set ------------------------------------------------------------------------

class CLinuxDeviceInfoSet final : public IDeviceInfoSet {
public:
    // The set is a snapshot of node IDs in a fixed order. IDs are never reused, so an entry whose
    // node was removed meanwhile gets an error and not another device. The tree is held by
    // reference and must outlive the set.
    CLinuxDeviceInfoSet(CLinuxDeviceTree& tree, std::vector<uint64_t> vecNodes) : m_tree(tree), m_vecNodes(std::move(vecNodes)) {}

    uint32_t EnumDeviceInfo(uint32_t ulMemberIndex, DeviceInfoEntry& entry) override {
        if (ulMemberIndex >= m_vecNodes.size()) return ERROR_NO_MORE_ITEMS;
        entry.ulMemberIndex = ulMemberIndex;
        entry.ullDevNode = m_vecNodes[ulMemberIndex];
        return ERROR_SUCCESS;
    }

    uint32_t GetDeviceRegistryProperty(const DeviceInfoEntry& entry, DeviceProperty eProperty, void* pBuffer,
                                       uint32_t ulBufferBytes, uint32_t* pulRequiredBytes) override {
        if (!Member(entry)) return ERROR_NO_SUCH_DEVINST;
        std::u16string strValue;
        const uint32_t ulError = m_tree.ReadProperty(entry.ullDevNode, eProperty, strValue);
        if (ulError != ERROR_SUCCESS) return ulError;
        return CopyPropertyValue(strValue, pBuffer, ulBufferBytes, pulRequiredBytes);
    }

    uint32_t GetDeviceInstanceId(const DeviceInfoEntry& entry, char16_t* pBuffer, uint32_t ulBufferUnits) override {
        std::u16string strId;
        // Either failure becomes CR_NO_SUCH_DEVNODE, since this call answers with CR_ codes while
        // the property call answers with ERROR_ codes.
        if (!Member(entry) || m_tree.ReadInstanceId(entry.ullDevNode, strId) != ERROR_SUCCESS) return CR_NO_SUCH_DEVNODE;
        return CopyInstanceId(strId, pBuffer, ulBufferUnits);
    }

    RemoveResult RemoveDevice(const DeviceInfoEntry& entry) override {
        if (!Member(entry)) return {ERROR_INVALID_PARAMETER, RemoveStage::SetClassInstallParams};
        return m_tree.Remove(entry.ullDevNode);
    }

private:
    // Index and node must agree, so an entry filled in by hand or by a set with another order is
    // refused before it reaches the tree.
    bool Member(const DeviceInfoEntry& entry) const {
        return entry.ulMemberIndex < m_vecNodes.size() && m_vecNodes[entry.ulMemberIndex] == entry.ullDevNode;
    }

    CLinuxDeviceTree& m_tree;
    const std::vector<uint64_t> m_vecNodes;
};

// ---- Life ----------------------------------------------------------------------------------

CLinuxDeviceTree::CLinuxDeviceTree(ILinuxUsbSystem& system, IUsbfsDevices& usbfs)
    : m_system(system), m_usbfs(usbfs), m_record(system.RuntimeDirectory()), m_notifier(CDeviceNotifier::Create()) {
    {
        // The lock ends with this block, before the monitor starts: its callback runs Refresh,
        // which takes the same mutex.
        std::lock_guard lock(m_mutex);
        m_vecEarlierRecord = m_record.Read();
        // Nobody listens yet: the first look is the engine's own enumeration.
        ReconcileLocked(false);
        const bool bHadRecord = !m_vecEarlierRecord.empty();
        // Cleared after the first look, so that a device plugged in later is not mistaken for one
        // a crashed run left. The rewrite then narrows the record to the devices that are still
        // present and driverless.
        m_vecEarlierRecord.clear();
        if (bHadRecord) WriteRecordLocked();
        m_bNotify = true;
    }
    m_monitor = m_system.StartMonitor([this] { Refresh(); });
}

CLinuxDeviceTree::~CLinuxDeviceTree() {
    // Stopped before the mutex is taken, because a callback still running may be waiting for that
    // mutex in Refresh.
    m_monitor.reset();
    m_notifier->Stop();
    std::lock_guard lock(m_mutex);
    m_bNotify = false;
    bool bHeld = false;
    for (auto& [ullId, node] : m_mapNodes) {
        if (!node.held) continue;
        // The stub object was created over the held device's target, so it is marked gone before
        // that device is released.
        DropStubLocked(node);
        node.held.reset();  // gives the device back
        bHeld = true;
    }
    // Nodes given back above no longer count as bound and drop out of the record; those still
    // marked bLeftByCrash stay in it for the next run.
    if (bHeld) WriteRecordLocked();
}

// ---- Reconciling with the system -------------------------------------------------------------

void CLinuxDeviceTree::Refresh() {
    std::lock_guard lock(m_mutex);
    // Without a rescan, removed devices stay hidden. A failed enumeration is ignored here, and the
    // next change or opened set looks again.
    ReconcileLocked(false);
}

// Compares the system's devices with the present nodes by key. Departures run before arrivals, so
// a device plugged again between two looks finds its old node free; the other way round it would
// be taken for a second device with the same serial number.
bool CLinuxDeviceTree::ReconcileLocked(bool bRescan) {
    std::vector<SysUsbDevice> vecNow;
    // On failure the nodes stay as they are; an empty list taken at face value would make every
    // device depart.
    if (!m_system.EnumerateUsbDevices(vecNow)) return false;
    std::set<std::string> setNow;
    for (const SysUsbDevice& device : vecNow) setNow.insert(KeyOf(device));

    for (auto& [ullId, node] : m_mapNodes)
        if (node.bPresent && setNow.count(KeyOf(node.device)) == 0) DepartLocked(node);
    // A rescan forgets all removed keys, so those devices arrive again below. Otherwise a key is
    // dropped only once its device is gone.
    std::erase_if(m_setRemovedKeys, [&](const std::string& strKey) { return bRescan || setNow.count(strKey) == 0; });

    for (const SysUsbDevice& device : vecNow) {
        const std::string strKey = KeyOf(device);
        if (CNode* pNode = PresentNodeByKeyLocked(strKey)) {
            // Takes over the current data, such as the interfaces' drivers, without a
            // notification.
            pNode->device = device;
            continue;
        }
        if (m_setRemovedKeys.count(strKey) != 0) continue;
        ArriveLocked(device);
    }
    return true;
}

// The node stays in the map with its instance ID and bInstalled, which is how a device plugged
// again finds it.
void CLinuxDeviceTree::DepartLocked(CNode& node) {
    // Read before held and bLeftByCrash are cleared, since StubBound is worked out from these two.
    const bool bRecorded = node.StubBound();
    DropStubLocked(node);
    if (node.held) {
        node.held->MarkGone();
        node.held.reset();
    }
    node.bLeftByCrash = false;
    node.bPresent = false;
    node.strPdoName.clear();
    if (bRecorded) WriteRecordLocked();
    NotifyLocked(DeviceChange::RemoveComplete, node);
}

void CLinuxDeviceTree::ArriveLocked(const SysUsbDevice& device) {
    // With instance ID X already present, a second device on port 1-2 becomes "X&1-2". That ID is
    // looked up in turn, as it may have an absent node of its own.
    std::u16string strInstanceId = InstanceIdOf(device);
    CNode* pNode = NodeByInstanceLocked(strInstanceId);
    if (pNode != nullptr && pNode->bPresent) {
        // Two devices with one serial number: the second is told apart by its port.
        strInstanceId += u"&" + Utf8ToUtf16(device.strBusId);
        pNode = NodeByInstanceLocked(strInstanceId);
    }
    if (pNode == nullptr) {
        CNode node;
        node.ullId = m_ullNextNodeId++;
        node.strInstanceId = strInstanceId;
        node.ullAge = m_ullNextAge++;
        // Elements of a std::map do not move, so this pointer stays valid when more nodes are
        // added.
        pNode = &m_mapNodes.emplace(node.ullId, std::move(node)).first->second;
    }
    CNode& node = *pNode;
    node.device = device;
    node.bPresent = true;
    // The counter only goes up, so each arrival gets a name not used before in this run, also when
    // the node is an old one.
    node.strPdoName = Utf8ToUtf16("\\Device\\USBPDO-" + std::to_string(m_ullNextPdo++));
    // Once the constructor has cleared the earlier record, this is false for every arrival.
    node.bLeftByCrash = HasDriverlessInterface(device) &&
                        std::any_of(m_vecEarlierRecord.begin(), m_vecEarlierRecord.end(),
                                    [&](const HeldRecordEntry& entry) { return Recorded(entry, device); });
    // The choice of a driver is made once per node, even if the install fails. A node that comes
    // back skips it and stays on its kernel driver.
    if (!node.bInstalled) {
        node.bInstalled = true;
        // A fresh node takes the best driver on offer: a stub INF left in the store outranks the device's own.
        if (!m_store.Empty() && !IsHubDevice(device) && !node.bLeftByCrash && InstallLocked(node) == ERROR_SUCCESS)
            return;  // notified by the install
    }
    // Also reached when the install failed: InstallLocked posts nothing in that case, so the
    // arrival still has to be told.
    NotifyLocked(DeviceChange::Arrival, node);
}

// ---- Node bookkeeping --------------------------------------------------------------------------

CLinuxDeviceTree::CNode* CLinuxDeviceTree::NodeByIdLocked(uint64_t ullId) {
    const auto it = m_mapNodes.find(ullId);
    return it == m_mapNodes.end() ? nullptr : &it->second;
}

CLinuxDeviceTree::CNode* CLinuxDeviceTree::NodeByInstanceLocked(std::u16string_view strInstanceId) {
    // Absent nodes are found too; callers that need a present device check bPresent themselves.
    for (auto& [ullId, node] : m_mapNodes)
        if (node.strInstanceId == strInstanceId) return &node;
    return nullptr;
}

CLinuxDeviceTree::CNode* CLinuxDeviceTree::PresentNodeByKeyLocked(const std::string& strKey) {
    // A departed node keeps its last device data and so its old key, hence the check of bPresent.
    for (auto& [ullId, node] : m_mapNodes)
        if (node.bPresent && KeyOf(node.device) == strKey) return &node;
    return nullptr;
}

std::vector<const CLinuxDeviceTree::CNode*> CLinuxDeviceTree::OrderedNodesLocked(bool bPresentOnly) const {
    std::vector<const CNode*> vecNodes;
    for (const auto& [ullId, node] : m_mapNodes)
        if (node.bPresent || !bPresentOnly) vecNodes.push_back(&node);
    // Orders by bus, then by port path, compared number by number so that port 2 comes before port
    // 10. Age settles the rest, as several absent nodes may have been last seen on one port.
    std::sort(vecNodes.begin(), vecNodes.end(), [](const CNode* a, const CNode* b) {
        if (a->device.uchBusNumber != b->device.uchBusNumber) return a->device.uchBusNumber < b->device.uchBusNumber;
        const std::vector<unsigned> vecA = PortPathOf(a->device.strBusId), vecB = PortPathOf(b->device.strBusId);
        if (vecA != vecB) return vecA < vecB;
        return a->ullAge < b->ullAge;
    });
    return vecNodes;
}

void CLinuxDeviceTree::NotifyLocked(DeviceChange eChange, const CNode& node) {
    if (!m_bNotify) return;
    // The event holds its own strings, so it does not depend on the node, which Remove erases
    // right after notifying.
    DeviceChangeEvent event;
    event.eChange = eChange;
    event.strInstanceId = node.strInstanceId;
    event.strInterfacePath = InterfacePathOf(node.device);
    m_notifier->Post(std::move(event));
}

// Writes the whole list anew from the present bound nodes, so callers must change the node first.
// Devices left by a crash are included, or a second crash before the clean-up would lose them.
void CLinuxDeviceTree::WriteRecordLocked() {
    std::vector<HeldRecordEntry> vecEntries;
    for (const auto& [ullId, node] : m_mapNodes) {
        if (!node.bPresent || !node.StubBound()) continue;
        vecEntries.push_back({node.device.strBusId, node.device.strSysPath, node.device.strSerial, node.device.usVendorId,
                              node.device.usProductId});
    }
    // A record that cannot be written only costs the crash give-back; sharing goes on.
    m_record.Write(vecEntries);
}

// ---- Properties ------------------------------------------------------------------------------

uint32_t CLinuxDeviceTree::ReadProperty(uint64_t ullNode, DeviceProperty eProperty, std::u16string& strValue) {
    std::lock_guard lock(m_mutex);
    const CNode* pNode = NodeByIdLocked(ullNode);
    if (pNode == nullptr) return ERROR_NO_SUCH_DEVINST;
    switch (eProperty) {
    case DeviceProperty::DeviceDesc:
        strValue = pNode->StubBound() ? std::u16string(STUB_DEVICE_DESCRIPTION) : DeviceDescriptionOf(pNode->device);
        // The terminating zero is part of a property's value. Single strings get it here, while
        // the two ID lists are passed on as their helpers build them.
        strValue.push_back(0);
        return ERROR_SUCCESS;
    case DeviceProperty::HardwareId:
        strValue = HardwareIdsOf(pNode->device);
        return ERROR_SUCCESS;
    case DeviceProperty::CompatibleIds:
        strValue = CompatibleIdsOf(pNode->device);
        return ERROR_SUCCESS;
    case DeviceProperty::LocationInformation:
        strValue = LocationOf(pNode->device);
        strValue.push_back(0);
        return ERROR_SUCCESS;
    case DeviceProperty::PhysicalDeviceObjectName:
        // DepartLocked cleared the name, so an absent node has none to report.
        if (!pNode->bPresent) return ERROR_INVALID_DATA;
        strValue = pNode->strPdoName;
        strValue.push_back(0);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_DATA;
}

uint32_t CLinuxDeviceTree::ReadInstanceId(uint64_t ullNode, std::u16string& strId) {
    std::lock_guard lock(m_mutex);
    const CNode* pNode = NodeByIdLocked(ullNode);
    if (pNode == nullptr) return ERROR_NO_SUCH_DEVINST;
    strId = pNode->strInstanceId;
    return ERROR_SUCCESS;
}

// ---- IDeviceTree -----------------------------------------------------------------------------

uint32_t CLinuxDeviceTree::OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) {
    std::vector<uint64_t> vecNodes;
    {
        std::lock_guard lock(m_mutex);
        // The monitor may not have told of a change yet; the set shows the system as it is.
        if (!ReconcileLocked(false)) return ERROR_GEN_FAILURE;
        // Only IDs leave the lock. Nodes may change or vanish while the set is in use, so its
        // reads look them up again.
        for (const CNode* pNode : OrderedNodesLocked(eScope == DeviceSetScope::PresentOnly)) vecNodes.push_back(pNode->ullId);
    }
    set = std::make_unique<CLinuxDeviceInfoSet>(*this, std::move(vecNodes));
    return ERROR_SUCCESS;
}

uint32_t CLinuxDeviceTree::CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) {
    return m_store.Copy(strInfPath, strStoredName);
}

uint32_t CLinuxDeviceTree::DeleteInfFromStore(const std::string& strStoredName) { return m_store.Delete(strStoredName); }

uint32_t CLinuxDeviceTree::InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) {
    if (strInfPath.size() > kMaxInfPathChars) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    // The INF only has to be readable; the instance ID alone decides which device gets the stub.
    // It is read before the lock, so that file access does not hold up the tree.
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    CNode* pNode = NodeByInstanceLocked(strInstanceId);
    if (pNode == nullptr || !pNode->bPresent) return ERROR_NO_SUCH_DEVINST;
    return InstallLocked(*pNode);
}

// Installs the stub on each present device with this hardware ID. One success is enough for
// ERROR_SUCCESS; if all matches fail the last error is returned, and with no match
// ERROR_NO_SUCH_DEVINST.
uint32_t CLinuxDeviceTree::UpdateDriverForHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) {
    if (strHardwareId.empty() || strInfPath.size() > kMaxInfPathChars) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    uint32_t ulResult = ERROR_NO_SUCH_DEVINST;
    bool bAny = false;
    for (const CNode* pConst : OrderedNodesLocked(true)) {
        // The ordered list is const, so the node is fetched again by ID. Installing neither adds
        // nor erases nodes, which keeps the list's pointers valid.
        CNode& node = *NodeByIdLocked(pConst->ullId);
        if (!MultiSzContainsNoCase(HardwareIdsOf(node.device), strHardwareId)) continue;
        const uint32_t ulError = InstallLocked(node);
        if (ulError == ERROR_SUCCESS) bAny = true;
        else ulResult = ulError;
    }
    return bAny ? ERROR_SUCCESS : ulResult;
}

RescanResult CLinuxDeviceTree::ReenumerateTree() {
    std::lock_guard lock(m_mutex);
    if (!ReconcileLocked(true)) return {CR_FAILURE, RescanStage::Reenumerate};
    return {};
}

std::unique_ptr<IDeviceNotification> CLinuxDeviceTree::RegisterDeviceNotification(DeviceChangeCallback callback) {
    return m_notifier->Register(std::move(callback));
}

// ---- The stub ----------------------------------------------------------------------------------

uint32_t CLinuxDeviceTree::InstallLocked(CNode& node) {
    if (IsHubDevice(node.device)) return ERROR_NO_COMPATIBLE_DRIVERS;
    // A device already held is not taken a second time; it only gets a new stub object below.
    if (!node.held) {
        UsbfsAddress address;
        address.uchBusNumber = node.device.uchBusNumber;
        address.uchDeviceAddress = node.device.uchDeviceAddress;
        address.strSysPath = node.device.strSysPath;
        std::unique_ptr<IHeldUsbDevice> held;
        const uint32_t ulError = m_usbfs.Take(address, held);
        if (ulError != ERROR_SUCCESS) return ulError;
        if (!held) return ERROR_GEN_FAILURE;
        node.held = std::move(held);
    }
    // Bound anew (a reset of a held device included): the device restarts
    // under the stub, which makes its next object; the PDO stays.
    NotifyLocked(DeviceChange::RemoveComplete, node);
    DropStubLocked(node);
    // Tested after this node's own stub is dropped: a single held device numbered 0 gets 0 again,
    // but with 0 and 1 in use, installing anew on 0 gives it 2.
    if (m_mapStubObjects.empty()) m_ulNextStubNumber = 0;
    const uint32_t ulNumber = m_ulNextStubNumber++;
    node.stub = CStubDeviceObject::Create(node.held->Target(), ulNumber);
    m_mapStubObjects[ulNumber] = node.stub;
    node.bLeftByCrash = false;
    WriteRecordLocked();
    NotifyLocked(DeviceChange::Arrival, node);
    return ERROR_SUCCESS;
}

void CLinuxDeviceTree::DropStubLocked(CNode& node) {
    if (!node.stub) return;
    // Open calls or callers of StubObject may still share the object, so it is told that the
    // device is gone and not just released.
    node.stub->MarkGone();
    m_mapStubObjects.erase(node.stub->Number());
    node.stub.reset();
}

// Asks the kernel to bind drivers to the interfaces without one. The devices are enumerated
// afresh, because node.device may date from before the interfaces were released.
uint32_t CLinuxDeviceTree::ProbeDriversLocked(const CNode& node) {
    std::vector<SysUsbDevice> vecNow;
    if (!m_system.EnumerateUsbDevices(vecNow)) return ERROR_GEN_FAILURE;
    const auto it = std::find_if(vecNow.begin(), vecNow.end(),
                                 [&](const SysUsbDevice& device) { return KeyOf(device) == KeyOf(node.device); });
    if (it == vecNow.end()) return ERROR_SUCCESS;  // gone: nothing left to bind
    uint32_t ulResult = ERROR_SUCCESS;
    for (const SysUsbInterface& iface : it->vecInterfaces) {
        if (!iface.strDriver.empty()) continue;
        const uint32_t ulError = m_system.WriteDriversProbe(iface.strName);
        // The remaining interfaces are still tried after a failure; the last error is the one
        // returned.
        if (ulError != ERROR_SUCCESS) ulResult = ulError;
    }
    return ulResult;
}

// Gives a present device back, then forgets its node. If the drivers cannot be bound, the node
// stays and keeps reporting the stub's description, so that a later call can try again.
RemoveResult CLinuxDeviceTree::Remove(uint64_t ullNode) {
    std::lock_guard lock(m_mutex);
    CNode* pNode = NodeByIdLocked(ullNode);
    if (pNode == nullptr) return {ERROR_NO_SUCH_DEVINST, RemoveStage::CallClassInstaller};
    CNode& node = *pNode;
    if (node.bPresent) {
        const bool bWasBound = node.StubBound();
        if (node.held) {
            DropStubLocked(node);
            uint32_t ulError = node.held->GiveBack();
            node.held.reset();
            // The kernel may still bind the drivers when asked directly.
            if (ulError == ERROR_GEN_FAILURE) ulError = ProbeDriversLocked(node);
            // A device unplugged in the meantime has nothing left to bind, so that result counts
            // as removed.
            if (ulError != ERROR_SUCCESS && ulError != ERROR_DEVICE_NOT_CONNECTED) {
                node.bLeftByCrash = true;  // still driverless: the next clean-up tries again
                WriteRecordLocked();
                return {ERROR_GEN_FAILURE, RemoveStage::CallClassInstaller};
            }
        } else if (node.bLeftByCrash) {
            if (ProbeDriversLocked(node) != ERROR_SUCCESS) return {ERROR_GEN_FAILURE, RemoveStage::CallClassInstaller};
            node.bLeftByCrash = false;
        }
        // Without this key the next reconcile would find the device still plugged in and give it a
        // new node at once.
        m_setRemovedKeys.insert(KeyOf(node.device));
        // The order matters: the notification still needs the node, and the record must be written
        // after the erase to leave it out.
        NotifyLocked(DeviceChange::RemoveComplete, node);
        m_mapNodes.erase(ullNode);
        if (bWasBound) WriteRecordLocked();
        return {};
    }
    // An absent node was already notified and taken off the record by DepartLocked, so it is only
    // forgotten.
    m_mapNodes.erase(ullNode);
    return {};
}

// ---- Device objects ------------------------------------------------------------------------------

uint32_t CLinuxDeviceTree::OpenDeviceObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) {
    if (strName.empty()) return ERROR_INVALID_PARAMETER;
    uint32_t ulNumber = 0;
    if (!ParseStubDeviceName(strName, ulNumber)) return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<CStubDeviceObject> stub;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapStubObjects.find(ulNumber);
        if (it == m_mapStubObjects.end()) return ERROR_FILE_NOT_FOUND;
        // The shared pointer keeps the object alive if the stub is dropped before Open runs, which
        // happens outside the lock so as not to block the tree.
        stub = it->second;
    }
    return stub->Open(handle);
}

// ---- Inspection ------------------------------------------------------------------------------------

void CLinuxDeviceTree::WaitForNotifications() { m_notifier->WaitIdle(); }

std::vector<uint32_t> CLinuxDeviceTree::StubObjectNumbers() const {
    std::lock_guard lock(m_mutex);
    std::vector<uint32_t> vecNumbers;
    for (const auto& [ulNumber, stub] : m_mapStubObjects) vecNumbers.push_back(ulNumber);
    return vecNumbers;
}

std::shared_ptr<CStubDeviceObject> CLinuxDeviceTree::StubObject(uint32_t ulNumber) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_mapStubObjects.find(ulNumber);
    return it == m_mapStubObjects.end() ? nullptr : it->second;
}

}  // namespace orvex
