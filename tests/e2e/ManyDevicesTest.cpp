// A server machine with more devices than a root hub has ports: the simulated
// machine puts them behind hubs, the server engine lists every device (and no
// hub), a client on loopback sees them all with distinct IDs, and a device at
// the bottom of the hub tree carries data like any other.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/engine/ServerDeviceController.h"
#include "tests/e2e/SimChainClient.h"
#include "tests/server/engine/ServerEngineTestSupport.h"

namespace orvex::test {
namespace {

// Also serves as the "not found" value for nDeepestIndex, since the list's valid indexes run from
// 0 to 31.
constexpr int kDevices = 32;

// The test takes its results from Items() after WaitForShareJobs(), so every notification can be
// dropped. The controller gets it by reference, which is why the test declares it before the
// controller and so destroys it after.
class CQuietObserver final : public IServerDeviceObserver {
public:
    void OnDeviceInserted(int32_t, const DEVICE_DETAILS&) override {}
    void OnDeviceRemoved(int32_t) override {}
    void OnItemStateChanged(int32_t, int32_t, uint8_t, const std::u16string&) override {}
    void OnShareFailed(int32_t, bool) override {}
    void OnShareDenied(int32_t) override {}
    void OnProgress(uint32_t) override {}
};

TEST(ManyDevicesTest, ThirtyTwoDevicesBehindHubsAreAllListedWithDistinctIdsAndCarryData) {
    CSimServer server;
    std::set<std::u16string> setMachineIds;
    for (int i = 0; i < kDevices; ++i) {
        auto device = server.Plug(sim::SimDeviceKind::Loopback, Utf8ToUtf16("LB" + std::to_string(i)));
        setMachineIds.insert(sim::CSimServerMachine::InstanceIdOf(*device));
    }
    size_t nBehindHubs = 0, nHubs = 0;
    sim::SimPortPath deepest;
    // A path of one port is a device on the root hub itself, and two or more ports mean at least
    // one hub in between. The strict comparison keeps the first of several equally deep devices:
    // after a path of three ports, another of three changes nothing.
    for (const sim::SimNodeInfo& node : server.Machine().Nodes()) {
        nHubs += node.bHub;
        if (node.bHub || node.path.vecPorts.size() < 2) continue;
        ++nBehindHubs;
        if (node.path.vecPorts.size() > deepest.vecPorts.size()) deepest = node.path;
    }
    // Without a device behind a hub the test would prove nothing, and deepest would still be the
    // empty path when DeviceAt(deepest) is dereferenced below.
    ASSERT_GT(nBehindHubs, 0u);
    ASSERT_GT(nHubs, 0u);

    CQuietObserver observer;
    CServerDeviceController controller(server.Platform(), observer, FastServerOptions());
    ASSERT_TRUE(controller.Init());
    controller.WaitForShareJobs();
    std::vector<DEV_INFO> aItems = controller.Items();
    ASSERT_EQ(aItems.size(), static_cast<size_t>(kDevices)) << "every device, no hub";
    for (const DEV_INFO& item : aItems) ASSERT_TRUE(controller.Share(item.nDevIndex));
    controller.WaitForShareJobs();
    // Items() was copied into aItems before the sharing, so the list has to be fetched again to
    // see bShared and the IDs as they are now.
    aItems = controller.Items();
    std::set<uint8_t> setServerIds;
    for (const DEV_INFO& item : aItems) {
        EXPECT_TRUE(item.bShared);
        setServerIds.insert(item.uchDeviceId);
    }
    // The set swallows duplicates, so it reaches 32 only if no two devices got the same ID.
    EXPECT_EQ(setServerIds.size(), static_cast<size_t>(kDevices));
    const int32_t nPort = controller.Framework().WaitUntilListening(10000);
    ASSERT_NE(nPort, 0);

    CSimChainClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_EQ(client.Devices().size(), static_cast<size_t>(kDevices));
    std::set<uint8_t> setListedIds;
    std::set<std::u16string> setListedInstances;
    uint32_t nDeepestIndex = kDevices;
    const std::u16string strDeepestId =
        sim::CSimServerMachine::InstanceIdOf(*server.Machine().DeviceAt(deepest));
    for (uint32_t i = 0; i < client.Devices().size(); ++i) {
        const DEVICE_DETAILS& record = client.Devices()[i];
        setListedIds.insert(record.uchDeviceId);
        const std::u16string strInstance = GetDetailsText(record, DetailsText::InstanceId);
        setListedInstances.insert(strInstance);
        if (strInstance == strDeepestId) nDeepestIndex = i;
        // A location names its hub, so the description comes bare.
        EXPECT_EQ(GetDetailsText(record, DetailsText::DeviceDesc), u"Corvid Loopback Device");
    }
    EXPECT_EQ(setListedIds, setServerIds);
    EXPECT_EQ(setListedInstances, setMachineIds);

    // Still 32 if no listed record carried the deepest device's instance ID; Attach must not be
    // given that index.
    ASSERT_LT(nDeepestIndex, static_cast<uint32_t>(kDevices));
    CHostEnumeration enumeration;
    std::unique_ptr<CHostUsbDevice> pDevice = client.Attach(nDeepestIndex, enumeration);
    ASSERT_TRUE(pDevice) << "the device at " << deepest.ToString();
    uint64_t ullOut = 0, ullIn = 0;
    ASSERT_TRUE(LoopbackPipes(enumeration, ullOut, ullIn));
    const std::vector<uint8_t> aMessage = {'d', 'e', 'e', 'p', ' ', 'i', 'n', ' ', 't', 'h', 'e', ' ', 't', 'r', 'e', 'e'};
    ASSERT_TRUE(pDevice->Transfer(ullOut, false, static_cast<uint32_t>(aMessage.size()), aMessage.data()).Ok());
    // The loopback device returns what was written to it, so the OUT has to come first. The IN
    // offers 512 bytes and ends short with the 16 of the message.
    const simhost::CUrbResult echo = pDevice->Transfer(ullIn, true, 512, nullptr);
    ASSERT_TRUE(echo.Ok());
    EXPECT_EQ(echo.aData, aMessage);
    // Lets go of the host's side of the device before the client's destructor disconnects it from
    // the server.
    pDevice.reset();
}

}  // namespace
}  // namespace orvex::test
