#pragma once
// The system calls the vhci backend makes, behind one small interface so
// tests can run it over a fake sysfs tree: text files read and written by
// path (sysfs gives errors through write's errno), the socket pair whose
// one end the kernel takes, and loading the module.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/UniqueFd.h"

namespace orvex {

class IVhciSystem {
public:
    virtual ~IVhciSystem() = default;
    // Where the vhci_hcd.N platform devices live.
    virtual std::string PlatformRoot() const = 0;
    // Entry names of a folder (no "." or ".."), empty when it cannot be read.
    virtual std::vector<std::string> ListFolder(const std::string& strPath) = 0;
    // 0 or the errno of the open or read.
    virtual int ReadText(const std::string& strPath, std::string* pstrText) = 0;
    // One write of the whole text; 0 or the errno of the open or write.
    virtual int WriteText(const std::string& strPath, const std::string& strText) = 0;
    // 0 or errno; whether the calling process may write the file.
    virtual int CheckWritable(const std::string& strPath) = 0;
    // AF_UNIX stream pair, close-on-exec. 0 or errno.
    virtual int SocketPair(CUniqueFd* pOurs, CUniqueFd* pKernels) = 0;
    // Runs modprobe; 0 when it exited 0, else its exit status or errno.
    virtual int LoadModule(const std::string& strModule) = 0;
    // The attach and detach writes of a controller folder; 0 or the errno.
    // By default the writes to its attach and detach files; a process
    // without root has them done by the privileged helper (VhciHelperClient.h).
    virtual int AttachPort(const std::string& strFolder, uint32_t ulPort, int fdKernels, uint32_t ulDevId,
                           uint32_t ulSpeed);
    virtual int DetachPort(const std::string& strFolder, uint32_t ulPort);
};

// The machine's own calls, over /sys/devices/platform.
class CLinuxVhciSystem : public IVhciSystem {
public:
    std::string PlatformRoot() const override { return "/sys/devices/platform"; }
    std::vector<std::string> ListFolder(const std::string& strPath) override;
    int ReadText(const std::string& strPath, std::string* pstrText) override;
    int WriteText(const std::string& strPath, const std::string& strText) override;
    int CheckWritable(const std::string& strPath) override;
    int SocketPair(CUniqueFd* pOurs, CUniqueFd* pKernels) override;
    int LoadModule(const std::string& strModule) override;
};

// The system the client uses, chosen once: the direct writes for root or
// whoever may write the attach file, else the helper when its socket exists
// (VhciHelperClient.h), else the direct writes (which then report EACCES).
std::shared_ptr<IVhciSystem> CreateVhciSystem();

}  // namespace orvex
