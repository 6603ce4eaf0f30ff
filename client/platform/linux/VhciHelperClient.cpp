/*
 * Forwards vhci attach and detach requests to a privileged helper over a unix socket, for a
 * process that may not write the sysfs files itself. AttachPort and DetachPort both go through
 * Exchange, which opens a new connection, sends one request, waits for one reply and closes the
 * socket on return. Listing and reading stay with the base class. CreateVhciSystem picks between
 * this route and direct file access.
 */
#include "client/platform/linux/VhciHelperClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/platform/linux/VhciHelperProtocol.h"
#include "client/platform/linux/VhciPorts.h"
#include "common/platform/UniqueFd.h"

namespace orvex {

namespace {

// The helper serves one request at a time, each a few sysfs reads and one write.
constexpr int kExchangeTimeoutSeconds = 10;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string counts as the
// name.
bool IsAttachOrDetachFile(const std::string& strPath) {
    const std::string strName = strPath.substr(strPath.rfind('/') + 1);
    return strName == "attach" || strName == "detach";
}

}  // namespace

CVhciHelperSystem::CVhciHelperSystem(std::string strSocketPath) : m_strSocketPath(std::move(strSocketPath)) {}

int CVhciHelperSystem::CheckWritable(const std::string& strPath) {
    if (!IsAttachOrDetachFile(strPath)) return CLinuxVhciSystem::CheckWritable(strPath);
    return ::access(m_strSocketPath.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
}

int CVhciHelperSystem::AttachPort(const std::string& /*strFolder*/, uint32_t ulPort, int fdKernels,
                                  uint32_t ulDevId, uint32_t ulSpeed) {
    // The helper writes to the attach file it finds itself.
    return Exchange(VHCI_HELPER_ATTACH, ulPort, ulDevId, ulSpeed, fdKernels);
}

int CVhciHelperSystem::DetachPort(const std::string& /*strFolder*/, uint32_t ulPort) {
    // The helper refuses a detach with a nonzero device id or speed or with a descriptor; -1 makes
    // Exchange attach none.
    return Exchange(VHCI_HELPER_DETACH, ulPort, 0, 0, -1);
}

int CVhciHelperSystem::Exchange(uint32_t ulOperation, uint32_t ulPort, uint32_t ulDevId, uint32_t ulSpeed,
                                int fdPassed) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator is copied too, so with Linux's 108-byte sun_path a path of 107 characters is
    // the longest that fits.
    if (m_strSocketPath.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, m_strSocketPath.c_str(), m_strSocketPath.size() + 1);
    CUniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    const timeval timeout{kExchangeTimeoutSeconds, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;

    VHCI_HELPER_REQUEST request{VHCI_HELPER_MAGIC, ulOperation, ulPort, ulDevId, ulSpeed};
    iovec part{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char aControl[CMSG_SPACE(sizeof(int))] = {};
    if (fdPassed >= 0) {
        message.msg_control = aControl;
        message.msg_controllen = sizeof aControl;
        cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
        pHeader->cmsg_level = SOL_SOCKET;
        pHeader->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the trailing padding that CMSG_SPACE includes: on 64-bit Linux 20
        // bytes in a 24-byte buffer.
        pHeader->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(pHeader), &fdPassed, sizeof fdPassed);
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd.Get(), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n != static_cast<ssize_t>(sizeof request)) return EIO;

    VHCI_HELPER_REPLY reply{};
    do {
        n = ::recv(fd.Get(), &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    // An expired SO_RCVTIMEO shows up as EAGAIN, which would tell the caller little.
    if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
    // A helper that closes without answering makes recv return 0, which ends here as EIO.
    if (n != static_cast<ssize_t>(sizeof reply) || reply.ulMagic != VHCI_HELPER_MAGIC) return EIO;
    return static_cast<int>(reply.ulError);
}

// The order matters: direct access wins whenever it works, and the helper is tried only if its
// socket exists. F_OK ignores permissions, so a user who may not connect still gets the helper
// system and learns the reason from CheckWritable. With neither route, the direct system is
// returned and its own calls report the errors.
std::shared_ptr<IVhciSystem> CreateVhciSystem() {
    auto pDirect = std::make_shared<CLinuxVhciSystem>();
    if (::geteuid() == 0) return pDirect;
    CVhciPorts ports(*pDirect);
    const std::string strAttach = ports.AttachFile();
    if (!strAttach.empty() && pDirect->CheckWritable(strAttach) == 0) return pDirect;
    if (::access(VHCI_HELPER_SOCKET, F_OK) == 0) return std::make_shared<CVhciHelperSystem>(VHCI_HELPER_SOCKET);
    return pDirect;
}

}  // namespace orvex
