#pragma once
// Faults a test asks the simulated machine to make: a named step fails with
// a given error code, a number of times or always, optionally only for one
// detail (a property number, a stub object number) or one device.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::sim {

enum class SimStep {
    OpenDeviceSet,        // OpenUsbDeviceSet
    EnumDeviceInfo,       // EnumDeviceInfo (a member that exists)
    ReadProperty,         // GetDeviceRegistryProperty; detail: the DeviceProperty number
    ReadInstanceId,       // GetDeviceInstanceId (error is a CR_* value)
    CopyInf,              // CopyInfToStore
    DeleteInf,            // DeleteInfFromStore
    InstallStub,          // InstallStubForInstance
    UpdateByHardwareId,   // UpdateDriverForHardwareId
    SetRemoveParams,      // RemoveDevice, first stage
    CallRemoveInstaller,  // RemoveDevice, second stage
    RescanConnect,        // ReenumerateTree stages (CR_* values)
    RescanLocateRoot,
    Rescan,
    OpenDeviceObject,     // OpenDeviceObject; detail: the stub object number
    RegisterEvents,       // the four control codes; detail: the stub object number
    WritePacket,
    GetPacketSize,
    ReadPacket,
};

constexpr uint32_t SIM_ANY_DETAIL = 0xFFFFFFFF;
constexpr int SIM_FAIL_ALWAYS = -1;

struct SimFaultRule {
    SimStep eStep = SimStep::OpenDeviceSet;
    uint32_t ulError = 0;
    int nTimes = 1;                        // SIM_FAIL_ALWAYS: until cleared
    uint32_t ulDetail = SIM_ANY_DETAIL;
    std::u16string strInstanceId;          // empty: any device
};

// Thread-safe.
class CSimFaults {
public:
    void Add(const SimFaultRule& rule);
    void Clear();
    // True (and the rule's error in ulError) when a rule matches; a counted
    // rule is used up by the match.
    bool Take(SimStep eStep, uint32_t ulDetail, std::u16string_view strInstanceId, uint32_t& ulError);
    // How many faults of this step were made so far.
    uint32_t Made(SimStep eStep) const;

private:
    mutable std::mutex m_mutex;
    std::vector<SimFaultRule> m_vecRules;
    std::vector<std::pair<SimStep, uint32_t>> m_vecMade;
};

}  // namespace orvex::sim
