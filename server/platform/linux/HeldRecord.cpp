/*
 * Saves a list of device entries in a text file and reads it back. Each line holds bus ID, sysfs
 * path, serial and vendor:product in hex, separated by tabs. Write replaces the whole file, and
 * Read skips lines that do not match this format.
 */
#include "server/platform/linux/HeldRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/platform/FileIo.h"
#include "common/platform/UniqueFd.h"

namespace orvex {
namespace {

constexpr size_t kMaxRecordBytes = 1 << 20;

// Empty fields are kept, so an entry without a serial still splits into four.
std::vector<std::string> SplitTabs(const std::string& strLine) {
    std::vector<std::string> vecFields;
    size_t nPos = 0;
    for (;;) {
        const size_t nTab = strLine.find('\t', nPos);
        vecFields.push_back(strLine.substr(nPos, nTab - nPos));
        if (nTab == std::string::npos) return vecFields;
        nPos = nTab + 1;
    }
}

// Tabs and line ends would break the line format; sysfs never has them, a serial might.
std::string Field(const std::string& str) {
    std::string strClean = str;
    for (char& ch : strClean)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = '_';
    return strClean;
}

}  // namespace

CHeldRecord::CHeldRecord(std::string strDirectory)
    : m_strDirectory(std::move(strDirectory)), m_strFile(m_strDirectory + "/held") {}

std::vector<HeldRecordEntry> CHeldRecord::Read() const {
    std::vector<HeldRecordEntry> vecEntries;
    CUniqueFd fd(::open(m_strFile.c_str(), O_RDONLY | O_CLOEXEC));
    std::string strContent;
    // A file that cannot be opened or read gives the same empty result as a record with no
    // entries.
    if (!fd || !ReadAllFd(fd.Get(), kMaxRecordBytes, strContent)) return vecEntries;
    size_t nPos = 0;
    while (nPos < strContent.size()) {
        size_t nEnd = strContent.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = strContent.size();
        const std::vector<std::string> vecFields = SplitTabs(strContent.substr(nPos, nEnd - nPos));
        // Advancing before the checks lets the continue below move on to the next line.
        nPos = nEnd + 1;
        unsigned uVid = 0, uPid = 0;
        char chExtra = 0;
        // The final %c detects trailing text: "1d6b:0002" converts two items and passes, while
        // "1d6b:00021" converts three and is skipped.
        if (vecFields.size() != 4 || vecFields[0].empty() ||
            std::sscanf(vecFields[3].c_str(), "%4x:%4x%c", &uVid, &uPid, &chExtra) != 2)
            continue;
        vecEntries.push_back({vecFields[0], vecFields[1], vecFields[2], static_cast<uint16_t>(uVid), static_cast<uint16_t>(uPid)});
    }
    return vecEntries;
}

bool CHeldRecord::Write(const std::vector<HeldRecordEntry>& vecEntries) const {
    std::string strContent;
    for (const HeldRecordEntry& entry : vecEntries) {
        char szIds[16];
        std::snprintf(szIds, sizeof(szIds), "%04x:%04x", entry.usVendorId, entry.usProductId);
        strContent += Field(entry.strBusId) + '\t' + Field(entry.strSysPath) + '\t' + Field(entry.strSerial) + '\t' + szIds + '\n';
    }
    if (!CreateDirectoryTree(m_strDirectory, 0755)) return false;
    // The new content goes to a temporary file and is flushed before the rename puts it in place,
    // so a failed write leaves the previous record as it was. Writing to m_strFile directly would
    // truncate it first.
    const std::string strTemp = m_strFile + ".tmp";
    {
        CUniqueFd fd(::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !WriteAllFd(fd.Get(), strContent.data(), strContent.size()) || ::fsync(fd.Get()) != 0) {
            ::unlink(strTemp.c_str());
            return false;
        }
    }
    if (::rename(strTemp.c_str(), m_strFile.c_str()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }
    SyncDirectory(m_strDirectory);
    return true;
}

}  // namespace orvex
