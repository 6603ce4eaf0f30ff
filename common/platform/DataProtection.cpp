/*
 * Seals small byte blocks with a per-user key file and opens them again, using libsodium for the
 * encryption and the base64 text. Protecting and unprotecting both start the library, then load
 * the key into a CKey on the stack, which is wiped on every way out. Protecting may create the key
 * file on the way, while unprotecting only reads it. The sealed buffer has a fixed layout, nonce
 * then MAC then cipher, and both directions compute their offsets from the same constants, so a
 * change to one must be made in the other. No key is kept between calls.
 */
#include "common/platform/DataProtection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/platform/FileIo.h"
#include "common/platform/UniqueFd.h"
#include "common/platform/XdgDirs.h"

namespace orvex {

namespace {
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacBytes = crypto_secretbox_MACBYTES;

// The key in memory, wiped when it goes.
struct CKey {
    // Left uninitialised by the constructor; the bytes mean something only after ReadKeyFile or
    // CreateKeyFile has returned Ok.
    unsigned char aBytes[kKeyBytes];
    CKey() = default;
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;
    ~CKey() { sodium_memzero(aBytes, sizeof aBytes); }
};

// Missing tells LoadKey that creating a key or reading again may help; Failed ends the attempt, so
// an existing but unusable key file is never replaced.
enum class KeyRead { Ok, Missing, Failed };

KeyRead ReadKeyFile(const std::string& path, CKey& key) {
    // O_NOFOLLOW makes a symbolic link at the key's own name fail to open, which gives Failed
    // rather than Missing.
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno == ENOENT ? KeyRead::Missing : KeyRead::Failed;
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the name is replaced meanwhile.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size != static_cast<off_t>(kKeyBytes))
        return KeyRead::Failed;
    // A mode of 0644 leaves 044 under the mask and is narrowed to 0600; a key whose mode can't be
    // narrowed isn't used.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0600) != 0) return KeyRead::Failed;
    size_t nRead = 0;
    while (nRead < kKeyBytes) {
        const ssize_t n = ::read(fd.Get(), key.aBytes + nRead, kKeyBytes - nRead);
        if (n < 0 && errno == EINTR) continue;
        // End of file before kKeyBytes, as when the file shrinks after fstat, also fails, so a
        // partly filled key never counts as Ok.
        if (n <= 0) return KeyRead::Failed;
        nRead += static_cast<size_t>(n);
    }
    return KeyRead::Ok;
}

// Writes a new key under a private name and links it into place; link fails
// with EEXIST when another process got there first, whose key then counts.
KeyRead CreateKeyFile(const std::string& path, CKey& key) {
    if (!CreateDirectoryTree(DirectoryOf(path), 0700)) return KeyRead::Failed;
    std::string temp = path + ".XXXXXX";
    CUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return KeyRead::Failed;
    randombytes_buf(key.aBytes, sizeof key.aBytes);
    // Contents and mode are complete and synced before link gives the file its real name, so a
    // reader can't find a half-written key there.
    bool bOk = ::fchmod(fd.Get(), 0600) == 0 && WriteAllFd(fd.Get(), key.aBytes, sizeof key.aBytes);
    while (bOk && ::fsync(fd.Get()) != 0) {
        if (errno != EINTR) bOk = false;
    }
    fd.Reset();
    // If the link succeeds but the folder sync fails, the result is Failed although the key file
    // is in place; a later LoadKey can read it.
    KeyRead result = KeyRead::Failed;
    if (bOk) {
        if (::link(temp.c_str(), path.c_str()) == 0)
            result = SyncDirectory(DirectoryOf(path)) ? KeyRead::Ok : KeyRead::Failed;
        else if (errno == EEXIST)
            result = KeyRead::Missing;  // lost the race: read the winner's key
    }
    ::unlink(temp.c_str());
    return result;
}

bool LoadKey(bool bCreate, CKey& key) {
    const std::string path = GetDataProtectionKeyPath();
    if (path.empty()) return false;
    // A round normally ends in a return. Only a lost race in CreateKeyFile comes back here to read
    // the other process's key, and the limit stops a file that keeps appearing and vanishing from
    // looping for ever.
    for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
        const KeyRead read = ReadKeyFile(path, key);
        if (read == KeyRead::Ok) return true;
        if (read == KeyRead::Failed || !bCreate) return false;
        const KeyRead created = CreateKeyFile(path, key);
        if (created == KeyRead::Ok) return true;
        if (created == KeyRead::Failed) return false;
    }
    return false;
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure and calling it each time is fine.
bool Init() { return sodium_init() >= 0; }
}  // namespace

std::string GetDataProtectionKeyPath() {
    const std::string data = GetXdgDataHome();
    return data.empty() ? std::string() : data + "/Pellmarch/key";
}

std::optional<std::string> ProtectData(std::span<const uint8_t> aPlain) {
    if (!Init()) return std::nullopt;
    CKey key;
    if (!LoadKey(true, key)) return std::nullopt;
    // For 5 plain bytes this is 24 + 16 + 5 = 45 bytes. The nonce goes first because opening needs
    // it before anything else.
    std::vector<unsigned char> sealed(kNonceBytes + kMacBytes + aPlain.size());
    randombytes_buf(sealed.data(), kNonceBytes);
    // An empty span may have a null data pointer, so the library is given the address of a real
    // byte with length 0.
    static const unsigned char kEmpty = 0;
    const unsigned char* pPlain = aPlain.empty() ? &kEmpty : aPlain.data();
    if (crypto_secretbox_easy(sealed.data() + kNonceBytes, pPlain, aPlain.size(), sealed.data(),
                              key.aBytes) != 0)
        return std::nullopt;
    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kBase64Variant), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kBase64Variant);
    // 45 sealed bytes encode to 60 characters; the buffer was sized 61 for the terminating zero.
    text.resize(text.size() - 1);  // the encoder's terminator
    return text;
}

std::optional<std::vector<uint8_t>> UnprotectData(std::string_view strProtected) {
    if (!Init()) return std::nullopt;
    // Room for the largest decoding: 60 characters give 60 / 4 * 3 + 3 = 48, enough for 45 bytes,
    // and the extra 3 cover lengths that aren't a multiple of 4.
    std::vector<unsigned char> sealed(strProtected.size() / 4 * 3 + 3);
    size_t nSealed = 0;
    const char* pEnd = nullptr;
    // With an end pointer given, the decoder may stop early without an error, so pEnd has to be
    // compared with the end of the text. The minimum length of 40 also keeps the subtraction for
    // nPlain from wrapping below zero.
    if (sodium_base642bin(sealed.data(), sealed.size(), strProtected.data(), strProtected.size(),
                          nullptr, &nSealed, &pEnd, kBase64Variant) != 0 ||
        pEnd != strProtected.data() + strProtected.size() || nSealed < kNonceBytes + kMacBytes)
        return std::nullopt;
    CKey key;
    if (!LoadKey(false, key)) return std::nullopt;
    const size_t nPlain = nSealed - kNonceBytes - kMacBytes;
    std::vector<uint8_t> plain(nPlain + 1);  // never empty, so data() is a real buffer
    if (crypto_secretbox_open_easy(plain.data(), sealed.data() + kNonceBytes, nSealed - kNonceBytes,
                                   sealed.data(), key.aBytes) != 0)
        return std::nullopt;
    plain.resize(nPlain);
    return plain;
}

std::optional<std::string> ProtectText(std::string_view strPlain) {
    return ProtectData(std::span(reinterpret_cast<const uint8_t*>(strPlain.data()), strPlain.size()));
}

std::optional<std::string> UnprotectText(std::string_view strProtected) {
    auto plain = UnprotectData(strProtected);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // Wipes the intermediate copy only; the returned string holds the plain text and is the
    // caller's to clear.
    sodium_memzero(plain->data(), plain->size());
    return text;
}

}  // namespace orvex
