/*
 * Gives the vhci code its access to the system: listing folders, reading and writing sysfs files,
 * making socket pairs and running modprobe. The base class builds attach and detach as plain text
 * writes on top of WriteText, so a subclass can replace either the write or the whole operation.
 * Most calls return 0 or an errno value.
 */
#include "client/platform/linux/VhciSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orvex {

// For port 3, descriptor 7, device id 65538 and speed 3 the text is "3 7 65538 3". The kernel
// looks the descriptor number up in the writing process, so that process must hold the socket
// itself.
int IVhciSystem::AttachPort(const std::string& strFolder, uint32_t ulPort, int fdKernels, uint32_t ulDevId,
                            uint32_t ulSpeed) {
    return WriteText(strFolder + "/attach", std::to_string(ulPort) + " " + std::to_string(fdKernels) + " " +
                                                std::to_string(ulDevId) + " " + std::to_string(ulSpeed));
}

int IVhciSystem::DetachPort(const std::string& strFolder, uint32_t ulPort) {
    return WriteText(strFolder + "/detach", std::to_string(ulPort));
}

std::vector<std::string> CLinuxVhciSystem::ListFolder(const std::string& strPath) {
    std::vector<std::string> aNames;
    DIR* pDir = ::opendir(strPath.c_str());
    // A folder that cannot be opened looks the same as an empty one. Names come in directory
    // order; callers that need another order sort them.
    if (!pDir) return aNames;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") aNames.push_back(strName);
    }
    ::closedir(pDir);
    return aNames;
}

int CLinuxVhciSystem::ReadText(const std::string& strPath, std::string* pstrText) {
    CUniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    // Cleared only after a successful open; if a later read fails, the text read so far remains.
    pstrText->clear();
    char aBuffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), aBuffer, sizeof aBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        pstrText->append(aBuffer, static_cast<size_t>(n));
    }
}

int CLinuxVhciSystem::WriteText(const std::string& strPath, const std::string& strText) {
    // Without O_CREAT a missing file gives ENOENT instead of being created.
    CUniqueFd fd(::open(strPath.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return errno;
    ssize_t n;
    do {
        n = ::write(fd.Get(), strText.data(), strText.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // A sysfs write is handled as one complete command, so a short count is reported as EIO;
    // sending the rest would start a second command.
    return static_cast<size_t>(n) == strText.size() ? 0 : EIO;
}

int CLinuxVhciSystem::CheckWritable(const std::string& strPath) {
    return ::access(strPath.c_str(), W_OK) == 0 ? 0 : errno;
}

int CLinuxVhciSystem::SocketPair(CUniqueFd* pOurs, CUniqueFd* pKernels) {
    int aFds[2];
    // SOCK_STREAM is the type CheckAttachSocket demands; close-on-exec keeps both ends out of a
    // spawned modprobe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds) != 0) return errno;
    pOurs->Reset(aFds[0]);
    pKernels->Reset(aFds[1]);
    return 0;
}

// Blocks until modprobe ends. A nonzero result is an errno if starting or waiting failed,
// otherwise modprobe's exit status, so it suits a message better than strerror.
int CLinuxVhciSystem::LoadModule(const std::string& strModule) {
    const char* apArgs[] = {"modprobe", "-q", strModule.c_str(), nullptr};
    pid_t pid = 0;
    const int nError = ::posix_spawnp(&pid, "modprobe", nullptr, nullptr, const_cast<char* const*>(apArgs), environ);
    if (nError != 0) return nError;
    int nStatus = 0;
    while (::waitpid(pid, &nStatus, 0) < 0)
        if (errno != EINTR) return errno;
    if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
    // Reached when a signal ended modprobe, which leaves no exit status to return.
    return EINTR;
}

}  // namespace orvex
