/*
 * Wraps raw POSIX calls into all-or-fail helpers for writing, reading, creating folders and
 * syncing them. The path splitting in DirectoryOf also drives the recursion that creates missing
 * parents.
 */
#include "common/platform/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/UniqueFd.h"

namespace orvex {

bool WriteAllFd(int fd, const void* pData, size_t nBytes) {
    const auto* p = static_cast<const char*>(pData);
    while (nBytes > 0) {
        const ssize_t n = ::write(fd, p, nBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept fewer bytes than asked, so the loop goes on from the first unwritten
        // one.
        p += n;
        nBytes -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAllFd(int fd, size_t nMaxBytes, std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Tested before appending, so out never exceeds nMaxBytes; a file of exactly that size
        // passes. On failure out keeps what was read so far.
        if (out.size() + static_cast<size_t>(n) > nMaxBytes) {
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool CreateDirectoryTree(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    const std::string parent = DirectoryOf(path);
    // For "/a/b/c" with only "/a" present, the calls go down to "/a", then make "/a/b" and
    // "/a/b/c" on the way back. DirectoryOf maps "/" and "." to themselves, which is where the
    // parent test stops the recursion.
    if (parent != path && !CreateDirectoryTree(parent, mode)) return false;
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
        // EEXIST: someone else made it meanwhile; it still has to be a folder.
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

bool SyncDirectory(const std::string& path) {
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    while (::fsync(fd.Get()) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::string DirectoryOf(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    // Repeated slashes are dropped too: "a//b/" is trimmed to "a//b", cut to "a/", and returned as
    // "a".
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir);
}

}  // namespace orvex
