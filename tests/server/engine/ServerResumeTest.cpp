// Resuming attaches across a lost connection, driven by raw clients over real
// loopback sockets: the agreement, the tokens, the hold and what a resumed
// client gets back.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/protocol/ByteOrder.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"

namespace orvex::test {
namespace {

using Kind = sim::SimDeviceKind;
using std::chrono::milliseconds;
using Token = std::vector<uint8_t>;

constexpr auto kShort = milliseconds(200);

SERVER_FRAMEWORK_OPTIONS ResumeOptions(uint32_t ulGraceMs) {
    SERVER_FRAMEWORK_OPTIONS options = FastServerOptions();
    options.timings.ulResumeGraceMs = ulGraceMs;
    return options;
}

// The hello's answer: the version agreed and the grace period.
std::pair<uint32_t, uint32_t> SayHello(CRawProtocolClient& client) {
    std::vector<uint8_t> payload(4);
    PutU32(payload.data(), RESUME_VERSION);
    EXPECT_TRUE(client.Send(PType_ResumeHello, payload));
    Packet answer;
    if (!client.WaitFor(PType_ResumeHelloResp, answer)) return {0xFFFFFFFF, 0};
    EXPECT_EQ(answer.size(), RESUME_HELLO_RESP_SIZE);
    return {GetU32(answer.data() + RESUME_HELLO_RESP_OFS_VERSION), GetU32(answer.data() + RESUME_HELLO_RESP_OFS_GRACE_MS)};
}

bool Authenticate(CRawProtocolClient& client) {
    Packet answer;
    return client.SendAuth(u"") && client.WaitFor(PType_AuthResp, answer) &&
           answer[AUTH_RESP_OFS_STATUS] == AuthStatus_Accepted;
}

Token TokenFor(CRawProtocolClient& client, uint8_t uchDeviceId) {
    Packet packet;
    if (!client.WaitFor(PType_SessionToken, packet, CRawProtocolClient::kDefaultWait,
                        [&](const Packet& p) { return p[SESSION_TOKEN_OFS_DEVICE_ID] == uchDeviceId; }))
        return {};
    EXPECT_EQ(packet.size(), SESSION_TOKEN_SIZE);
    return Token(packet.begin() + SESSION_TOKEN_OFS_TOKEN, packet.begin() + SESSION_TOKEN_OFS_TOKEN + SESSION_TOKEN_BYTES);
}

struct RESUME_ANSWER {
    int nStatus = -1;
    uint64_t ullServerReceived = 0;
    Token token;
};

RESUME_ANSWER Resume(CRawProtocolClient& client, uint8_t uchDeviceId, const Token& token, uint64_t ullReceived,
                     uint64_t ullSent) {
    std::vector<uint8_t> payload(RESUME_REQ_SIZE - PACKET_HEADER_SIZE, 0);
    payload[0] = uchDeviceId;
    std::copy(token.begin(), token.end(), payload.begin() + (RESUME_REQ_OFS_TOKEN - PACKET_HEADER_SIZE));
    PutU64(payload.data() + RESUME_REQ_OFS_RECEIVED - PACKET_HEADER_SIZE, ullReceived);
    PutU64(payload.data() + RESUME_REQ_OFS_SENT - PACKET_HEADER_SIZE, ullSent);
    RESUME_ANSWER answer;
    Packet packet;
    if (!client.Send(PType_ResumeReq, payload) || !client.WaitFor(PType_ResumeResp, packet)) return answer;
    EXPECT_EQ(packet.size(), RESUME_RESP_SIZE);
    answer.nStatus = packet[RESUME_RESP_OFS_STATUS];
    answer.ullServerReceived = GetU64(packet.data() + RESUME_RESP_OFS_RECEIVED);
    answer.token.assign(packet.begin() + RESUME_RESP_OFS_TOKEN, packet.begin() + RESUME_RESP_OFS_TOKEN + SESSION_TOKEN_BYTES);
    return answer;
}

// The request ids of the URB completions a client received, in order.
std::vector<uint64_t> CompletionIds(CRawProtocolClient& client) {
    std::vector<uint64_t> aIds;
    Packet packet;
    while (client.WaitFor(PType_Urb, packet, milliseconds(0)))
        aIds.push_back(GetU64(packet.data() + URB_REQ_OFS_URB + urb64::RequestId));
    return aIds;
}

class ServerResumeTest : public ::testing::Test {
protected:
    // A client that agreed, authenticated and attached the storage device.
    std::unique_ptr<CRawProtocolClient> AttachedClient(Token& token) {
        auto client = m_server.Client();
        EXPECT_TRUE(Authenticate(*client));
        EXPECT_EQ(SayHello(*client).first, RESUME_VERSION);
        EXPECT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);
        token = TokenFor(*client, m_uchStorage);
        return client;
    }
    // A new connection that agreed and authenticated, as a returning client makes.
    std::unique_ptr<CRawProtocolClient> ReturningClient() {
        auto client = m_server.Client();
        EXPECT_TRUE(Authenticate(*client));
        EXPECT_EQ(SayHello(*client).first, RESUME_VERSION);
        return client;
    }

    // Ends the client's connection and waits for the server to have seen it
    // go (CServerUnderTest::Client counts the connections).
    void Lose(std::unique_ptr<CRawProtocolClient>& client, bool bDestroy = false) {
        const size_t nBefore = m_server.Framework().GetConnectionCount();
        client->Close();
        if (bDestroy) client.reset();
        EXPECT_TRUE(WaitUntil([&] { return m_server.Framework().GetConnectionCount() < nBefore; }));
    }

    CServerUnderTest m_server{{Kind::Loopback, Kind::MassStorage}, ResumeOptions(60000)};
    uint8_t m_uchLoopback = m_server.Share(0);
    uint8_t m_uchStorage = m_server.Share(1);
};

TEST(ServerResumeAgreementTest, HelloIsAnsweredFirstAndEachAttachGetsItsOwnToken) {
    for (const uint32_t ulGraceMs : {0u, 4321u}) {
        SCOPED_TRACE(ulGraceMs);
        CServerUnderTest server({Kind::Loopback, Kind::MassStorage}, ResumeOptions(ulGraceMs));
        const uint8_t uchFirst = server.Share(0);
        const uint8_t uchSecond = server.Share(1);
        auto client = server.Client();
        ASSERT_TRUE(Authenticate(*client));
        // Sent back to back, as a client does: the hello's answer comes first.
        std::vector<uint8_t> hello(4);
        PutU32(hello.data(), RESUME_VERSION + 7);  // a newer client: the server's version wins
        ASSERT_TRUE(client->Send(PType_ResumeHello, hello));
        ASSERT_TRUE(client->SendGetDeviceList());
        Packet packet;
        ASSERT_TRUE(client->Next(packet));
        ASSERT_EQ(CRawProtocolClient::TypeOf(packet), PType_ResumeHelloResp);
        EXPECT_EQ(GetU32(packet.data() + RESUME_HELLO_RESP_OFS_VERSION), ulGraceMs ? RESUME_VERSION : 0u);
        EXPECT_EQ(GetU32(packet.data() + RESUME_HELLO_RESP_OFS_GRACE_MS), ulGraceMs);
        ASSERT_TRUE(client->WaitFor(PType_DevListResp, packet));

        ASSERT_EQ(CServerUnderTest::Attach(*client, uchFirst), ConnectStatus_Attached);
        ASSERT_EQ(CServerUnderTest::Attach(*client, uchSecond), ConnectStatus_Attached);
        if (ulGraceMs == 0) {
            EXPECT_TRUE(client->NoneFor(PType_SessionToken, kShort));
            continue;
        }
        const Token first = TokenFor(*client, uchFirst);
        const Token second = TokenFor(*client, uchSecond);
        ASSERT_EQ(first.size(), SESSION_TOKEN_BYTES);
        EXPECT_NE(first, Token(SESSION_TOKEN_BYTES, 0));
        EXPECT_NE(first, second);
    }
}

// The profile's grace period wins over the program's, and 0 switches resuming off.
TEST(ServerResumeSettingsTest, TheProfileSetsTheGracePeriod) {
    for (const uint32_t ulSeconds : {7u, 0u}) {
        SCOPED_TRACE(ulSeconds);
        CSimServer server;  // its profile home first
        CProfile(SERVER_PROFILE_TITLE).WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_RESUME_GRACE, ulSeconds);
        server.Plug(Kind::MassStorage);
        CServerFramework framework(server.Platform(), ResumeOptions(60000));
        ASSERT_TRUE(framework.Init());
        CRawProtocolClient client;
        ASSERT_TRUE(client.Connect(framework.WaitUntilListening(10000)));
        ASSERT_TRUE(Authenticate(client));
        const auto [ulVersion, ulGraceMs] = SayHello(client);
        EXPECT_EQ(ulVersion, ulSeconds ? RESUME_VERSION : 0u);
        EXPECT_EQ(ulGraceMs, ulSeconds * 1000);
    }
}

TEST_F(ServerResumeTest, ClientThatNeverSaidHelloLosesTheDeviceAtOnce) {
    auto watcher = m_server.Client();
    auto client = m_server.Client();
    ASSERT_EQ(CServerUnderTest::Attach(*client, m_uchStorage), ConnectStatus_Attached);
    EXPECT_TRUE(client->NoneFor(PType_SessionToken, kShort));
    client->Close();
    EXPECT_TRUE(watcher->WaitForState(m_uchStorage, DevState_Available));
    EXPECT_FALSE(m_server.Framework().IsDeviceConnected(m_uchStorage));
}

// The client loses its connection with requests and completions on the way;
// coming back with its token and its counts, it gets every completion once,
// re-sending only the requests the server never got.
TEST_F(ServerResumeTest, ResumedClientGetsEveryCompletionOnce) {
    constexpr uint64_t kRequests = 40;
    for (int nRound = 0; nRound < 3; ++nRound) {
        SCOPED_TRACE(nRound);
        Token token;
        auto client = AttachedClient(token);
        ASSERT_EQ(token.size(), SESSION_TOKEN_BYTES);
        for (uint64_t i = 1; i <= kRequests; ++i)
            ASSERT_TRUE(client->SendUrb(m_uchStorage, DescriptorRequest(true, static_cast<uint32_t>(i), 1, 18)));
        // Cut while the completions are on their way (some arrive, some do not).
        Lose(client);
        std::vector<uint64_t> aIds = CompletionIds(*client);
        ASSERT_TRUE(WaitUntil([&] { return m_server.Framework().IsDeviceHeld(m_uchStorage); }));
        uint64_t ullLeftMs = 0;
        EXPECT_TRUE(m_server.Framework().IsDeviceHeld(m_uchStorage, &ullLeftMs));
        EXPECT_GT(ullLeftMs, 50000u);
        EXPECT_TRUE(m_server.Framework().IsDeviceConnected(m_uchStorage));

        // Nobody else may take it meanwhile.
        auto stranger = m_server.Client();
        EXPECT_EQ(CServerUnderTest::Attach(*stranger, m_uchStorage), ConnectStatus_InUse);

        auto back = ReturningClient();
        const RESUME_ANSWER answer = Resume(*back, m_uchStorage, token, aIds.size(), kRequests);
        ASSERT_EQ(answer.nStatus, ResumeStatus_Resumed);
        EXPECT_LE(answer.ullServerReceived, kRequests);
        EXPECT_NE(answer.token, token);
        EXPECT_FALSE(m_server.Framework().IsDeviceHeld(m_uchStorage));
        for (uint64_t i = answer.ullServerReceived + 1; i <= kRequests; ++i)
            ASSERT_TRUE(back->SendUrb(m_uchStorage, DescriptorRequest(true, static_cast<uint32_t>(i), 1, 18)));
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<uint64_t> aMore = CompletionIds(*back);
            aIds.insert(aIds.end(), aMore.begin(), aMore.end());
            return aIds.size() >= kRequests;
        }));
        EXPECT_TRUE(back->NoneFor(PType_Urb, kShort));
        std::vector<uint64_t> aExpected(kRequests);
        for (uint64_t i = 0; i < kRequests; ++i) aExpected[i] = i + 1;
        EXPECT_EQ(aIds, aExpected);  // each once, in the order asked

        // Detached by the resumed client as usual, ready for the next round.
        ASSERT_TRUE(back->SendDisconnect(m_uchStorage));
        Packet packet;
        ASSERT_TRUE(back->WaitFor(PType_DisconnectResp, packet));
        ASSERT_FALSE(m_server.Framework().IsDeviceConnected(m_uchStorage));
        Lose(back, true);
        Lose(stranger, true);
    }
}

TEST_F(ServerResumeTest, ResumesThatAreRefused) {
    Token token;
    auto client = AttachedClient(token);
    Lose(client);
    ASSERT_TRUE(m_server.Framework().IsDeviceHeld(m_uchStorage));

    Token wrong = token;
    wrong[5] ^= 0x40;
    struct Case {
        const char* pszWhat;
        bool bHello, bAuth;
        uint8_t uchDeviceId;
        Token token;
        int nStatus;
    };
    const Case cases[] = {
        {"wrong token", true, true, m_uchStorage, wrong, ResumeStatus_Refused},
        {"no token", true, true, m_uchStorage, Token(SESSION_TOKEN_BYTES, 0), ResumeStatus_Refused},
        {"another device's", true, true, m_uchLoopback, token, ResumeStatus_Refused},
        {"no hello", false, true, m_uchStorage, token, ResumeStatus_NotAllowed},
        {"not authenticated", true, false, m_uchStorage, token, ResumeStatus_NotAllowed},
    };
    std::vector<std::unique_ptr<CRawProtocolClient>> others;  // kept: a client counts connections
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        others.push_back(m_server.Client());
        CRawProtocolClient* other = others.back().get();
        if (c.bHello) {
            EXPECT_EQ(SayHello(*other).first, RESUME_VERSION);
        }
        if (c.bAuth) {
            EXPECT_TRUE(Authenticate(*other));
        }
        EXPECT_EQ(Resume(*other, c.uchDeviceId, c.token, 0, 0).nStatus, c.nStatus);
        // A refusal does not end the session the right client may still resume.
        EXPECT_TRUE(m_server.Framework().IsDeviceHeld(m_uchStorage));
    }

    auto back = ReturningClient();
    const RESUME_ANSWER answer = Resume(*back, m_uchStorage, token, 0, 0);
    ASSERT_EQ(answer.nStatus, ResumeStatus_Resumed);
    // The token is spent: used again (even by the same client) it is refused,
    // while the new one works once the connection is lost again.
    auto again = ReturningClient();
    EXPECT_EQ(Resume(*again, m_uchStorage, token, 0, 0).nStatus, ResumeStatus_Refused);
    Lose(back);
    ASSERT_TRUE(WaitUntil([&] { return m_server.Framework().IsDeviceHeld(m_uchStorage); }));
    EXPECT_EQ(Resume(*again, m_uchStorage, answer.token, 0, 0).nStatus, ResumeStatus_Resumed);
}

// Completions the client lacks but the server no longer keeps (it claims to
// have received more than was ever sent): the session ends the plain way.
TEST_F(ServerResumeTest, ResumeThatWouldLoseCompletionsEndsTheSession) {
    Token token;
    auto client = AttachedClient(token);
    auto watcher = m_server.Client();
    Lose(client);
    ASSERT_TRUE(m_server.Framework().IsDeviceHeld(m_uchStorage));
    auto back = ReturningClient();
    EXPECT_EQ(Resume(*back, m_uchStorage, token, 5, 0).nStatus, ResumeStatus_NotKept);
    EXPECT_TRUE(watcher->WaitForState(m_uchStorage, DevState_Available));
    EXPECT_FALSE(m_server.Framework().IsDeviceConnected(m_uchStorage));
    EXPECT_EQ(Resume(*back, m_uchStorage, token, 0, 0).nStatus, ResumeStatus_Refused);
}

TEST(ServerResumeGraceTest, HoldEndsThePlainWayWhenTheGracePeriodIsOver) {
    CServerUnderTest server({Kind::MassStorage}, ResumeOptions(300));
    const uint8_t uchStorage = server.Share(0);
    auto watcher = server.Client();
    auto client = server.Client();
    ASSERT_EQ(SayHello(*client).second, 300u);
    ASSERT_EQ(CServerUnderTest::Attach(*client, uchStorage), ConnectStatus_Attached);
    const Token token = TokenFor(*client, uchStorage);
    ASSERT_TRUE(watcher->WaitForState(uchStorage, DevState_InUse));
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return server.Framework().GetConnectionCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return server.Framework().IsDeviceHeld(uchStorage); }));
    EXPECT_TRUE(watcher->NoneFor(PType_DeviceStateChange, milliseconds(100)));
    EXPECT_TRUE(watcher->WaitForState(uchStorage, DevState_Available));
    EXPECT_FALSE(server.Framework().IsDeviceHeld(uchStorage));
    EXPECT_FALSE(server.Framework().IsDeviceConnected(uchStorage));

    auto late = server.Client();
    EXPECT_EQ(SayHello(*late).first, RESUME_VERSION);
    ASSERT_TRUE(Authenticate(*late));
    EXPECT_EQ(Resume(*late, uchStorage, token, 0, 0).nStatus, ResumeStatus_Refused);
    // Free for anyone now, the late client included.
    EXPECT_EQ(CServerUnderTest::Attach(*late, uchStorage), ConnectStatus_Attached);
}

}  // namespace
}  // namespace orvex::test
