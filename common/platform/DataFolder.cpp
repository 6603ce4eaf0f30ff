/*
 * Picks the path a program uses for a data file, trying the program's folder and then the
 * installed data folder, and handing back the first path when neither has it.
 */
#include "common/platform/DataFolder.h"

#include <filesystem>
#include <system_error>

#ifndef ORVEX_DATA_FROM_BINDIR
#define ORVEX_DATA_FROM_BINDIR "../share/orvex"
#endif

namespace orvex {

namespace {

std::string WithSlash(const std::string& strFolder) {
    return !strFolder.empty() && strFolder.back() == '/' ? strFolder : strFolder + "/";
}

bool Exists(const std::string& strPath) {
    // The error_code overload doesn't throw on a file system error, so a folder that can't be
    // searched counts as not having the file.
    std::error_code error;
    return std::filesystem::exists(strPath, error);
}

}  // namespace

std::string InstalledDataFolder(const std::string& strProgramFolder) {
    // Normalising works on the text alone: "/opt/x/bin" becomes "/opt/x/bin/../share/orvex", then
    // "/opt/x/share/orvex".
    const std::filesystem::path folder =
        std::filesystem::path(WithSlash(strProgramFolder) + ORVEX_DATA_FROM_BINDIR).lexically_normal();
    return WithSlash(folder.string());
}

std::string FindDataFile(const std::string& strProgramFolder, const std::string& strRelative) {
    const std::string strBeside = WithSlash(strProgramFolder) + strRelative;
    if (Exists(strBeside)) return strBeside;
    const std::string strInstalled = InstalledDataFolder(strProgramFolder) + strRelative;
    return Exists(strInstalled) ? strInstalled : strBeside;
}

}  // namespace orvex
