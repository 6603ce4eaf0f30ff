#pragma once
// The request handler of orvex-vhci-helper (the program is helper/main.cpp).
// It runs as root and does nothing but vhci-hcd's attach and detach, for
// root and the members of one group:
// - the peer is who the kernel says (SO_PEERCRED), its membership from the
//   group database (getgrouplist), never from the request;
// - every field is checked: the port must be one of vhci-hcd's status lines
//   (free, on the hub of the speed, for attach), the speed Low .. Super, the
//   device id nonzero; an attach carries exactly one descriptor, a connected
//   stream socket (unix, or TCP);
// - a port is detached only for the user whose attach put the device there,
//   while that device still sits there (or for root);
// - the files written are the ones it finds itself under the system's
//   platform root; nothing of the request becomes a path or a command.
// Every refusal is logged with the peer's ids.
//
// One thread; ServeConnection blocks at most for the connection's time-outs.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "client/platform/linux/VhciSystem.h"

namespace orvex {

class CVhciHelperService {
public:
    using LogFn = std::function<void(const std::string&)>;

    // gidMembers: the group whose members are served besides root; nothing
    // serves root only.
    CVhciHelperService(IVhciSystem& system, std::optional<gid_t> gidMembers, LogFn fnLog);

    // One request on a connected SOCK_SEQPACKET socket (accepted, or one end
    // of a pair): reads it with its descriptors, checks, acts, replies with
    // VHCI_HELPER_REPLY. The caller closes the connection. Returns the
    // reply's error (0 on success).
    uint32_t ServeConnection(int fdConnection);

private:
    struct CPeer {
        pid_t pid = 0;
        uid_t uid = 0;
    };

    uint32_t Refuse(const CPeer& peer, const char* pszWhat, uint32_t ulError, const std::string& strWhy);
    uint32_t Attach(const CPeer& peer, uint32_t ulPort, uint32_t ulDevId, uint32_t ulSpeed, int fdSocket);
    uint32_t Detach(const CPeer& peer, uint32_t ulPort);

    IVhciSystem& m_system;
    const std::optional<gid_t> m_gidMembers;
    const LogFn m_fnLog;
    struct COwner {
        uid_t uid = 0;
        uint32_t ulDevId = 0;  // a port reused since (by root, directly) no longer matches
    };
    std::map<uint32_t, COwner> m_mapOwners;  // port -> whose device was attached there
};

// Why a descriptor may not be handed to vhci-hcd: 0 for a connected stream
// socket of AF_UNIX, or of AF_INET/AF_INET6 over TCP; else ENOTSOCK,
// EAFNOSUPPORT, EPROTOTYPE, EPROTONOSUPPORT or ENOTCONN.
int CheckAttachSocket(int fd);

}  // namespace orvex
