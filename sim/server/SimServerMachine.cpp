#include "sim/server/SimServerMachine.h"

#include <algorithm>
#include <cstdio>

#include "common/platform/Text.h"
#include "server/platform/ServerPlatform.h"

namespace orvex::sim {

// Defined in SimDeviceTree.cpp.
std::unique_ptr<IDeviceTree> MakeSimDeviceTree(CSimServerMachine& machine);
std::unique_ptr<IDeviceObjects> MakeSimDeviceObjects(CSimServerMachine& machine);

namespace {
std::u16string Hex(const char* pszFormat, unsigned a, unsigned b = 0, unsigned c = 0) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), pszFormat, a, b, c);
    return Utf8ToUtf16(sz);
}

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

bool MultiSzContains(const std::u16string& strMulti, std::u16string_view strId) {
    size_t nPos = 0;
    while (nPos < strMulti.size() && strMulti[nPos] != 0) {
        const size_t nEnd = strMulti.find(char16_t(0), nPos);
        if (EqualsNoCase(std::u16string_view(strMulti).substr(nPos, nEnd - nPos), strId)) return true;
        nPos = nEnd + 1;
    }
    return false;
}

constexpr uint32_t kMaxInfPathChars = 259;
}  // namespace

CSimServerMachine::CSimServerMachine()
    : m_faults(std::make_shared<CSimFaults>()), m_notifier(CDeviceNotifier::Create()) {
    m_tree = MakeSimDeviceTree(*this);
    m_objects = MakeSimDeviceObjects(*this);
}

CSimServerMachine::~CSimServerMachine() {
    m_notifier->Stop();
    std::lock_guard lock(m_mutex);
    for (auto& [ullId, node] : m_mapNodes) DropStubLocked(node);
}

IDeviceTree& CSimServerMachine::DeviceTree() { return *m_tree; }
IDeviceObjects& CSimServerMachine::DeviceObjects() { return *m_objects; }

// ---- Identity and properties ----------------------------------------------

std::u16string CSimServerMachine::InstanceIdOf(const IUsbDevice& device) {
    const UsbDeviceIdentity& id = device.Identity();
    return Hex("USB\\VID_%04X&PID_%04X\\", id.usVendorId, id.usProductId) + id.strSerialNumber;
}

std::u16string CSimServerMachine::HardwareIdsOf(const IUsbDevice& device) {
    const std::vector<uint8_t> d = device.DeviceDescriptor();
    const unsigned uVid = d[8] | (d[9] << 8), uPid = d[10] | (d[11] << 8), uRev = d[12] | (d[13] << 8);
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

std::u16string CSimServerMachine::LocationOf(uint8_t uchPort) { return Hex("Port_#%04u.Hub_#0001", uchPort); }

// ---- Plug and unplug ---------------------------------------------------------

bool CSimServerMachine::Plug(std::shared_ptr<IUsbDevice> device, uint8_t uchPort) {
    if (!device) return false;
    std::lock_guard lock(m_mutex);
    if (uchPort == 0) uchPort = device->Identity().uchDefaultPort;
    if (uchPort < 1 || uchPort > SIM_ROOT_HUB_PORTS || m_aPorts[uchPort]) return false;
    for (const auto& attached : m_aPorts)
        if (attached == device) return false;
    CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
    if (pNode != nullptr && pNode->bPresent) return false;
    m_aPorts[uchPort] = device;
    device->ResetPort();
    CNode& node = pNode != nullptr ? *pNode : NewNodeLocked(device, uchPort);
    node.device = device;
    node.uchPort = uchPort;
    EnumerateLocked(node);
    return true;
}

bool CSimServerMachine::Unplug(uint8_t uchPort) {
    std::lock_guard lock(m_mutex);
    if (uchPort < 1 || uchPort > SIM_ROOT_HUB_PORTS || !m_aPorts[uchPort]) return false;
    const std::shared_ptr<IUsbDevice> device = std::move(m_aPorts[uchPort]);
    m_aPorts[uchPort].reset();
    for (auto& [ullId, node] : m_mapNodes) {
        if (node.device != device || !node.bPresent) continue;
        DropStubLocked(node);
        node.bPresent = false;
        node.strPdoName.clear();
        NotifyLocked(DeviceChange::RemoveComplete, node);
    }
    device->Disconnect();
    return true;
}

bool CSimServerMachine::UnplugBySerial(std::u16string_view strSerial) {
    uint8_t uchPort = 0;
    {
        std::lock_guard lock(m_mutex);
        for (uint8_t i = 1; i <= SIM_ROOT_HUB_PORTS; ++i)
            if (m_aPorts[i] && m_aPorts[i]->Identity().strSerialNumber == strSerial) uchPort = i;
    }
    return uchPort != 0 && Unplug(uchPort);
}

// ---- Node bookkeeping ----------------------------------------------------------

CSimServerMachine::CNode* CSimServerMachine::NodeByIdLocked(uint64_t ullId) {
    const auto it = m_mapNodes.find(ullId);
    return it == m_mapNodes.end() ? nullptr : &it->second;
}

CSimServerMachine::CNode* CSimServerMachine::NodeByInstanceLocked(std::u16string_view strInstanceId) {
    for (auto& [ullId, node] : m_mapNodes)
        if (node.strInstanceId == strInstanceId) return &node;
    return nullptr;
}

CSimServerMachine::CNode& CSimServerMachine::NewNodeLocked(const std::shared_ptr<IUsbDevice>& device, uint8_t uchPort) {
    CNode node;
    node.ullId = m_ullNextNodeId++;
    node.strInstanceId = InstanceIdOf(*device);
    node.device = device;
    node.uchPort = uchPort;
    node.ullAge = m_ullNextAge++;
    return m_mapNodes.emplace(node.ullId, std::move(node)).first->second;
}

void CSimServerMachine::EnumerateLocked(CNode& node) {
    node.bPresent = true;
    node.strPdoName = Utf8ToUtf16("\\Device\\USBPDO-" + std::to_string(m_ulNextPdo++));
    if (!node.bInstalled) {
        // A fresh install takes the best driver on offer: an INF left in the
        // store outranks the device's own (hubs keep the system's).
        node.bInstalled = true;
        node.bStubBound = !m_store.Empty() && node.device->Identity().eKind != SimDeviceKind::Hub;
    }
    if (node.bStubBound) BindStubLocked(node);
    NotifyLocked(DeviceChange::Arrival, node);
}

void CSimServerMachine::BindStubLocked(CNode& node) {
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
    node.stub->MarkGone();
    m_mapStubObjects.erase(node.stub->Number());
    node.stub.reset();
}

void CSimServerMachine::NotifyLocked(DeviceChange eChange, const CNode& node) {
    const UsbDeviceIdentity& id = node.device->Identity();
    DeviceChangeEvent event;
    event.eChange = eChange;
    event.strInstanceId = node.strInstanceId;
    event.strInterfacePath = Hex("\\\\?\\USB#VID_%04X&PID_%04X#", id.usVendorId, id.usProductId) + id.strSerialNumber +
                             Utf8ToUtf16("#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    m_notifier->Post(std::move(event));
}

std::vector<const CSimServerMachine::CNode*> CSimServerMachine::OrderedNodesLocked(bool bPresentOnly) const {
    std::vector<const CNode*> vecNodes;
    for (const auto& [ullId, node] : m_mapNodes)
        if (node.bPresent || !bPresentOnly) vecNodes.push_back(&node);
    std::sort(vecNodes.begin(), vecNodes.end(), [](const CNode* a, const CNode* b) {
        return a->uchPort != b->uchPort ? a->uchPort < b->uchPort : a->ullAge < b->ullAge;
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
    if (m_faults->Take(SimStep::InstallStub, SIM_ANY_DETAIL, strInstanceId, ulError)) return ulError;
    if (strInfPath.size() > kMaxInfPathChars) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    CNode* pNode = NodeByInstanceLocked(strInstanceId);
    if (pNode == nullptr || !pNode->bPresent) return ERROR_NO_SUCH_DEVINST;
    // The restart takes the device interface away and brings it back; the
    // physical device object stays.
    NotifyLocked(DeviceChange::RemoveComplete, *pNode);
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
        CNode& node = *NodeByIdLocked(pConst->ullId);
        if (!MultiSzContains(HardwareIdsOf(*node.device), strHardwareId)) continue;
        NotifyLocked(DeviceChange::RemoveComplete, node);
        BindStubLocked(node);
        NotifyLocked(DeviceChange::Arrival, node);
        bAny = true;
    }
    return bAny ? ERROR_SUCCESS : ERROR_NO_SUCH_DEVINST;
}

RemoveResult CSimServerMachine::Remove(uint64_t ullNodeId) {
    RemoveResult result;
    std::u16string strInstanceId;
    {
        std::lock_guard lock(m_mutex);
        const CNode* pNode = NodeByIdLocked(ullNodeId);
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
    CNode* pNode = NodeByIdLocked(ullNodeId);
    if (pNode == nullptr) {
        result.ulError = ERROR_NO_SUCH_DEVINST;
        result.eFailedStage = RemoveStage::CallClassInstaller;
        return result;
    }
    if (pNode->bPresent) {
        DropStubLocked(*pNode);
        NotifyLocked(DeviceChange::RemoveComplete, *pNode);
    }
    m_mapNodes.erase(ullNodeId);
    return result;
}

RescanResult CSimServerMachine::Reenumerate() {
    RescanResult result;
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
    for (uint8_t uchPort = 1; uchPort <= SIM_ROOT_HUB_PORTS; ++uchPort) {
        const std::shared_ptr<IUsbDevice>& device = m_aPorts[uchPort];
        if (!device) continue;
        const bool bHasNode = std::any_of(m_mapNodes.begin(), m_mapNodes.end(),
                                          [&](const auto& entry) { return entry.second.device == device && entry.second.bPresent; });
        if (bHasNode) continue;
        CNode* pNode = NodeByInstanceLocked(InstanceIdOf(*device));
        CNode& node = pNode != nullptr ? *pNode : NewNodeLocked(device, uchPort);
        node.device = device;
        node.uchPort = uchPort;
        device->ResetPort();
        EnumerateLocked(node);
    }
    return result;
}

uint32_t CSimServerMachine::OpenObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) {
    if (strName.empty()) return ERROR_INVALID_PARAMETER;
    uint32_t ulNumber = 0;
    if (!ParseStubDeviceName(strName, ulNumber)) return ERROR_FILE_NOT_FOUND;
    uint32_t ulError = 0;
    if (m_faults->Take(SimStep::OpenDeviceObject, ulNumber, u"", ulError)) return ulError;
    std::shared_ptr<CSimStubDevice> stub;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapStubObjects.find(ulNumber);
        if (it == m_mapStubObjects.end()) return ERROR_FILE_NOT_FOUND;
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
        info.strLocation = LocationOf(pNode->uchPort);
        info.uchPort = pNode->uchPort;
        info.bPresent = pNode->bPresent;
        info.bStubBound = pNode->bStubBound;
        if (pNode->stub) {
            info.nStubObject = static_cast<int>(pNode->stub->Number());
            info.bStubObjectOpen = pNode->stub->IsOpen();
        }
        vecInfo.push_back(std::move(info));
    }
    return vecInfo;
}

bool CSimServerMachine::FindNode(std::u16string_view strInstanceId, SimNodeInfo& info) const {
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

std::shared_ptr<IUsbDevice> CSimServerMachine::DeviceAt(uint8_t uchPort) const {
    std::lock_guard lock(m_mutex);
    return uchPort >= 1 && uchPort <= SIM_ROOT_HUB_PORTS ? m_aPorts[uchPort] : nullptr;
}

void CSimServerMachine::WaitForNotifications() { m_notifier->WaitIdle(); }

uint32_t CSimServerMachine::NotificationsDelivered() const { return m_notifier->Delivered(); }

}  // namespace orvex::sim
