#pragma once
// The client engine's records: the server table's slots, their device slots,
// and the status record posted to the owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/engine/LocalDevice.h"
#include "client/engine/ServerLink.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/ResumeJournal.h"
#include "common/protocol/SessionToken.h"

namespace orvex {

constexpr uint32_t MAX_SERVERS = 10;
constexpr uint32_t SERVER_NAME_UNITS = 260;
// The port a server that called back is listed with, whatever port the client listened on.
constexpr uint32_t CALLBACK_SERVER_PORT = 4540;
// "ServerSetting"/"Port" of the client profile when it is missing.
constexpr uint32_t CLIENT_PROFILE_DEFAULT_PORT = 4540;
constexpr uint32_t RESPONSE_WAIT_MS = 10000;
// szPassword holds 19 characters and the terminator.
constexpr size_t MAX_PASSWORD_CHARS = AUTH_PASSWORD_UNITS - 1;

// One device a server shares, as this client sees it.
struct REMOTE_DEVICE {
    int32_t bValid = 0;
    DEVICE_DETAILS details{};
    // The virtual device while this client has the device attached.
    std::unique_ptr<client::CLocalDevice> pLocalDevice;
    int32_t bConnected = 0;
    // The attach's session, when the server gave it one: its token and the
    // count of completions received in it.
    SESSION_TOKEN_VALUE token;
    CResumeReceipts completions;
};

// One server connection. A slot's address never changes while the framework
// lives, so it names the server everywhere (pServerInfo). Every field is
// guarded by the framework's table lock: read them through the framework's
// accessors, never directly from another thread.
struct SERVER_INFO {
    int32_t bInUse = 0;
    // The connection's socket value; 0 in a free slot. It keeps its value after
    // the engine closed the connection, until the owner removes the server.
    SOCKET hConnHandle = 0;
    PROTOCOL_THREAD hReadThread = NO_PROTOCOL_THREAD;
    REMOTE_DEVICE aDevices[MAX_DEVICES];
    char16_t szServerName[SERVER_NAME_UNITS] = {};
    uint32_t nPort = 0;
    // Every send on the connection goes through it; null in a free slot.
    std::shared_ptr<CServerLink> pLink;
    // The connection is inside TLS, with the server's certificate fingerprint.
    bool bEncrypted = false;
    std::string strTlsFingerprint;
    // Resume: the server answered the hello (and holds lost attaches this
    // long); the password it accepted, for authenticating again on reconnect.
    bool bResumeAgreed = false;
    uint32_t ulServerGraceMs = 0;
    std::u16string strPassword;
    bool bReconnecting = false;  // a reconnect runs for the slot
    std::chrono::steady_clock::time_point tReconnectUntil{};  // when it gives up
    bool bHelloSent = false;     // RESUME_HELLO went out on this connection
};

#pragma pack(push, 1)
// What VORANEL_DEVSTATUS_MSG carries. Apart from the leading index it is a
// copy of the DEVICE_STATE_CHANGE payload, so the state sits right after the
// one-byte device id. The record is filled only with DevState_Shared and is
// zero otherwise (the wire form ends after the state then).
struct DEV_STATUS {
    uint32_t nDeviceIndex;  // 0 for the engine's own states (DevState_ServerLost and after)
    uint8_t uchDeviceId;    // 0 when the engine made the state itself
    uint32_t eDevState;
    DEVICE_DETAILS record;
};
#pragma pack(pop)
static_assert(offsetof(DEV_STATUS, nDeviceIndex) == 0);
static_assert(offsetof(DEV_STATUS, uchDeviceId) == 4);
static_assert(offsetof(DEV_STATUS, eDevState) == 5);
static_assert(offsetof(DEV_STATUS, record) == 9);
static_assert(sizeof(DEV_STATUS) == 9 + DEVICE_DETAILS_SIZE);
constexpr uint32_t DEV_STATUS_SIZE_WITHOUT_RECORD = 9;

// A text field of a record as bytes: the fields sit at odd offsets, so they
// are never handed on as char16_t pointers or references.
inline const uint8_t* DetailsField(const DEVICE_DETAILS& record, DetailsText field) {
    return reinterpret_cast<const uint8_t*>(&record) + static_cast<uint32_t>(field);
}

}  // namespace orvex
