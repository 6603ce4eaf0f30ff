/*
 * Builds the simulated machine by creating a device for each kind in the list and plugging it into
 * a port that no earlier entry holds. The two lists of used ports and plugged kinds grow only
 * after Plug succeeds, so a failed device takes up neither a port nor a serial number. A failure
 * appends a line to strErrors and the loop goes on, so the machine is returned even when some
 * devices are absent.
 */
#include "server/app/SimMachineSetup.h"

#include <algorithm>

#include "common/platform/Text.h"
#include "sim/devices/SimDeviceFactory.h"

namespace orvex {

std::shared_ptr<sim::CSimServerMachine> CreateSimMachine(const std::vector<sim::SimDeviceKind>& aKinds,
                                                         std::string& strErrors) {
    auto machine = std::make_shared<sim::CSimServerMachine>();
    std::vector<uint8_t> aUsedPorts;
    std::vector<sim::SimDeviceKind> aPlugged;
    const auto isUsed = [&](uint8_t uchPort) {
        return std::find(aUsedPorts.begin(), aUsedPorts.end(), uchPort) != aUsedPorts.end();
    };
    for (sim::SimDeviceKind eKind : aKinds) {
        const auto nCopy = std::count(aPlugged.begin(), aPlugged.end(), eKind);
        sim::SimDeviceOptions options;
        const sim::UsbDeviceIdentity identity = sim::SimDeviceIdentity(eKind);
        if (nCopy > 0) options.strSerialNumber = identity.strSerialNumber + Utf8ToUtf16("-" + std::to_string(nCopy));
        uint8_t uchPort = identity.uchDefaultPort;
        // With ports 1 and 2 taken, a device whose default is 1 gets 3, if the hub has that many.
        // When no port is free, 0 remains and is reported below as a failure.
        if (isUsed(uchPort)) {
            uchPort = 0;
            for (uint8_t p = 1; p <= sim::SIM_ROOT_HUB_PORTS && uchPort == 0; ++p)
                if (!isUsed(p)) uchPort = p;
        }
        options.uchPort = uchPort;
        auto device = sim::CreateSimDevice(eKind, options);
        if (uchPort == 0 || !device || !machine->Plug(device, uchPort)) {
            strErrors += std::string("cannot plug a simulated ") + sim::SimDeviceKindName(eKind) + " device\n";
            continue;
        }
        aUsedPorts.push_back(uchPort);
        aPlugged.push_back(eKind);
    }
    return machine;
}

}  // namespace orvex
