// The wire format: every message as the typed senders put it on a real
// connection, byte for byte, and the device-details record's layout.

#include "common/protocol/Packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/protocol/Log.h"
#include "common/protocol/Protocol.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Reads the struct's memory as it lies, which equals the wire form because the record has no
// padding: FieldsSitAtTheirWireOffsets pins its size at 3139 bytes.
Bytes RecordBytes(const DEVICE_DETAILS& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

DEVICE_DETAILS MakeRecord(uint8_t uchDeviceId, const char16_t* pszDesc) {
    // Zeroing first makes the record's bytes predictable: NickName, which is not set here, and the
    // tail behind each text stay zero, so whole records can be compared.
    DEVICE_DETAILS record{};
    record.bAvailable = 1;
    record.bAutoShare = 0;
    record.bDenySharing = 0;
    record.bInactivityTimeout = 1;
    // Two different bytes, so a swapped byte order would show.
    record.usTimeoutMinutes = 0x1234;
    record.uchDeviceId = uchDeviceId;
    const std::u16string_view hardware[] = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
    SetDetailsMultiText(record, DetailsText::HardwareId, hardware, 2);
    const std::u16string_view compatible[] = {u"USB\\Class_08&SubClass_06&Prot_50", u"USB\\Class_08"};
    SetDetailsMultiText(record, DetailsText::CompatibleId, compatible, 2);
    SetDetailsText(record, DetailsText::DeviceDesc, pszDesc);
    SetDetailsText(record, DetailsText::PdoName, u"\\Device\\USBPDO-7");
    SetDetailsText(record, DetailsText::InstanceId, u"USB\\VID_1234&PID_5678\\SER01");
    return record;
}

// Serves both the accepted and the refused messages. For refused ones expected stays empty and is
// not looked at.
struct SenderCase {
    const char* pszName;
    std::function<bool(CProtocol&, SOCKET)> send;
    Bytes expected;
    std::vector<std::string> logLines;  // what reaches the log file (0x14 lines do not)
};

class PacketTest : public ::testing::Test {
protected:
    void TearDown() override { CloseLogFile(); }

    // What the far end has received, without blocking for more.
    Bytes Drain() {
        Bytes out;
        uint8_t buffer[65536];
        for (;;) {
            // With MSG_DONTWAIT an empty socket gives -1 instead of waiting, and a closed one
            // gives 0; both end the loop.
            const ssize_t n = recv(m_pair.Far(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    Bytes Receive(size_t nBytes) {
        // The result has nBytes elements even when the read fails, so callers may index it after a
        // failed expectation.
        Bytes out(nBytes);
        EXPECT_TRUE(test::ReadAll(m_pair.Far(), out.data(), nBytes));
        return out;
    }

    test::CTempDir m_logDir;
    // One connection serves all cases of a test, so each case has to read everything it caused to
    // be sent, or its leftovers would be taken for the next case's message.
    test::CLoopbackPair m_pair;
    CProtocol m_protocol;
};

TEST_F(PacketTest, EverySenderWritesItsMessageByteForByte) {
    // The second description holds a character outside ASCII: it travels as one UTF-16 unit in the
    // record but must appear in the log as the two UTF-8 bytes C3 A4.
    const DEVICE_DETAILS records[2] = {MakeRecord(3, u"Mass Storage - Port_#0002.Hub_#0001"),
                                       MakeRecord(9, u"Keyboard \u00e4")};
    // The first word of these bytes is 0x12, yet the packet must announce 6: the sender takes the
    // URB size from its argument and does not derive it from the data.
    const Bytes urb = {0x12, 0, 0, 0, 0xAA, 0xBB};
    // Each expected message starts with its total size and its type, both low byte first. Two
    // records give 9 + 2 * 3139 = 6287, hence 0x8F, 0x18; a shared state with its record gives 13
    // + 3139 = 3152, hence 0x50, 0x0C. A state other than shared stays at 13 bytes even when a
    // record is passed.
    const SenderCase cases[] = {
        {"PING", [](CProtocol& p, SOCKET s) { return p.SendPingRequest(s); }, {8, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"PING_RESP", [](CProtocol& p, SOCKET s) { return p.SendPingResponse(s); }, {8, 0, 0, 0, 1, 0, 0, 0}, {}},
        {"GET_DEVLIST_REQ", [](CProtocol& p, SOCKET s) { return p.SendGetDeviceListRequest(s); },
         {8, 0, 0, 0, 2, 0, 0, 0},
         {"CProtocol::SendGetDeviceListRequest Sending GET_DEVLIST_REQ.."}},
        {"GET_DEVLIST_RESP empty", [](CProtocol& p, SOCKET s) { return p.SendGetDeviceListResponse(s, 0, nullptr); },
         {9, 0, 0, 0, 3, 0, 0, 0, 0},
         {"CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP.."}},
        {"GET_DEVLIST_RESP two records",
         [&](CProtocol& p, SOCKET s) { return p.SendGetDeviceListResponse(s, 2, records); },
         Concat({{0x8F, 0x18, 0, 0, 3, 0, 0, 0, 2}, RecordBytes(records[0]), RecordBytes(records[1])}),
         {"CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP..",
          "CProtocol::SendGetDeviceListResponse [info] DeviceDesc=[Mass Storage - Port_#0002.Hub_#0001] "
          "HW ID=[USB\\VID_1234&PID_5678&REV_0100] Compat ID=[USB\\Class_08&SubClass_06&Prot_50]",
          "CProtocol::SendGetDeviceListResponse [info] DeviceDesc=[Keyboard \xc3\xa4] "
          "HW ID=[USB\\VID_1234&PID_5678&REV_0100] Compat ID=[USB\\Class_08&SubClass_06&Prot_50]"}},
        {"CONNECT_REQ", [](CProtocol& p, SOCKET s) { return p.SendConnectRequest(s, 42); },
         {13, 0, 0, 0, 4, 0, 0, 0, 42, 1, 0, 0, 0},
         {"CProtocol::SendConnectRequest Sending CONNECT_REQ (devId=42).."}},
        {"CONNECT_RESP", [](CProtocol& p, SOCKET s) { return p.SendConnectResponse(s, 42, ConnectStatus_InUse); },
         {10, 0, 0, 0, 5, 0, 0, 0, 42, 2},
         {"CProtocol::SendConnectResponse Sending CONNECT_RESP (devId=42, status=2).."}},
        {"DISCONNECT_REQ", [](CProtocol& p, SOCKET s) { return p.SendDisconnectRequest(s, 127); },
         {13, 0, 0, 0, 6, 0, 0, 0, 127, 0, 0, 0, 0},
         {"CProtocol::SendDisconnectRequest Sending DISCONNECT_REQ (devId=127).."}},
        {"DISCONNECT_RESP", [](CProtocol& p, SOCKET s) { return p.SendDisconnectResponse(s, 200); },
         {10, 0, 0, 0, 7, 0, 0, 0, 200, 0},
         {"CProtocol::SendDisconnectResponse Sending DISCONNECT_RESP (devId=200, status=0).."}},
        {"URB_REQ", [&](CProtocol& p, SOCKET s) { return p.SendUrbRequest(s, 7, urb.data(), 6); },
         {19, 0, 0, 0, 8, 0, 0, 0, 7, 6, 0, 0, 0, 0x12, 0, 0, 0, 0xAA, 0xBB},
         {}},
        {"DEVICE_STATE_CHANGE in use",
         [](CProtocol& p, SOCKET s) { return p.SendDeviceResetResponse(s, 9, DevState_InUse, nullptr); },
         {13, 0, 0, 0, 12, 0, 0, 0, 9, 3, 0, 0, 0},
         {"CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP (devId=9, eDevState=3).."}},
        {"DEVICE_STATE_CHANGE unshared ignores a record",
         [&](CProtocol& p, SOCKET s) { return p.SendDeviceResetResponse(s, 9, DevState_Unshared, &records[0]); },
         {13, 0, 0, 0, 12, 0, 0, 0, 9, 6, 0, 0, 0},
         {"CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP (devId=9, eDevState=6).."}},
        {"DEVICE_STATE_CHANGE shared",
         [&](CProtocol& p, SOCKET s) { return p.SendDeviceResetResponse(s, 3, DevState_Shared, &records[0]); },
         Concat({{0x50, 0x0C, 0, 0, 12, 0, 0, 0, 3, 5, 0, 0, 0}, RecordBytes(records[0])}),
         {"CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP (devId=3, eDevState=5).."}},
        {"CONNECT_REJECT_IND", [](CProtocol& p, SOCKET s) { return p.SendRejectIndication(s); },
         {8, 0, 0, 0, 14, 0, 0, 0},
         {"CProtocol::SendRejectIndication Sending CONNECT_REJECT_IND.."}},
        {"AUTH_REQUEST empty", [](CProtocol& p, SOCKET s) { return p.SendAuthRequest(s, u""); },
         Concat({{48, 0, 0, 0, 15, 0, 0, 0}, Bytes(40, 0)}),
         {"CProtocol::SendAuthRequest Sending AUTH_REQUEST.."}},
        {"AUTH_REQUEST text", [](CProtocol& p, SOCKET s) { return p.SendAuthRequest(s, u"P\u00e4ss"); },
         Concat({{48, 0, 0, 0, 15, 0, 0, 0, 'P', 0, 0xE4, 0, 's', 0, 's', 0}, Bytes(32, 0)}),
         {"CProtocol::SendAuthRequest Sending AUTH_REQUEST.."}},
        {"AUTH_REQUEST of 20 characters keeps 19 and the terminator",
         [](CProtocol& p, SOCKET s) { return p.SendAuthRequest(s, u"ABCDEFGHIJKLMNOPQRST"); },
         Concat({{48, 0, 0, 0, 15, 0, 0, 0}, [] {
                     Bytes b;
                     // A to S are 19 characters, 38 bytes in UTF-16; the terminator brings the
                     // field to its fixed 40 bytes, and T is dropped.
                     for (char c = 'A'; c <= 'S'; ++c) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
                     b.insert(b.end(), {0, 0});
                     return b;
                 }()}),
         {"CProtocol::SendAuthRequest Sending AUTH_REQUEST.."}},
        {"AUTH_RESP", [](CProtocol& p, SOCKET s) { return p.SendAuthResp(s, AuthStatus_WrongPassword); },
         {9, 0, 0, 0, 16, 0, 0, 0, 4},
         {"CProtocol::SendAuthResp Sending AUTH_RESP (status=4).."}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The log is compared as a whole file after each case, so every case needs it to start
        // empty.
        OpenLogFileIn(m_logDir.Path());
        // PING, PING_RESP and URB_REQ expect an empty log, so a log that failed to open has to be
        // caught here and not pass for silence.
        ASSERT_TRUE(IsLogOpen());
        ASSERT_TRUE(c.send(m_protocol, m_pair.Near()));
        // Waits for the full expected length first, so that Drain afterwards finds just the
        // surplus.
        const Bytes received = Receive(c.expected.size());
        EXPECT_EQ(received, c.expected);
        EXPECT_TRUE(Drain().empty()) << "more bytes than the message";
        ASSERT_GE(c.expected.size(), 4u);
        // Three bytes are enough, since the longest message here is 6287 bytes: 0x8F | 0x18 << 8.
        EXPECT_EQ(received[0] | (received[1] << 8) | (received[2] << 16), static_cast<int>(c.expected.size()))
            << "ulPacketSize is the whole packet";

        // The log is closed before it is read back, and the next case opens it anew.
        CloseLogFile();
        std::string expectedLog;
        for (const auto& line : c.logLines) expectedLog += line + "\r\n";
        EXPECT_EQ(test::ReadWholeFile(m_logDir.File(LOG_FILE_NAME)), expectedLog);
    }
}

TEST_F(PacketTest, RefusedMessagesSendNothingAndLogTheirFailure) {
    const DEVICE_DETAILS record = MakeRecord(1, u"x");
    // The count is passed as a uint8_t, so MAX_DEVICES + 1 has to fit in one. At 256 the cast
    // would give 0, and the sender would see an empty list, which is a valid message.
    std::vector<DEVICE_DETAILS> tooMany(MAX_DEVICES + 1, record);
    // A single byte is enough although the call claims more than MAX_URB_PACKET_SIZE: the sender
    // has to refuse on the size alone, before it reads the data.
    const uint8_t urb[1] = {0};
    // The list and state senders log their attempt before they check the arguments, so a refusal
    // leaves two lines. SendUrbRequest logs nothing on success, so its refusal leaves one.
    const SenderCase cases[] = {
        {"shared state without its record",
         [](CProtocol& p, SOCKET s) { return p.SendDeviceResetResponse(s, 4, DevState_Shared, nullptr); },
         {},
         {"CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP (devId=4, eDevState=5)..",
          "CProtocol::SendDeviceResetResponse Sending DEVICE_RESET_RESP Failed!"}},
        {"more records than a list holds",
         [&](CProtocol& p, SOCKET s) {
             return p.SendGetDeviceListResponse(s, static_cast<uint8_t>(tooMany.size()), tooMany.data());
         },
         {},
         {"CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP..",
          "CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP Failed!"}},
        {"records missing",
         [](CProtocol& p, SOCKET s) { return p.SendGetDeviceListResponse(s, 1, nullptr); },
         {},
         {"CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP..",
          "CProtocol::SendGetDeviceListResponse Sending GET_DEVLIST_RESP Failed!"}},
        {"URB packet beyond the receivers' cap",
         [&](CProtocol& p, SOCKET s) { return p.SendUrbRequest(s, 1, urb, MAX_URB_PACKET_SIZE + 1); },
         {},
         {"CProtocol::SendUrbRequest Sending URB_REQ Failed!"}},
        {"URB packet missing",
         [](CProtocol& p, SOCKET s) { return p.SendUrbRequest(s, 1, nullptr, 28); },
         {},
         {"CProtocol::SendUrbRequest Sending URB_REQ Failed!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        OpenLogFileIn(m_logDir.Path());
        EXPECT_FALSE(c.send(m_protocol, m_pair.Near()));
        // A marker proves the stream holds nothing before it.
        ASSERT_TRUE(m_protocol.SendPingRequest(m_pair.Near()));
        // A single stray byte from the refused message would shift these eight. Reading them also
        // empties the stream for the next case.
        EXPECT_EQ(Receive(8), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
        CloseLogFile();
        // The marker does not disturb this comparison, because sending a PING writes no line to
        // the log file.
        std::string expectedLog;
        for (const auto& line : c.logLines) expectedLog += line + "\r\n";
        EXPECT_EQ(test::ReadWholeFile(m_logDir.File(LOG_FILE_NAME)), expectedLog);
    }
}

TEST_F(PacketTest, UrbSizeEqualsTheUrbPacketsOwnLengthWord) {
    // 28 + 512 = 540 = 0x021C, so the length word becomes 1C 02 00 00. The size fits in 16 bits,
    // which is why the upper two bytes can simply be zero.
    Bytes urb(28 + 512, 0x3C);
    urb[0] = static_cast<uint8_t>(urb.size());
    urb[1] = static_cast<uint8_t>(urb.size() >> 8);
    urb[2] = urb[3] = 0;
    ASSERT_TRUE(m_protocol.SendUrbRequest(m_pair.Near(), 5, urb.data(), static_cast<uint32_t>(urb.size())));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(test::ReadPacket(m_pair.Far(), packet));
    // The size has to be right before the offsets below are used, or the comparisons could run
    // past the packet.
    ASSERT_EQ(packet.size(), UrbReqSize(static_cast<uint32_t>(urb.size())));
    // Compares the size field of the message with the first four bytes of the URB behind it, as
    // raw bytes, so both must agree in value and in byte order.
    EXPECT_EQ(std::memcmp(packet.data() + URB_REQ_OFS_URB_SIZE, packet.data() + URB_REQ_OFS_URB, 4), 0);
    EXPECT_EQ(Bytes(packet.begin() + URB_REQ_OFS_URB, packet.end()), urb);
}

TEST(DeviceDetailsTest, FieldsSitAtTheirWireOffsets) {
    DEVICE_DETAILS record{};
    // Every byte of the numeric fields has a value of its own, so a swapped order or two exchanged
    // fields cannot go unnoticed.
    record.bAvailable = 0x01020304;
    record.bAutoShare = 0x11121314;
    record.bDenySharing = 0x21222324;
    record.bInactivityTimeout = 0x31323334;
    record.usTimeoutMinutes = 0x4142;
    record.uchDeviceId = 0x51;
    // Four 4-byte flags, the 2-byte timeout and the 1-byte id take 19 bytes. Six texts of 520
    // bytes follow, so each offset is 520 above the last, and 19 + 6 * 520 = 3139.
    const struct {
        DetailsText field;
        const char16_t* pszText;
        size_t nOffset;
    } texts[] = {
        {DetailsText::HardwareId, u"H", 19},   {DetailsText::CompatibleId, u"C", 539},
        {DetailsText::DeviceDesc, u"D", 1059}, {DetailsText::PdoName, u"P", 1579},
        {DetailsText::InstanceId, u"I", 2099}, {DetailsText::NickName, u"\u4e2d", 2619},
    };
    // All texts are written before any is checked, so a write that spills into a neighbouring
    // field is seen.
    for (const auto& t : texts) SetDetailsText(record, t.field, t.pszText);

    const Bytes bytes = RecordBytes(record);
    ASSERT_EQ(bytes.size(), 3139u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 19),
              (Bytes{4, 3, 2, 1, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x42, 0x41,
                     0x51}));
    for (const auto& t : texts) {
        SCOPED_TRACE(t.nOffset);
        // Texts are stored low byte first. The nickname's 0x4E2D, with both bytes non-zero, is the
        // one that tests this: 2D, then 4E.
        EXPECT_EQ(bytes[t.nOffset], static_cast<uint8_t>(t.pszText[0]));
        EXPECT_EQ(bytes[t.nOffset + 1], static_cast<uint8_t>(t.pszText[0] >> 8));
        // Zero-filled to the end of the 520-byte field.
        for (size_t i = 2; i < 520; ++i) ASSERT_EQ(bytes[t.nOffset + i], 0) << i;
        EXPECT_EQ(GetDetailsText(record, t.field), t.pszText);
    }
}

TEST(DeviceDetailsTest, TextsAreCutToTheirFieldAndNeverReadPastIt) {
    DEVICE_DETAILS record{};
    const std::u16string longText(400, u'x');
    SetDetailsText(record, DetailsText::DeviceDesc, longText);
    // A field of 520 bytes holds 260 units, and one is kept for the terminator, which leaves 259.
    EXPECT_EQ(GetDetailsText(record, DetailsText::DeviceDesc), std::u16string(259, u'x'));
    SetDetailsText(record, DetailsText::HardwareId, longText);
    // A multi-string needs two zeros, one for the entry and one for the closing empty string,
    // which leaves 258.
    EXPECT_EQ(GetDetailsText(record, DetailsText::HardwareId), std::u16string(258, u'x'))
        << "a multi-string keeps room for its closing empty string";

    // A field without any terminator: the next field's bytes are not taken in.
    std::memset(reinterpret_cast<uint8_t*>(&record) + offsetof(DEVICE_DETAILS, szPdoName), 'A', 520);
    // InstanceId lies directly behind PdoName. Giving it text means that a read past the end of
    // PdoName would return extra characters.
    SetDetailsText(record, DetailsText::InstanceId, u"next");
    // The read stops at the field's 260 units even without a terminator, and each pair of 0x41
    // bytes reads as one unit 0x4141.
    EXPECT_EQ(GetDetailsText(record, DetailsText::PdoName), std::u16string(260, u'\u4141'));
}

TEST(DeviceDetailsTest, MultiStringsEndWithAnEmptyStringAndDropEntriesThatDoNotFit) {
    DEVICE_DETAILS record{};
    // The two short entries take 6 units each with their terminators. Adding 250 to those 12
    // exceeds the field's 260 units, so this entry has to be left out whole, not cut.
    const std::u16string big(250, u'b');
    const std::u16string_view entries[] = {u"USB\\A", u"USB\\B", big};
    SetDetailsMultiText(record, DetailsText::CompatibleId, entries, 3);
    // The field starts at the odd offset 539, so it is read byte by byte: a char16_t pointer to it
    // would be misaligned.
    const auto* p = reinterpret_cast<const uint8_t*>(&record) + offsetof(DEVICE_DETAILS, szCompatibleId);
    std::u16string units;
    for (size_t i = 0; i < 260; ++i) units += static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    // Two entries of 5 characters and a zero make 12 units, followed by two more zeros. The
    // explicit length 14 is needed because the constructor would otherwise stop at the first zero.
    EXPECT_EQ(units.substr(0, 14), std::u16string(u"USB\\A\0USB\\B\0\0\0", 14));
    for (size_t i = 14; i < 260; ++i) ASSERT_EQ(units[i], 0) << i;
    // Reading a multi-string as a text yields its first entry.
    EXPECT_EQ(GetDetailsText(record, DetailsText::CompatibleId), u"USB\\A");

    const std::u16string_view tooBig[] = {u"first", std::u16string(300, u'z')};
    SetDetailsMultiText(record, DetailsText::CompatibleId, tooBig, 2);
    EXPECT_EQ(GetDetailsText(record, DetailsText::CompatibleId), u"first");
    for (size_t i = 5; i < 260; ++i) ASSERT_EQ(p[2 * i] | p[2 * i + 1], 0) << i;
}

TEST(PacketTypeTest, NamesAndTheNamesLogsAlsoUse) {
    const struct {
        uint32_t ulType;
        const char* pszName;
        const char* pszAlso;
    } cases[] = {
        {PType_Ping, "PING", "PING"},
        {PType_PingResp, "PING_RESP", "PING RESP"},
        {PType_GetDevList, "GET_DEVLIST_REQ", "GET_DEV_LIST"},
        {PType_DevListResp, "GET_DEVLIST_RESP", "DEV_LIST_RESP"},
        {PType_Connect, "CONNECT_REQ", "CONNECT"},
        {PType_ConnectResp, "CONNECT_RESP", "CONNECT_RESP"},
        {PType_Disconnect, "DISCONNECT_REQ", "DISCONNECT"},
        {PType_DisconnectResp, "DISCONNECT_RESP", "DISCONNECT_RESP"},
        {PType_Urb, "URB_REQ", "URB_REQ"},
        {PType_DeviceReset, "DEVICE_RESET", "DEVICE_RESET"},
        {PType_DeviceResetResp, "DEVICE_RESET_RESP", "DEVICE_RESET_RESP"},
        {PType_NetworkError, "NETWORK_ERROR", "NETWORK_ERROR"},
        {PType_DeviceStateChange, "DEVICE_STATE_CHANGE", "DEVICE_RESET_RESP"},
        {PType_ConnectionClose, "CONNECTION_CLOSE", "CONNECTION_CLOSE"},
        {PType_ConnReject, "CONNECT_REJECT_IND", "CONN_REJECT"},
        {PType_AuthRequest, "AUTH_REQUEST", "AUTH_REQUEST"},
        {PType_AuthResp, "AUTH_RESP", "AUTH_RESP"},
        {PType_StartTls, "START_TLS", "START_TLS"},
        {PType_StartTlsResp, "START_TLS_RESP", "START_TLS_RESP"},
        {PType_ResumeHello, "RESUME_HELLO", "RESUME_HELLO"},
        {PType_SessionAck, "SESSION_ACK", "SESSION_ACK"},
        {PType_Last + 1, "UNKNOWN_CMD", "UNKNOWN_CMD"},
        {0xFFFFFFFF, "UNKNOWN_CMD", "UNKNOWN_CMD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ulType);
        EXPECT_STREQ(PacketTypeName(c.ulType), c.pszName);
        EXPECT_STREQ(PacketTypeAlsoLoggedAs(c.ulType), c.pszAlso);
    }
}

TEST(PacketSizeTest, CapAdmitsEveryLegitimatePacketAndNothingWithoutAType) {
    // 7 and 8 lie on either side of the header size, and MAX_PACKET_SIZE and its successor on
    // either side of the cap. Between them, the fullest device list and a URB request with 16 MiB
    // of data plus 28 and 128 bytes must pass; the latter is 16777385 bytes with its 13 bytes in
    // front.
    const struct {
        uint32_t ulSize;
        bool bValid;
    } cases[] = {
        {0, false},
        {7, false},
        {8, true},
        {DevListRespSize(MAX_DEVICES), true},
        {UrbReqSize(16 * 1024 * 1024 + 28 + 128), true},
        {MAX_PACKET_SIZE, true},
        {MAX_PACKET_SIZE + 1, false},
        {0xFFFFFFFF, false},
    };
    // The size is added to the failure message because the loop sets no trace that would identify
    // the case.
    for (const auto& c : cases) EXPECT_EQ(IsValidPacketSize(c.ulSize), c.bValid) << c.ulSize;
}

}  // namespace
}  // namespace orvex
