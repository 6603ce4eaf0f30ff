/*
 * Answers group questions from the user and group databases and from the process's own
 * credentials. The database lookups retry with larger buffers, and a failed lookup gives the same
 * answer as a missing entry or membership.
 */
#include "common/platform/SystemGroup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace orvex {

namespace {

long BufferSize(int nName) {
    const long n = ::sysconf(nName);
    // sysconf gives -1 when the system states no size, so a starting size is chosen here; the
    // callers grow it.
    return n > 0 ? n : 16384;
}

}  // namespace

std::optional<gid_t> LookUpGroup(const char* pszName) {
    std::vector<char> aBuffer(static_cast<size_t>(BufferSize(_SC_GETGR_R_SIZE_MAX)));
    for (;;) {
        group entry{};
        group* pFound = nullptr;
        const int nError = ::getgrnam_r(pszName, &entry, aBuffer.data(), aBuffer.size(), &pFound);
        // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, after which
        // the error counts as failure.
        if (nError == ERANGE && aBuffer.size() < (1u << 20)) {
            aBuffer.resize(aBuffer.size() * 2);
            continue;
        }
        // An unknown name is no error to getgrnam_r: it returns 0 with a null result.
        if (nError != 0 || pFound == nullptr) return std::nullopt;
        return entry.gr_gid;
    }
}

bool IsUserInGroup(uid_t uid, gid_t gid) {
    std::vector<char> aBuffer(static_cast<size_t>(BufferSize(_SC_GETPW_R_SIZE_MAX)));
    // entry.pw_name points into aBuffer, so the buffer must stay untouched until getgrouplist is
    // done.
    passwd entry{};
    passwd* pFound = nullptr;
    for (;;) {
        const int nError = ::getpwuid_r(uid, &entry, aBuffer.data(), aBuffer.size(), &pFound);
        if (nError == ERANGE && aBuffer.size() < (1u << 20)) {
            aBuffer.resize(aBuffer.size() * 2);
            continue;
        }
        if (nError != 0 || pFound == nullptr) return false;
        break;
    }
    if (entry.pw_gid == gid) return true;
    std::vector<gid_t> aGroups(64);
    for (;;) {
        int nGroups = static_cast<int>(aGroups.size());
        if (::getgrouplist(entry.pw_name, entry.pw_gid, aGroups.data(), &nGroups) >= 0) {
            aGroups.resize(static_cast<size_t>(nGroups));
            break;
        }
        // On failure nGroups holds the number needed. If it is not larger than the room offered, a
        // retry would loop forever.
        if (nGroups <= static_cast<int>(aGroups.size()) || nGroups > 65536) return false;
        aGroups.resize(static_cast<size_t>(nGroups));
    }
    return std::find(aGroups.begin(), aGroups.end(), gid) != aGroups.end();
}

bool ProcessHasGroup(gid_t gid) {
    // Asked separately because getgroups need not include the effective group.
    if (::getegid() == gid) return true;
    const int nCount = ::getgroups(0, nullptr);
    if (nCount <= 0) return false;
    std::vector<gid_t> aGroups(static_cast<size_t>(nCount));
    const int nGot = ::getgroups(nCount, aGroups.data());
    if (nGot < 0) return false;
    // The list may have shrunk between the two calls.
    aGroups.resize(static_cast<size_t>(nGot));
    return std::find(aGroups.begin(), aGroups.end(), gid) != aGroups.end();
}

}  // namespace orvex
