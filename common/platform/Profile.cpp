/*
 * Keeps typed settings in one text file per title, with a parsed copy cached in each CProfile.
 * Reads take the object's mutex, let RefreshLocked compare the file's stamp with the cached one,
 * and answer from m_doc. Writes all go through Modify, which adds a file lock shared with other
 * objects and processes, refreshes, changes a copy of the document and swaps the new file in by
 * rename. The cached document, stamp and open descriptor belong together and change only under
 * m_mutex.
 */
#include "common/platform/Profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform/FileIo.h"
#include "common/platform/XdgDirs.h"

namespace orvex {

namespace {
constexpr const char* kCompanyFolder = "Pellmarch";

int64_t Nanoseconds(const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The title has to be a single path component, so "a/b" is refused; an embedded zero byte would
// cut the path short when it is passed on as a C string.
bool IsUsableTitle(std::string_view strTitle) {
    return !strTitle.empty() && strTitle != "." && strTitle != ".." &&
           strTitle.find('/') == std::string_view::npos &&
           strTitle.find('\0') == std::string_view::npos;
}

// Holds an exclusive flock on a lock file until destroyed.
class CFileLock {
public:
    // flock belongs to the open file, not the process, so two CProfile objects in one process also
    // exclude each other. The lock file is left on disk: if it were removed, one writer could hold
    // the old file while another locks a new one.
    explicit CFileLock(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (!m_fd) return;
        while (::flock(m_fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Drops the descriptor so that Owns reports false; otherwise an open but unlocked
                // file would pass for a held lock.
                m_fd.Reset();
                return;
            }
        }
    }
    bool Owns() const { return m_fd.IsValid(); }

private:
    CUniqueFd m_fd;  // closing it releases the lock
};
}  // namespace

std::string CProfile::PathForTitle(std::string_view strTitle) {
    if (!IsUsableTitle(strTitle)) return {};
    const std::string config = GetXdgConfigHome();
    if (config.empty()) return {};
    return config + "/" + kCompanyFolder + "/" + std::string(strTitle) + ".reg";
}

CProfile::CProfile(std::string_view strTitle) : m_strFilePath(PathForTitle(strTitle)) {
    // Without a usable path the other paths stay empty too, and RefreshLocked and Modify return
    // false before touching the disk.
    if (m_strFilePath.empty()) return;
    m_strDirectory = DirectoryOf(m_strFilePath);
    m_strLockPath = m_strFilePath + ".lock";
    m_strTempPath = m_strFilePath + ".tmp";
}

bool CProfile::RefreshLocked() const {
    if (m_strFilePath.empty()) return false;
    struct stat st;
    if (::stat(m_strFilePath.c_str(), &st) != 0) {
        m_fdCached.Reset();
        if (errno != ENOENT) return false;
        // A missing file counts as an empty profile, not an error. The flag saves clearing the
        // document again on each read while the file stays absent.
        if (!m_bCachedAbsent) {
            m_doc = CProfileDocument();
            m_bCachedAbsent = true;
        }
        return true;
    }
    const auto stampOf = [](const struct stat& s) {
        return FileStamp{s.st_dev, s.st_ino, s.st_size, Nanoseconds(s.st_mtim), Nanoseconds(s.st_ctim)};
    };
    // Size and times alone could match after a quick replacement; device and inode tell the two
    // files apart, as a rename brings in a new inode.
    if (m_fdCached && stampOf(st) == m_stampCached) return true;

    // The cache is emptied before loading, so if a step below fails, m_fdCached stays invalid and
    // the next call tries again instead of trusting old data.
    m_fdCached.Reset();
    m_bCachedAbsent = false;
    m_doc = CProfileDocument();
    CUniqueFd fd(::open(m_strFilePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) return false;
        m_bCachedAbsent = true;  // deleted between stat and open
        return true;
    }
    std::string text;
    // The first fstat rejects anything but a regular file of acceptable size; ReadAllFd enforces
    // the limit again in case the file grows. The second one takes the stamp from the file
    // actually read, which may not be the one stat saw.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxFileBytes || !ReadAllFd(fd.Get(), kMaxFileBytes, text) ||
        ::fstat(fd.Get(), &st) != 0)
        return false;
    m_doc = ParseProfileText(text).doc;
    m_stampCached = stampOf(st);
    m_fdCached = std::move(fd);
    return true;
}

bool CProfile::Modify(std::string_view strSection,
                      const std::function<bool(CProfileDocument&)>& fnChange) {
    if (m_strFilePath.empty() || !IsValidProfileSectionName(strSection)) return false;
    // The order matters: the mutex guards this object's cache, the folder must exist before the
    // lock file can be opened, and the refresh comes after the file lock so that the change is
    // applied to the latest contents.
    std::lock_guard lock(m_mutex);
    if (!CreateDirectoryTree(m_strDirectory, 0700)) return false;
    CFileLock fileLock(m_strLockPath);
    if (!fileLock.Owns() || !RefreshLocked()) return false;

    // Working on a copy keeps m_doc equal to the file on disk if any later step fails.
    CProfileDocument doc = m_doc;
    // No change means no write and still success, as the file already holds what the caller wants.
    if (!fnChange(doc)) return true;
    const std::string text = FormatProfileText(doc);

    // Only lock holders touch the temp file, so a fixed name is safe and a
    // writer that died half-way leaves nothing behind for good.
    ::unlink(m_strTempPath.c_str());
    CUniqueFd fd(::open(m_strTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    bool bOk = WriteAllFd(fd.Get(), text.data(), text.size());
    // The data has to reach the disk before the rename; otherwise a crash could leave the real
    // name on an incomplete file.
    while (bOk && ::fsync(fd.Get()) != 0) {
        if (errno != EINTR) bOk = false;
    }
    if (!bOk || ::rename(m_strTempPath.c_str(), m_strFilePath.c_str()) != 0) {
        ::unlink(m_strTempPath.c_str());
        return false;
    }
    // The new file is in place: cache it, whether or not the folder sync works.
    struct stat st;
    // The stamp is taken after the rename because renaming can update the change time; an earlier
    // one might not match the next stat and would force a needless reload.
    if (::fstat(fd.Get(), &st) == 0) {
        m_doc = std::move(doc);
        m_stampCached = FileStamp{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
                                  Nanoseconds(st.st_ctim)};
        m_fdCached = std::move(fd);
        m_bCachedAbsent = false;
    } else {
        m_fdCached.Reset();
    }
    // Runs with the file lock still held. On false the new contents are already visible to readers
    // and cached here; only their surviving a crash is in doubt.
    return SyncDirectory(m_strDirectory);
}

uint32_t CProfile::GetInt(std::string_view strSection, std::string_view strName,
                          uint32_t ulDefault) const {
    std::lock_guard lock(m_mutex);
    if (!RefreshLocked()) return ulDefault;
    // The pointer is used only while m_mutex is held, and results are returned by value, so a
    // later refresh can't affect what the caller has.
    const ProfileValue* p = m_doc.FindValue(strSection, strName);
    return p && p->eType == ProfileType::Integer ? p->ulInteger : ulDefault;
}

std::string CProfile::GetString(std::string_view strSection, std::string_view strName,
                                std::string_view strDefault) const {
    std::lock_guard lock(m_mutex);
    if (!RefreshLocked()) return std::string(strDefault);
    const ProfileValue* p = m_doc.FindValue(strSection, strName);
    return p && p->eType == ProfileType::String ? p->strText : std::string(strDefault);
}

std::vector<uint8_t> CProfile::GetBinary(std::string_view strSection, std::string_view strName,
                                         std::span<const uint8_t> aDefault) const {
    std::lock_guard lock(m_mutex);
    const ProfileValue* p = RefreshLocked() ? m_doc.FindValue(strSection, strName) : nullptr;
    if (p && p->eType == ProfileType::Binary) return p->aBytes;
    return std::vector<uint8_t>(aDefault.begin(), aDefault.end());
}

ProfileType CProfile::GetType(std::string_view strSection, std::string_view strName) const {
    std::lock_guard lock(m_mutex);
    const ProfileValue* p = RefreshLocked() ? m_doc.FindValue(strSection, strName) : nullptr;
    // An unreadable file also gives None, so this result doesn't prove that the value is missing.
    return p ? p->eType : ProfileType::None;
}

std::vector<std::string> CProfile::GetValueNames(std::string_view strSection) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    const ProfileSection* pSection = RefreshLocked() ? m_doc.FindSection(strSection) : nullptr;
    if (pSection)
        for (const auto& value : pSection->aValues) names.push_back(value.strName);
    return names;
}

std::vector<std::string> CProfile::GetSectionNames() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    if (RefreshLocked())
        for (const auto& section : m_doc.Sections()) names.push_back(section.strName);
    return names;
}

bool CProfile::WriteInt(std::string_view strSection, std::string_view strName, uint32_t ulValue) {
    return Modify(strSection, [&](CProfileDocument& doc) {
        const ProfileValue* p = doc.FindValue(strSection, strName);
        // Writing 5 over an integer 5 leaves the file alone and spares the syncs, while a string
        // "5" has another type and is replaced.
        if (p && p->eType == ProfileType::Integer && p->ulInteger == ulValue) return false;
        ProfileValue value;
        value.strName = strName;
        value.eType = ProfileType::Integer;
        value.ulInteger = ulValue;
        doc.SetValue(strSection, std::move(value));
        return true;
    });
}

bool CProfile::WriteString(std::string_view strSection, std::string_view strName,
                           std::string_view strValue) {
    return Modify(strSection, [&](CProfileDocument& doc) {
        const ProfileValue* p = doc.FindValue(strSection, strName);
        if (p && p->eType == ProfileType::String && p->strText == strValue) return false;
        ProfileValue value;
        value.strName = strName;
        value.eType = ProfileType::String;
        value.strText = strValue;
        doc.SetValue(strSection, std::move(value));
        return true;
    });
}

bool CProfile::WriteBinary(std::string_view strSection, std::string_view strName,
                           std::span<const uint8_t> aValue) {
    return Modify(strSection, [&](CProfileDocument& doc) {
        const ProfileValue* p = doc.FindValue(strSection, strName);
        // The form of std::equal with both ends compares lengths as well, so a block that is only
        // a prefix of the other counts as different.
        if (p && p->eType == ProfileType::Binary &&
            std::equal(p->aBytes.begin(), p->aBytes.end(), aValue.begin(), aValue.end()))
            return false;
        ProfileValue value;
        value.strName = strName;
        value.eType = ProfileType::Binary;
        value.aBytes.assign(aValue.begin(), aValue.end());
        doc.SetValue(strSection, std::move(value));
        return true;
    });
}

bool CProfile::DeleteValue(std::string_view strSection, std::string_view strName) {
    // The document's own result only decides whether the file is rewritten; when it is false,
    // Modify returns true without writing.
    return Modify(strSection, [&](CProfileDocument& doc) { return doc.DeleteValue(strSection, strName); });
}

bool CProfile::DeleteSection(std::string_view strSection) {
    return Modify(strSection, [&](CProfileDocument& doc) { return doc.DeleteSection(strSection); });
}

}  // namespace orvex
