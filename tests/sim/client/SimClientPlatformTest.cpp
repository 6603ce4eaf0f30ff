/*
 * Tests how the simulated platform offers its virtual bus: look-up by interface class, opening
 * under exclusive access, and what an open handle does once the platform is gone. Look-up and
 * opening are separate steps with their own errors, and OpenFirstVirtualBus goes through both, so
 * the error code tells which step failed. Nothing here answers device requests; the plugged-in
 * device is left waiting on purpose.
 */
#include <gtest/gtest.h>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "sim/client/SimClientPlatform.h"

namespace orvex {
namespace {

using namespace buserr;

TEST(SimClientPlatformTest, TheBusIsFoundByItsInterfaceClassAtIndexZeroOnly) {
    CSimClientPlatform platform;
    std::string strPath;
    uint32_t ulError = 0;
    ASSERT_TRUE(platform.GetDeviceInterfacePath(GUID_DEVINTERFACE_VIRTUAL_BUS, 0, &strPath, &ulError));
    EXPECT_NE(strPath.find("{d35f7840-6a0c-11d2-b841-00c04fad5171}"), std::string::npos);
    EXPECT_FALSE(platform.GetDeviceInterfacePath(GUID_DEVINTERFACE_VIRTUAL_BUS, 1, &strPath, &ulError));
    EXPECT_EQ(ulError, ERROR_NO_MORE_ITEMS);
    BUS_INTERFACE_CLASS other = GUID_DEVINTERFACE_VIRTUAL_BUS;
    // One flipped bit in the last byte makes another class, so a comparison of only the leading
    // part would be caught.
    other.auchData4[7] ^= 1;
    EXPECT_FALSE(platform.GetDeviceInterfacePath(other, 0, &strPath, &ulError));
    EXPECT_EQ(ulError, ERROR_NO_MORE_ITEMS);

    // No bus driver installed: nothing to find, nothing to open.
    platform.Bus().SetInterfacePresent(false);
    EXPECT_FALSE(platform.GetDeviceInterfacePath(GUID_DEVINTERFACE_VIRTUAL_BUS, 0, &strPath, &ulError));
    EXPECT_EQ(ulError, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(platform.OpenDeviceInterface(platform.Bus().DevicePath(), &ulError), nullptr);
    EXPECT_EQ(ulError, ERROR_FILE_NOT_FOUND);
    // The look-up fails first here, so its error comes back and not the ERROR_FILE_NOT_FOUND of
    // opening.
    EXPECT_EQ(OpenFirstVirtualBus(platform, &ulError), nullptr);
    EXPECT_EQ(ulError, ERROR_NO_MORE_ITEMS);
}

TEST(SimClientPlatformTest, OpenIsExclusive) {
    CSimClientPlatform platform;
    uint32_t ulError = 0;
    EXPECT_EQ(platform.OpenDeviceInterface("\\\\?\\elsewhere", &ulError), nullptr);
    EXPECT_EQ(ulError, ERROR_FILE_NOT_FOUND);

    auto pFirst = OpenFirstVirtualBus(platform, &ulError);
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(OpenFirstVirtualBus(platform, &ulError), nullptr);
    EXPECT_EQ(ulError, ERROR_SHARING_VIOLATION);
    // Destroying the handle is what closes the bus; without it the opens below would still end in
    // a sharing violation.
    pFirst.reset();
    EXPECT_FALSE(platform.Bus().IsOpen());

    platform.Bus().FailOpen(ERROR_GEN_FAILURE);
    EXPECT_EQ(OpenFirstVirtualBus(platform, &ulError), nullptr);
    EXPECT_EQ(ulError, ERROR_GEN_FAILURE);
    // FailOpen holds for one open only, so the next one works again.
    EXPECT_TRUE(OpenFirstVirtualBus(platform, &ulError));
}

TEST(SimClientPlatformTest, DestroyingThePlatformEjectsDevicesAndLeavesOpenHandlesFailing) {
    uint32_t ulError = 0;
    auto pPlatform = CreateSimClientPlatform();
    auto pBus = OpenFirstVirtualBus(*pPlatform, &ulError);
    ASSERT_TRUE(pBus);
    const auto plug = BuildBusPluginRequestFromIds(0x00000001, {u"USB\\VID_0E91&PID_5005"}, {});
    uint32_t ulReturned = 0;
    ASSERT_TRUE(pBus->Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, plug.data(), plug.size(), nullptr, 0, &ulReturned));
    // Its host worker is enumerating, with nobody to answer.
    EXPECT_EQ(pPlatform->Host().ActiveSerials(), std::vector<uint32_t>{0x00000001});

    // The handle outlives the platform from here on. It must still answer with an error, both for
    // the device that was plugged in and for a new plug-in.
    pPlatform.reset();
    const auto serial = BuildBusSerialInput(0x00000001);
    uint8_t auchSize[4];
    EXPECT_FALSE(
        pBus->Control(IOCTL_BUSPDO_GET_PACKET_SIZE, serial.data(), serial.size(), auchSize, 4, &ulReturned, &ulError));
    EXPECT_EQ(ulError, ERROR_NO_SUCH_DEVICE);
    EXPECT_FALSE(
        pBus->Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, plug.data(), plug.size(), nullptr, 0, &ulReturned, &ulError));
    EXPECT_EQ(ulError, ERROR_NO_SUCH_DEVICE);
}

}  // namespace
}  // namespace orvex
