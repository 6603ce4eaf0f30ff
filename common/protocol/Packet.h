#pragma once
// The wire format between server and client: the packet header, every type
// code, every payload field's offset and width, the device-details record,
// device states and status values. Nothing else in the tree may restate these.
//
// Every integer on the wire is little-endian and unaligned. Packets are read and
// written with ByteOrder.h at the offsets below (offsets count from the first
// byte of the packet, so payloads start at 8). DEVICE_DETAILS is the one record
// whose in-memory bytes are the wire bytes; it is a packed structure, checked
// field by field below.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

static_assert(std::endian::native == std::endian::little,
              "DEVICE_DETAILS is sent as its in-memory bytes, which are little-endian only here");

// ---- Header -----------------------------------------------------------------

#pragma pack(push, 1)
struct PACKET_HEADER {
    uint32_t ulPacketSize;  // whole packet, header included
    uint32_t ulPacketType;
};
#pragma pack(pop)
static_assert(sizeof(PACKET_HEADER) == 8);
static_assert(offsetof(PACKET_HEADER, ulPacketSize) == 0);
static_assert(offsetof(PACKET_HEADER, ulPacketType) == 4);

constexpr uint32_t PACKET_HEADER_SIZE = 8;
constexpr uint32_t PACKET_OFS_SIZE = 0;
constexpr uint32_t PACKET_OFS_TYPE = 4;
constexpr uint32_t PACKET_OFS_PAYLOAD = 8;

// ---- Type codes ---------------------------------------------------------------

enum PacketType : uint32_t {
    PType_Ping = 0,
    PType_PingResp = 1,
    PType_GetDevList = 2,
    PType_DevListResp = 3,
    PType_Connect = 4,
    PType_ConnectResp = 5,
    PType_Disconnect = 6,
    PType_DisconnectResp = 7,
    PType_Urb = 8,
    PType_DeviceReset = 9,
    PType_DeviceResetResp = 10,
    PType_NetworkError = 11,  // never on the wire: the engine's own event
    PType_DeviceStateChange = 12,
    PType_ConnectionClose = 13,  // never on the wire: the engine's own event
    PType_ConnReject = 14,
    PType_AuthRequest = 15,
    PType_AuthResp = 16,
    PType_StartTls = 17,      // never reaches an engine: the connection manager's own
    PType_StartTlsResp = 18,  // never reaches an engine: the connection manager's own
    // Resuming attaches across a lost connection; see "Resume" below.
    PType_ResumeHello = 19,
    PType_ResumeHelloResp = 20,
    PType_SessionToken = 21,
    PType_ResumeReq = 22,
    PType_ResumeResp = 23,
    PType_SessionAck = 24,
};
constexpr uint32_t PType_Last = PType_SessionAck;

// The message's name in log lines ("PING", "CONNECT_REQ", ...), "UNKNOWN_CMD" above the last.
const char* PacketTypeName(uint32_t ulType);
// The other name one program's log uses for the code ("PING RESP",
// "GET_DEV_LIST", ...), or the name itself where there is none.
const char* PacketTypeAlsoLoggedAs(uint32_t ulType);
constexpr const char* UNKNOWN_PACKET_TYPE_NAME = "UNKNOWN_CMD";

// ---- Packet sizes and payload fields --------------------------------------------

// PING, PING_RESP, GET_DEVLIST_REQ, CONNECT_REJECT_IND: header only.
constexpr uint32_t PING_SIZE = 8;
constexpr uint32_t PING_RESP_SIZE = 8;
constexpr uint32_t GET_DEVLIST_REQ_SIZE = 8;
constexpr uint32_t CONNECT_REJECT_IND_SIZE = 8;

// GET_DEVLIST_RESP: count, then count records back to back.
constexpr uint32_t DEVLIST_OFS_COUNT = 8;     // 1: uchDeviceCount
constexpr uint32_t DEVLIST_OFS_RECORDS = 9;   // 3139 x count
constexpr uint32_t DEVLIST_RESP_MIN_SIZE = 9;

// CONNECT_REQ
constexpr uint32_t CONNECT_REQ_SIZE = 13;
constexpr uint32_t CONNECT_REQ_OFS_DEVICE_ID = 8;        // 1
constexpr uint32_t CONNECT_REQ_OFS_CLIENT_PLATFORM = 9;  // 4: ulClientPlatform
constexpr uint32_t CLIENT_PLATFORM_32 = 0;  // client uses the 32-bit URB layout
constexpr uint32_t CLIENT_PLATFORM_64 = 1;  // what this system's client always sends

// CONNECT_RESP
constexpr uint32_t CONNECT_RESP_SIZE = 10;
constexpr uint32_t CONNECT_RESP_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t CONNECT_RESP_OFS_STATUS = 9;     // 1
enum ConnectStatus : uint8_t {
    ConnectStatus_Attached = 0,
    ConnectStatus_InvalidRequest = 1,  // payload shorter than 5 bytes
    ConnectStatus_InUse = 2,           // another client holds the device
    ConnectStatus_NoDevice = 3,        // no shared device with this identifier
};

// DISCONNECT_REQ: the reserved word is zero.
constexpr uint32_t DISCONNECT_REQ_SIZE = 13;
constexpr uint32_t DISCONNECT_REQ_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t DISCONNECT_REQ_OFS_RESERVED = 9;   // 4

// DISCONNECT_RESP: status is always 0.
constexpr uint32_t DISCONNECT_RESP_SIZE = 10;
constexpr uint32_t DISCONNECT_RESP_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t DISCONNECT_RESP_OFS_STATUS = 9;     // 1

// URB_REQ: ulUrbSize equals ulPacketSize - 13 and the URB packet's own length word.
constexpr uint32_t URB_REQ_HEADER_SIZE = 13;
constexpr uint32_t URB_REQ_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t URB_REQ_OFS_URB_SIZE = 9;   // 4: ulUrbSize
constexpr uint32_t URB_REQ_OFS_URB = 13;       // ulUrbSize
constexpr uint32_t UrbReqSize(uint32_t ulUrbSize) { return URB_REQ_HEADER_SIZE + ulUrbSize; }

// DEVICE_RESET: at least the device identifier.
constexpr uint32_t DEVICE_RESET_MIN_SIZE = 9;
constexpr uint32_t DEVICE_RESET_OFS_DEVICE_ID = 8;  // 1

// DEVICE_STATE_CHANGE: a record follows only for DevState_Shared.
constexpr uint32_t DEVICE_STATE_CHANGE_SIZE = 13;
constexpr uint32_t DEVICE_STATE_CHANGE_WITH_RECORD_SIZE = 3152;  // 13 + DEVICE_DETAILS
constexpr uint32_t STATE_CHANGE_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t STATE_CHANGE_OFS_STATE = 9;      // 4: eDevState
constexpr uint32_t STATE_CHANGE_OFS_RECORD = 13;    // 3139

// AUTH_REQUEST: 20 UTF-16LE code units, zero-terminated and zero-filled.
constexpr uint32_t AUTH_REQUEST_SIZE = 48;
constexpr uint32_t AUTH_REQUEST_OFS_PASSWORD = 8;  // 40: szPassword
constexpr uint32_t AUTH_PASSWORD_UNITS = 20;
constexpr uint32_t AUTH_PASSWORD_BYTES = AUTH_PASSWORD_UNITS * 2;

// START_TLS, START_TLS_RESP: header only. START_TLS is the client's first
// packet when it wants encryption (on a call-back connection too); a server
// with encryption on answers START_TLS_RESP and both run a TLS 1.3 handshake
// on the connection, the server in the TLS server role, with every later byte
// inside TLS records. A server without it leaves START_TLS unanswered (an
// unknown type). A server that requires encryption answers any other first
// packet with CONNECT_REJECT_IND and closes.
constexpr uint32_t START_TLS_SIZE = 8;
constexpr uint32_t START_TLS_RESP_SIZE = 8;

// AUTH_RESP
constexpr uint32_t AUTH_RESP_SIZE = 9;
constexpr uint32_t AUTH_RESP_OFS_STATUS = 8;  // 1
enum AuthStatus : uint8_t {
    AuthStatus_Accepted = 0,
    AuthStatus_WrongPassword = 4,
};

// ---- Resume ------------------------------------------------------------------------
//
// Agreement: a client that can resume sends RESUME_HELLO on a new connection
// right after its password was accepted, before any other request, and goes
// on at once, without waiting. A server that can resume answers
// RESUME_HELLO_RESP before it answers anything sent after the hello (a server
// answers one connection's packets in order); a server that cannot ignores
// the unknown type, and the client, having seen any other answer first, keeps
// to the plain protocol on that connection.
//
// On a connection where both agreed, each successful CONNECT_RESP is followed
// by SESSION_TOKEN: a random token naming that attach (a session). From then
// on the URB_REQs of the device are numbered by the order they are sent in,
// from 1, separately in each direction (the packets themselves carry no
// number: the stream's order gives it, so numbering costs no bytes on the
// wire). Each side keeps what it sent until the peer's SESSION_ACK, which
// carries the count of URB_REQs received, lets it go.
//
// When the connection is lost, the server holds the device for the session
// up to the grace period. The client connects anew, says hello, authenticates
// and sends RESUME_REQ with the token, the count of completions it received
// and the count of requests it sent. The server answers RESUME_RESP with its
// count of requests received and a fresh token (a token serves one
// connection only), then sends the completions after the client's count; the
// client re-sends the requests after the server's count. A refused resume
// (wrong, used or expired token, another address family, completions no
// longer kept) leaves both sides to today's handling of a lost connection.

constexpr uint32_t RESUME_VERSION = 1;
constexpr uint32_t SESSION_TOKEN_BYTES = 16;

// RESUME_HELLO: the newest resume version the client speaks.
constexpr uint32_t RESUME_HELLO_SIZE = 12;
constexpr uint32_t RESUME_HELLO_OFS_VERSION = 8;  // 4

// RESUME_HELLO_RESP: the version both will use (0: none, plain protocol) and
// how long the server holds a lost session.
constexpr uint32_t RESUME_HELLO_RESP_SIZE = 16;
constexpr uint32_t RESUME_HELLO_RESP_OFS_VERSION = 8;   // 4
constexpr uint32_t RESUME_HELLO_RESP_OFS_GRACE_MS = 12;  // 4

// SESSION_TOKEN
constexpr uint32_t SESSION_TOKEN_SIZE = 25;
constexpr uint32_t SESSION_TOKEN_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t SESSION_TOKEN_OFS_TOKEN = 9;      // 16

// RESUME_REQ: counts of the session's URB_REQs the client received and sent.
constexpr uint32_t RESUME_REQ_SIZE = 41;
constexpr uint32_t RESUME_REQ_OFS_DEVICE_ID = 8;   // 1
constexpr uint32_t RESUME_REQ_OFS_TOKEN = 9;       // 16
constexpr uint32_t RESUME_REQ_OFS_RECEIVED = 25;   // 8
constexpr uint32_t RESUME_REQ_OFS_SENT = 33;       // 8

// RESUME_RESP: the server's count of requests received and the next token,
// both meaningful only with ResumeStatus_Resumed.
constexpr uint32_t RESUME_RESP_SIZE = 34;
constexpr uint32_t RESUME_RESP_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t RESUME_RESP_OFS_STATUS = 9;     // 1
constexpr uint32_t RESUME_RESP_OFS_RECEIVED = 10;  // 8
constexpr uint32_t RESUME_RESP_OFS_TOKEN = 18;     // 16
enum ResumeStatus : uint8_t {
    ResumeStatus_Resumed = 0,
    ResumeStatus_Refused = 1,      // no such session, wrong or used token, other address family
    ResumeStatus_Expired = 2,      // the grace period is over
    ResumeStatus_NotKept = 3,      // completions the client lacks are no longer kept
    ResumeStatus_NotAllowed = 4,   // the connection has not authenticated or did not agree
};

// SESSION_ACK: the count of the device's URB_REQs received in this session.
constexpr uint32_t SESSION_ACK_SIZE = 17;
constexpr uint32_t SESSION_ACK_OFS_DEVICE_ID = 8;  // 1
constexpr uint32_t SESSION_ACK_OFS_RECEIVED = 9;   // 8

// ---- Device states (eDevState) ---------------------------------------------------

enum DevState : uint32_t {
    DevState_Available = 2,
    DevState_InUse = 3,
    DevState_Shared = 5,  // the only state whose DEVICE_STATE_CHANGE carries a record
    DevState_Unshared = 6,
    // The client's own, never on the wire.
    DevState_ServerLost = 7,
    DevState_Rejected = 8,
    // The connection was lost; the attaches wait while the client reconnects
    // to resume them (the devices stay plugged in).
    DevState_Reconnecting = 9,
    // Reconnected: every attach that waited has resumed.
    DevState_Resumed = 10,
};

// ---- DEVICE_DETAILS -------------------------------------------------------------

constexpr uint32_t MAX_DEVICES = 127;
constexpr size_t DEVICE_DETAILS_STRING_UNITS = 260;

#pragma pack(push, 1)
// One USB device: the same 3139 bytes in memory, in the settings cache and on the
// wire. The text fields are UTF-16 multi-strings or strings that sit at odd
// offsets: read and write them with the helpers below, never through a
// char16_t pointer (it would be misaligned).
struct DEVICE_DETAILS {
    uint32_t bAvailable;          // 1 = no client attached
    uint32_t bAutoShare;
    uint32_t bDenySharing;
    uint32_t bInactivityTimeout;
    uint16_t usTimeoutMinutes;
    uint8_t uchDeviceId;
    char16_t szHardwareId[DEVICE_DETAILS_STRING_UNITS];    // multi-string
    char16_t szCompatibleId[DEVICE_DETAILS_STRING_UNITS];  // multi-string
    char16_t szDeviceDesc[DEVICE_DETAILS_STRING_UNITS];    // " - " and the location when known
    char16_t szPdoName[DEVICE_DETAILS_STRING_UNITS];
    char16_t szInstanceId[DEVICE_DETAILS_STRING_UNITS];
    char16_t szNickName[DEVICE_DETAILS_STRING_UNITS];      // empty if none
};
#pragma pack(pop)

constexpr uint32_t DEVICE_DETAILS_SIZE = 3139;
static_assert(sizeof(DEVICE_DETAILS) == DEVICE_DETAILS_SIZE);
static_assert(alignof(DEVICE_DETAILS) == 1);
static_assert(offsetof(DEVICE_DETAILS, bAvailable) == 0);
static_assert(offsetof(DEVICE_DETAILS, bAutoShare) == 4);
static_assert(offsetof(DEVICE_DETAILS, bDenySharing) == 8);
static_assert(offsetof(DEVICE_DETAILS, bInactivityTimeout) == 12);
static_assert(offsetof(DEVICE_DETAILS, usTimeoutMinutes) == 16);
static_assert(offsetof(DEVICE_DETAILS, uchDeviceId) == 18);
static_assert(offsetof(DEVICE_DETAILS, szHardwareId) == 19);
static_assert(offsetof(DEVICE_DETAILS, szCompatibleId) == 539);
static_assert(offsetof(DEVICE_DETAILS, szDeviceDesc) == 1059);
static_assert(offsetof(DEVICE_DETAILS, szPdoName) == 1579);
static_assert(offsetof(DEVICE_DETAILS, szInstanceId) == 2099);
static_assert(offsetof(DEVICE_DETAILS, szNickName) == 2619);
static_assert(sizeof(DEVICE_DETAILS::szHardwareId) == 520);
static_assert(sizeof(DEVICE_DETAILS::szNickName) == 520);

// The record's text fields, for the accessors.
enum class DetailsText : uint32_t {
    HardwareId = offsetof(DEVICE_DETAILS, szHardwareId),
    CompatibleId = offsetof(DEVICE_DETAILS, szCompatibleId),
    DeviceDesc = offsetof(DEVICE_DETAILS, szDeviceDesc),
    PdoName = offsetof(DEVICE_DETAILS, szPdoName),
    InstanceId = offsetof(DEVICE_DETAILS, szInstanceId),
    NickName = offsetof(DEVICE_DETAILS, szNickName),
};

// The field's first string (for a multi-string, its first entry), never read past the field.
std::u16string GetDetailsText(const DEVICE_DETAILS& record, DetailsText field);
// Writes one string, cut so that its terminator fits, and zero-fills the rest of
// the field. For the multi-string fields this makes a list of one entry.
void SetDetailsText(DEVICE_DETAILS& record, DetailsText field, std::u16string_view text);
// Writes a multi-string (each entry zero-terminated, then an empty string),
// dropping the entries that do not fit whole, and zero-fills the rest.
void SetDetailsMultiText(DEVICE_DETAILS& record, DetailsText field,
                         const std::u16string_view* pEntries, size_t nEntries);

// ---- Lists and limits --------------------------------------------------------------

constexpr uint32_t DevListRespSize(uint32_t ulCount) {
    return DEVLIST_OFS_RECORDS + DEVICE_DETAILS_SIZE * ulCount;
}
// The largest device-list payload a receiver accepts: the count and 127 records.
constexpr uint32_t DEVICE_LIST_MAX_PAYLOAD = 1 + DEVICE_DETAILS_SIZE * MAX_DEVICES;
static_assert(DEVICE_LIST_MAX_PAYLOAD == 398654);

// The largest ulPacketSize a receiver accepts. The format has no bound, but a
// receiver allocates the whole packet before reading it, so an unchecked size from
// the wire would let any peer make us allocate gigabytes. The cap admits every
// packet this system produces: a full device list, and URB packets of 32 MiB,
// well beyond the 16 MiB transfers the drivers queue.
constexpr uint32_t MAX_PACKET_SIZE = 32u * 1024 * 1024 + 64 * 1024;
// The largest URB packet a URB_REQ can carry within the cap.
constexpr uint32_t MAX_URB_PACKET_SIZE = MAX_PACKET_SIZE - URB_REQ_HEADER_SIZE;
static_assert(MAX_PACKET_SIZE >= DevListRespSize(MAX_DEVICES));
static_assert(MAX_URB_PACKET_SIZE >= 16u * 1024 * 1024 + 28 + 256,
              "a 16 MiB transfer with its URB packet header and URB must fit");

// True for sizes a receiver accepts: room for the type, and within the cap.
constexpr bool IsValidPacketSize(uint32_t ulPacketSize) {
    return ulPacketSize >= PACKET_HEADER_SIZE && ulPacketSize <= MAX_PACKET_SIZE;
}

}  // namespace orvex
