/*
 * Derives the program's path, folder and name from the /proc/self/exe link, which is read afresh
 * on each call.
 */
#include "common/platform/ProgramPath.h"

#include <unistd.h>

#include <climits>

namespace orvex {

std::string GetProgramFilePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink reports no truncation, so a result that fills the space offered is treated as cut
    // off.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};  // failed or cut off
    return std::string(buf, static_cast<size_t>(n));
}

std::string GetProgramDirectory() {
    const std::string path = GetProgramFilePath();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A program directly under the root has its only slash at 0, where substr would give an empty
    // string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string GetProgramName() {
    const std::string path = GetProgramFilePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace orvex
