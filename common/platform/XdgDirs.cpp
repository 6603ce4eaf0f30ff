/*
 * Finds the base folders through one shared path that reads the environment anew on each call and
 * falls back to HOME, then to the password database.
 */
#include "common/platform/XdgDirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvex {

namespace {
std::string FromVariable(const char* pszVariable, const char* pszDefaultBelowHome) {
    // A relative value is invalid by the rules and must be ignored.
    if (const char* v = std::getenv(pszVariable); v && v[0] == '/') return v;
    const std::string home = GetHomeDirectory();
    if (home.empty()) return {};
    // A home of / is dropped before joining, so .config gives /.config and not //.config.
    return (home == "/" ? std::string() : home) + "/" + pszDefaultBelowHome;
}
}  // namespace

std::string GetHomeDirectory() {
    if (const char* v = std::getenv("HOME"); v && v[0] == '/') return v;
    long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed limit. The strings of pw lie in buf, so pw_dir must
    // be copied out before buf goes.
    std::vector<char> buf(nSize > 0 ? static_cast<size_t>(nSize) : 16384);
    passwd pw;
    passwd* pResult = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &pResult) != 0 || !pResult ||
        !pResult->pw_dir || pResult->pw_dir[0] != '/')
        return {};
    return pResult->pw_dir;
}

std::string GetXdgConfigHome() { return FromVariable("XDG_CONFIG_HOME", ".config"); }
std::string GetXdgDataHome() { return FromVariable("XDG_DATA_HOME", ".local/share"); }
std::string GetXdgStateHome() { return FromVariable("XDG_STATE_HOME", ".local/state"); }

}  // namespace orvex
