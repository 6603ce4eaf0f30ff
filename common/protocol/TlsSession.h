#pragma once
// TLS 1.3 (OpenSSL) on one connected socket, below the packet layer: the
// connection manager routes Write/Read/ReadSome of a socket that has a session
// through it, so everything above sees the same packets as on a plain socket.
//
// How peers agree: the client's first packet is START_TLS; a server with
// encryption on answers START_TLS_RESP and both run the handshake, the server
// in the TLS server role also on a call-back connection. A server that does
// not know the type leaves it unanswered (its engine ignores unknown types),
// and the client goes on in the clear only when its policy allows.
//
// Identity: the server's own key and self-signed certificate; the client
// checks the certificate's SHA-256 fingerprint against what its owner pinned,
// after the handshake and before any packet of its own goes out.
//
// Threads: one reader and any number of serialised writers per socket, as on
// a plain socket. OpenSSL calls on one session are serialised by the session's
// lock, which is never held while waiting for the socket; the socket is
// non-blocking once encrypted, and the waits honour SO_SNDTIMEO (a send that
// makes no progress for that long fails) and wake when the socket is shut down.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/NetworkManager.h"

namespace orvex {

enum class ETlsMode { Off, On, Required };

// "off", "on", "required"; nullopt for anything else.
std::optional<ETlsMode> ParseTlsMode(std::string_view strText);

// The server's key and certificate, PEM.
struct TLS_IDENTITY {
    std::string strKeyPem;
    std::string strCertPem;
};

// A fresh P-256 key and a self-signed certificate for it (ten years), named
// strCommonName. nullopt when OpenSSL fails.
std::optional<TLS_IDENTITY> MakeTlsIdentity(std::string_view strCommonName);

// "SHA256:" and the certificate's DER digest as 32 colon-separated hex pairs
// (upper case); empty for a PEM that does not parse.
std::string CertificateFingerprint(std::string_view strCertPem);
// The same written as the user may type it: case, colons and the "SHA256:"
// prefix are optional. Empty when it is not 32 bytes of hex.
std::string NormaliseFingerprint(std::string_view strText);

// The server side's configuration, shared by all its connections.
class CTlsServerConfig {
public:
    // nullptr when the identity does not load.
    static std::shared_ptr<CTlsServerConfig> Create(const TLS_IDENTITY& identity);
    ~CTlsServerConfig();
    CTlsServerConfig(const CTlsServerConfig&) = delete;
    CTlsServerConfig& operator=(const CTlsServerConfig&) = delete;

    const std::string& Fingerprint() const { return m_strFingerprint; }
    void* Context() const { return m_pContext; }  // SSL_CTX*

private:
    CTlsServerConfig() = default;
    void* m_pContext = nullptr;
    std::string m_strFingerprint;
};

struct TLS_TIMINGS {
    // How long a server waits for a new connection's first packet, and either
    // side for the whole handshake. A stalled peer fails the connection then.
    uint32_t ulHandshakeMs = 10000;
    // How long a client waits for START_TLS_RESP before taking the server for
    // one that does not know encryption.
    uint32_t ulAnswerMs = 3000;
};

// Server side: the next read on s decides. A first packet START_TLS is
// answered and the handshake run; any other first packet (or none within
// ulHandshakeMs) is, when bRequired, refused with CONNECT_REJECT_IND and a log
// line, otherwise handed on and the connection stays plain. Until that is
// decided, writes on s wait. pConfig null with bRequired: every client is
// refused (no identity to offer). Call before any thread reads or writes s.
void ExpectTlsClient(SOCKET s, std::shared_ptr<CTlsServerConfig> pConfig, bool bRequired,
                     const TLS_TIMINGS& timings);

enum class ETlsClientOutcome {
    Encrypted,   // handshake done and the owner trusted the fingerprint
    Plain,       // the server did not answer or refused before TLS; go on in the clear
    NoTls,       // as Plain, but the policy does not allow it
    Untrusted,   // the owner refused the fingerprint; nothing was sent
    Failed,      // the handshake failed or stalled
};

struct TLS_CLIENT_RESULT {
    ETlsClientOutcome eOutcome = ETlsClientOutcome::Failed;
    std::string strFingerprint;  // the server's, once the handshake is done
};

// Client side, on a connected socket nothing was sent on yet; blocks for at
// most ulAnswerMs + ulHandshakeMs. pfnAllowPlain is asked whether to go on in
// the clear when the server shows no TLS; pfnTrust whether the server's
// fingerprint is to be trusted. On Encrypted the socket's reads and writes
// are encrypted from then on; on Plain whatever the server sent instead of an
// answer is read first. On the other outcomes the caller closes s.
TLS_CLIENT_RESULT StartTlsClient(SOCKET s, const TLS_TIMINGS& timings, const std::function<bool()>& pfnAllowPlain,
                                 const std::function<bool(const std::string& strFingerprint)>& pfnTrust);

// True when s has an encrypted session.
bool IsTlsEncrypted(SOCKET s);

}  // namespace orvex
