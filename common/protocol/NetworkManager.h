#pragma once
// The only code that touches sockets: listening, accepting, connecting, whole-
// buffer writes and reads, and the peer's address. It knows nothing of packets
// and keeps no table of sockets; it never closes a socket it handed out.
//
// Sockets are plain blocking TCP stream sockets of either family, created
// close-on-exec. Addresses are shown, matched and stored as AddressText.h
// writes them: an IPv4 peer reaching a dual-stack listener is an IPv4 address.
// A socket given a TLS session (TlsSession.h) keeps these calls' contracts;
// its bytes are encrypted below them.
// Every failure is a return value plus one log line at level 0x0B, which the
// log's component mask never writes to the file; callers log their own lines.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvex {

// A connection is named everywhere by its socket value. On Linux that is the
// file descriptor; the invalid socket is all ones (-1), as on the platforms
// whose socket type is an unsigned handle.
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// One piece of bytes to write, kept where it lies.
struct WRITE_PIECE {
    const void* pBytes;
    size_t nLength;
};

// How a connect attempt ended, for the words a user is shown.
enum class EConnectResult { Connected, Refused, NoSuchHost, Unreachable, TimedOut, Cancelled, Failed };

// The limits of one connect attempt. ulTimeoutMs 0: as long as the system
// tries. pbCancel, when given, is a flag another thread sets to end the
// attempt early (it is looked at every few milliseconds).
struct CONNECT_LIMITS {
    uint32_t ulTimeoutMs = 0;
    const std::atomic<bool>* pbCancel = nullptr;
};

// Room, in UTF-16 code units, of the caller's buffer for GetPeerAddress.
constexpr size_t PEER_ADDRESS_UNITS = 260;

class CNetworkManager {
public:
    // Stores nPort in m_nPort and sets m_bInitialized. There is no sockets
    // library to start here, so construction always succeeds (IsStarted).
    explicit CNetworkManager(int32_t nPort);

    // The result the owner keeps as its network-ready flag.
    bool IsStarted() const { return m_bStarted; }

    // Class-wide, shared by every user in the process. m_nPort is the port
    // WaitForConnection listens on (low 16 bits; 0 lets the system choose).
    static inline std::atomic<int32_t> m_nPort{0};
    // WaitForConnection and CreateConnection refuse to run while it is 0.
    static inline std::atomic<int32_t> m_bInitialized{0};

    // A listening socket bound to every local address of both families on
    // m_nPort (one IPv6 socket taking IPv4 connections too; IPv4 alone where
    // the system has no IPv6), or 0 on failure (0, not INVALID_SOCKET; a socket is never 0 here). A port another
    // socket listens on or is bound to makes it fail; connections of an earlier
    // run lingering in TIME_WAIT do not. Blocks only for the system calls.
    static SOCKET WaitForConnection();

    // One blocking accept on a listening socket; the connected socket or
    // INVALID_SOCKET. Shutting the listening socket down wakes it with a failure.
    static SOCKET AcceptConnection(SOCKET listener);

    // Resolves pszHost (a name, a dotted IPv4 address or an IPv6 literal, bare
    // or in brackets) for either family and connects, blocking, to the first
    // address that answers. The addresses are tried in the system's order with
    // the families taking turns; one that has not answered within a quarter
    // of a second gets the next one tried beside it (the first to connect wins,
    // the rest are closed). The connected socket or INVALID_SOCKET; on failure
    // no socket is left open.
    static SOCKET CreateConnection(const char16_t* pszHost, int32_t nPort);
    // The same within limits; *peResult (when given) says how it ended. Both
    // limits cover the name lookup too: a lookup still running when the time
    // is up or the flag is set is abandoned (NameResolver.h).
    static SOCKET CreateConnection(const char16_t* pszHost, int32_t nPort, const CONNECT_LIMITS& limits,
                                   EConnectResult* peResult);

    // Sends the whole buffer; true only when every byte went out. A send that
    // the system cuts short (a signal, a full buffer) is continued until the
    // buffer is gone, so that the peer never sees part of a packet followed by
    // another packet. Never raises SIGPIPE. Callers that share a socket between
    // threads serialise their writes (CProtocol does).
    static bool Write(SOCKET s, const void* pBuffer, size_t nLength);
    // The same for a packet given in two pieces (a header and a body kept
    // elsewhere): both go out as one stream of bytes without being copied together.
    static bool Write(SOCKET s, const void* pHead, size_t nHead, const void* pBody, size_t nBody);
    // The same for any number of pieces (several packets at once, each in pieces).
    static bool Write(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces);

    // Receives exactly nLength bytes, however the network splits them. False when
    // the peer closed the connection or it failed; the bytes read so far are lost.
    static bool Read(SOCKET s, void* pBuffer, size_t nLength);
    // Receives what has arrived, between 1 and nMax bytes (blocking until
    // there is something); 0 when the peer closed the connection or it failed.
    static size_t ReadSome(SOCKET s, void* pBuffer, size_t nMax);

    // The peer's address (dotted decimal for IPv4, mapped ones included; the
    // shortest form for IPv6), written zero-terminated into a buffer of
    // PEER_ADDRESS_UNITS code units; false when the socket has no peer.
    static bool GetPeerAddress(SOCKET s, char16_t* pszAddress);

    // The local port a socket is bound to, or 0 (for listeners on port 0).
    static int32_t GetLocalPort(SOCKET s);

    // A blocking send that makes no progress for ulMs fails (EAGAIN); 0: no limit.
    static bool SetSendTimeout(SOCKET s, uint32_t ulMs);

    // Ends reading and writing at once: a blocked accept, send or receive on
    // the socket in another thread returns with a failure. The descriptor
    // stays open, so its number cannot be reused while that thread holds it.
    static void Shutdown(SOCKET s);
    // Releases the descriptor; only once no thread uses the socket any more.
    static void Close(SOCKET s);

private:
    bool m_bStarted = true;
};

}  // namespace orvex
