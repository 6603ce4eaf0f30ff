/*
 * Checks the libusb-backed usbfs devices without USB hardware, using plain files in a temporary
 * folder as device nodes. No Take here succeeds: the tests look at node names, at the error each
 * failure reports, and at whether descriptors or contexts are left behind. Where libusb cannot
 * start, they are skipped.
 */
#include "server/platform/linux/LibusbDevices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "server/platform/PlatformErrors.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

// The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
// between two calls means anything.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* p = opendir("/proc/self/fd")) {
        while (readdir(p) != nullptr) ++n;
        closedir(p);
    }
    return n;
}

// A usbfs tree in a temporary folder: BBB/DDD nodes that are plain files.
class LibusbDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_devices = CreateLibusbDevices(m_dir.Path());
        if (!m_devices) GTEST_SKIP() << "libusb cannot be initialised here";
        ASSERT_EQ(mkdir(m_dir.File("002").c_str(), 0755), 0);
    }
    std::string Node(const char* pszName, mode_t mode) {
        const std::string strPath = m_dir.File(std::string("002/") + pszName);
        std::ofstream(strPath) << "not a usbfs node";
        // Comes after the write, since mode 0000 would keep an ordinary user from opening the
        // file.
        chmod(strPath.c_str(), mode);
        return strPath;
    }
    uint32_t Take(uint8_t uchAddress) {
        std::unique_ptr<IHeldUsbDevice> held;
        const uint32_t ulResult = m_devices->Take(UsbfsAddress{2, uchAddress, ""}, held);
        // A held device must come back exactly when the call succeeds.
        EXPECT_EQ(held == nullptr, ulResult != ERROR_SUCCESS);
        return ulResult;
    }

    test::CTempDir m_dir;
    std::unique_ptr<IUsbfsDevices> m_devices;
};

TEST_F(LibusbDevicesTest, NodesAreNamedByThreeDigitBusAndAddress) {
    EXPECT_EQ(UsbfsNodePath("/dev/bus/usb", 2, 15), "/dev/bus/usb/002/015");
    EXPECT_EQ(UsbfsNodePath("/r", 255, 1), "/r/255/001");
}

TEST_F(LibusbDevicesTest, TakeFailuresSayWhyAndLeaveNothingOpen) {
    Node("007", 0600);
    Node("008", 0000);
    const size_t nBefore = OpenDescriptors();
    EXPECT_EQ(Take(5), ERROR_NO_SUCH_DEVINST);  // no node at that address
    EXPECT_EQ(Take(7), ERROR_GEN_FAILURE);      // a node usbfs did not make
    // Root opens a file whatever its mode, so the refusal shows only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(Take(8), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(OpenDescriptors(), nBefore);
}

TEST(LibusbContextTest, ContextsStartAndStopTheirEventThreadEveryTime) {
    // Each round destroys its context before the next begins, so one that cannot stop would hang
    // the loop.
    for (int i = 0; i < 20; ++i) {
        std::unique_ptr<IUsbfsDevices> devices = CreateLibusbDevices("/nonexistent");
        if (!devices) GTEST_SKIP() << "libusb cannot be initialised here";
        std::unique_ptr<IHeldUsbDevice> held;
        EXPECT_EQ(devices->Take(UsbfsAddress{1, 1, ""}, held), ERROR_NO_SUCH_DEVINST);
    }
}

}  // namespace
}  // namespace orvex
