#pragma once
// The ports of the kernel's vhci-hcd as its sysfs files show them, and the
// attach and detach writes. Status lines read
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 004 000 00000000 000000 0-0
// with the high-speed hub's ports first and the SuperSpeed hub's after them;
// the port number written to attach and detach is the one of that line.

#include <cstdint>
#include <string>
#include <vector>

#include "client/platform/linux/VhciSystem.h"
#include "common/platform/UniqueFd.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

constexpr uint32_t VHCI_PORT_FREE = 4;  // sta 004: nothing attached

struct CVhciPortStatus {
    std::string strFolder;  // the controller folder whose attach file takes this port
    bool bSuperSpeedHub = false;
    uint32_t ulPort = 0;
    uint32_t ulState = 0;
    uint32_t ulSpeed = 0;
    uint32_t ulDevId = 0;
};

// Lines that do not read as a port (the heading, blank or cut lines) are skipped.
std::vector<CVhciPortStatus> ParseVhciStatus(const std::string& strText, const std::string& strFolder);

// The hub a device of this speed goes to, and the speed vhci accepts for it
// (it refuses SuperSpeedPlus, so that attaches as SuperSpeed).
bool IsSuperSpeedHub(UsbDeviceSpeed eSpeed);
uint32_t VhciAttachSpeed(UsbDeviceSpeed eSpeed);

struct CVhciAttachment {
    std::string strFolder;
    uint32_t ulPort = 0;  // where the device sits, for detach
    CUniqueFd fdOurs;     // our end of the socket; the kernel holds the other
};

class CVhciPorts {
public:
    explicit CVhciPorts(IVhciSystem& system) : m_system(system) {}

    // Controller folders (vhci_hcd.N), sorted.
    std::vector<std::string> Controllers();
    bool IsLoaded() { return !Controllers().empty(); }
    // Loads the module when no controller is there; false with the reason.
    bool EnsureLoaded(std::string* pstrProblem);
    // The attach file of the first controller, "" when none.
    std::string AttachFile();

    std::vector<CVhciPortStatus> ReadPorts();
    bool HasFreePort(bool bSuperSpeedHub);

    // Attaches a device of this speed to a free port of its hub, trying the
    // next one when another attacher took it first (EBUSY). 0, or ENOSPC when
    // no port is free, or the attach write's errno (EINVAL, EACCES, ...).
    int Attach(UsbDeviceSpeed eSpeed, uint32_t ulDevId, CVhciAttachment* pAttachment);
    // 0 or the detach write's errno.
    int Detach(const CVhciAttachment& attachment);
    // Whether a port still holds this device id.
    bool IsAttached(const CVhciAttachment& attachment, uint32_t ulDevId);

private:
    IVhciSystem& m_system;
};

}  // namespace orvex
