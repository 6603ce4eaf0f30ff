/*
 * Registers programs to start at logon by writing and deleting desktop entries in an autostart
 * folder. Run values go through an open CRunKey to the machine-wide folder and fail silently,
 * while logon tasks go to the user's folder and report to standard output. Both get their file
 * from AutostartEntryPath, where an empty result means there is nothing to touch, and write it
 * with ReplaceFile.
 */
#include "common/desktop/StartAtLogon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/desktop/DesktopEntry.h"
#include "common/platform/FileIo.h"
#include "common/platform/ProgramPath.h"
#include "common/platform/UniqueFd.h"
#include "common/platform/XdgDirs.h"

namespace orvex {

namespace {

// The format must hold exactly one %x. The number shows in hex, so EACCES, 13 on Linux, prints as
// d.
void PrintStatus(const char* pszFormat, int nError) {
    std::printf(pszFormat, static_cast<unsigned>(nError));
    std::fflush(stdout);
}

std::string ProgramPathOr(std::string_view strProgramPath) {
    return strProgramPath.empty() ? GetProgramFilePath() : std::string(strProgramPath);
}

// Writes the entry beside its place and renames it over the old one; 0 or
// the errno of the failed step (the temporary file is then removed).
int ReplaceFile(const std::string& strFolder, const std::string& strPath, const std::string& strContent) {
    const std::string strTemp = strPath + ".tmp";
    // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW makes the open
    // fail on a symbolic link instead of writing to its target. The file sits in the same folder
    // because rename cannot cross file systems.
    CUniqueFd fd(::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.IsValid()) return errno;
    // Synced before the rename, so that after a crash the final name does not point at content
    // that never reached the disk.
    if (!WriteAllFd(fd.Get(), strContent.data(), strContent.size()) || ::fsync(fd.Get()) != 0) {
        // Kept first, since closing and unlinking may change errno.
        const int nError = errno;
        fd.Reset();
        ::unlink(strTemp.c_str());
        return nError;
    }
    fd.Reset();
    if (::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        const int nError = errno;
        ::unlink(strTemp.c_str());
        return nError;
    }
    SyncDirectory(strFolder);
    return 0;
}

}  // namespace

std::string GetMachineAutostartFolder() {
    const char* pszOverride = std::getenv(kMachineAutostartEnvironment);
    // An unset, empty or relative value falls through to the built-in folder.
    if (pszOverride && pszOverride[0] == '/') return pszOverride;
    return kMachineAutostartFolder;
}

std::string GetUserAutostartFolder() {
    const std::string strConfig = GetXdgConfigHome();
    return strConfig.empty() ? std::string() : strConfig + "/autostart";
}

std::string AutostartEntryPath(const std::string& strFolder, std::string_view strName) {
    // Refusing '/' and a leading '.' keeps the file directly inside strFolder: "a/b" and "../x"
    // both give an empty path.
    if (strFolder.empty() || !IsValidEntryName(strName)) return {};
    return strFolder + "/" + std::string(strName) + ".desktop";
}

bool CRunKey::Open(std::string strFolder) {
    // Closed first, so a failed reopen does not leave the key on its earlier folder.
    Close();
    if (strFolder.empty()) strFolder = GetMachineAutostartFolder();
    struct stat st {};
    // Creating a file in a folder takes both write and search permission on it, hence W_OK and
    // X_OK together.
    if (::stat(strFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(strFolder.c_str(), W_OK | X_OK) != 0)
        return false;
    m_strFolder = std::move(strFolder);
    return true;
}

void SetRunValue(const CRunKey& key, std::string_view strValueName, std::string_view strProgramPath) {
    if (!key.IsOpen()) return;
    const std::string strPath = AutostartEntryPath(key.Folder(), strValueName);
    const std::optional<std::string> strEntry = BuildAutostartEntry(strValueName, ProgramPathOr(strProgramPath));
    if (strPath.empty() || !strEntry) return;
    // The errno is dropped here; a caller cannot tell a failed write from a finished one.
    ReplaceFile(key.Folder(), strPath, *strEntry);
}

void DeleteRunValue(const CRunKey& key, std::string_view strValueName) {
    if (!key.IsOpen()) return;
    const std::string strPath = AutostartEntryPath(key.Folder(), strValueName);
    if (!strPath.empty()) ::unlink(strPath.c_str());
}

bool RegisterLogonTask(std::string_view strTaskName, std::string_view strProgramPath) {
    const std::string strProgram = ProgramPathOr(strProgramPath);
    if (strProgram.empty()) return false;

    // The root folder of the tasks.
    const std::string strFolder = GetUserAutostartFolder();
    if (strFolder.empty()) {
        PrintStatus("Cannot get Root Folder pointer: %x", ENOENT);
        return false;
    }
    if (!CreateDirectoryTree(strFolder, 0700)) {
        PrintStatus("Cannot get Root Folder pointer: %x", errno);
        return false;
    }
    const std::string strPath = AutostartEntryPath(strFolder, strTaskName);
    if (strPath.empty()) {
        PrintStatus("\nError saving the Task : %x", EINVAL);
        return false;
    }
    // Any task of that name goes first (result ignored).
    ::unlink(strPath.c_str());

    // AutostartEntryPath has already refused names with control characters or invalid UTF-8, the
    // only ones the escaping rejects. A failure here therefore comes from the program's path,
    // which is what the message says.
    const std::optional<std::string> strEntry = BuildAutostartEntry(strTaskName, strProgram);
    if (!strEntry) {
        PrintStatus("\nCannot set path of executable: %x", EINVAL);
        return false;
    }
    const int nError = ReplaceFile(strFolder, strPath, *strEntry);
    if (nError != 0) {
        PrintStatus("\nError saving the Task : %x", nError);
        return false;
    }
    std::printf("\n Success! Task successfully registered. ");
    std::fflush(stdout);
    return true;
}

void RemoveLogonTask(std::string_view strTaskName) {
    const std::string strPath = AutostartEntryPath(GetUserAutostartFolder(), strTaskName);
    if (!strPath.empty()) ::unlink(strPath.c_str());
}

}  // namespace orvex
