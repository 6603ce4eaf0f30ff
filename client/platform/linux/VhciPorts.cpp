/*
 * Finds the vhci_hcd controllers, turns their status files into port records, and attaches or
 * detaches devices on those ports. Apart from the parser and the speed helpers, the work goes
 * through IVhciSystem, so the same logic runs with direct file access or with a helper. Nothing is
 * cached: each query lists the folders and reads the files again, and a result is a snapshot that
 * another process may already have changed. Attach copes with that by moving on when a port turns
 * out to be taken.
 */
#include "client/platform/linux/VhciPorts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

namespace orvex {

std::vector<CVhciPortStatus> ParseVhciStatus(const std::string& strText, const std::string& strFolder) {
    std::vector<CVhciPortStatus> aPorts;
    std::istringstream lines(strText);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        char szHub[4] = {};
        unsigned uPort = 0, uState = 0, uSpeed = 0, uDevId = 0;
        // The numbers are decimal except the device id, which is hexadecimal: "hs 0003 006 003
        // 00010002" gives port 3, state 6, speed 3 and device id 65538. The heading stops at its
        // second word, so fewer than five fields are read and it is skipped. The width 3 leaves
        // room for the terminator in szHub.
        if (std::sscanf(strLine.c_str(), "%3s %u %u %u %x", szHub, &uPort, &uState, &uSpeed, &uDevId) != 5) continue;
        const std::string strHub = szHub;
        if (strHub != "hs" && strHub != "ss") continue;
        CVhciPortStatus port;
        port.strFolder = strFolder;
        port.bSuperSpeedHub = strHub == "ss";
        port.ulPort = uPort;
        port.ulState = uState;
        port.ulSpeed = uSpeed;
        port.ulDevId = uDevId;
        aPorts.push_back(port);
    }
    return aPorts;
}

bool IsSuperSpeedHub(UsbDeviceSpeed eSpeed) {
    return eSpeed == UsbDeviceSpeed::Super || eSpeed == UsbDeviceSpeed::SuperPlus;
}

// Must agree with IsSuperSpeedHub, or a device would be sent to one hub with a speed of the other.
// A speed not listed here becomes High, and IsSuperSpeedHub puts it on the high-speed hub as well.
uint32_t VhciAttachSpeed(UsbDeviceSpeed eSpeed) {
    switch (eSpeed) {
        case UsbDeviceSpeed::Low:
        case UsbDeviceSpeed::Full:
        case UsbDeviceSpeed::High:
        case UsbDeviceSpeed::Wireless: return static_cast<uint32_t>(eSpeed);
        case UsbDeviceSpeed::Super:
        case UsbDeviceSpeed::SuperPlus: return static_cast<uint32_t>(UsbDeviceSpeed::Super);
        default: return static_cast<uint32_t>(UsbDeviceSpeed::High);
    }
}

std::vector<std::string> CVhciPorts::Controllers() {
    std::vector<std::string> aFolders;
    for (const std::string& strName : m_system.ListFolder(m_system.PlatformRoot()))
        if (strName.rfind("vhci_hcd.", 0) == 0) aFolders.push_back(m_system.PlatformRoot() + "/" + strName);
    // Folder order is not fixed, so sorting keeps the first controller the same between calls. The
    // order is by text: vhci_hcd.10 comes before vhci_hcd.2.
    std::sort(aFolders.begin(), aFolders.end());
    return aFolders;
}

bool CVhciPorts::EnsureLoaded(std::string* pstrProblem) {
    if (IsLoaded()) return true;
    const int nResult = m_system.LoadModule("vhci-hcd");
    // Whether a controller appeared decides, not modprobe's status; a status of 0 without a
    // controller is still a failure and gets its own text.
    if (IsLoaded()) return true;
    *pstrProblem = "vhci-hcd is not loaded and `modprobe vhci-hcd` failed (" +
                   (nResult == 0 ? std::string("no vhci_hcd controller appeared") : "status " + std::to_string(nResult)) +
                   "); load it as root: modprobe vhci-hcd";
    return false;
}

std::string CVhciPorts::AttachFile() {
    for (const std::string& strFolder : Controllers()) {
        const auto aNames = m_system.ListFolder(strFolder);
        // A controller without an attach file is passed over, so the result need not lie in the
        // first folder.
        if (std::find(aNames.begin(), aNames.end(), "attach") != aNames.end()) return strFolder + "/attach";
    }
    return {};
}

std::vector<CVhciPortStatus> CVhciPorts::ReadPorts() {
    std::vector<CVhciPortStatus> aPorts;
    for (const std::string& strFolder : Controllers()) {
        auto aNames = m_system.ListFolder(strFolder);
        std::sort(aNames.begin(), aNames.end());
        for (const std::string& strName : aNames) {
            // Takes "status" and numbered ones such as "status.1".
            if (strName != "status" && strName.rfind("status.", 0) != 0) continue;
            std::string strText;
            // An unreadable file is left out silently, so an empty result does not prove that
            // there are no ports.
            if (m_system.ReadText(strFolder + "/" + strName, &strText) != 0) continue;
            auto aFile = ParseVhciStatus(strText, strFolder);
            aPorts.insert(aPorts.end(), aFile.begin(), aFile.end());
        }
    }
    return aPorts;
}

// Only a hint: the port can be taken before Attach runs, which then returns ENOSPC if no other is
// free.
bool CVhciPorts::HasFreePort(bool bSuperSpeedHub) {
    const auto aPorts = ReadPorts();
    return std::any_of(aPorts.begin(), aPorts.end(), [&](const CVhciPortStatus& p) {
        return p.bSuperSpeedHub == bSuperSpeedHub && p.ulState == VHCI_PORT_FREE;
    });
}

int CVhciPorts::Attach(UsbDeviceSpeed eSpeed, uint32_t ulDevId, CVhciAttachment* pAttachment) {
    const bool bSuper = IsSuperSpeedHub(eSpeed);
    for (const CVhciPortStatus& port : ReadPorts()) {
        if (port.bSuperSpeedHub != bSuper || port.ulState != VHCI_PORT_FREE) continue;
        // A new pair for each try; both ends close when the try fails. After success only fdOurs
        // is moved out, and our copy of the kernel's end closes on return.
        CUniqueFd fdOurs, fdKernels;
        if (const int nError = m_system.SocketPair(&fdOurs, &fdKernels)) return nError;
        const int nError =
            m_system.AttachPort(port.strFolder, port.ulPort, fdKernels.Get(), ulDevId, VhciAttachSpeed(eSpeed));
        if (nError == EBUSY) continue;  // taken since we read the status
        if (nError) return nError;
        pAttachment->strFolder = port.strFolder;
        pAttachment->ulPort = port.ulPort;
        // The kernel may seat the device elsewhere than asked; detach must name that port.
        for (const CVhciPortStatus& now : ReadPorts())
            if (now.ulState != VHCI_PORT_FREE && now.ulDevId == ulDevId) pAttachment->ulPort = now.ulPort;
        pAttachment->fdOurs = std::move(fdOurs);
        return 0;
    }
    return ENOSPC;
}

// Leaves fdOurs open; it closes with the attachment.
int CVhciPorts::Detach(const CVhciAttachment& attachment) {
    return m_system.DetachPort(attachment.strFolder, attachment.ulPort);
}

bool CVhciPorts::IsAttached(const CVhciAttachment& attachment, uint32_t ulDevId) {
    for (const CVhciPortStatus& port : ReadPorts())
        if (port.ulPort == attachment.ulPort && port.ulState != VHCI_PORT_FREE && port.ulDevId == ulDevId) return true;
    return false;
}

}  // namespace orvex
