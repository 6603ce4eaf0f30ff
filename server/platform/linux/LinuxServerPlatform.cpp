/*
 * Bundles the system access, the usbfs access and the device tree built on both into one platform
 * object, and hands it out through a factory function.
 */
#include "server/platform/linux/LinuxServerPlatform.h"

#include "server/platform/linux/LinuxDeviceTree.h"

namespace orvex {
namespace {

class CLinuxServerPlatform final : public IServerPlatform {
public:
    // Members are initialised in the order they are declared, so m_system and m_usbfs are already
    // filled when the tree is given references to them.
    CLinuxServerPlatform(std::unique_ptr<ILinuxUsbSystem> system, std::unique_ptr<IUsbfsDevices> usbfs,
                         std::string strProgramFilePath)
        : m_system(std::move(system)), m_usbfs(std::move(usbfs)), m_tree(*m_system, *m_usbfs),
          m_strProgramFilePath(std::move(strProgramFilePath)) {}

    IDeviceTree& DeviceTree() override { return m_tree; }
    // The same tree serves both interfaces, so stub objects opened here are those its installs
    // created.
    IDeviceObjects& DeviceObjects() override { return m_tree; }
    bool GetProgramFilePath(std::string& strPath) override {
        if (m_strProgramFilePath.empty()) return false;
        strPath = m_strProgramFilePath;
        return true;
    }
    const char* BackendName() const override { return "linux"; }

private:
    // The tree goes first: it gives back what it holds through both.
    const std::unique_ptr<ILinuxUsbSystem> m_system;
    const std::unique_ptr<IUsbfsDevices> m_usbfs;
    CLinuxDeviceTree m_tree;
    const std::string m_strProgramFilePath;
};

}  // namespace

std::unique_ptr<IServerPlatform> CreateLinuxServerPlatform(std::unique_ptr<ILinuxUsbSystem> system,
                                                           std::unique_ptr<IUsbfsDevices> usbfs,
                                                           std::string strProgramFilePath) {
    // Checked here because the constructor dereferences both pointers.
    if (!system || !usbfs) return nullptr;
    return std::make_unique<CLinuxServerPlatform>(std::move(system), std::move(usbfs), std::move(strProgramFilePath));
}

}  // namespace orvex
