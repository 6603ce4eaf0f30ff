// The platform's device tree and device objects over a simulated machine.


#include "server/platform/ServerPlatform.h"
#include "sim/server/SimServerMachine.h"

namespace orvex::sim {

// A device set is a snapshot: it keeps the node IDs found when it was opened, in that order, and
// looks each one up in the machine when asked. Devices that arrive later are not in it, and a node
// removed since then gives an error instead of a stale pointer.
class CSimDeviceInfoSet : public IDeviceInfoSet {
public:
    CSimDeviceInfoSet(CSimServerMachine& machine, std::vector<uint64_t> vecNodes)
        : m_machine(machine), m_vecNodes(std::move(vecNodes)) {}

    uint32_t EnumDeviceInfo(uint32_t ulMemberIndex, DeviceInfoEntry& entry) override {
        // The end of the list is checked first, so the call that runs past it does not use up a
        // fault rule.
        if (ulMemberIndex >= m_vecNodes.size()) return ERROR_NO_MORE_ITEMS;
        uint32_t ulError = 0;
        if (m_machine.m_faults->Take(SimStep::EnumDeviceInfo, ulMemberIndex, u"", ulError)) return ulError;
        // Index and node ID go out as a pair, which Member compares when the entry comes back.
        entry.ulMemberIndex = ulMemberIndex;
        entry.ullDevNode = m_vecNodes[ulMemberIndex];
        return ERROR_SUCCESS;
    }

    // Builds the value under m_mutex and copies it to the caller's buffer after the lock is
    // released.
    uint32_t GetDeviceRegistryProperty(const DeviceInfoEntry& entry, DeviceProperty eProperty, void* pBuffer,
                                       uint32_t ulBufferBytes, uint32_t* pulRequiredBytes) override {
        std::u16string strValue;
        {
            std::lock_guard lock(m_machine.m_mutex);
            const CSimServerMachine::CNode* pNode = NodeLocked(entry);
            if (pNode == nullptr) return ERROR_NO_SUCH_DEVINST;
            uint32_t ulError = 0;
            // Asked under m_mutex because the instance ID is read from the node itself. CSimFaults
            // calls nothing back, so taking its mutex inside this one cannot deadlock.
            if (m_machine.m_faults->Take(SimStep::ReadProperty, static_cast<uint32_t>(eProperty), pNode->strInstanceId, ulError))
                return ulError;
            switch (eProperty) {
            case DeviceProperty::DeviceDesc:
                // bStubBound decides here, not the stub object, so an unplugged device still shows
                // the stub's description.
                strValue = pNode->bStubBound ? std::u16string(STUB_DEVICE_DESCRIPTION) : pNode->device->Identity().strProduct;
                // The null is part of the value. The two ID lists below bring their own closing
                // nulls, so nothing is added to them.
                strValue.push_back(0);
                break;
            case DeviceProperty::HardwareId:
                strValue = CSimServerMachine::HardwareIdsOf(*pNode->device);
                break;
            case DeviceProperty::CompatibleIds:
                strValue = CSimServerMachine::CompatibleIdsOf(*pNode->device);
                break;
            case DeviceProperty::LocationInformation:
                strValue = pNode->strLocation;
                strValue.push_back(0);
                break;
            case DeviceProperty::PhysicalDeviceObjectName:
                // Detaching clears this name, so an absent device has none to give, though its
                // other properties can still be read.
                if (!pNode->bPresent) return ERROR_INVALID_DATA;
                strValue = pNode->strPdoName;
                strValue.push_back(0);
                break;
            default:
                return ERROR_INVALID_DATA;
            }
        }
        return CopyPropertyValue(strValue, pBuffer, ulBufferBytes, pulRequiredBytes);
    }

    uint32_t GetDeviceInstanceId(const DeviceInfoEntry& entry, char16_t* pBuffer, uint32_t ulBufferUnits) override {
        std::u16string strId;
        {
            std::lock_guard lock(m_machine.m_mutex);
            const CSimServerMachine::CNode* pNode = NodeLocked(entry);
            // Errors here are CR_ values, where the neighbouring methods return ERROR_ ones.
            if (pNode == nullptr) return CR_NO_SUCH_DEVNODE;
            strId = pNode->strInstanceId;
        }
        // strId is a copy, so this check runs without the machine's lock.
        uint32_t ulError = 0;
        if (m_machine.m_faults->Take(SimStep::ReadInstanceId, SIM_ANY_DETAIL, strId, ulError)) return ulError;
        return CopyInstanceId(strId, pBuffer, ulBufferUnits);
    }

    RemoveResult RemoveDevice(const DeviceInfoEntry& entry) override {
        // A foreign entry fails as the first stage would, before Remove can use up a fault rule.
        if (!Member(entry)) return {ERROR_INVALID_PARAMETER, RemoveStage::SetClassInstallParams};
        return m_machine.Remove(entry.ullDevNode);
    }

private:
    // Index and ID must both match, so an entry filled by another set is refused unless the same
    // node stands at the same place here.
    bool Member(const DeviceInfoEntry& entry) const {
        return entry.ulMemberIndex < m_vecNodes.size() && m_vecNodes[entry.ulMemberIndex] == entry.ullDevNode;
    }
    const CSimServerMachine::CNode* NodeLocked(const DeviceInfoEntry& entry) const {
        // Null means either a foreign entry or a node erased since the set was opened; callers
        // report both alike.
        if (!Member(entry)) return nullptr;
        return m_machine.NodeByIdLocked(entry.ullDevNode);
    }

    CSimServerMachine& m_machine;
    const std::vector<uint64_t> m_vecNodes;
};

// Passes the calls on to the machine, which makes the fault checks for them; opening a set is the
// case that asks for its fault here. It keeps a plain reference, so the machine must outlive it
// and the sets it opens.
class CSimDeviceTree : public IDeviceTree {
public:
    explicit CSimDeviceTree(CSimServerMachine& machine) : m_machine(machine) {}

    uint32_t OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) override {
        uint32_t ulError = 0;
        // On a fault the caller's set is left as it was.
        if (m_machine.m_faults->Take(SimStep::OpenDeviceSet, static_cast<uint32_t>(eScope), u"", ulError)) return ulError;
        std::vector<uint64_t> vecNodes;
        {
            std::lock_guard lock(m_machine.m_mutex);
            // IDs are stored, not node pointers, because Remove can erase a node while a set is
            // open.
            for (const auto* pNode : m_machine.OrderedNodesLocked(eScope == DeviceSetScope::PresentOnly))
                vecNodes.push_back(pNode->ullId);
        }
        set = std::make_unique<CSimDeviceInfoSet>(m_machine, std::move(vecNodes));
        return ERROR_SUCCESS;
    }

    uint32_t CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) override {
        return m_machine.CopyInf(strInfPath, strStoredName);
    }
    uint32_t DeleteInfFromStore(const std::string& strStoredName) override { return m_machine.DeleteInf(strStoredName); }
    uint32_t InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) override {
        return m_machine.InstallStub(strInstanceId, strInfPath);
    }
    uint32_t UpdateDriverForHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) override {
        return m_machine.UpdateByHardwareId(strHardwareId, strInfPath);
    }
    RescanResult ReenumerateTree() override { return m_machine.Reenumerate(); }
    std::unique_ptr<IDeviceNotification> RegisterDeviceNotification(DeviceChangeCallback callback) override {
        return m_machine.m_notifier->Register(std::move(callback));
    }

private:
    CSimServerMachine& m_machine;
};

class CSimDeviceObjects : public IDeviceObjects {
public:
    explicit CSimDeviceObjects(CSimServerMachine& machine) : m_machine(machine) {}
    // The machine turns the name into a stub number and opens the stub bound under it.
    uint32_t OpenDeviceObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) override {
        return m_machine.OpenObject(strName, handle);
    }

private:
    CSimServerMachine& m_machine;
};

// SimServerMachine.cpp declares this function and the next by hand, so a changed signature must be
// changed there too.
std::unique_ptr<IDeviceTree> MakeSimDeviceTree(CSimServerMachine& machine) {
    return std::make_unique<CSimDeviceTree>(machine);
}

std::unique_ptr<IDeviceObjects> MakeSimDeviceObjects(CSimServerMachine& machine) {
    return std::make_unique<CSimDeviceObjects>(machine);
}

}  // namespace orvex::sim
