// orvex-protocol-demo: two endpoints in one process, a "server" and a
// "client", talk over loopback TCP with every message of the catalogue, sent
// through the engine's typed senders and received by its receive threads.
// First the server listens and the client connects; then the client waits
// for a call-back and the server connects to it. Each endpoint prints one line
// per message it receives. The exit status is 1 when anything did not arrive.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "common/protocol/Protocol.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {
namespace {

// Upper limit on one wait in Expect, not on the whole run: with several messages missing, the demo
// spends up to five seconds on each.
constexpr auto kWait = std::chrono::seconds(5);

// The value comes straight from a received payload, so anything outside the four listed states
// still yields printable text.
const char* StateName(uint32_t eDevState) {
    switch (eDevState) {
        case DevState_Available: return "Available";
        case DevState_InUse: return "InUse";
        case DevState_Shared: return "Shared";
        case DevState_Unshared: return "Unshared";
        default: return "unknown";
    }
}

// Record texts are UTF-16; they are converted here because the output goes through printf as
// bytes.
std::string Text(const DEVICE_DETAILS& record, DetailsText field) {
    return Utf16ToUtf8(GetDetailsText(record, field));
}

// A description too long for the buffer is cut off by snprintf and still terminated. The strings
// from Text are temporaries that live until the snprintf statement ends, so their c_str() pointers
// must not be kept beyond it.
std::string Describe(const DEVICE_DETAILS& record) {
    char szLine[768];
    snprintf(szLine, sizeof szLine, "id=%u available=%u desc=\"%s\" hw=\"%s\" compat=\"%s\"", record.uchDeviceId,
             record.bAvailable, Text(record, DetailsText::DeviceDesc).c_str(),
             Text(record, DetailsText::HardwareId).c_str(), Text(record, DetailsText::CompatibleId).c_str());
    return szLine;
}

// The fields of a received packet as text; every read stays inside the payload.
std::string DecodeFields(uint32_t ulType, uint32_t ulLength, const uint8_t* p) {
    // Shared by the cases that format one line; it starts empty and each of them fills it before
    // returning.
    char szFields[512] = "";
    switch (ulType) {
        case PType_DevListResp: {
            if (ulLength < 1) return "short payload";
            const uint32_t ulCount = GetU8(p);
            std::string text = "count=" + std::to_string(ulCount);
            // The count is one byte, so at most 255 records are looped over. The whole list is
            // checked before the first copy: a count of 2 needs 1 + 2 * DEVICE_DETAILS_SIZE bytes.
            // Extra bytes after the last record are ignored.
            if (ulLength < 1 + ulCount * DEVICE_DETAILS_SIZE) return text + " (records missing)";
            for (uint32_t i = 0; i < ulCount; ++i) {
                DEVICE_DETAILS record;
                // Records start one byte into the payload and so may be misaligned; copying avoids
                // reading through a cast pointer. The length check above uses DEVICE_DETAILS_SIZE
                // while the copy uses sizeof, so the two must stay equal.
                std::memcpy(&record, p + 1 + i * DEVICE_DETAILS_SIZE, sizeof record);
                text += "\n      record " + std::to_string(i) + ": " + Describe(record);
            }
            return text;
        }
        case PType_Connect:
            if (ulLength < 5) return "short payload";
            snprintf(szFields, sizeof szFields, "devId=%u ulClientPlatform=%u", GetU8(p), GetU32(p + 1));
            return szFields;
        case PType_ConnectResp:
        case PType_DisconnectResp:
            if (ulLength < 2) return "short payload";
            snprintf(szFields, sizeof szFields, "devId=%u status=%u", GetU8(p), GetU8(p + 1));
            return szFields;
        case PType_Disconnect:
            if (ulLength < 5) return "short payload";
            snprintf(szFields, sizeof szFields, "devId=%u reserved=%u", GetU8(p), GetU32(p + 1));
            return szFields;
        case PType_Urb: {
            if (ulLength < 5) return "short payload";
            // The payload is a device id at byte 0, a 32-bit size at bytes 1 to 4, and the URB
            // packet from byte 5.
            const uint32_t ulUrbSize = GetU32(p + 1);
            // ulLength is at least 5 here, so the subtraction cannot wrap. Adding 5 to ulUrbSize
            // instead could: 0xFFFFFFFF + 5 becomes 4 and would pass. The lower bound of 52 bytes
            // covers the packet header and URB header fields read below, with the 64-bit offsets.
            if (ulUrbSize > ulLength - 5 || ulUrbSize < urb64::MinPacketSize)
                return "devId=" + std::to_string(GetU8(p)) + " ulUrbSize=" + std::to_string(ulUrbSize);
            const uint8_t* pUrb = p + 5;
            snprintf(szFields, sizeof szFields,
                     "devId=%u ulUrbSize=%u packet length=%u requestId=%llu kind=%u function=0x%04X "
                     "status=0x%08X transfer=%u",
                     GetU8(p), ulUrbSize, GetU32(pUrb + urb64::PacketLength),
                     static_cast<unsigned long long>(GetU64(pUrb + urb64::RequestId)), GetU32(pUrb + urb64::WordA),
                     GetU16(pUrb + urb64::UrbFunction), GetU32(pUrb + urb64::UrbStatus),
                     ulUrbSize >= urb64::TransferBufferLength + 4 ? GetU32(pUrb + urb64::TransferBufferLength) : 0);
            return szFields;
        }
        case PType_DeviceStateChange: {
            if (ulLength < 5) return "short payload";
            const uint32_t eDevState = GetU32(p + 1);
            snprintf(szFields, sizeof szFields, "devId=%u eDevState=%u (%s)", GetU8(p), eDevState,
                     StateName(eDevState));
            std::string text = szFields;
            // The record is optional. A payload of exactly 5 bytes carries the state alone, and
            // one too short for a full record is shown the same way, without a complaint.
            if (ulLength >= 5 + DEVICE_DETAILS_SIZE) {
                DEVICE_DETAILS record;
                std::memcpy(&record, p + 5, sizeof record);
                text += "\n      record: " + Describe(record);
            }
            return text;
        }
        case PType_AuthRequest: {
            if (ulLength < AUTH_PASSWORD_BYTES) return "short payload";
            // The password itself is not shown.
            const size_t nChars = ReadFixedUtf16Bytes(p, AUTH_PASSWORD_BYTES).size();
            snprintf(szFields, sizeof szFields, "password of %zu characters", nChars);
            return szFields;
        }
        case PType_AuthResp:
            if (ulLength < 1) return "short payload";
            // Any status other than AuthStatus_Accepted is printed as a wrong password.
            snprintf(szFields, sizeof szFields, "status=%u (%s)", GetU8(p),
                     GetU8(p) == AuthStatus_Accepted ? "accepted" : "wrong password");
            return szFields;
        // These two report the end of a connection, so the payload pointer is not touched.
        case PType_NetworkError:
        case PType_ConnectionClose:
            return "(connection event)";
        default:
            // Types without a case have no fields to show; the empty result makes OnPacket leave
            // out the separator as well.
            return "";
    }
}

// One side of the conversation. The receive thread appends to m_received through OnPacket, and the
// main thread consumes the entries in arrival order through Expect; m_mutex guards the list and
// its cursor. The protocol object and socket are public because the connection functions and
// Converse use them directly.
class CEndpoint {
public:
    explicit CEndpoint(const char* pszName) : m_pszName(pszName) {}

    void OnPacket(uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
        // Decoding needs no shared state, so it happens before the lock is taken. The payload is
        // not kept afterwards: only the type and size go into m_received.
        const std::string fields = DecodeFields(ulType, ulLength, pPayload);
        std::lock_guard lock(m_mutex);
        if (ulType == PType_NetworkError || ulType == PType_ConnectionClose)
            std::printf("  %-6s got %s %s\n", m_pszName, PacketTypeName(ulType), fields.c_str());
        else
            std::printf("  %-6s got %-19s %5u bytes%s%s\n", m_pszName, PacketTypeName(ulType),
                        ulLength + PACKET_HEADER_SIZE, fields.empty() ? "" : "  ", fields.c_str());
        std::fflush(stdout);
        // The header is added to the payload length so that Expect can compare with the full
        // message sizes, such as PING_SIZE, that Converse passes.
        m_received.push_back({ulType, ulLength + PACKET_HEADER_SIZE});
        m_cv.notify_all();
    }

    // Waits for the next message; false (and a line saying so) when it is not the expected one.
    bool Expect(uint32_t ulType, uint32_t ulSize = 0) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so a message that arrived before this call is
        // found at once. On a timeout m_nChecked stays put, and a late message is then compared
        // with the next expectation.
        if (!m_cv.wait_for(lock, kWait, [&] { return m_received.size() > m_nChecked; })) {
            std::printf("  %-6s MISSING %s\n", m_pszName, PacketTypeName(ulType));
            return false;
        }
        // The cursor moves before the comparison, so a wrong message is used up too and does not
        // fail the following check again.
        const auto [ulGotType, ulGotSize] = m_received[m_nChecked++];
        // A size of 0 means any size is accepted, as for the connection events; otherwise type and
        // size must both match.
        if (ulGotType != ulType || (ulSize != 0 && ulGotSize != ulSize)) {
            std::printf("  %-6s expected %s of %u bytes, got %s of %u\n", m_pszName, PacketTypeName(ulType), ulSize,
                        PacketTypeName(ulGotType), ulGotSize);
            return false;
        }
        return true;
    }

    const char* const m_pszName;
    CProtocol m_protocol;
    // Stays invalid until a connection function fills it in; StartReceiving refuses an endpoint
    // still in that state.
    SOCKET m_socket = INVALID_SOCKET;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Type and full size, header included, of each message in arrival order. Entries are never
    // removed; m_nChecked marks how far Expect has read.
    std::vector<std::pair<uint32_t, uint32_t>> m_received;
    size_t m_nChecked = 0;
};

// The engine takes plain functions; each reaches its endpoint through a pointer.
CEndpoint* g_pServer = nullptr;
// Run sets both pointers before connecting, because the callbacks dereference them without a null
// check as soon as a receive thread delivers something.
CEndpoint* g_pClient = nullptr;
void Server_Callback(SOCKET, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    g_pServer->OnPacket(ulType, ulLength, pPayload);
}
void Client_Callback(SOCKET, uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
    g_pClient->OnPacket(ulType, ulLength, pPayload);
}

DEVICE_DETAILS MakeRecord(uint8_t uchDeviceId, const char16_t* pszDesc, const char16_t* pszHardwareId,
                          const char16_t* pszCompatibleId) {
    DEVICE_DETAILS record{};
    record.bAvailable = 1;
    record.uchDeviceId = uchDeviceId;
    // The hardware id list holds the full id and a shorter form without the revision: the first 21
    // units of USB\VID_0781&PID_5567&REV_0100 are USB\VID_0781&PID_5567. Ids of another length
    // before the revision would be cut in the wrong place.
    const std::u16string hardware[] = {pszHardwareId, std::u16string(pszHardwareId).substr(0, 21)};
    // The views point into the hardware array, which therefore has to outlive the call that takes
    // them.
    const std::u16string_view hardwareViews[] = {hardware[0], hardware[1]};
    SetDetailsMultiText(record, DetailsText::HardwareId, hardwareViews, 2);
    const std::u16string_view compatible[] = {pszCompatibleId};
    SetDetailsMultiText(record, DetailsText::CompatibleId, compatible, 1);
    SetDetailsText(record, DetailsText::DeviceDesc, pszDesc);
    SetDetailsText(record, DetailsText::PdoName, u"\\Device\\USBPDO-4");
    return record;
}

// A GET_DESCRIPTOR request for the device descriptor as the bus queues it, or its completion.
std::vector<uint8_t> MakeUrbPacket(bool bCompletion) {
    // Only the completion carries the descriptor, so the packet is 28 + 136 = 164 bytes as a
    // request and 182 bytes as a completion.
    const uint32_t ulData = bCompletion ? 18 : 0;
    std::vector<uint8_t> packet(URB_PACKET_HEADER64_SIZE + urb64::ControlRequestUrbSize + ulData, 0);
    uint8_t* p = packet.data();
    // This length covers the whole packet including its header and data, whereas UrbLength below
    // counts the URB structure alone and stays 136 in both forms.
    PutU32(p + urb64::PacketLength, static_cast<uint32_t>(packet.size()));
    // Request and completion share the id, which is what ties a completion to its request.
    PutU64(p + urb64::RequestId, 0x1001);
    PutU32(p + urb64::WordA, bCompletion ? URB_PACKET_KIND_COMPLETION : URB_PACKET_KIND_REQUEST);
    PutU16(p + urb64::UrbLength, static_cast<uint16_t>(urb64::ControlRequestUrbSize));
    PutU16(p + urb64::UrbFunction, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    PutU32(p + urb64::UrbStatus, USBD_STATUS_SUCCESS);
    PutU32(p + urb64::TransferFlags, USBD_TRANSFER_DIRECTION_IN);
    // The request states how many bytes it wants even though no data follows it; in the completion
    // the same number matches the data attached.
    PutU32(p + urb64::TransferBufferLength, 18);
    PutU8(p + urb64::DescriptorType, 1);
    if (bCompletion) {
        const uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
        // The data begins right after the URB, at offset 164, and its 18 bytes fill the vector
        // exactly.
        std::memcpy(p + URB_PACKET_HEADER64_SIZE + urb64::ControlRequestUrbSize, descriptor, sizeof descriptor);
    }
    return packet;
}

// Every message of the catalogue, in the order a session uses them.
bool Converse(CEndpoint& server, CEndpoint& client) {
    CProtocol& s = server.m_protocol;
    CProtocol& c = client.m_protocol;
    // Each socket is named after the side it leads to: the client's own end is toServer. A sender
    // must be paired with its own endpoint's socket.
    const SOCKET toServer = client.m_socket;
    const SOCKET toClient = server.m_socket;
    const DEVICE_DETAILS records[2] = {
        MakeRecord(0, u"USB Mass Storage Device - Port_#0001.Hub_#0002", u"USB\\VID_0781&PID_5567&REV_0100",
                   u"USB\\Class_08&SubClass_06&Prot_50"),
        MakeRecord(1, u"USB Input Device - Port_#0003.Hub_#0002", u"USB\\VID_046D&PID_C31C&REV_6400",
                   u"USB\\Class_03&SubClass_01&Prot_01"),
    };
    const DEVICE_DETAILS shared = MakeRecord(2, u"Loopback Test Device", u"USB\\VID_1209&PID_0001&REV_0001",
                                             u"USB\\Class_FF&SubClass_00&Prot_00");
    const std::vector<uint8_t> request = MakeUrbPacket(false), completion = MakeUrbPacket(true);

    bool bOk = true;
    // The send is an argument, so it has already happened when this body runs. Waiting for arrival
    // before the next send keeps one message in flight at a time and makes the order predictable.
    auto step = [&](bool bSent, CEndpoint& receiver, uint32_t ulType, uint32_t ulSize) {
        if (!bSent) std::printf("  sending %s failed\n", PacketTypeName(ulType));
        // Expect stands first so that it runs even after an earlier failure. Behind bOk it would
        // be skipped, leaving messages unread and the cursor out of step.
        bOk = receiver.Expect(ulType, ulSize) && bSent && bOk;
    };
    // The replies are scripted: the demo sends the wrong-password answer and then the accepted one
    // itself, without comparing any password.
    step(c.SendAuthRequest(toServer, u""), server, PType_AuthRequest, AUTH_REQUEST_SIZE);
    step(s.SendAuthResp(toClient, AuthStatus_WrongPassword), client, PType_AuthResp, AUTH_RESP_SIZE);
    step(c.SendAuthRequest(toServer, u"orvex-demo"), server, PType_AuthRequest, AUTH_REQUEST_SIZE);
    step(s.SendAuthResp(toClient, AuthStatus_Accepted), client, PType_AuthResp, AUTH_RESP_SIZE);
    step(c.SendGetDeviceListRequest(toServer), server, PType_GetDevList, GET_DEVLIST_REQ_SIZE);
    step(s.SendGetDeviceListResponse(toClient, 2, records), client, PType_DevListResp, DevListRespSize(2));
    step(c.SendConnectRequest(toServer, 1), server, PType_Connect, CONNECT_REQ_SIZE);
    step(s.SendConnectResponse(toClient, 1, ConnectStatus_Attached), client, PType_ConnectResp, CONNECT_RESP_SIZE);
    // Without a record this message has its short form; the later call that passes &shared
    // produces the longer one.
    step(s.SendDeviceResetResponse(toClient, 0, DevState_InUse, nullptr), client, PType_DeviceStateChange,
         DEVICE_STATE_CHANGE_SIZE);
    step(c.SendUrbRequest(toServer, 1, request.data(), static_cast<uint32_t>(request.size())), server, PType_Urb,
         UrbReqSize(static_cast<uint32_t>(request.size())));
    step(s.SendUrbRequest(toClient, 1, completion.data(), static_cast<uint32_t>(completion.size())), client,
         PType_Urb, UrbReqSize(static_cast<uint32_t>(completion.size())));
    step(c.SendPingRequest(toServer), server, PType_Ping, PING_SIZE);
    step(s.SendPingResponse(toClient), client, PType_PingResp, PING_RESP_SIZE);
    step(s.SendPingRequest(toClient), client, PType_Ping, PING_SIZE);
    step(c.SendPingResponse(toServer), server, PType_PingResp, PING_RESP_SIZE);
    step(s.SendDeviceResetResponse(toClient, 2, DevState_Shared, &shared), client, PType_DeviceStateChange,
         DEVICE_STATE_CHANGE_WITH_RECORD_SIZE);
    step(c.SendDisconnectRequest(toServer, 1), server, PType_Disconnect, DISCONNECT_REQ_SIZE);
    step(s.SendDisconnectResponse(toClient, 1), client, PType_DisconnectResp, DISCONNECT_RESP_SIZE);
    step(s.SendDeviceResetResponse(toClient, 1, DevState_Available, nullptr), client, PType_DeviceStateChange,
         DEVICE_STATE_CHANGE_SIZE);
    // The disconnect is now exercised in the other direction, with the server asking and the
    // client answering.
    step(s.SendDisconnectRequest(toClient, 0), client, PType_Disconnect, DISCONNECT_REQ_SIZE);
    step(c.SendDisconnectResponse(toServer, 0), server, PType_DisconnectResp, DISCONNECT_RESP_SIZE);
    step(s.SendDeviceResetResponse(toClient, 2, DevState_Unshared, nullptr), client, PType_DeviceStateChange,
         DEVICE_STATE_CHANGE_SIZE);
    step(s.SendRejectIndication(toClient), client, PType_ConnReject, CONNECT_REJECT_IND_SIZE);

    // The server ends the connection; both receive threads see it end.
    s.CloseConnection(toClient);
    // Each side must see the error first and the close second. If the first is missing, the second
    // is not checked.
    bOk = server.Expect(PType_NetworkError) && server.Expect(PType_ConnectionClose) && bOk;
    bOk = client.Expect(PType_NetworkError) && client.Expect(PType_ConnectionClose) && bOk;
    // The client's end is closed only after its events were awaited, so that they stem from the
    // server's close and not from its own.
    c.CloseConnection(toServer);
    return bOk;
}

// The callback has to be set before this call, since messages can arrive as soon as the thread
// runs.
bool StartReceiving(CEndpoint& endpoint) {
    if (endpoint.m_socket == INVALID_SOCKET) return false;
    return endpoint.m_protocol.CreateReadThread(endpoint.m_socket) != NO_PROTOCOL_THREAD;
}

// The server waits for the client; the client connects by host name.
bool ClientConnects(CEndpoint& server, CEndpoint& client) {
    CNetworkManager manager(0);  // port 0: any free port
    const SOCKET listener = CNetworkManager::WaitForConnection();
    // A failed listener is reported as 0, unlike a failed connection, which is INVALID_SOCKET.
    if (listener == 0) return false;
    // With port 0 the number is chosen at run time, so it must be read back before anyone can
    // connect.
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    std::printf("server listens on port %d; client connects to localhost:%d\n", nPort, nPort);
    client.m_socket = CNetworkManager::CreateConnection(u"localhost", nPort);
    // One thread can connect first and accept afterwards because the system completes the TCP
    // handshake for a listening socket on its own. After a failed connect the accept is skipped,
    // as it could wait for a peer that never comes.
    server.m_socket = client.m_socket == INVALID_SOCKET ? INVALID_SOCKET : CNetworkManager::AcceptConnection(listener);
    // The accepted connection has its own socket, so the listener can go, whether or not
    // connecting worked.
    close(listener);
    return StartReceiving(server) && StartReceiving(client);
}

// The client waits for a call-back; the server connects to its dotted address.
bool ServerCallsBack(CEndpoint& server, CEndpoint& client) {
    CNetworkManager manager(0);
    const SOCKET listener = CNetworkManager::WaitForConnection();
    if (listener == 0) return false;
    const int32_t nPort = CNetworkManager::GetLocalPort(listener);
    std::printf("client waits on port %d; server calls back 127.0.0.1:%d\n", nPort, nPort);
    server.m_socket = CNetworkManager::CreateConnection(u"127.0.0.1", nPort);
    // The roles are swapped here: the server holds the connecting end and the client the accepted
    // one. Converse works the same either way.
    client.m_socket = server.m_socket == INVALID_SOCKET ? INVALID_SOCKET : CNetworkManager::AcceptConnection(listener);
    close(listener);
    char16_t szPeer[PEER_ADDRESS_UNITS];
    // The address is only for display; failing to get it does not fail the round.
    if (client.m_socket != INVALID_SOCKET && CNetworkManager::GetPeerAddress(client.m_socket, szPeer))
        std::printf("client accepted the server from %s\n", Utf16ToUtf8(szPeer).c_str());
    return StartReceiving(server) && StartReceiving(client);
}

int Run() {
    bool bOk = true;
    const struct {
        const char* pszTitle;
        bool (*pfnConnect)(CEndpoint&, CEndpoint&);
    } rounds[] = {{"client connects to server", ClientConnects}, {"server calls back a waiting client", ServerCallsBack}};
    for (const auto& round : rounds) {
        std::printf("== %s\n", round.pszTitle);
        // New endpoints for each round give an empty message list and a cursor at 0, so nothing
        // left from the first round can satisfy the second.
        CEndpoint server("server"), client("client");
        g_pServer = &server;
        g_pClient = &client;
        server.m_protocol.m_pfnCallback = Server_Callback;
        client.m_protocol.m_pfnCallback = Client_Callback;
        if (!round.pfnConnect(server, client)) {
            std::printf("  connection failed\n");
            bOk = false;
            // A failed connection marks the run as failed but still lets the next round try.
            continue;
        }
        // Converse comes before bOk so that it runs even when an earlier round failed.
        bOk = Converse(server, client) && bOk;
    }
    std::printf(bOk ? "== every message arrived\n" : "== some messages did not arrive\n");
    return bOk ? 0 : 1;
}

}  // namespace
}  // namespace orvex

int main() { return orvex::Run(); }
