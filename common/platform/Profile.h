#pragma once
// The store for every setting of a program: what the registry profile under
// HKEY_CURRENT_USER\Software\Pellmarch\<title> is on Windows. Values are
// typed - integer (DWORD), string (UTF-8 here), byte block - and live in named
// sections. The file is $XDG_CONFIG_HOME/Pellmarch/<title>.reg (XDG_CONFIG_HOME
// defaulting to ~/.config), in the text form of a registry export; the format
// and its escapes are described in ProfileFormat.h. Names of sections and
// values are compared without regard to ASCII letter case, as the registry
// does.
//
// Reads: every read sees the newest complete file any process has written. A
// missing value, a value of another type, and a file that cannot be read all
// give the caller's default. The parsed file is cached per object and checked
// with one stat() per read; the cache keeps the file it came from open, so
// that an inode number still in use cannot come back for a newer file and
// pass for the cached one.
//
// Writes: each write is one atomic, durable step, so several processes (and
// several objects in one process) writing one profile never lose each other's
// values: lock <file>.lock with flock, re-read the file, apply the change,
// write <file>.tmp, fsync it, rename it over the file, fsync the folder,
// unlock. Readers never lock; they see the old file or the new one. A write
// reports false when it could not be made durable, when the existing file
// cannot be read (it is then left as it is rather than overwritten), or for a
// section name the file cannot hold (IsValidProfileSectionName). Lines of the
// existing file that cannot be read are dropped by the next write.
//
// Every method may be called from any thread; each blocks for file I/O (a
// write also for the lock and two fsyncs, so not on a latency-critical path).
// No method throws for I/O errors; memory exhaustion throws as usual.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/ProfileFormat.h"
#include "common/platform/UniqueFd.h"

namespace orvex {

class CProfile {
public:
    // Files larger than this are refused as unreadable.
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

    // strTitle is the program's title ("Orvex-Server", "Orvex-Client"). The
    // path is fixed here, from the environment at construction; nothing is
    // created before the first write.
    explicit CProfile(std::string_view strTitle);
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    // $XDG_CONFIG_HOME/Pellmarch/<title>.reg; empty when no configuration
    // folder is known or the title cannot be a file name (every read then
    // gives its default and every write fails).
    static std::string PathForTitle(std::string_view strTitle);
    const std::string& FilePath() const { return m_strFilePath; }

    uint32_t GetInt(std::string_view strSection, std::string_view strName, uint32_t ulDefault) const;
    std::string GetString(std::string_view strSection, std::string_view strName,
                          std::string_view strDefault = {}) const;
    std::vector<uint8_t> GetBinary(std::string_view strSection, std::string_view strName,
                                   std::span<const uint8_t> aDefault = {}) const;
    // ProfileType::None when the value is missing.
    ProfileType GetType(std::string_view strSection, std::string_view strName) const;
    // Value names of a section in file order (the unnamed value is ""); empty
    // for a missing section.
    std::vector<std::string> GetValueNames(std::string_view strSection) const;
    std::vector<std::string> GetSectionNames() const;

    // Set a value, replacing one of any type by that name in its place (new
    // values go to the end of their section, new sections to the end of the file).
    bool WriteInt(std::string_view strSection, std::string_view strName, uint32_t ulValue);
    bool WriteString(std::string_view strSection, std::string_view strName, std::string_view strValue);
    bool WriteBinary(std::string_view strSection, std::string_view strName,
                     std::span<const uint8_t> aValue);
    // True when the value (the section with all its values) is absent
    // afterwards, also when it never existed. Deleting a section's last value
    // keeps the empty section, as a registry key stays.
    bool DeleteValue(std::string_view strSection, std::string_view strName);
    bool DeleteSection(std::string_view strSection);

private:
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t llMtimeNs = 0;
        int64_t llCtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // Brings m_doc up to the file; false when the file cannot be read. Caller holds m_mutex.
    bool RefreshLocked() const;
    // Runs fnChange on the newest document under the file lock and stores the
    // result when fnChange reports a change.
    bool Modify(std::string_view strSection, const std::function<bool(CProfileDocument&)>& fnChange);

    std::string m_strFilePath;
    std::string m_strDirectory;
    std::string m_strLockPath;
    std::string m_strTempPath;

    mutable std::mutex m_mutex;
    mutable CProfileDocument m_doc;
    mutable CUniqueFd m_fdCached;  // the file m_doc came from; invalid when none
    mutable FileStamp m_stampCached;
    mutable bool m_bCachedAbsent = false;  // m_doc is empty because there is no file
};

}  // namespace orvex
