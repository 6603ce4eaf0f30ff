/*
 * Translates two profile numbers into the encryption mode and keeps the server's key and
 * certificate in one file beside the profile. An existing file is read, its key unprotected and
 * its certificate checked; a missing one is generated, written under a temporary name and linked
 * into place. Failures come back as nullopt, and an existing file that cannot be used is left as
 * it is.
 */
#include "server/engine/TlsSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/platform/DataProtection.h"
#include "common/platform/FileIo.h"
#include "common/platform/UniqueFd.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

constexpr size_t kMaxIdentityBytes = 64 * 1024;

// Splits at the first newline: in "K\nC" it is at 1, so the key is "K" and the certificate starts
// at 2. A certificate without a fingerprint makes the whole file invalid.
std::optional<TLS_IDENTITY> ParseIdentity(const std::string& strFile) {
    const size_t nLineEnd = strFile.find('\n');
    if (nLineEnd == std::string::npos) return std::nullopt;
    std::optional<std::string> strKey = UnprotectText(std::string_view(strFile).substr(0, nLineEnd));
    if (!strKey) return std::nullopt;
    TLS_IDENTITY identity{std::move(*strKey), strFile.substr(nLineEnd + 1)};
    if (CertificateFingerprint(identity.strCertPem).empty()) return std::nullopt;
    return identity;
}

std::optional<TLS_IDENTITY> ReadIdentity(const std::string& strPath) {
    CUniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The key is the user's alone, whatever the umask made of the file.
    struct stat info{};
    // Any group or other bit triggers the change: 0644 & 077 is 044, so the mode becomes 0600.
    // Working on the open descriptor ensures that it is the file being read.
    if (fstat(fd.Get(), &info) == 0 && (info.st_mode & 077) != 0) fchmod(fd.Get(), 0600);
    std::string strFile;
    if (!ReadAllFd(fd.Get(), kMaxIdentityBytes, strFile)) return std::nullopt;
    return ParseIdentity(strFile);
}

}  // namespace

// TlsRequire has no effect on its own: with TlsEnable at 0 the mode is Off whatever it says.
ETlsMode ReadTlsMode(CProfile& profile) {
    if (profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_TLS_ENABLE, 0) == 0) return ETlsMode::Off;
    return profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_TLS_REQUIRE, 0) != 0 ? ETlsMode::Required
                                                                                     : ETlsMode::On;
}

// Both values are written even if the first write fails, and the result is true only when both
// succeeded.
bool WriteTlsMode(CProfile& profile, ETlsMode eMode) {
    const bool bEnable = profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_TLS_ENABLE, eMode != ETlsMode::Off);
    const bool bRequire =
        profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_TLS_REQUIRE, eMode == ETlsMode::Required);
    return bEnable && bRequire;
}

std::string TlsIdentityPath(const std::string& strProfilePath) {
    if (strProfilePath.empty()) return {};
    return DirectoryOf(strProfilePath) + "/" + SERVER_PROFILE_TITLE + ".tls";
}

std::optional<TLS_IDENTITY> LoadOrCreateTlsIdentity(const std::string& strPath) {
    if (strPath.empty()) return std::nullopt;
    if (access(strPath.c_str(), F_OK) == 0) return ReadIdentity(strPath);
    std::optional<TLS_IDENTITY> identity = MakeTlsIdentity("Orvex Server");
    if (!identity) return std::nullopt;
    const std::optional<std::string> strKey = ProtectText(identity->strKeyPem);
    if (!strKey) return std::nullopt;
    // ParseIdentity cuts at the first newline, so the protected key has to be a single line.
    const std::string strFile = *strKey + "\n" + identity->strCertPem;
    const std::string strFolder = DirectoryOf(strPath);
    if (!CreateDirectoryTree(strFolder)) return std::nullopt;
    // Written whole under a temporary name and linked into place: two servers
    // starting at once end up with the same identity.
    const std::string strTemp = strPath + ".tmp" + std::to_string(std::random_device{}());
    {
        CUniqueFd fd(open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return std::nullopt;
        // Flushed before the link, so the final name does not appear ahead of the contents it
        // stands for.
        if (!WriteAllFd(fd.Get(), strFile.data(), strFile.size()) || fsync(fd.Get()) != 0) {
            unlink(strTemp.c_str());
            return std::nullopt;
        }
    }
    const int nLinked = link(strTemp.c_str(), strPath.c_str());
    // Saved at once, because unlink may overwrite errno.
    const int nError = errno;
    unlink(strTemp.c_str());
    // link does not replace an existing file. EEXIST means another server stored its identity
    // first, so that one is read and the one made here is dropped.
    if (nLinked != 0) return nError == EEXIST ? ReadIdentity(strPath) : std::nullopt;
    SyncDirectory(strFolder);
    return identity;
}

}  // namespace orvex
