/*
 * Answers the server's platform interface from a simulated machine. Requests for the device tree
 * and the device objects are passed on to the machine, while the program path is a string fixed at
 * construction. The machine is held by shared pointer, so a caller that keeps its own pointer
 * works on the same machine as the platform.
 */
#include "sim/server/SimServerPlatform.h"

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

namespace {
class CSimServerPlatform : public IServerPlatform {
public:
    CSimServerPlatform(std::shared_ptr<CSimServerMachine> machine, std::string strProgramFilePath)
        : m_machine(std::move(machine)), m_strProgramFilePath(std::move(strProgramFilePath)) {}

    IDeviceTree& DeviceTree() override { return m_machine->DeviceTree(); }
    IDeviceObjects& DeviceObjects() override { return m_machine->DeviceObjects(); }
    // Leaves strPath untouched when it returns false.
    bool GetProgramFilePath(std::string& strPath) override {
        if (m_strProgramFilePath.empty()) return false;
        strPath = m_strProgramFilePath;
        return true;
    }
    const char* BackendName() const override { return "sim"; }

private:
    // Must not be null: DeviceTree and DeviceObjects dereference it unchecked.
    const std::shared_ptr<CSimServerMachine> m_machine;
    const std::string m_strProgramFilePath;
};
}  // namespace

std::unique_ptr<IServerPlatform> CreateSimServerPlatform(std::shared_ptr<CSimServerMachine> machine,
                                                         std::string strProgramFilePath) {
    return std::make_unique<CSimServerPlatform>(std::move(machine), std::move(strProgramFilePath));
}

std::shared_ptr<CSimServerMachine> CreateStandardSimMachine() {
    auto machine = std::make_shared<CSimServerMachine>();
    for (SimDeviceKind eKind : {SimDeviceKind::Generic, SimDeviceKind::Hub, SimDeviceKind::Loopback,
                                SimDeviceKind::Keyboard, SimDeviceKind::MassStorage})
        machine->Plug(CreateSimDevice(eKind));
    return machine;
}

}  // namespace orvex::sim
