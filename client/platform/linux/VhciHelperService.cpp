/*
 * Serves single attach or detach requests from local clients and passes the accepted ones to the
 * vhci system. ServeConnection receives the message with its descriptors, identifies the peer
 * through the kernel, checks the form of the request and hands it to Attach or Detach, which check
 * it against the current port status. Refusals on the way become an error code that
 * ServeConnection sends back as the reply. Attach records the user and device id for the port in
 * m_mapOwners, and Detach relies on that record to decide whether a user other than root may free
 * it.
 */
#include "client/platform/linux/VhciHelperService.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/platform/linux/VhciHelperProtocol.h"
#include "client/platform/linux/VhciPorts.h"
#include "common/platform/SystemGroup.h"
#include "common/platform/UniqueFd.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

namespace {

// More than a request may carry, so an extra descriptor is seen (and refused), not cut off.
constexpr size_t kMaxDescriptors = 4;

int SocketOption(int fd, int nOption, int* pnValue) {
    socklen_t nLength = sizeof *pnValue;
    return ::getsockopt(fd, SOL_SOCKET, nOption, pnValue, &nLength) == 0 ? 0 : errno;
}

// Used for log texts only; an unknown operation gets the neutral word, and its number is logged by
// the caller.
const char* OperationName(uint32_t ulOperation) {
    switch (ulOperation) {
        case VHCI_HELPER_ATTACH: return "attach";
        case VHCI_HELPER_DETACH: return "detach";
        default: return "request";
    }
}

void Reply(int fdConnection, uint32_t ulError) {
    const VHCI_HELPER_REPLY reply{VHCI_HELPER_MAGIC, ulError};
    // A peer that went away gets no answer; nothing else depends on it.
    (void)::send(fdConnection, &reply, sizeof reply, MSG_NOSIGNAL);
}

}  // namespace

// The checks run from general to specific, so the first mismatch decides the error: a UDP socket
// passes the domain test and fails with EPROTOTYPE, while a non-TCP stream over IPv4 gets as far
// as EPROTONOSUPPORT.
int CheckAttachSocket(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if (!S_ISSOCK(info.st_mode)) return ENOTSOCK;
    int nDomain = 0, nType = 0, nProtocol = 0, nListening = 0;
    if (const int nError = SocketOption(fd, SO_DOMAIN, &nDomain)) return nError;
    if (const int nError = SocketOption(fd, SO_TYPE, &nType)) return nError;
    if (const int nError = SocketOption(fd, SO_PROTOCOL, &nProtocol)) return nError;
    if (const int nError = SocketOption(fd, SO_ACCEPTCONN, &nListening)) return nError;
    if (nDomain != AF_UNIX && nDomain != AF_INET && nDomain != AF_INET6) return EAFNOSUPPORT;
    if (nType != SOCK_STREAM) return EPROTOTYPE;
    // Unix sockets are exempt because they do not report IPPROTO_TCP.
    if (nDomain != AF_UNIX && nProtocol != IPPROTO_TCP) return EPROTONOSUPPORT;
    if (nListening) return ENOTCONN;
    sockaddr_storage peer{};
    socklen_t nLength = sizeof peer;
    // Succeeds only for a socket that has a peer, which includes one end of a socketpair; the
    // address itself is not used.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &nLength) != 0) return ENOTCONN;
    return 0;
}

// The system is kept by reference, so it must outlive the service.
CVhciHelperService::CVhciHelperService(IVhciSystem& system, std::optional<gid_t> gidMembers, LogFn fnLog)
    : m_system(system), m_gidMembers(gidMembers), m_fnLog(std::move(fnLog)) {}

// Logs and hands the same code back, so that a caller can refuse in one return statement. It sends
// nothing; the reply goes out at the end of ServeConnection.
uint32_t CVhciHelperService::Refuse(const CPeer& peer, const char* pszWhat, uint32_t ulError,
                                    const std::string& strWhy) {
    m_fnLog("refused " + std::string(pszWhat) + " of uid " + std::to_string(peer.uid) + " pid " +
            std::to_string(peer.pid) + ": " + strWhy + " (" + std::strerror(static_cast<int>(ulError)) + ")");
    return ulError;
}

uint32_t CVhciHelperService::ServeConnection(int fdConnection) {
    // Read the message first, so its descriptors are owned (and closed) whatever the answer.
    VHCI_HELPER_REQUEST request{};
    alignas(cmsghdr) char aControl[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    iovec part{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = aControl;
    message.msg_controllen = sizeof aControl;
    ssize_t nRead;
    do {
        // MSG_TRUNC makes recvmsg return the message's real length: one of 30 bytes gives 30
        // although only 20 were stored, so the size test below catches it. MSG_CMSG_CLOEXEC keeps
        // received descriptors from leaking into a program started later.
        nRead = ::recvmsg(fdConnection, &message, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    } while (nRead < 0 && errno == EINTR);
    // Saved now because the calls before its use may overwrite errno.
    const int nReadError = nRead < 0 ? errno : 0;

    std::vector<CUniqueFd> aDescriptors;
    bool bOtherControl = false;
    if (nRead >= 0) {
        for (cmsghdr* pHeader = CMSG_FIRSTHDR(&message); pHeader; pHeader = CMSG_NXTHDR(&message, pHeader)) {
            // The loop goes on after foreign control data, so descriptors in later headers are
            // still taken over and closed.
            if (pHeader->cmsg_level != SOL_SOCKET || pHeader->cmsg_type != SCM_RIGHTS) {
                bOtherControl = true;
                continue;
            }
            // cmsg_len counts the header as well: on 64-bit Linux one descriptor gives (20 - 16) /
            // 4 = 1.
            const size_t nCount = (pHeader->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < nCount; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(pHeader) + i * sizeof(int), sizeof fd);
                aDescriptors.emplace_back(fd);
            }
        }
    }

    CPeer peer;
    ucred credentials{};
    socklen_t nLength = sizeof credentials;
    // Without credentials there is no uid to judge or to log, so the connection is turned away
    // before the request is looked at.
    if (::getsockopt(fdConnection, SOL_SOCKET, SO_PEERCRED, &credentials, &nLength) != 0 ||
        nLength != sizeof credentials) {
        m_fnLog("refused a connection whose peer cannot be read (" + std::string(std::strerror(errno)) + ")");
        Reply(fdConnection, EPERM);
        return EPERM;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;

    // ulOperation is only meaningful when a whole request arrived; a short read leaves zeros or
    // part of a message there.
    const char* pszWhat = nRead == static_cast<ssize_t>(sizeof request) ? OperationName(request.ulOperation) : "request";
    uint32_t ulError;
    // Membership comes before the checks of the message, so an outsider gets EPERM whatever was
    // sent. With no group set, only uid 0 passes.
    if (peer.uid != 0 && !(m_gidMembers && IsUserInGroup(peer.uid, *m_gidMembers))) {
        ulError = Refuse(peer, pszWhat, EPERM, "not root and not in the group");
    } else if (nRead < 0) {
        ulError = Refuse(peer, pszWhat, static_cast<uint32_t>(nReadError), "the request cannot be read");
    } else if (nRead != static_cast<ssize_t>(sizeof request) || (message.msg_flags & MSG_TRUNC)) {
        // A peer that closed without sending gives nRead 0 and is refused here as a request of 0
        // bytes.
        ulError = Refuse(peer, pszWhat, EINVAL, "a request of " + std::to_string(nRead) + " bytes");
    } else if ((message.msg_flags & MSG_CTRUNC) || bOtherControl) {
        // MSG_CTRUNC means the control data did not fit the buffer, so the descriptor list may be
        // incomplete and its count cannot be relied on.
        ulError = Refuse(peer, pszWhat, EINVAL, "unexpected control data");
    } else if (request.ulMagic != VHCI_HELPER_MAGIC) {
        ulError = Refuse(peer, pszWhat, EINVAL, "not a request of this helper");
    } else if (request.ulOperation == VHCI_HELPER_ATTACH) {
        // No descriptor gives EBADF, two or more give EINVAL.
        if (aDescriptors.size() != 1)
            ulError = Refuse(peer, pszWhat, aDescriptors.empty() ? EBADF : EINVAL,
                             std::to_string(aDescriptors.size()) + " descriptors instead of one");
        else
            ulError = Attach(peer, request.ulPort, request.ulDevId, request.ulSpeed, aDescriptors.front().Get());
    } else if (request.ulOperation == VHCI_HELPER_DETACH) {
        if (!aDescriptors.empty())
            ulError = Refuse(peer, pszWhat, EINVAL, "a descriptor with a detach");
        else if (request.ulDevId != 0 || request.ulSpeed != 0)
            ulError = Refuse(peer, pszWhat, EINVAL, "device id or speed with a detach");
        else
            ulError = Detach(peer, request.ulPort);
    } else {
        ulError = Refuse(peer, pszWhat, EINVAL, "unknown operation " + std::to_string(request.ulOperation));
    }
    Reply(fdConnection, ulError);
    return ulError;
}

// The checks that need only the request come first, then those against the port status read for
// this request. The descriptor stays owned by ServeConnection, which closes it after the reply.
uint32_t CVhciHelperService::Attach(const CPeer& peer, uint32_t ulPort, uint32_t ulDevId, uint32_t ulSpeed,
                                    int fdSocket) {
    const auto eSpeed = static_cast<UsbDeviceSpeed>(ulSpeed);
    // CVhciPorts::Attach sends its speed through VhciAttachSpeed, which lowers SuperPlus to Super,
    // so this range does not shut out such devices.
    if (eSpeed < UsbDeviceSpeed::Low || eSpeed > UsbDeviceSpeed::Super)
        return Refuse(peer, "attach", EINVAL, "speed " + std::to_string(ulSpeed));
    if (ulDevId == 0) return Refuse(peer, "attach", EINVAL, "device id 0");
    if (const int nError = CheckAttachSocket(fdSocket))
        return Refuse(peer, "attach", static_cast<uint32_t>(nError), "the descriptor is not a connected stream socket");
    CVhciPorts ports(m_system);
    const std::string strAttach = ports.AttachFile();
    if (strAttach.empty()) return Refuse(peer, "attach", ENODEV, "vhci-hcd is not loaded");
    const std::string strFolder = strAttach.substr(0, strAttach.rfind('/'));
    const CVhciPortStatus* pPort = nullptr;
    const std::vector<CVhciPortStatus> aPorts = ports.ReadPorts();
    // ReadPorts covers every controller, but the write goes to the folder of the attach file, so
    // the folder has to match too. pPort points into aPorts, which must therefore stay alive and
    // unchanged until the last use.
    for (const CVhciPortStatus& port : aPorts)
        if (port.strFolder == strFolder && port.ulPort == ulPort) pPort = &port;
    if (!pPort) return Refuse(peer, "attach", EINVAL, "no port " + std::to_string(ulPort));
    if (pPort->bSuperSpeedHub != IsSuperSpeedHub(eSpeed))
        return Refuse(peer, "attach", EINVAL,
                      "speed " + std::to_string(ulSpeed) + " on port " + std::to_string(ulPort) + " of the other hub");
    // CVhciPorts::Attach on the client side takes EBUSY as a sign to try the next free port, so
    // this code must stay distinct from the other refusals.
    if (pPort->ulState != VHCI_PORT_FREE) return Refuse(peer, "attach", EBUSY, "port " + std::to_string(ulPort) + " in use");
    if (const int nError = m_system.AttachPort(strFolder, ulPort, fdSocket, ulDevId, ulSpeed))
        return Refuse(peer, "attach", static_cast<uint32_t>(nError), "vhci-hcd refused port " + std::to_string(ulPort));
    // Recorded only after the write succeeded. It replaces an entry left by an earlier device that
    // went away without a detach through this service.
    m_mapOwners[ulPort] = COwner{peer.uid, ulDevId};
    m_fnLog("attached port " + std::to_string(ulPort) + " for uid " + std::to_string(peer.uid) + " pid " +
            std::to_string(peer.pid));
    return 0;
}

uint32_t CVhciHelperService::Detach(const CPeer& peer, uint32_t ulPort) {
    CVhciPorts ports(m_system);
    const std::string strAttach = ports.AttachFile();
    if (strAttach.empty()) return Refuse(peer, "detach", ENODEV, "vhci-hcd is not loaded");
    const std::string strFolder = strAttach.substr(0, strAttach.rfind('/'));
    std::optional<CVhciPortStatus> status;
    for (const CVhciPortStatus& port : ports.ReadPorts())
        if (port.strFolder == strFolder && port.ulPort == ulPort) status = port;
    if (!status) return Refuse(peer, "detach", EINVAL, "no port " + std::to_string(ulPort));
    const auto owner = m_mapOwners.find(ulPort);
    // An entry alone is not enough, since it can outlive its device. If uid 1000 attached device
    // 65538 to port 3 and root later put device 65539 there directly, the ids differ and uid 1000
    // is refused.
    const bool bOwn = owner != m_mapOwners.end() && owner->second.uid == peer.uid &&
                      status->ulState != VHCI_PORT_FREE && status->ulDevId == owner->second.ulDevId;
    if (peer.uid != 0 && !bOwn)
        return Refuse(peer, "detach", EPERM, "port " + std::to_string(ulPort) + " was not attached for this user");
    if (const int nError = m_system.DetachPort(strFolder, ulPort))
        return Refuse(peer, "detach", static_cast<uint32_t>(nError), "vhci-hcd refused port " + std::to_string(ulPort));
    // Removed only after a successful write, so the owner can try again after a failure.
    if (owner != m_mapOwners.end()) m_mapOwners.erase(owner);
    m_fnLog("detached port " + std::to_string(ulPort) + " for uid " + std::to_string(peer.uid));
    return 0;
}

}  // namespace orvex
