#pragma once
// The client's side of orvex-vhci-helper: the vhci system of a process
// without root, which reads vhci-hcd's files itself (they are readable by
// everyone) and has the attach and detach writes done by the helper
// (VhciHelperProtocol.h), which checks that the user is in the "orvex" group.

#include <string>

#include "client/platform/linux/VhciSystem.h"

namespace orvex {

class CVhciHelperSystem : public CLinuxVhciSystem {
public:
    explicit CVhciHelperSystem(std::string strSocketPath);

    // 0 when the helper's socket may be connected to (the attach and detach
    // files themselves are root's); other files as the base class.
    int CheckWritable(const std::string& strPath) override;
    // One request each; 0 or the errno the helper answers (or of the exchange).
    int AttachPort(const std::string& strFolder, uint32_t ulPort, int fdKernels, uint32_t ulDevId,
                   uint32_t ulSpeed) override;
    int DetachPort(const std::string& strFolder, uint32_t ulPort) override;

private:
    int Exchange(uint32_t ulOperation, uint32_t ulPort, uint32_t ulDevId, uint32_t ulSpeed, int fdPassed);

    const std::string m_strSocketPath;
};

}  // namespace orvex
