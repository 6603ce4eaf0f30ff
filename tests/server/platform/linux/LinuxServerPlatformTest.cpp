/*
 * Runs the Linux platform and the server engine against a fake USB system, so sharing, unsharing
 * and start-up recovery are checked without hardware. The fixture owns the fake state;
 * MakePlatform hands views of it to the platform, and the tests then read drivers, probes, calls
 * and the held record from the same fakes. A share has to move the stick to usbfs, write one
 * record entry and create one stub binding, and an unshare has to undo these three. Recovery works
 * from the record left on disk, which therefore has to be written before Init runs.
 */
#include "server/platform/linux/LinuxServerPlatform.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/engine/LocalDevice.h"
#include "server/engine/ServerFramework.h"
#include "server/platform/linux/HeldRecord.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/server/platform/linux/FakeLinuxUsb.h"

namespace orvex::test {
namespace {

class CLinuxServerPlatformTest : public ::testing::Test {
protected:
    // The views are new objects built from m_system and m_usbfs, so the platform can own them
    // while the test keeps the fakes and looks at what happened to them.
    std::unique_ptr<IServerPlatform> MakePlatform(std::string strProgramPath) {
        return CreateLinuxServerPlatform(std::make_unique<CFakeUsbSystemView>(m_system), std::make_unique<CFakeUsbfsView>(m_usbfs),
                                         std::move(strProgramPath));
    }
    // Walks the slots below MAX_DEVICES and returns the first whose description begins with the
    // given text, or -1. rfind with position 0 can match only at the start, so it acts as a prefix
    // test. Slots without a record are skipped, since the index range may have gaps.
    int32_t IndexOf(CServerFramework& framework, const std::string& strDescriptionStart) {
        DEVICE_DETAILS record;
        for (int32_t i = 0; i < static_cast<int32_t>(MAX_DEVICES); ++i)
            if (framework.GetDeviceRecord(i, record) && Text(record, DetailsText::DeviceDesc).rfind(strDescriptionStart, 0) == 0)
                return i;
        return -1;
    }
    // Reads through a new CHeldRecord on each call, so the entries come from the runtime directory
    // and not from an object inside the platform.
    std::vector<HeldRecordEntry> Record() const { return CHeldRecord(m_system.RuntimeDirectory()).Read(); }

    CTempXdgHome m_home;
    CProgramFolder m_folder;
    CFakeUsbSystem m_system;
    // Has to stay below m_system: members are built in declaration order and this initializer
    // takes m_system.
    CFakeUsbfs m_usbfs{m_system};
};

SysUsbDevice RootHub() {
    SysUsbDevice hub;
    hub.strBusId = "usb2";
    hub.uchBusNumber = 2;
    hub.uchDeviceAddress = 1;
    hub.usVendorId = 0x1d6b;
    hub.usProductId = 0x0003;
    hub.uchClass = 0x09;
    hub.strProduct = "xHCI Host Controller";
    return hub;
}

TEST_F(CLinuxServerPlatformTest, TheEngineSharesAndUnsharesARealDeviceThroughTheBackend) {
    FakeUsbDevice stick = FakeStick();
    const std::vector<uint8_t> deviceDescriptor = stick.target->DeviceDescriptor();
    m_system.Plug({RootHub(), {}, nullptr});
    m_system.Plug(stick);
    m_system.Plug(FakeKeyboard());
    std::unique_ptr<IServerPlatform> platform = MakePlatform(m_folder.ProgramPath());
    ASSERT_TRUE(platform);
    EXPECT_STREQ(platform->BackendName(), "linux");
    {
        // Takes the platform by reference, so the inner block ends the framework before the
        // platform goes away.
        CServerFramework framework(*platform, FastServerOptions());
        ASSERT_TRUE(framework.Init());
        const int nPort = framework.WaitUntilListening(10000);
        ASSERT_NE(nPort, 0);
        EXPECT_EQ(framework.GetDeviceCount(), 2) << "the root hub is left out";
        const int32_t nStick = IndexOf(framework, "QEMU USB HARDDRIVE");
        ASSERT_GE(nStick, 0);

        uint8_t uchDeviceId = 0xFF;
        ASSERT_TRUE(framework.ShareDevice(nStick, uchDeviceId));
        EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usbfs"});
        EXPECT_EQ(Record().size(), 1u);
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 1);

        CRawProtocolClient client;
        ASSERT_TRUE(client.Connect(nPort));
        ASSERT_EQ(CServerUnderTest::Attach(client, uchDeviceId), ConnectStatus_Attached);
        ASSERT_TRUE(client.SendUrb(uchDeviceId, DescriptorRequest(true, 7, 1, 18)));
        Packet urb;
        ASSERT_TRUE(client.WaitFor(PType_Urb, urb));
        ASSERT_GE(urb.size(), deviceDescriptor.size());
        // The descriptor is the tail of the completion, so the comparison starts 18 bytes before
        // the end, the length of a USB device descriptor.
        EXPECT_TRUE(std::equal(deviceDescriptor.begin(), deviceDescriptor.end(), urb.end() - 18))
            << "the device descriptor came from the device behind the held target";

        // The client is still attached here, so this covers an unshare with a live connection.
        framework.UnShareDevice(uchDeviceId);
        EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usb-storage"});
        EXPECT_TRUE(Record().empty());
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
        EXPECT_EQ(m_usbfs.Calls().nGiveBacks, 1);
        // Back on its driver, the stick is a new device for the list.
        DEVICE_DETAILS record;
        int32_t nNew = -1;
        ASSERT_TRUE(framework.FindNewlyArrivedDevice(record, nNew));
        EXPECT_EQ(Text(record, DetailsText::DeviceDesc), "QEMU USB HARDDRIVE");
        EXPECT_NE(nNew, nStick);
    }
}

TEST_F(CLinuxServerPlatformTest, StartUpGivesBackWhatAKilledRunLeftDriverless) {
    FakeUsbDevice stick = FakeStick();
    stick.sys.vecInterfaces[0].strDriver = "";
    m_system.Plug(stick);
    m_system.Plug(FakeKeyboard());
    // The entry names the stick by bus ID, sysfs path, serial and IDs, matching the plugged device
    // whose interface has no driver. It has to be on disk before Init looks for leftovers.
    CHeldRecord(m_system.RuntimeDirectory()).Write({{"2-1", stick.sys.strSysPath, "STICK-0001", 0x46F4, 0x0001}});

    std::unique_ptr<IServerPlatform> platform = MakePlatform(m_folder.ProgramPath());
    CServerFramework framework(*platform, FastServerOptions());
    ASSERT_TRUE(framework.Init());
    // One probe, for the stick's interface: the keyboard is plugged in too but has no entry in the
    // record, so it must not be touched.
    EXPECT_EQ(m_system.Probes(), std::vector<std::string>{"2-1:1.0"});
    EXPECT_EQ(m_system.Drivers("2-1"), std::vector<std::string>{"usb-storage"});
    EXPECT_TRUE(Record().empty());
    EXPECT_GE(IndexOf(framework, "QEMU USB HARDDRIVE"), 0) << "listed with its own description";
    EXPECT_EQ(IndexOf(framework, "Orvex USB Device Stub"), -1);
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
}

TEST_F(CLinuxServerPlatformTest, ProgramPath) {
    std::string strPath;
    // An empty path has to make the call fail; a non-empty one comes back unchanged.
    EXPECT_FALSE(MakePlatform("")->GetProgramFilePath(strPath));
    EXPECT_TRUE(MakePlatform("/opt/orvex/Orvex-Server")->GetProgramFilePath(strPath));
    EXPECT_EQ(strPath, "/opt/orvex/Orvex-Server");
}

}  // namespace
}  // namespace orvex::test
