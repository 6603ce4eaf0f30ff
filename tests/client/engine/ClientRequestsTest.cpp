// The requests against a raw server on loopback: what each accepts, what it
// refuses, and how answers are paired with the request they belong to.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/platform/BusErrors.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "tests/support/ClientEngineFixture.h"
#include "tests/support/RawTestServer.h"

namespace orvex::test {
namespace {

class ClientRequestsTest : public CClientEngineTest {
protected:
    // A framework, a raw server sharing three devices (ids 4, 5, 6) and the connection, listed.
    void SetUpServer(uint32_t ulResponseWaitMs = kResponseWaitMs) {
        m_pPlatform = CreateSimClientPlatform();
        CLIENT_FRAMEWORK_OPTIONS options = DefaultOptions();
        // The wait for an answer is set per test: a few hundred milliseconds where a request is
        // meant to time out, and a minute where only an answer or a rejection may end it.
        options.ulResponseWaitMs = ulResponseWaitMs;
        BuildWith(std::move(options));
        CRawBehaviour behaviour;
        behaviour.aDevices = {MakeDeviceRecord(4, u"Four"), MakeDeviceRecord(5, u"Five"), MakeDeviceRecord(6, u"Six")};
        m_server.SetBehaviour(behaviour);
        m_pServer = Connect(m_server.Port());
        ASSERT_NE(m_pServer, nullptr);
        m_pConn = m_server.WaitForClient();
        ASSERT_NE(m_pConn, nullptr);
    }
    // Puts ids 4, 5 and 6 in slots 0, 1 and 2. It is a separate step because some tests need a
    // connection on which no request has been sent yet.
    void List() { ASSERT_TRUE(Fw().GetSharedDeviceList(m_pServer, m_buffer)); }
    bool Connected(uint32_t nIndex) {
        bool bValid = false, bConnected = false;
        return Fw().GetDeviceSlot(m_pServer, nIndex, &bValid, &bConnected) && bConnected;
    }

    CRawTestServer m_server;
    SERVER_INFO* m_pServer = nullptr;
    CRawConnection* m_pConn = nullptr;
    DEVICE_LIST_BUFFER m_buffer{};
};

// ---- GetSharedDeviceList ---------------------------------------------------------------

struct CListCase {
    const char* pszName;
    std::vector<uint8_t> payload;
    bool bAccepted;
    const char* pszLine;  // logged on refusal
    uint32_t nValidSlots;
};

// Builds a list answer: one byte with the announced count, the records, then zero bytes as
// surplus. Count and records are separate so that they can disagree: ListPayload(2, 1) announces
// two and holds one. Record i has id 10 + i, so with 127 records the last id is 136, which still
// fits in a byte.
std::vector<uint8_t> ListPayload(uint8_t uchAnnounced, uint32_t nRecords, uint32_t nExtraBytes = 0) {
    std::vector<uint8_t> payload(1 + DEVICE_DETAILS_SIZE * nRecords + nExtraBytes, 0);
    payload[0] = uchAnnounced;
    for (uint32_t i = 0; i < nRecords; ++i) {
        const DEVICE_DETAILS record = MakeDeviceRecord(static_cast<uint8_t>(10 + i), u"Listed");
        std::memcpy(payload.data() + 1 + DEVICE_DETAILS_SIZE * i, &record, DEVICE_DETAILS_SIZE);
    }
    return payload;
}

class ClientDeviceListTest : public ClientRequestsTest, public ::testing::WithParamInterface<CListCase> {};

TEST_P(ClientDeviceListTest, JudgesThePayload) {
    const CListCase& c = GetParam();
    SetUpServer();
    // The prepared payload replaces the list the server would build from its devices, and it goes
    // out as it stands.
    m_pConn->ChangeBehaviour([&](CRawBehaviour& b) { b.devListPayload = c.payload; });
    EXPECT_EQ(Fw().GetSharedDeviceList(m_pServer, m_buffer), c.bAccepted);
    if (c.pszLine) {
        EXPECT_TRUE(LogHas(c.pszLine)) << LogText();
    }
    uint32_t nValid = 0;
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        bool bValid = false;
        ASSERT_TRUE(Fw().GetDeviceSlot(m_pServer, i, &bValid, nullptr));
        // Each valid slot adds 1. Every slot is visited, not just the first few, so a device put
        // in the wrong place is counted too.
        nValid += bValid;
    }
    EXPECT_EQ(nValid, c.nValidSlots);
    if (c.bAccepted) {
        // The caller's buffer receives the payload exactly as sent, count byte included.
        EXPECT_EQ(0, std::memcmp(m_buffer.data(), c.payload.data(), c.payload.size()));
        for (uint32_t i = 0; i < c.nValidSlots; ++i) {
            DEVICE_DETAILS record;
            ASSERT_TRUE(Fw().GetDeviceDetails(m_pServer, i, record));
            EXPECT_EQ(+record.uchDeviceId, 10 + i) << "slot i holds record i";
        }
    }
}

// The limits are tested from both sides: 127 records are accepted, and the same list with a single
// byte more is refused. The empty answer has not even a count byte.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ClientDeviceListTest,
    ::testing::Values(
        CListCase{"NothingShared", ListPayload(0, 0), true, nullptr, 0},
        CListCase{"ThreeRecords", ListPayload(3, 3), true, nullptr, 3},
        CListCase{"FullList", ListPayload(127, 127), true, nullptr, 127},
        CListCase{"OneByteTooLong", ListPayload(127, 127, 1), false,
                  "CClientFramework::GetSharedDeviceList Invalid response data! ", 0},
        CListCase{"AnnouncesMoreThanItHolds", ListPayload(2, 1), false,
                  "CClientFramework::GetSharedDeviceList Invalid m_pData (DEVICE_LIST)!", 0},
        CListCase{"Empty", {}, false, "CClientFramework::GetSharedDeviceList Invalid response data! 0, 398654", 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ClientRequestsTest, EmptySlotYieldsZeroRecord) {
    SetUpServer();
    List();
    DEVICE_DETAILS record;
    // The record is filled with a pattern first, so the zeros found afterwards must have been
    // written by the call.
    std::memset(&record, 0xCC, sizeof record);
    ASSERT_TRUE(Fw().GetDeviceDetails(m_pServer, 100, record));
    const DEVICE_DETAILS zero{};
    EXPECT_EQ(0, std::memcmp(&record, &zero, sizeof record));
    // MAX_DEVICES is one past the last index. An empty slot is a valid question with a zero
    // answer, while an index outside the table is refused.
    EXPECT_FALSE(Fw().GetDeviceDetails(m_pServer, MAX_DEVICES, record));
}

// ---- ConnectToDevice --------------------------------------------------------------------------

struct CConnectCase {
    const char* pszName;
    std::vector<uint8_t> answer;  // for device id 5
    bool bAttached;
    const char* pszLine;
};

class ClientConnectAnswerTest : public ClientRequestsTest, public ::testing::WithParamInterface<CConnectCase> {};

TEST_P(ClientConnectAnswerTest, AttachesOnlyOnStatusZeroForTheRequestedId) {
    const CConnectCase& c = GetParam();
    SetUpServer();
    List();
    // The server ignores the requested id and sends the prepared bytes, so it can answer for the
    // wrong device or too briefly.
    m_pConn->ChangeBehaviour([&](CRawBehaviour& b) { b.fnConnectPayload = [&](uint8_t) { return c.answer; }; });
    EXPECT_EQ(Fw().ConnectToDevice(m_pServer, 1), c.bAttached);
    EXPECT_EQ(Connected(1), c.bAttached);
    // A refused attach must leave no trace on the virtual bus, so the bus is checked as well as
    // the slot.
    EXPECT_EQ(m_pPlatform->Bus().PluggedSerials().size(), c.bAttached ? 1u : 0u);
    if (c.pszLine) {
        EXPECT_TRUE(LogHas(c.pszLine)) << LogText();
    }
    if (c.bAttached) {
        // The low byte of the serial number is the device id, so a device on the bus can be
        // matched to the id the server uses.
        EXPECT_EQ(Fw().AttachedSerialNo(m_pServer, 1) & 0xFF, 5u);
    }
}

// Both bytes count. {5, 2} names the right device with a status other than zero, and {6, 0}
// reports success for a device that was not asked for, so its log line ends in status 0 although
// the attach failed.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientConnectAnswerTest,
    ::testing::Values(CConnectCase{"Attached", {5, 0}, true, nullptr},
                      CConnectCase{"HeldByAnother", {5, 2}, false, "CClientFramework::ConnectToDevice ConnectRsp Failed! 2"},
                      CConnectCase{"NoSuchDevice", {5, 3}, false, "CClientFramework::ConnectToDevice ConnectRsp Failed! 3"},
                      CConnectCase{"OtherDevice", {6, 0}, false, "CClientFramework::ConnectToDevice ConnectRsp Failed! 0"},
                      CConnectCase{"TooShort", {5}, false, "CClientFramework::ConnectToDevice Invalid resp data! "}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ClientRequestsTest, AttachedDeviceIsNotRequestedAgain) {
    SetUpServer();
    List();
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 0));
    EXPECT_FALSE(Fw().ConnectToDevice(m_pServer, 0));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice Device already connected!"));
    // The second call is refused from the slot's own state, so the server sees one request.
    EXPECT_EQ(m_pConn->CountReceived(PType_Connect), 1u);
}

TEST_F(ClientRequestsTest, EmptySlotOrBadIndexSendsNothing) {
    SetUpServer();
    List();
    // Slot 50 is inside the table but empty, and MAX_DEVICES is outside it. Neither yields an id
    // that could be sent.
    EXPECT_FALSE(Fw().ConnectToDevice(m_pServer, 50));
    EXPECT_FALSE(Fw().ConnectToDevice(m_pServer, MAX_DEVICES));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice nDeviceIndex invalid!"));
    EXPECT_EQ(m_pConn->CountReceived(PType_Connect), 0u);
}

TEST_F(ClientRequestsTest, PlugInFailureGivesTheDeviceBackOnce) {
    SetUpServer();
    List();
    // The server grants the device and only the local plug-in fails. The server would then count
    // it as attached, so the client has to send a disconnect request for it. The failure applies
    // once, and the attach further down succeeds.
    m_pPlatform->Bus().FailControl(IOCTL_BUSENUM_PLUGIN_HARDWARE, buserr::ERROR_GEN_FAILURE);
    EXPECT_FALSE(Fw().ConnectToDevice(m_pServer, 2));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice PlugIn Failed!"));
    const std::optional<CRawPacket> request = m_pConn->WaitFor(PType_Disconnect);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->payload[0], 6);
    EXPECT_FALSE(Connected(2));

    // Its answer comes in unawaited; a later detach does not take it for its own.
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 2));
    // From here the server no longer answers disconnects itself. The detach can end only by the
    // answer sent by hand, by its own time limit, or wrongly by the earlier leftover answer.
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerDisconnect = false; });
    auto detach = std::async(std::launch::async, [&] { return Fw().DisconnectDevice(m_pServer, 2, 1); });
    ASSERT_TRUE(m_pConn->WaitFor(PType_Disconnect, 2));
    // Still waiting after 100 ms means that the leftover answer, which names the same id 6, was
    // not taken for this request.
    EXPECT_EQ(detach.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    m_pConn->SendDisconnectResp(6);
    EXPECT_TRUE(detach.get());
    // Without the timeout line in the log, the detach must have ended by the answer and not
    // because its wait ran out.
    EXPECT_FALSE(LogHas("CClientFramework::DisconnectDevice Wait(m_hResponseEvent) Failed!"));
    EXPECT_EQ(m_pConn->CountReceived(PType_Disconnect), 2u);
}

TEST_F(ClientRequestsTest, LateConnectAnswerForTheSameDeviceNeverSatisfiesTheNextRequest) {
    // The short wait lets the first request time out quickly, as it gets no answer at all.
    SetUpServer(300);
    List();
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerConnect = false; });
    EXPECT_FALSE(Fw().ConnectToDevice(m_pServer, 1));
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice Wait(m_hResponseEvent) Failed!"));

    // The second request waits; the first one's late "attached" arrives, then the
    // second one's own answer, "held by another client".
    auto second = std::async(std::launch::async, [&] { return Fw().ConnectToDevice(m_pServer, 1); });
    // Both answers must arrive while the second request is waiting. Sent earlier, the late one
    // would meet no waiting request and the test would prove nothing.
    ASSERT_TRUE(m_pConn->WaitFor(PType_Connect, 2));
    m_pConn->SendConnectResp(5, ConnectStatus_Attached);
    m_pConn->SendConnectResp(5, ConnectStatus_InUse);
    EXPECT_FALSE(second.get());
    // Status 2 in the log shows that the second answer decided the request. Had the late one been
    // taken, the device would be attached.
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice ConnectRsp Failed! 2"));
    EXPECT_FALSE(Connected(1));
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
}

TEST_F(ClientRequestsTest, AnswerFromAnotherServerDoesNotSatisfyTheRequest) {
    SetUpServer(600);
    List();
    CRawTestServer other;
    SERVER_INFO* pOther = Connect(other.Port());
    ASSERT_NE(pOther, nullptr);
    CRawConnection* pOtherConn = other.WaitForClient();
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerConnect = false; });

    auto attach = std::async(std::launch::async, [&] { return Fw().ConnectToDevice(m_pServer, 1); });
    ASSERT_TRUE(m_pConn->WaitFor(PType_Connect));
    // Id and status are just what the waiting request hopes for, and only the connection is wrong.
    // The request must run into its time limit of 600 ms.
    pOtherConn->SendConnectResp(5, ConnectStatus_Attached);
    EXPECT_FALSE(attach.get());
    EXPECT_TRUE(LogHas("CClientFramework::ConnectToDevice Wait(m_hResponseEvent) Failed!"));
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
}

TEST_F(ClientRequestsTest, RequestsFromTwoThreadsNeverOverlap) {
    SetUpServer();
    List();
    CRawTestServer other;
    CRawBehaviour behaviour;
    // The second server also shares an id 5. The ids cannot tell the two requests apart, so only
    // their order and their connections can.
    behaviour.aDevices = {MakeDeviceRecord(5, u"Five elsewhere")};
    other.SetBehaviour(behaviour);
    SERVER_INFO* pOther = Connect(other.Port());
    ASSERT_NE(pOther, nullptr);
    CRawConnection* pOtherConn = other.WaitForClient();
    DEVICE_LIST_BUFFER buffer;
    ASSERT_TRUE(Fw().GetSharedDeviceList(pOther, buffer));

    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerConnect = false; });
    auto first = std::async(std::launch::async, [&] { return Fw().ConnectToDevice(m_pServer, 1); });
    // The first request has to be on its way before the second thread starts, or either of them
    // could go first.
    ASSERT_TRUE(m_pConn->WaitFor(PType_Connect));
    auto second = std::async(std::launch::async, [&] { return Fw().ConnectToDevice(pOther, 0); });
    // The second request is not sent while the first one waits.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The second request has not been sent at all, so it is held back on the client and not by a
    // slow server.
    EXPECT_EQ(pOtherConn->CountReceived(PType_Connect), 0u);
    // This answer ends the first request and lets the second one go out. The other server still
    // answers by itself, so no further packet is needed.
    m_pConn->SendConnectResp(5, ConnectStatus_Attached);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Two devices with the same id are attached side by side, so the bus must tell them apart by
    // more than the id.
    EXPECT_EQ(m_pPlatform->Bus().PluggedSerials().size(), 2u);
}

// ---- DisconnectDevice ------------------------------------------------------------------------------

TEST_F(ClientRequestsTest, NotifyingDetachOfASilentServerSucceedsAfterTheWaitWithTheDeviceUnplugged) {
    SetUpServer(300);
    List();
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 0));
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.bAnswerDisconnect = false; });
    // The server's answer is waited for but not required: the call returns true after the 300 ms
    // because the device has been unplugged locally.
    EXPECT_TRUE(Fw().DisconnectDevice(m_pServer, 0, 1));
    EXPECT_TRUE(LogHas("CClientFramework::DisconnectDevice Wait(m_hResponseEvent) Failed!"));
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
    EXPECT_FALSE(Connected(0));
    EXPECT_EQ(m_pConn->CountReceived(PType_Disconnect), 1u);
    EXPECT_EQ(m_posts.Size(), 0u) << "the owner caused it: no notice";
}

TEST_F(ClientRequestsTest, SilentDetachSendsNothingAndTellsTheOwnerStateTwo) {
    SetUpServer();
    List();
    ASSERT_TRUE(Fw().ConnectToDevice(m_pServer, 2));
    // The last argument of 0 leaves the server out of it. The owner gets a notice instead, unlike
    // in the notifying detach above.
    EXPECT_TRUE(Fw().DisconnectDevice(m_pServer, 2, 0));
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->nDeviceIndex, 2u);
    EXPECT_EQ(+pStatus->eDevState, DevState_Available);
    // The notice carries id 0 although slot 2 holds id 6, so a receiver must find the device by
    // its index.
    EXPECT_EQ(+pStatus->uchDeviceId, 0);
    EXPECT_EQ(m_posts.Size(), 0u);
    EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
    EXPECT_EQ(m_pConn->CountReceived(PType_Disconnect), 0u);
    // The slot is still listed but no longer attached, and a second detach is refused instead of
    // posting another notice.
    EXPECT_FALSE(Fw().DisconnectDevice(m_pServer, 2, 0));
    EXPECT_TRUE(LogHas("CClientFramework::DisconnectDevice Device not connected!"));
}

// ---- AuthenticateWithServer -------------------------------------------------------------------------

struct CAuthCase {
    const char* pszName;
    std::optional<uint8_t> status;  // the server's answer
    std::u16string strPassword;
    bool bAccepted;
    bool bSent;
    const char* pszLine;
};

class ClientAuthTest : public ClientRequestsTest, public ::testing::WithParamInterface<CAuthCase> {};

TEST_P(ClientAuthTest, AcceptsOnlyStatusZero) {
    const CAuthCase& c = GetParam();
    SetUpServer();
    m_pConn->ChangeBehaviour([&](CRawBehaviour& b) { b.authStatus = c.status; });
    EXPECT_EQ(Fw().AuthenticateWithServer(m_pServer, c.strPassword), c.bAccepted);
    // The request is counted even when it failed, to tell a refusal by the server from one made
    // locally.
    EXPECT_EQ(m_pConn->CountReceived(PType_AuthRequest), c.bSent ? 1u : 0u);
    if (c.pszLine) {
        EXPECT_TRUE(LogHas(c.pszLine)) << LogText();
    }
    if (c.bSent) {
        const std::optional<CRawPacket> request = m_pConn->WaitFor(PType_AuthRequest);
        ASSERT_TRUE(request);
        // The password field has a fixed size whatever the length of the password, so even an
        // empty one fills AUTH_PASSWORD_BYTES. Reading the field back must give the password
        // unchanged.
        ASSERT_EQ(request->payload.size(), AUTH_PASSWORD_BYTES);
        EXPECT_EQ(ReadFixedUtf16Bytes(request->payload.data(), AUTH_PASSWORD_BYTES), c.strPassword);
    }
}

// Nineteen characters go through and twenty are refused unsent, although the server would have
// answered the latter with 0. An empty password is a valid one and is sent like the others.
INSTANTIATE_TEST_SUITE_P(
    Passwords, ClientAuthTest,
    ::testing::Values(
        CAuthCase{"EmptyAccepted", uint8_t{0}, u"", true, true, nullptr},
        CAuthCase{"WrongPassword", uint8_t{4}, u"guess", false, true, "CClientFramework::AuthenticateWithServer AuthRsp Failed! 4"},
        CAuthCase{"NineteenCharacters", uint8_t{0}, u"abcdefghijklmnopqrs", true, true, nullptr},
        CAuthCase{"TwentyCharactersRefusedUnsent", uint8_t{0}, u"abcdefghijklmnopqrst", false, false,
                  "CClientFramework::AuthenticateWithServer Password too long! Failed!"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ClientRequestsTest, EmptyAnswerIsInvalidAndEndsTheWaitAtOnce) {
    // A wait far longer than the test: only the answer can end it.
    SetUpServer(60000);
    // With no status set the server leaves the request unanswered, so the test can send its own
    // answer.
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.authStatus.reset(); });
    auto auth = std::async(std::launch::async, [&] { return Fw().AuthenticateWithServer(m_pServer, u""); });
    ASSERT_TRUE(m_pConn->WaitFor(PType_AuthRequest));
    m_pConn->Send(PType_AuthResp);  // no payload
    // 20 seconds is well below the request's wait of 60000 ms, so a call that ignored the empty
    // answer would fail here and not pass late.
    ASSERT_EQ(auth.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(auth.get());
    EXPECT_TRUE(LogHas("CClientFramework::AuthenticateWithServer Invalid resp data! 0, 0"));
}

TEST_F(ClientRequestsTest, RequestWaitingOnAConnectionTheServerRefusesEndsAtOnce) {
    SetUpServer(60000);
    m_pConn->ChangeBehaviour([](CRawBehaviour& b) { b.authStatus.reset(); });
    auto auth = std::async(std::launch::async, [&] { return Fw().AuthenticateWithServer(m_pServer, u""); });
    ASSERT_TRUE(m_pConn->WaitFor(PType_AuthRequest));
    // The rejection is no answer to the request, yet it ends the connection. The waiting call has
    // to be woken and fail rather than sit out the full minute.
    m_pConn->Send(PType_ConnReject);
    ASSERT_EQ(auth.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(auth.get());
    // The owner still gets the notice of the rejection, in addition to the failed call.
    std::unique_ptr<DEV_STATUS> pStatus = m_posts.PopStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(+pStatus->eDevState, DevState_Rejected);
}

TEST_F(ClientRequestsTest, RequestsOnAServerNotInUseFailUnsent) {
    SetUpServer();
    // Slot 5 belongs to the framework's table but was never connected.
    SERVER_INFO* pFree = Fw().ServerAt(5);
    EXPECT_FALSE(Fw().GetSharedDeviceList(pFree, m_buffer));
    EXPECT_FALSE(Fw().ConnectToDevice(pFree, 0));
    EXPECT_FALSE(Fw().DisconnectDevice(pFree, 0, 1));
    EXPECT_FALSE(Fw().AuthenticateWithServer(pFree, u""));
    const auto pNotOurs = std::make_unique<SERVER_INFO>();
    // This structure claims to be in use but lies outside the framework's table. It must be
    // refused all the same, so the flag alone is not enough to accept a pointer.
    pNotOurs->bInUse = 1;
    EXPECT_FALSE(Fw().GetSharedDeviceList(pNotOurs.get(), m_buffer));
    // The one open connection has received nothing at all, so no request went to the wrong server.
    // The check works because SetUpServer sends no request of its own here.
    EXPECT_EQ(m_pConn->Received().size(), 0u);
}

}  // namespace
}  // namespace orvex::test
