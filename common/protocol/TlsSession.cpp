#include "common/protocol/TlsSession.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/Packet.h"
#include "common/protocol/TlsChannel.h"

namespace orvex {

namespace {

constexpr uint32_t kLevel = 0x13;  // protocol error: reaches the log file

using Clock = std::chrono::steady_clock;

struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the socket; nTimeoutMs < 0: no limit. False on time-out or error.
bool WaitFor(int fd, short nEvents, int nTimeoutMs) {
    pollfd pfd{fd, nEvents, 0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        const int nReady = poll(&pfd, 1, nTimeoutMs < 0 ? -1 : MsLeft(deadline));
        if (nReady > 0) return true;
        if (nReady == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// SO_SNDTIMEO of the socket in ms; -1 when there is none.
int SendLimitMs(int fd) {
    timeval limit{};
    socklen_t nLength = sizeof limit;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &nLength) != 0) return -1;
    const long long ms = static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
    return ms == 0 ? -1 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

bool SetNonBlocking(int fd) {
    const int nFlags = fcntl(fd, F_GETFL);
    return nFlags >= 0 && fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

// Reads up to nWant bytes, stopping at the deadline; false on close or error.
bool ReadUntil(int fd, std::string& out, size_t nWant, Clock::time_point deadline) {
    while (out.size() < nWant) {
        if (!WaitFor(fd, POLLIN, MsLeft(deadline))) return errno == EAGAIN;
        char aBuffer[PACKET_HEADER_SIZE];
        const ssize_t n = recv(fd, aBuffer, nWant - out.size(), MSG_DONTWAIT);
        if (n > 0) {
            out.append(aBuffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

bool IsHeaderOnly(const std::string& strBytes, uint32_t ulType) {
    if (strBytes.size() != PACKET_HEADER_SIZE) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(strBytes.data());
    return GetU32(p + PACKET_OFS_SIZE) == PACKET_HEADER_SIZE && GetU32(p + PACKET_OFS_TYPE) == ulType;
}

bool SendHeaderOnly(int fd, uint32_t ulType) {
    uint8_t aPacket[PACKET_HEADER_SIZE];
    PutU32(aPacket + PACKET_OFS_SIZE, PACKET_HEADER_SIZE);
    PutU32(aPacket + PACKET_OFS_TYPE, ulType);
    size_t nSent = 0;
    while (nSent < sizeof aPacket) {
        const ssize_t n = send(fd, aPacket + nSent, sizeof aPacket - nSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        nSent += static_cast<size_t>(n);
    }
    return true;
}

std::string HexPairs(const unsigned char* p, unsigned n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string strText = "SHA256:";
    for (unsigned i = 0; i < n; ++i) {
        if (i != 0) strText += ':';
        strText += kHex[p[i] >> 4];
        strText += kHex[p[i] & 0xF];
    }
    return strText;
}

std::string FingerprintOf(X509* pCert) {
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned nLength = 0;
    if (!pCert || X509_digest(pCert, EVP_sha256(), aDigest, &nLength) != 1) return {};
    return HexPairs(aDigest, nLength);
}

// AES-128-GCM first: as strong as the link needs and the fastest with the CPU's instructions.
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

SSL_CTX* ClientContext() {
    static SSL_CTX* const pContext = [] {
        SSL_CTX* p = SSL_CTX_new(TLS_client_method());
        if (!p) return p;
        SSL_CTX_set_min_proto_version(p, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(p, kCipherSuites);
        // Identity is the pinned fingerprint, checked by the owner; there is no authority to ask.
        SSL_CTX_set_verify(p, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(p, SSL_SESS_CACHE_OFF);
        return p;
    }();
    return pContext;
}

// Where OpenSSL writes a session's records: appended to a buffer the session
// sends from itself, so that all of a write's records leave in one send and
// none is copied or cleared again on the way.
struct OUT_BUFFER {
    std::vector<uint8_t> aBytes;
    size_t nSent = 0;  // the front that is on the socket already
    size_t Pending() const { return aBytes.size() - nSent; }
};

int OutWrite(BIO* pBio, const char* pData, int nLength) {
    auto* pOut = static_cast<OUT_BUFFER*>(BIO_get_data(pBio));
    if (nLength <= 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(pData);  // same type: one memmove
    pOut->aBytes.insert(pOut->aBytes.end(), p, p + nLength);
    return nLength;
}

long OutControl(BIO* pBio, int nCommand, long, void*) {
    switch (nCommand) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_WPENDING: return static_cast<long>(static_cast<OUT_BUFFER*>(BIO_get_data(pBio))->Pending());
        default: return 0;
    }
}

int OutCreate(BIO* pBio) {
    BIO_set_data(pBio, nullptr);
    BIO_set_init(pBio, 1);
    return 1;
}

const BIO_METHOD* OutMethod() {
    static BIO_METHOD* const pMethod = [] {
        BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvex tls out");
        if (p) {
            BIO_meth_set_write(p, OutWrite);
            BIO_meth_set_ctrl(p, OutControl);
            BIO_meth_set_create(p, OutCreate);
        }
        return p;
    }();
    return pMethod;
}

// ---- One socket's session ------------------------------------------------------------

class CTlsSession {
public:
    enum class EState { Pending, Plain, Encrypted, Failed };

    explicit CTlsSession(int fd) : m_fd(fd) {}
    ~CTlsSession() = default;

    // Server side, before the first read.
    void SetPending(std::shared_ptr<CTlsServerConfig> pConfig, bool bRequired, const TLS_TIMINGS& timings) {
        m_pConfig = std::move(pConfig);
        m_bRequired = bRequired;
        m_timings = timings;
        m_eState = EState::Pending;
    }
    void SetPlain(std::string strPrefix) {
        m_strPrefix = std::move(strPrefix);
        m_eState = EState::Plain;
    }

    // Runs a handshake on the (blocking) socket within the deadline.
    bool Handshake(SSL_CTX* pContext, bool bServer, Clock::time_point deadline);
    X509* PeerCertificate() const { return SSL_get0_peer_certificate(m_pSsl.get()); }
    void SetEncrypted() { m_eState = EState::Encrypted; }

    EState State() {
        std::lock_guard lock(m_mutex);
        return m_eState;
    }

    std::optional<bool> Write(const WRITE_PIECE* pPieces, size_t nPieces);
    std::optional<bool> Read(void* pBuffer, size_t nLength);
    std::optional<size_t> ReadSome(void* pBuffer, size_t nMax);

private:
    void Negotiate();
    void Decide(EState eState) {
        {
            std::lock_guard lock(m_mutex);
            m_eState = eState;
        }
        m_decided.notify_all();
    }
    // Writes the records waiting in the memory BIO to the socket; m_mutex held
    // by `lock`, released while the socket is full. nLimitMs < 0: no limit.
    bool FlushLocked(std::unique_lock<std::mutex>& lock, int nLimitMs);
    // The same without waiting: what does not fit now is left to the next
    // writer. The reader's way, so that it never stops reading to send: two
    // peers whose readers both waited for a full socket would never drain it.
    bool TryFlushLocked();
    size_t TakePrefix(void* pBuffer, size_t nMax);

    const int m_fd;
    std::mutex m_writeMutex;  // one writer at a time, across a flush that waits
    std::mutex m_mutex;       // m_eState and every OpenSSL call on m_pSsl
    std::condition_variable m_decided;
    EState m_eState = EState::Plain;
    OUT_BUFFER m_out;  // the records not yet on the socket (under m_mutex); outlives m_pSsl's BIO
    std::unique_ptr<SSL, SslFree> m_pSsl;
    std::vector<uint8_t> m_aGather;
    std::string m_strPrefix;  // bytes read before the decision, for the first plain reads
    size_t m_nPrefixUsed = 0;
    std::shared_ptr<CTlsServerConfig> m_pConfig;
    bool m_bRequired = false;
    TLS_TIMINGS m_timings;
};

// ---- The table of sessions -----------------------------------------------------------

std::atomic<int> g_nSessions{0};
std::shared_mutex g_tableMutex;
std::unordered_map<int, std::shared_ptr<CTlsSession>>& Table() {
    static auto* const pTable = new std::unordered_map<int, std::shared_ptr<CTlsSession>>;
    return *pTable;
}

std::shared_ptr<CTlsSession> Find(SOCKET s) {
    if (g_nSessions.load(std::memory_order_acquire) == 0) return nullptr;
    std::shared_lock lock(g_tableMutex);
    const auto it = Table().find(s);
    return it == Table().end() ? nullptr : it->second;
}

void Insert(SOCKET s, std::shared_ptr<CTlsSession> pSession) {
    std::unique_lock lock(g_tableMutex);
    Table()[s] = std::move(pSession);
    g_nSessions.store(static_cast<int>(Table().size()), std::memory_order_release);
}

void Erase(SOCKET s, const CTlsSession* pOnly = nullptr) {
    std::unique_lock lock(g_tableMutex);
    const auto it = Table().find(s);
    if (it == Table().end() || (pOnly && it->second.get() != pOnly)) return;
    Table().erase(it);
    g_nSessions.store(static_cast<int>(Table().size()), std::memory_order_release);
}

// ---- Session ---------------------------------------------------------------------------

bool CTlsSession::Handshake(SSL_CTX* pContext, bool bServer, Clock::time_point deadline) {
    if (!pContext || !SetNonBlocking(m_fd)) return false;
    m_pSsl.reset(SSL_new(pContext));
    if (!m_pSsl) return false;
    BIO* pIn = BIO_new_socket(m_fd, BIO_NOCLOSE);
    BIO* pOut = OutMethod() ? BIO_new(OutMethod()) : nullptr;
    if (!pIn || !pOut) {
        BIO_free(pIn);
        BIO_free(pOut);
        return false;
    }
    BIO_set_data(pOut, &m_out);
    SSL_set_bio(m_pSsl.get(), pIn, pOut);
    // Whole socket reads of several records: fewer system calls per packet.
    SSL_set_read_ahead(m_pSsl.get(), 1);
    SSL_set_default_read_buffer_len(m_pSsl.get(), 256 * 1024);
    if (bServer)
        SSL_set_accept_state(m_pSsl.get());
    else
        SSL_set_connect_state(m_pSsl.get());
    std::unique_lock lock(m_mutex);
    for (;;) {
        const int nResult = SSL_do_handshake(m_pSsl.get());
        const int nError = nResult == 1 ? SSL_ERROR_NONE : SSL_get_error(m_pSsl.get(), nResult);
        // A failed handshake still has an alert to send; the peer learns why.
        const int nLeft = MsLeft(deadline);
        if (!FlushLocked(lock, nLeft == 0 ? 1 : nLeft)) return false;
        if (nResult == 1) return true;
        if (nError != SSL_ERROR_WANT_READ) {
            LogMessage(kLevel, "CTlsSession::Handshake Failed! %lX", ERR_get_error());
            ERR_clear_error();
            return false;
        }
        lock.unlock();
        const bool bReady = WaitFor(m_fd, POLLIN, MsLeft(deadline));
        lock.lock();
        if (!bReady) {
            LogMessage(kLevel, "CTlsSession::Handshake Timed out!");
            return false;
        }
    }
}

bool CTlsSession::FlushLocked(std::unique_lock<std::mutex>& lock, int nLimitMs) {
    while (!TryFlushLocked() || m_out.Pending() != 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        lock.unlock();
        const bool bReady = WaitFor(m_fd, POLLOUT, nLimitMs);
        lock.lock();
        if (!bReady) return false;
    }
    return true;
}

bool CTlsSession::TryFlushLocked() {
    while (m_out.Pending() != 0) {
        const ssize_t n =
            send(m_fd, m_out.aBytes.data() + m_out.nSent, m_out.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_out.nSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // the rest waits
        return false;
    }
    // All out; the room stays for the next records.
    m_out.aBytes.clear();
    m_out.nSent = 0;
    errno = 0;
    return true;
}

std::optional<bool> CTlsSession::Write(const WRITE_PIECE* pPieces, size_t nPieces) {
    std::unique_lock writeLock(m_writeMutex);
    std::unique_lock lock(m_mutex);
    if (m_eState == EState::Pending) {
        // The reader decides within the first-packet wait and the handshake.
        const auto limit = std::chrono::milliseconds(2ull * m_timings.ulHandshakeMs + 1000);
        if (!m_decided.wait_for(lock, limit, [&] { return m_eState != EState::Pending; })) return false;
    }
    if (m_eState == EState::Plain) return std::nullopt;
    if (m_eState != EState::Encrypted) return false;
    // Small pieces (headers) are gathered into the record of what follows, so
    // a packet costs no record of its own for its header; large pieces go to
    // SSL_write where they lie. All of a call's records leave in one send
    // (or one per kFlushBytes).
    constexpr size_t kRecordBytes = 16 * 1024;
    constexpr size_t kFlushBytes = 256 * 1024;
    const auto put = [&](const void* pData, size_t nLength) {
        size_t nWritten = 0;
        if (nLength == 0) return true;
        if (SSL_write_ex(m_pSsl.get(), pData, nLength, &nWritten) != 1 || nWritten != nLength) {
            ERR_clear_error();
            LogMessage(0x0B, "CNetworkManager::Write SSL_write Failed!");
            return false;
        }
        return m_out.Pending() < kFlushBytes || FlushLocked(lock, SendLimitMs(m_fd));
    };
    m_aGather.clear();
    bool bOk = true;
    for (size_t nIndex = 0; nIndex < nPieces && bOk; ++nIndex) {
        const auto* p = static_cast<const uint8_t*>(pPieces[nIndex].pBytes);
        size_t nLength = pPieces[nIndex].nLength;
        // Fill the gathered record up, from the front of this piece.
        const size_t nTake = std::min(nLength, kRecordBytes - m_aGather.size());
        if (nLength < kRecordBytes || !m_aGather.empty()) {
            m_aGather.insert(m_aGather.end(), p, p + nTake);
            p += nTake;
            nLength -= nTake;
        }
        if (m_aGather.size() == kRecordBytes || (nLength != 0 && !m_aGather.empty())) {
            bOk = put(m_aGather.data(), m_aGather.size());
            m_aGather.clear();
        }
        if (bOk && nLength >= kRecordBytes) {
            bOk = put(p, nLength);
        } else if (bOk && nLength != 0) {
            m_aGather.insert(m_aGather.end(), p, p + nLength);
        }
    }
    if (bOk && !m_aGather.empty()) bOk = put(m_aGather.data(), m_aGather.size());
    if (!bOk || !FlushLocked(lock, SendLimitMs(m_fd))) {
        LogMessage(0x0B, "CNetworkManager::Write send Failed! %X", static_cast<unsigned>(errno));
        return false;
    }
    return true;
}

size_t CTlsSession::TakePrefix(void* pBuffer, size_t nMax) {
    const size_t n = std::min(nMax, m_strPrefix.size() - m_nPrefixUsed);
    std::memcpy(pBuffer, m_strPrefix.data() + m_nPrefixUsed, n);
    m_nPrefixUsed += n;
    return n;
}

void CTlsSession::Negotiate() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings.ulHandshakeMs);
    std::string strFirst;
    if (!ReadUntil(m_fd, strFirst, PACKET_HEADER_SIZE, deadline)) {
        Decide(EState::Failed);
        return;
    }
    if (IsHeaderOnly(strFirst, PType_StartTls) && m_pConfig) {
        if (!SendHeaderOnly(m_fd, PType_StartTlsResp) ||
            !Handshake(static_cast<SSL_CTX*>(m_pConfig->Context()), true, deadline)) {
            LogMessage(kLevel, "CTlsSession::Negotiate Handshake with a client Failed!");
            Decide(EState::Failed);
            return;
        }
        Decide(EState::Encrypted);
        return;
    }
    if (m_bRequired) {
        LogMessage(kLevel, "CTlsSession::Negotiate Refused a client without encryption (Require encryption is on)");
        SendHeaderOnly(m_fd, PType_ConnReject);
        Decide(EState::Failed);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_strPrefix = std::move(strFirst);
        m_nPrefixUsed = 0;
    }
    Decide(EState::Plain);
}

std::optional<bool> CTlsSession::Read(void* pBuffer, size_t nLength) {
    auto* p = static_cast<uint8_t*>(pBuffer);
    size_t nDone = 0;
    while (nDone < nLength) {
        const auto n = ReadSome(p + nDone, nLength - nDone);
        if (!n) {
            // Plain from here on: the rest comes the usual way.
            if (nDone == 0) return std::nullopt;
            if (!CNetworkManager::Read(m_fd, p + nDone, nLength - nDone)) return false;
            return true;
        }
        if (*n == 0) return false;
        nDone += *n;
    }
    return true;
}

std::optional<size_t> CTlsSession::ReadSome(void* pBuffer, size_t nMax) {
    if (State() == EState::Pending) Negotiate();
    std::unique_lock lock(m_mutex);
    if (m_eState == EState::Plain) {
        const size_t n = TakePrefix(pBuffer, nMax);
        if (m_nPrefixUsed == m_strPrefix.size()) {
            lock.unlock();
            // Nothing of its own left: the socket is a plain one again.
            Erase(m_fd, this);
        }
        if (n == 0) return std::nullopt;
        return n;
    }
    if (m_eState != EState::Encrypted) return size_t{0};
    auto* p = static_cast<uint8_t*>(pBuffer);
    size_t nDone = 0;
    for (;;) {
        size_t nRead = 0;
        const int nResult = SSL_read_ex(m_pSsl.get(), p + nDone, nMax - nDone, &nRead);
        if (nResult == 1) {
            // A record at a time: take the others that have come as well.
            nDone += nRead;
            if (nDone < nMax) continue;
            return nDone;
        }
        const int nError = SSL_get_error(m_pSsl.get(), nResult);
        if (nDone != 0) {
            ERR_clear_error();
            return nDone;
        }
        // What a read had to answer (an alert, a key update) goes out as far as it fits.
        if (!TryFlushLocked()) return size_t{0};
        if (nError != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            LogMessage(0x0B, "CNetworkManager::Read SSL_read Failed! %X", static_cast<unsigned>(nError));
            return size_t{0};
        }
        lock.unlock();
        const bool bReady = WaitFor(m_fd, POLLIN, -1);
        lock.lock();
        if (!bReady) return size_t{0};
    }
}

}  // namespace

// ---- Public functions ------------------------------------------------------------------

std::optional<ETlsMode> ParseTlsMode(std::string_view strText) {
    if (strText == "off") return ETlsMode::Off;
    if (strText == "on") return ETlsMode::On;
    if (strText == "required") return ETlsMode::Required;
    return std::nullopt;
}

std::optional<TLS_IDENTITY> MakeTlsIdentity(std::string_view strCommonName) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pKey(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> pCert(X509_new());
    if (!pKey || !pCert) return std::nullopt;
    unsigned char aSerial[16];
    if (RAND_bytes(aSerial, sizeof aSerial) != 1) return std::nullopt;
    aSerial[0] &= 0x7F;  // a positive serial
    BIGNUM* pSerial = BN_bin2bn(aSerial, sizeof aSerial, nullptr);
    const bool bSerial = pSerial && BN_to_ASN1_INTEGER(pSerial, X509_get_serialNumber(pCert.get()));
    BN_free(pSerial);
    const std::string strName(strCommonName.empty() ? std::string_view("Orvex") : strCommonName);
    X509_NAME* pName = X509_get_subject_name(pCert.get());
    const bool bOk =
        bSerial && X509_set_version(pCert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(pCert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(pCert.get()), 10L * 365 * 24 * 3600) != nullptr &&
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(strName.c_str()),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(pCert.get(), pName) == 1 && X509_set_pubkey(pCert.get(), pKey.get()) == 1 &&
        X509_sign(pCert.get(), pKey.get(), EVP_sha256()) > 0;
    if (!bOk) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<BIO, BioFree> pKeyOut(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> pCertOut(BIO_new(BIO_s_mem()));
    if (!pKeyOut || !pCertOut ||
        PEM_write_bio_PrivateKey(pKeyOut.get(), pKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(pCertOut.get(), pCert.get()) != 1)
        return std::nullopt;
    TLS_IDENTITY identity;
    char* pData = nullptr;
    long n = BIO_get_mem_data(pKeyOut.get(), &pData);
    identity.strKeyPem.assign(pData, static_cast<size_t>(n));
    OPENSSL_cleanse(pData, static_cast<size_t>(n));
    n = BIO_get_mem_data(pCertOut.get(), &pData);
    identity.strCertPem.assign(pData, static_cast<size_t>(n));
    return identity;
}

std::string CertificateFingerprint(std::string_view strCertPem) {
    std::unique_ptr<BIO, BioFree> pIn(BIO_new_mem_buf(strCertPem.data(), static_cast<int>(strCertPem.size())));
    if (!pIn) return {};
    std::unique_ptr<X509, X509Free> pCert(PEM_read_bio_X509(pIn.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return FingerprintOf(pCert.get());
}

std::string NormaliseFingerprint(std::string_view strText) {
    if (strText.size() >= 7 && (strText.substr(0, 7) == "SHA256:" || strText.substr(0, 7) == "sha256:"))
        strText.remove_prefix(7);
    std::vector<unsigned char> aBytes;
    int nHigh = -1;
    bool bAfterColon = true;  // no colon first, none twice
    for (const char c : strText) {
        if (c == ':') {
            if (nHigh >= 0 || bAfterColon) return {};
            bAfterColon = true;
            continue;
        }
        bAfterColon = false;
        int nValue;
        if (c >= '0' && c <= '9')
            nValue = c - '0';
        else if (c >= 'a' && c <= 'f')
            nValue = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nValue = c - 'A' + 10;
        else
            return {};
        if (nHigh < 0) {
            nHigh = nValue;
        } else {
            aBytes.push_back(static_cast<unsigned char>(nHigh << 4 | nValue));
            nHigh = -1;
        }
    }
    if (nHigh >= 0 || (bAfterColon && !strText.empty()) || aBytes.size() != 32) return {};
    return HexPairs(aBytes.data(), static_cast<unsigned>(aBytes.size()));
}

std::shared_ptr<CTlsServerConfig> CTlsServerConfig::Create(const TLS_IDENTITY& identity) {
    std::shared_ptr<CTlsServerConfig> pConfig(new CTlsServerConfig);
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    if (!pContext) return nullptr;
    pConfig->m_pContext = pContext;
    std::unique_ptr<BIO, BioFree> pKeyIn(
        BIO_new_mem_buf(identity.strKeyPem.data(), static_cast<int>(identity.strKeyPem.size())));
    std::unique_ptr<BIO, BioFree> pCertIn(
        BIO_new_mem_buf(identity.strCertPem.data(), static_cast<int>(identity.strCertPem.size())));
    if (!pKeyIn || !pCertIn) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> pKey(PEM_read_bio_PrivateKey(pKeyIn.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509, X509Free> pCert(PEM_read_bio_X509(pCertIn.get(), nullptr, nullptr, nullptr));
    const bool bOk = pKey && pCert && SSL_CTX_set_min_proto_version(pContext, TLS1_3_VERSION) == 1 &&
                     SSL_CTX_use_certificate(pContext, pCert.get()) == 1 &&
                     SSL_CTX_use_PrivateKey(pContext, pKey.get()) == 1 && SSL_CTX_check_private_key(pContext) == 1;
    ERR_clear_error();
    if (!bOk) return nullptr;
    // No resumption: every connection shows the certificate, and no tickets
    // arrive for a client to read between packets.
    SSL_CTX_set_num_tickets(pContext, 0);
    SSL_CTX_set_ciphersuites(pContext, kCipherSuites);
    SSL_CTX_set_options(pContext, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(pContext, SSL_SESS_CACHE_OFF);
    pConfig->m_strFingerprint = FingerprintOf(pCert.get());
    return pConfig;
}

CTlsServerConfig::~CTlsServerConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(m_pContext)); }

void ExpectTlsClient(SOCKET s, std::shared_ptr<CTlsServerConfig> pConfig, bool bRequired, const TLS_TIMINGS& timings) {
    auto pSession = std::make_shared<CTlsSession>(s);
    pSession->SetPending(std::move(pConfig), bRequired, timings);
    Insert(s, std::move(pSession));
}

TLS_CLIENT_RESULT StartTlsClient(SOCKET s, const TLS_TIMINGS& timings, const std::function<bool()>& pfnAllowPlain,
                                 const std::function<bool(const std::string& strFingerprint)>& pfnTrust) {
    TLS_CLIENT_RESULT result;
    if (!SendHeaderOnly(s, PType_StartTls)) return result;
    std::string strAnswer;
    const auto answerDeadline = Clock::now() + std::chrono::milliseconds(timings.ulAnswerMs);
    if (!ReadUntil(s, strAnswer, PACKET_HEADER_SIZE, answerDeadline)) return result;
    if (!IsHeaderOnly(strAnswer, PType_StartTlsResp)) {
        if (!pfnAllowPlain || !pfnAllowPlain()) {
            result.eOutcome = ETlsClientOutcome::NoTls;
            return result;
        }
        if (!strAnswer.empty()) {
            auto pSession = std::make_shared<CTlsSession>(s);
            pSession->SetPlain(std::move(strAnswer));
            Insert(s, std::move(pSession));
        }
        result.eOutcome = ETlsClientOutcome::Plain;
        return result;
    }
    auto pSession = std::make_shared<CTlsSession>(s);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timings.ulHandshakeMs);
    if (!pSession->Handshake(ClientContext(), false, deadline)) return result;
    result.strFingerprint = FingerprintOf(pSession->PeerCertificate());
    if (result.strFingerprint.empty() || !pfnTrust || !pfnTrust(result.strFingerprint)) {
        result.eOutcome = ETlsClientOutcome::Untrusted;
        return result;
    }
    pSession->SetEncrypted();
    Insert(s, std::move(pSession));
    result.eOutcome = ETlsClientOutcome::Encrypted;
    return result;
}

bool IsTlsEncrypted(SOCKET s) {
    const auto pSession = Find(s);
    return pSession && pSession->State() == CTlsSession::EState::Encrypted;
}

namespace tls {

std::optional<bool> Write(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces) {
    const auto pSession = Find(s);
    if (!pSession) return std::nullopt;
    return pSession->Write(pPieces, nPieces);
}

std::optional<bool> Read(SOCKET s, void* pBuffer, size_t nLength) {
    const auto pSession = Find(s);
    if (!pSession) return std::nullopt;
    return pSession->Read(pBuffer, nLength);
}

std::optional<size_t> ReadSome(SOCKET s, void* pBuffer, size_t nMax) {
    const auto pSession = Find(s);
    if (!pSession) return std::nullopt;
    return pSession->ReadSome(pBuffer, nMax);
}

void Forget(SOCKET s) {
    if (g_nSessions.load(std::memory_order_acquire) != 0) Erase(s);
}

}  // namespace tls

}  // namespace orvex
