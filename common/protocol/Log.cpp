#include "common/protocol/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/platform/FileIo.h"
#include "common/platform/ProgramPath.h"
#include "common/platform/XdgDirs.h"

namespace orvex {

namespace {

std::mutex g_logMutex;  // guards g_logFd and keeps a line's text and CR LF together
int g_logFd = -1;

bool IsComponentEnabled(uint32_t ulLevel) { return (ulLevel & 0xFF & LOG_COMPONENT_MASK) != 0; }

// Cuts UTF-8 text after nMaxChars code points without splitting a sequence.
size_t CutAfterChars(const char* text, size_t nBytes, size_t nMaxChars) {
    size_t nChars = 0;
    for (size_t i = 0; i < nBytes; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (nChars == nMaxChars) return i;
            ++nChars;
        }
    }
    return nBytes;
}

}  // namespace

std::string ChooseLogDirectory(const std::string& strProgramDir, const std::string& strProgramName) {
    if (!strProgramDir.empty() && access(strProgramDir.c_str(), W_OK) == 0) return strProgramDir;
    const std::string base = GetXdgStateHome();
    if (base.empty()) return {};
    return base + "/Pellmarch/" + strProgramName;
}

void OpenLogFile() {
    const std::string dir = ChooseLogDirectory(GetProgramDirectory(), GetProgramName());
    if (dir.empty() || !CreateDirectoryTree(dir)) return;
    OpenLogFileIn(dir);
}

void OpenLogFileIn(const std::string& strDirectory) {
    const std::string path = strDirectory + "/" + LOG_FILE_NAME;
    // Truncate only once the lock is ours, so a running program's log survives a second start.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_DSYNC, 0644);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    std::lock_guard lock(g_logMutex);
    if (g_logFd >= 0) close(g_logFd);
    g_logFd = fd;
}

void CloseLogFile() {
    std::lock_guard lock(g_logMutex);
    if (g_logFd >= 0) close(g_logFd);
    g_logFd = -1;
}

bool IsLogOpen() {
    std::lock_guard lock(g_logMutex);
    return g_logFd >= 0;
}

void LogMessage(uint32_t ulLevel, const char* pszFormat, ...) {
    // Per-packet traces lack the write mark; skipping their formatting changes no output.
    if (!IsComponentEnabled(ulLevel) || (ulLevel & LOG_WRITE) == 0) return;

    // Room for 259 characters of up to 4 UTF-8 bytes each, plus CR LF.
    char line[LOG_MAX_LINE_CHARS * 4 + 3];
    va_list args;
    va_start(args, pszFormat);
    const int nFormatted = vsnprintf(line, sizeof line - 2, pszFormat, args);
    va_end(args);
    if (nFormatted < 0) return;

    size_t nBytes = static_cast<size_t>(nFormatted) < sizeof line - 3 ? static_cast<size_t>(nFormatted)
                                                                       : sizeof line - 3;
    nBytes = CutAfterChars(line, nBytes, LOG_MAX_LINE_CHARS);
    line[nBytes++] = '\r';
    line[nBytes++] = '\n';

    std::lock_guard lock(g_logMutex);
    if (g_logFd < 0) return;
    // A failed write is neither retried nor reported.
    [[maybe_unused]] const ssize_t n = write(g_logFd, line, nBytes);
}

}  // namespace orvex
