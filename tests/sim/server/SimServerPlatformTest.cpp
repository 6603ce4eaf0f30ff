// The sim backend as the engine receives it, and the platform's name helpers.

#include "sim/server/SimServerPlatform.h"

#include "tests/sim/server/SimMachineFixture.h"

#include <filesystem>
#include <fstream>

#include "common/platform/DataFolder.h"
#include "tests/support/TempDir.h"

namespace orvex::sim::test {
namespace {

// Parsing accepts exactly the text that building would produce, so each number has one name.
// "kvdev01" fails because 1 is built as "kvdev1", and 4294967296 fails because it is one past the
// largest uint32_t. Case and the leading device prefix must match too.
TEST(StubDeviceNameTest, BuildsAndParsesOnlyTheStubsForm) {
    EXPECT_EQ(StubDeviceName(0), "\\\\.\\kvdev0");
    EXPECT_EQ(StubDeviceName(12), "\\\\.\\kvdev12");
    struct {
        const char* pszName;
        bool bValid;
        uint32_t ulNumber;
    } const kCases[] = {
        {"\\\\.\\kvdev0", true, 0},        {"\\\\.\\kvdev4294967295", true, 4294967295u},
        {"\\\\.\\kvdev", false, 0},        {"\\\\.\\kvdev01", false, 0},
        {"\\\\.\\kvdev-1", false, 0},      {"\\\\.\\kvdev1x", false, 0},
        {"\\\\.\\kvdev4294967296", false, 0}, {"\\\\.\\KVDEV1", false, 0},
        {"kvdev1", false, 0},
    };
    for (const auto& t : kCases) {
        // Starts at a value no valid case expects, so a parser that returns true without storing a
        // number fails the check below. For rejected names the output is left unchecked.
        uint32_t ulNumber = 99;
        EXPECT_EQ(ParseStubDeviceName(t.pszName, ulNumber), t.bValid) << t.pszName;
        if (t.bValid) {
            EXPECT_EQ(ulNumber, t.ulNumber);
        }
    }
}

TEST(StubInfPathTest, FolderOfTheProgramPlusTheDriversFile) {
    std::string strPath;
    ASSERT_TRUE(BuildStubInfPath("/opt/orvex/Orvex-Server", strPath));
    EXPECT_EQ(strPath, "/opt/orvex/drivers/mirelo-stub.inf");
    EXPECT_FALSE(BuildStubInfPath("Orvex-Server", strPath)) << "no folder";
    const std::string strLong = "/" + std::string(300, 'd') + "/Orvex-Server";
    // The folder alone has 301 characters, already past the 259 that fit, so the builder must fail
    // rather than cut the path short.
    EXPECT_FALSE(BuildStubInfPath(strLong, strPath));
    // Exactly at the limit: 259 characters and the terminator.
    const std::string strFolder = "/" + std::string(259 - 1 - 1 - std::string(STUB_INF_RELATIVE_PATH).size(), 'f') + "/";
    // With n as the length of the relative path, strFolder is 1 + (257 - n) + 1 characters, and
    // adding n gives 259. The "x" is only the program's name, which is dropped before the relative
    // path is appended.
    ASSERT_TRUE(BuildStubInfPath(strFolder + "x", strPath));
    EXPECT_EQ(strPath.size(), 259u);
    // One more leading slash makes the result 260 characters, the first length that must be
    // refused.
    EXPECT_FALSE(BuildStubInfPath("/" + strFolder + "x", strPath));
}

TEST(StubInfPathTest, AnInstalledProgramFindsTheInfInTheDataFolder) {
    orvex::test::CTempDir dir;
    const std::string strBin = dir.File("bin");
    const std::string strInstalled = InstalledDataFolder(strBin) + STUB_INF_RELATIVE_PATH;
    std::filesystem::create_directories(std::filesystem::path(strInstalled).parent_path());
    std::ofstream(strInstalled) << "[Version]\n";
    std::string strPath;
    // This lookup has to run before the copy beside the program is created, since that copy would
    // win and hide the data folder result.
    ASSERT_TRUE(BuildStubInfPath(strBin + "/Orvex-Server", strPath));
    EXPECT_EQ(strPath, strInstalled);
    // A copy beside the program (the build tree) comes first.
    std::filesystem::create_directories(strBin + "/drivers");
    std::ofstream(strBin + "/" + STUB_INF_RELATIVE_PATH) << "[Version]\n";
    ASSERT_TRUE(BuildStubInfPath(strBin + "/Orvex-Server", strPath));
    EXPECT_EQ(strPath, strBin + "/" + STUB_INF_RELATIVE_PATH);
}

using SimServerPlatformTest = SimMachineFixture;

TEST_F(SimServerPlatformTest, ProgramPathAndBackend) {
    std::string strPath;
    ASSERT_TRUE(m_platform->GetProgramFilePath(strPath));
    EXPECT_EQ(strPath, m_dir.File("Orvex-Server"));
    EXPECT_STREQ(m_platform->BackendName(), "sim");
    // An empty program path still yields a platform; the failure appears only when the path is
    // asked for.
    auto nameless = CreateSimServerPlatform(m_machine, "");
    EXPECT_FALSE(nameless->GetProgramFilePath(strPath));
}

TEST_F(SimServerPlatformTest, PlatformKeepsItsMachine) {
    // A weak pointer watches the machine without keeping it alive, so the checks below see only
    // the real owners.
    std::weak_ptr<CSimServerMachine> weak = m_machine;
    m_machine.reset();
    ASSERT_FALSE(weak.expired());
    std::unique_ptr<IDeviceInfoSet> set;
    EXPECT_EQ(m_platform->DeviceTree().OpenUsbDeviceSet(DeviceSetScope::All, set), ERROR_SUCCESS);
    // The set goes before the platform, so it cannot be what keeps the machine alive in the final
    // check.
    set.reset();
    m_platform.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(SimServerPlatformTest, AnOpenObjectMayOutliveTheMachine) {
    auto device = CreateSimDevice(SimDeviceKind::Loopback);
    ASSERT_TRUE(m_machine->Plug(device));
    ASSERT_EQ(m_platform->DeviceTree().InstallStubForInstance(CSimServerMachine::InstanceIdOf(*device), m_strInf), ERROR_SUCCESS);
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(m_platform->DeviceObjects().OpenDeviceObject(StubDeviceName(0), handle), ERROR_SUCCESS);
    // Both references must go, because the platform shares ownership of the machine. The handle
    // stays open.
    m_platform.reset();
    m_machine.reset();
    uint8_t auchSize[4];
    // The size query still succeeds with the machine gone, while the packet write below reports a
    // disconnected device.
    EXPECT_EQ(handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, nullptr), ERROR_SUCCESS);
    std::vector<uint8_t> packet(28, 0);
    // The first byte equals the buffer's full length, 28; the rest stay zero.
    packet[0] = 28;
    EXPECT_EQ(handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), 28, nullptr, 0, nullptr), ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace orvex::sim::test
