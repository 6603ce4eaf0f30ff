/*
 * Sets up a simulated machine over a temporary folder and reads its tree back through the
 * platform's device-set interface. The constructor makes the machine, then the platform that
 * shares it, then the INF file that driver installs need. Walk() and RemoveNode() open a new set
 * per call, which is a snapshot of the tree at that moment, and step through it by index. Raw
 * property bytes pass through SplitMultiSz() to become strings. A test that replaces m_machine has
 * to create a new m_platform as well, or the helpers keep reading the old tree.
 */
#pragma once
// A simulated server machine with its platform, a program folder holding the
// stub INF, and helpers that read the device tree as the engine does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/platform/ServerPlatform.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerPlatform.h"
#include "tests/support/TempDir.h"

namespace orvex::sim::test {

// A copy of one node's properties that stays usable after the set is closed. The instance ID names
// the device across plugs, while the PDO name changes with each enumeration, so tests compare the
// two to tell a returned device from one that stayed.
struct TreeEntry {
    std::vector<std::u16string> vecHardwareIds;
    std::vector<std::u16string> vecCompatibleIds;
    std::u16string strDescription;
    std::u16string strLocation;
    std::u16string strPdoName;
    std::u16string strInstanceId;
};

// Reads little-endian UTF-16 strings, each ended by a null, until an empty one ends the list: A,
// 0, B, 0, 0 gives A and B. Text that reaches nBytes without its null is dropped. A single string
// in a zero-filled buffer works too.
inline std::vector<std::u16string> SplitMultiSz(const uint8_t* p, size_t nBytes) {
    std::vector<std::u16string> vec;
    std::u16string cur;
    for (size_t i = 0; i + 1 < nBytes; i += 2) {
        const char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        if (c != 0) {
            cur.push_back(c);
            continue;
        }
        if (cur.empty()) break;
        vec.push_back(cur);
        cur.clear();
    }
    return vec;
}

class SimMachineFixture : public ::testing::Test {
public:
    SimMachineFixture()
        : m_machine(std::make_shared<CSimServerMachine>()),
          m_platform(CreateSimServerPlatform(m_machine, m_dir.File("Orvex-Server"))) {
        std::filesystem::create_directories(m_dir.File("drivers"));
        std::ofstream(m_dir.File("drivers/mirelo-stub.inf")) << "[Version]\nSignature=\"$WINDOWS NT$\"\n";
        EXPECT_TRUE(BuildStubInfPath(m_dir.File("Orvex-Server"), m_strInf));
    }

    IDeviceTree& Tree() { return m_platform->DeviceTree(); }

    std::shared_ptr<CUsbDeviceModel> Plug(SimDeviceKind eKind, const SimDeviceOptions& options = {}) {
        auto device = CreateSimDevice(eKind, options);
        EXPECT_TRUE(m_machine->Plug(device));
        return device;
    }

    // Returns the first string of the property. An empty result can mean a failed read or an empty
    // value, so a caller that must know passes pulError.
    static std::u16string ReadString(IDeviceInfoSet& set, const DeviceInfoEntry& e, DeviceProperty p, uint32_t* pulError = nullptr) {
        uint8_t buffer[DEVICE_PROPERTY_FIELD_BYTES] = {};
        const uint32_t ulError = set.GetDeviceRegistryProperty(e, p, buffer, sizeof(buffer));
        if (pulError != nullptr) *pulError = ulError;
        const auto vec = SplitMultiSz(buffer, sizeof(buffer));
        return vec.empty() ? std::u16string() : vec[0];
    }

    std::vector<TreeEntry> Walk(DeviceSetScope eScope = DeviceSetScope::PresentOnly) {
        std::unique_ptr<IDeviceInfoSet> set;
        EXPECT_EQ(Tree().OpenUsbDeviceSet(eScope, set), ERROR_SUCCESS);
        std::vector<TreeEntry> vec;
        DeviceInfoEntry e;
        uint32_t ulIndex = 0;
        for (; set->EnumDeviceInfo(ulIndex, e) == ERROR_SUCCESS; ++ulIndex) {
            TreeEntry t;
            uint8_t buffer[DEVICE_PROPERTY_FIELD_BYTES] = {};
            EXPECT_EQ(set->GetDeviceRegistryProperty(e, DeviceProperty::HardwareId, buffer, sizeof(buffer)), ERROR_SUCCESS);
            t.vecHardwareIds = SplitMultiSz(buffer, sizeof(buffer));
            // Cleared before reuse, so that the end of a longer hardware ID list cannot be taken
            // for compatible IDs.
            std::fill(std::begin(buffer), std::end(buffer), 0);
            EXPECT_EQ(set->GetDeviceRegistryProperty(e, DeviceProperty::CompatibleIds, buffer, sizeof(buffer)), ERROR_SUCCESS);
            t.vecCompatibleIds = SplitMultiSz(buffer, sizeof(buffer));
            t.strDescription = ReadString(*set, e, DeviceProperty::DeviceDesc);
            t.strLocation = ReadString(*set, e, DeviceProperty::LocationInformation);
            t.strPdoName = ReadString(*set, e, DeviceProperty::PhysicalDeviceObjectName);
            char16_t szId[DEVICE_INSTANCE_ID_UNITS] = {};
            EXPECT_EQ(set->GetDeviceInstanceId(e, szId, DEVICE_INSTANCE_ID_UNITS), CR_SUCCESS);
            t.strInstanceId = szId;
            vec.push_back(t);
        }
        // The loop stops on any error; asking again at the same index proves it was the end of the
        // list.
        EXPECT_EQ(set->EnumDeviceInfo(ulIndex, e), ERROR_NO_MORE_ITEMS);
        return vec;
    }

    // Removes the node with this instance ID as the engine's restore does.
    RemoveResult RemoveNode(const std::u16string& strInstanceId) {
        // Looks in the All scope, so a node whose device is absent can be removed as well. A
        // member whose ID cannot be read is passed over.
        std::unique_ptr<IDeviceInfoSet> set;
        EXPECT_EQ(Tree().OpenUsbDeviceSet(DeviceSetScope::All, set), ERROR_SUCCESS);
        DeviceInfoEntry e;
        for (uint32_t i = 0; set->EnumDeviceInfo(i, e) == ERROR_SUCCESS; ++i) {
            char16_t szId[DEVICE_INSTANCE_ID_UNITS] = {};
            if (set->GetDeviceInstanceId(e, szId, DEVICE_INSTANCE_ID_UNITS) == CR_SUCCESS && strInstanceId == szId)
                return set->RemoveDevice(e);
        }
        ADD_FAILURE() << "no node to remove";
        return {ERROR_NO_SUCH_DEVINST, RemoveStage::CallClassInstaller};
    }

    std::u16string InstanceOf(const std::shared_ptr<CUsbDeviceModel>& device) {
        return CSimServerMachine::InstanceIdOf(*device);
    }

    // Declared first because m_platform's path is built from it; being destroyed last, the folder
    // also outlives the machine and the platform.
    orvex::test::CTempDir m_dir;
    std::shared_ptr<CSimServerMachine> m_machine;
    std::unique_ptr<IServerPlatform> m_platform;
    std::string m_strInf;
};

}  // namespace orvex::sim::test
