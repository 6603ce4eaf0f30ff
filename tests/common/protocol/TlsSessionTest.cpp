// TLS below the connection manager on real loopback sockets: how the two ends
// agree (or fall back, or refuse), that the bytes on the path are not the
// packets, the fingerprint check, and that broken, stalled or flooded
// handshakes and sends end within their bounds.

#include "common/protocol/TlsSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/NetworkManager.h"
#include "common/protocol/Packet.h"
#include "tests/support/Loopback.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;
using test::CLoopbackPair;

// Generous for sanitizer builds; the bounds under test are far below.
constexpr auto kBound = std::chrono::seconds(5);

// Builds the smallest packet there is: a header with no body. The size field counts the header
// itself, so it holds PACKET_HEADER_SIZE and not 0, and the vector starts zeroed, so header bytes
// other than the two fields stay 0.
std::vector<uint8_t> HeaderOnly(uint32_t ulType) {
    std::vector<uint8_t> packet(PACKET_HEADER_SIZE);
    PutU32(packet.data() + PACKET_OFS_SIZE, PACKET_HEADER_SIZE);
    PutU32(packet.data() + PACKET_OFS_TYPE, ulType);
    return packet;
}

// Gives test data whose place can be told from its value. The term i * 31 alone would repeat every
// 256 bytes, so i >> 12 adds one more for each 4096-byte block. With seed 5, byte 0 is 5, byte 1
// is 36 and byte 4096 is 6, so a lost or swapped 4096-byte block shows up in a comparison. The sum
// is cut to 8 bits, and the whole pattern repeats after 1 MiB.
std::vector<uint8_t> Pattern(size_t nBytes, uint8_t uchSeed) {
    std::vector<uint8_t> bytes(nBytes);
    for (size_t i = 0; i < nBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + uchSeed + (i >> 12));
    return bytes;
}

// Builds the identity and its configuration on the first call and hands the same object to later
// callers, so the fingerprint stays the same through the whole run. The result is null when either
// step fails. Tests in the fixture may use it unchecked because SetUp stops them first.
const std::shared_ptr<CTlsServerConfig>& ServerConfig() {
    static const std::shared_ptr<CTlsServerConfig> pConfig = [] {
        const std::optional<TLS_IDENTITY> identity = MakeTlsIdentity("test server");
        return identity ? CTlsServerConfig::Create(*identity) : nullptr;
    }();
    return pConfig;
}

// Bounds short enough that a test which has to wait one out still ends quickly. The answer bound
// is below the handshake bound, and other fields keep their defaults.
TLS_TIMINGS ShortTimings() {
    TLS_TIMINGS timings;
    timings.ulHandshakeMs = 300;
    timings.ulAnswerMs = 200;
    return timings;
}

// A loopback connection whose ends are released through the connection
// manager, which drops their sessions with them.
class CTlsPair {
public:
    // Takes both descriptors out of the loopback pair, so from here on this class has to close
    // them.
    CTlsPair() : m_nNear(m_pair.ReleaseNear()), m_nFar(m_pair.ReleaseFar()) {}
    ~CTlsPair() {
        // Calls such as IsTlsEncrypted know a connection by its descriptor number alone, and the
        // system hands closed numbers out again. Closing through the manager keeps a session from
        // outliving its socket and being met by the next connection with that number.
        CNetworkManager::Close(m_nNear);
        CNetworkManager::Close(m_nFar);
    }
    int Near() const { return m_nNear; }
    int Far() const { return m_nFar; }

private:
    // Has to stay declared before the two descriptors: members are initialised in declaration
    // order, and both initialisers call into this one.
    CLoopbackPair m_pair;
    const int m_nNear;
    const int m_nFar;
};

// Copies bytes both ways between two connections and keeps what went by.
class CTap {
public:
    // One thread for each direction, as each blocks in recv on its own side. They are started in
    // the constructor's body, when the mutex and the string they use already exist.
    CTap(int fdA, int fdB) {
        m_aThreads.emplace_back([this, fdA, fdB] { Copy(fdA, fdB); });
        m_aThreads.emplace_back([this, fdA, fdB] { Copy(fdB, fdA); });
    }
    // The threads work on this object's members, so they must be over before those go. Destroying
    // a thread that is still joinable would also end the whole process.
    ~CTap() { Join(); }
    // Once both connections have ended.
    void Join() {
        // Blocks until both directions have met their end, so the caller has to shut the
        // connections down first. The joinable test lets the destructor call this again after an
        // explicit Join.
        for (std::thread& thread : m_aThreads)
            if (thread.joinable()) thread.join();
    }
    std::string Seen() {
        std::lock_guard lock(m_mutex);
        return m_strSeen;
    }

private:
    // Runs until the source ends or fails, or the target takes no more. Both threads append to one
    // string, so the two directions are mixed there in the order of arrival.
    void Copy(int fdFrom, int fdTo) {
        char aBuffer[65536];
        for (;;) {
            const ssize_t n = recv(fdFrom, aBuffer, sizeof aBuffer, 0);
            if (n <= 0) break;
            {
                // The bytes are noted before they are passed on, so whatever an end has received
                // is already in Seen(). The lock covers only the append: a blocked write in one
                // direction must not hold up the other.
                std::lock_guard lock(m_mutex);
                m_strSeen.append(aBuffer, static_cast<size_t>(n));
            }
            if (!test::WriteAll(fdTo, aBuffer, static_cast<size_t>(n))) break;
        }
        // Passes the end of the stream on. Only the sending half is closed, so the opposite
        // direction can still drain.
        shutdown(fdTo, SHUT_WR);
    }
    std::mutex m_mutex;
    std::string m_strSeen;
    std::vector<std::thread> m_aThreads;
};

// Shared ground for the tests that need the server's configuration. The server side has no thread
// of its own: ExpectTlsClient only prepares the connection, and the handshake runs inside the
// first read on it. A test therefore has to read the server's end while the client started here is
// still at work.
class TlsSessionTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test's body from running, so no test gets to dereference a
    // null configuration.
    void SetUp() override { ASSERT_NE(ServerConfig(), nullptr); }

    // Runs the client side on its own thread while the server side reads.
    static std::future<TLS_CLIENT_RESULT> StartClient(int fd, bool bAllowPlain = false, bool bTrust = true,
                                                      TLS_TIMINGS timings = ShortTimings()) {
        // The async policy is needed: a deferred task would not start until get(), while the
        // server's read already waits for the client. Everything is captured by value because
        // StartClient returns while the task is running. The first callback answers whether going
        // on in the clear is allowed, the second whether the offered fingerprint is trusted.
        return std::async(std::launch::async, [=] {
            return StartTlsClient(
                fd, timings, [=] { return bAllowPlain; }, [=](const std::string&) { return bTrust; });
        });
    }
};

// Both identities carry the same name, so only the fresh key and certificate can make their
// fingerprints differ. The expected length is 102: 7 for the prefix, then 32 bytes as two digits
// each with 31 colons between them, which is 32 * 3 - 1 = 95.
TEST(TlsIdentityTest, FingerprintsAreSha256OfEachNewCertificateAndParseInTheFormsUsersType) {
    const std::optional<TLS_IDENTITY> a = MakeTlsIdentity("a");
    const std::optional<TLS_IDENTITY> b = MakeTlsIdentity("a");
    ASSERT_TRUE(a && b);
    const std::string strA = CertificateFingerprint(a->strCertPem);
    ASSERT_EQ(strA.size(), 7u + 32 * 3 - 1) << strA;
    EXPECT_EQ(strA.substr(0, 7), "SHA256:");
    EXPECT_NE(strA, CertificateFingerprint(b->strCertPem)) << "every server makes its own key";
    EXPECT_EQ(CertificateFingerprint("not a certificate"), "");
    EXPECT_EQ(CTlsServerConfig::Create(*a)->Fingerprint(), strA);
    EXPECT_EQ(CTlsServerConfig::Create(TLS_IDENTITY{b->strKeyPem, a->strCertPem}), nullptr)
        << "a key that does not belong to the certificate";

    // Leaves the 64 hex digits alone, without prefix and colons. The accepted spellings below vary
    // prefix, colons and letter case, and each has to come back in the one canonical form that
    // CertificateFingerprint gives.
    std::string strBare = strA.substr(7);
    strBare.erase(std::remove(strBare.begin(), strBare.end(), ':'), strBare.end());
    std::string strLower = strA;
    std::transform(strLower.begin(), strLower.end(), strLower.begin(), ::tolower);
    for (const std::string& strTyped : {strA, strBare, strLower, "sha256:" + strBare})
        EXPECT_EQ(NormaliseFingerprint(strTyped), strA) << strTyped;
    // Rejected are an empty text, 62, 66 and 63 digits, and 64 characters of which the last two
    // are not hex. The last entry has all 64 digits but a doubled colon after the first pair (7 +
    // 2 = 9 characters in), so colons are not simply skipped wherever they stand.
    for (const std::string& strBad : {std::string(), strBare.substr(2), strBare + "00", strBare.substr(1),
                                      "SHA256:" + strBare.substr(0, 62) + "zz", strA.substr(0, 9) + ":" + strA.substr(9)})
        EXPECT_EQ(NormaliseFingerprint(strBad), "") << strBad;
}

TEST_F(TlsSessionTest, BothEndsAgreeAndEveryWriteFormReadsBackWhileThePathSeesNoPlainBytes) {
    CTlsPair pair;
    const int fdClient = pair.Near();
    const int fdServer = pair.Far();
    // Has to come before the first read on this end, since that read is what carries out the
    // handshake set up here.
    ExpectTlsClient(fdServer, ServerConfig(), true, ShortTimings());
    auto client = StartClient(fdClient);

    // A marker no cipher text would hold, written in every form the engine uses.
    const std::string strMarker = "p4ssw0rd-in-the-clear";
    // Far more than one TLS record can hold (16 KiB of data), so the write is split into many. The
    // odd 17 bytes keep it from ending on a record boundary.
    const std::vector<uint8_t> big = Pattern(3 * 1024 * 1024 + 17, 5);
    std::vector<WRITE_PIECE> aPieces;
    // The pieces point into strMarker and big, so both have to stay alive and unchanged until the
    // writer is joined. A hundred small pieces before a huge one exercise gathering and splitting
    // within one call.
    for (int i = 0; i < 100; ++i) aPieces.push_back({strMarker.data(), strMarker.size()});
    aPieces.push_back({big.data(), big.size()});

    std::vector<uint8_t> first(strMarker.size());
    // The client's result is awaited on this thread because the handshake needs the read below to
    // run at the same time. Waiting for it on the test's own thread first would leave the server's
    // side unserved.
    std::thread writer([&] {
        const TLS_CLIENT_RESULT result = client.get();
        EXPECT_EQ(result.eOutcome, ETlsClientOutcome::Encrypted);
        EXPECT_EQ(result.strFingerprint, ServerConfig()->Fingerprint());
        EXPECT_TRUE(IsTlsEncrypted(fdClient));
        EXPECT_TRUE(CNetworkManager::Write(fdClient, strMarker.data(), strMarker.size()));
        EXPECT_TRUE(CNetworkManager::Write(fdClient, aPieces.data(), aPieces.size()));
    });
    // Does two jobs: it runs the server's half of the handshake, then returns the first decrypted
    // bytes.
    ASSERT_TRUE(CNetworkManager::Read(fdServer, first.data(), first.size()));
    EXPECT_EQ(std::string(first.begin(), first.end()), strMarker);
    EXPECT_TRUE(IsTlsEncrypted(fdServer));
    std::vector<uint8_t> received;
    // 100 * 21 + 3145745 = 3147845 bytes, the markers followed by the big block.
    const size_t nExpected = 100 * strMarker.size() + big.size();
    std::vector<uint8_t> buffer(256 * 1024);
    // ReadSome may return any amount up to the buffer's size, so the parts are collected until the
    // sum is reached. It returns 0 when the connection has ended, and the assertion then stops a
    // loop that could not finish.
    while (received.size() < nExpected) {
        const size_t n = CNetworkManager::ReadSome(fdServer, buffer.data(), buffer.size());
        ASSERT_GT(n, 0u);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    writer.join();
    ASSERT_EQ(received.size(), nExpected);
    EXPECT_EQ(std::string(received.begin(), received.begin() + static_cast<long>(strMarker.size())), strMarker);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), received.end() - static_cast<long>(big.size())));

    // And back, two pieces at once.
    const std::vector<uint8_t> head = HeaderOnly(PType_PingResp);
    // The form that sends a head and its data together. The client takes both with a single read
    // of their joint length, so no boundary between the pieces may show on the other side.
    ASSERT_TRUE(CNetworkManager::Write(fdServer, head.data(), head.size(), strMarker.data(), strMarker.size()));
    std::vector<uint8_t> back(head.size() + strMarker.size());
    ASSERT_TRUE(CNetworkManager::Read(fdClient, back.data(), back.size()));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), back.begin()));

}

TEST_F(TlsSessionTest, NothingOfThePacketsIsReadableOnThePath) {
    CTlsPair toTap;
    CTlsPair fromTap;
    const int fdClient = toTap.Near();
    const int fdServer = fromTap.Far();
    // The client talks to toTap, the server to fromTap, and the tap joins the two inner ends. Each
    // byte between client and server has to pass through it.
    CTap tap(toTap.Far(), fromTap.Near());
    // TLS is only offered here and not required, yet a client that asks for it still ends up
    // encrypted.
    ExpectTlsClient(fdServer, ServerConfig(), false, ShortTimings());
    auto client = StartClient(fdClient);
    const std::string strMarker = "the-password-is-swordfish";
    std::thread writer([&] {
        ASSERT_EQ(client.get().eOutcome, ETlsClientOutcome::Encrypted);
        std::vector<WRITE_PIECE> aPieces(50, WRITE_PIECE{strMarker.data(), strMarker.size()});
        EXPECT_TRUE(CNetworkManager::Write(fdClient, aPieces.data(), aPieces.size()));
    });
    std::vector<uint8_t> received(50 * strMarker.size());
    ASSERT_TRUE(CNetworkManager::Read(fdServer, received.data(), received.size()));
    writer.join();
    // Proves that the marker did travel. Without this, its absence from the tapped bytes would say
    // nothing.
    EXPECT_NE(std::string(received.begin(), received.end()).find(strMarker), std::string::npos);
    // Both copying threads sit in recv until their connections end, so these calls have to precede
    // the join, which would otherwise wait for ever.
    CNetworkManager::Shutdown(fdClient);
    CNetworkManager::Shutdown(fdServer);
    // The tap ends with both connections; what it saw holds only records.
    tap.Join();
    const std::string strSeen = tap.Seen();
    // The payload is 50 * 25 = 1250 bytes. The handshake and the framing of the records come on
    // top, so the path must have carried more than that.
    EXPECT_GT(strSeen.size(), 50 * strMarker.size());
    EXPECT_EQ(strSeen.find(strMarker), std::string::npos);
    // The shorter word also catches a marker whose front part was cut off by a record boundary.
    EXPECT_EQ(strSeen.find("swordfish"), std::string::npos);
}

// A client that speaks only the plain protocol: served as before when the
// server merely offers TLS, refused as a denied client when it requires it.
TEST_F(TlsSessionTest, APlainClientIsServedOrRefusedByTheServersSetting) {
    for (const bool bRequired : {false, true}) {
        SCOPED_TRACE(bRequired);
        CTlsPair pair;
        ExpectTlsClient(pair.Far(), ServerConfig(), bRequired, ShortTimings());
        const std::vector<uint8_t> ping = HeaderOnly(PType_Ping);
        // Written straight to the socket, past the connection manager, as a client without any TLS
        // code would do it.
        ASSERT_TRUE(test::WriteAll(pair.Near(), ping.data(), ping.size()));
        std::vector<uint8_t> packet(PACKET_HEADER_SIZE);
        // The decision falls inside this read: the server looks at the first packet, and a ping
        // instead of a START_TLS tells it that the client is plain.
        const bool bRead = CNetworkManager::Read(pair.Far(), packet.data(), packet.size());
        std::vector<uint8_t> answer;
        if (!bRequired) {
            ASSERT_TRUE(bRead);
            EXPECT_EQ(packet, ping) << "the first packet is handed on as it came";
            EXPECT_FALSE(IsTlsEncrypted(pair.Far()));
            const std::vector<uint8_t> resp = HeaderOnly(PType_PingResp);
            ASSERT_TRUE(CNetworkManager::Write(pair.Far(), resp.data(), resp.size()));
            ASSERT_TRUE(test::ReadPacket(pair.Near(), answer));
            EXPECT_EQ(answer, resp) << "and the connection stays plain both ways";
        } else {
            EXPECT_FALSE(bRead);
            ASSERT_TRUE(test::ReadPacket(pair.Near(), answer));
            // The refusal goes out in the clear, since this client could read nothing else. After
            // it the server's end refuses to send as well.
            EXPECT_EQ(answer, HeaderOnly(PType_ConnReject));
            EXPECT_FALSE(CNetworkManager::Write(pair.Far(), packet.data(), packet.size()));
        }
    }
}

// A server that does not know START_TLS leaves it unanswered, or sends
// something else first: the client goes on in the clear only when allowed,
// and whatever the server sent is read first.
TEST_F(TlsSessionTest, AClientFallsBackToAPlainServerOnlyWhenAllowed) {
    // Only bAllowPlain decides the outcome. Whether the server stays silent or speaks first
    // changes just how the client learns that no TLS will come, by its answer bound running out or
    // by a packet of another type.
    struct CASE {
        bool bAllowPlain;
        bool bServerSpeaksFirst;
        ETlsClientOutcome eExpected;
    };
    for (const CASE& c : {CASE{true, false, ETlsClientOutcome::Plain}, CASE{true, true, ETlsClientOutcome::Plain},
                          CASE{false, false, ETlsClientOutcome::NoTls}, CASE{false, true, ETlsClientOutcome::NoTls}}) {
        SCOPED_TRACE(testing::Message() << c.bAllowPlain << c.bServerSpeaksFirst);
        CTlsPair pair;
        const std::vector<uint8_t> reject = HeaderOnly(PType_ConnReject);
        if (c.bServerSpeaksFirst) {
            // Sent before the client starts, so it already waits in the socket when the client
            // looks for the answer to its START_TLS.
            ASSERT_TRUE(test::WriteAll(pair.Far(), reject.data(), reject.size()));
        }
        const auto start = Clock::now();
        auto client = StartClient(pair.Near(), c.bAllowPlain);
        std::vector<uint8_t> packet;
        // The client asks for TLS in all four cases, even when it may go on without it.
        ASSERT_TRUE(test::ReadPacket(pair.Far(), packet));
        EXPECT_EQ(packet, HeaderOnly(PType_StartTls));
        EXPECT_EQ(client.get().eOutcome, c.eExpected);
        EXPECT_LT(Clock::now() - start, kBound);
        if (c.eExpected == ETlsClientOutcome::Plain) {
            const std::vector<uint8_t> ping = HeaderOnly(PType_Ping);
            ASSERT_TRUE(test::WriteAll(pair.Far(), ping.data(), ping.size()));
            // A bare header is 8 bytes, so 16 stands for the early reject packet followed by the
            // ping. The client took the reject off the socket while looking for its answer, and a
            // later read has to return it first and complete. Losing it would leave the read short
            // by 8 bytes.
            std::vector<uint8_t> got(c.bServerSpeaksFirst ? 16 : 8);
            ASSERT_TRUE(CNetworkManager::Read(pair.Near(), got.data(), got.size()));
            std::vector<uint8_t> expected = c.bServerSpeaksFirst ? reject : std::vector<uint8_t>{};
            expected.insert(expected.end(), ping.begin(), ping.end());
            EXPECT_EQ(got, expected);
            ASSERT_TRUE(CNetworkManager::Write(pair.Near(), ping.data(), ping.size()));
            ASSERT_TRUE(test::ReadPacket(pair.Far(), packet));
            EXPECT_EQ(packet, ping) << "the client's packets go in the clear";
        }
    }
}

TEST_F(TlsSessionTest, AnUntrustedFingerprintEndsTheConnectionBeforeTheClientSendsAnything) {
    CTlsPair pair;
    ExpectTlsClient(pair.Far(), ServerConfig(), true, ShortTimings());
    // Set on the client's thread. The plain string beside it needs no lock, because the test reads
    // it only after client.get(), which orders the two.
    std::atomic<bool> bAsked{false};
    std::string strOffered;
    auto client = std::async(std::launch::async, [&] {
        // Plain is allowed here on purpose: a refused fingerprint has to end as Untrusted and must
        // not turn into a connection in the clear.
        return StartTlsClient(
            pair.Near(), ShortTimings(), [] { return true; },
            [&](const std::string& strFingerprint) {
                strOffered = strFingerprint;
                bAsked = true;
                return false;
            });
    });
    std::vector<uint8_t> buffer(64);
    // The server's reader: the handshake, then nothing but the end.
    std::future<size_t> reader = std::async(std::launch::async, [&] {
        return CNetworkManager::ReadSome(pair.Far(), buffer.data(), buffer.size());
    });
    const TLS_CLIENT_RESULT result = client.get();
    EXPECT_EQ(result.eOutcome, ETlsClientOutcome::Untrusted);
    EXPECT_TRUE(bAsked);
    EXPECT_EQ(strOffered, ServerConfig()->Fingerprint());
    EXPECT_FALSE(IsTlsEncrypted(pair.Near()));
    // The refusal leaves the socket open, so without this the server's reader would go on waiting.
    CNetworkManager::Shutdown(pair.Near());  // what the caller's close does
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u) << "no packet reached the server";
}

// A peer that stops mid-handshake, sends garbage or a cut handshake: each
// side fails within its handshake bound, and a waiting writer with it.
TEST_F(TlsSessionTest, BrokenOrStalledHandshakesFailWithinTheirBound) {
    const std::vector<uint8_t> startTls = HeaderOnly(PType_StartTls);
    const std::vector<uint8_t> garbage = Pattern(600, 9);
    // A TLS record header of a handshake that never arrives in full.
    const std::vector<uint8_t> cut = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC};
    enum class EPeer { Silent, StartThenSilent, StartThenGarbage, StartThenCutAndClose };
    for (const EPeer ePeer : {EPeer::Silent, EPeer::StartThenSilent, EPeer::StartThenGarbage,
                              EPeer::StartThenCutAndClose}) {
        SCOPED_TRACE(static_cast<int>(ePeer));
        // The server side against a client that misbehaves.
        CTlsPair pair;
        ExpectTlsClient(pair.Far(), ServerConfig(), true, ShortTimings());
        // The silent client sends nothing at all, so the server's wait for a first packet has to
        // be bounded as well, not just the handshake after it.
        if (ePeer != EPeer::Silent) {
            ASSERT_TRUE(test::WriteAll(pair.Near(), startTls.data(), startTls.size()));
        }
        if (ePeer == EPeer::StartThenGarbage) {
            ASSERT_TRUE(test::WriteAll(pair.Near(), garbage.data(), garbage.size()));
        }
        if (ePeer == EPeer::StartThenCutAndClose) {
            ASSERT_TRUE(test::WriteAll(pair.Near(), cut.data(), cut.size()));
            // Ends only the sending half, so the server meets the end of the stream in the middle
            // of a handshake instead of waiting for its bound.
            shutdown(pair.Near(), SHUT_WR);
        }
        const auto start = Clock::now();
        // A write on an undecided connection cannot know yet whether to encrypt, so it waits for
        // the reader below to settle that. It needs a thread of its own, as the read that it
        // depends on runs on this one.
        auto writer = std::async(std::launch::async, [&] {
            const std::vector<uint8_t> ping = HeaderOnly(PType_Ping);
            return CNetworkManager::Write(pair.Far(), ping.data(), ping.size());
        });
        uint8_t aByte[8];
        EXPECT_EQ(CNetworkManager::ReadSome(pair.Far(), aByte, sizeof aByte), 0u);
        EXPECT_FALSE(writer.get()) << "a write waiting for the decision fails with it";
        EXPECT_LT(Clock::now() - start, kBound);
    }
    // Silent is left out because a server that gives no answer is the fallback case, with the
    // outcome Plain or NoTls and not Failed.
    for (const EPeer ePeer : {EPeer::StartThenSilent, EPeer::StartThenGarbage, EPeer::StartThenCutAndClose}) {
        // Adds 10 so that a failure here reads 11 to 13 and is not mistaken for the same peer in
        // the loop above, which traces 0 to 3.
        SCOPED_TRACE(static_cast<int>(ePeer) + 10);
        // The client side against a server that answers START_TLS_RESP, then misbehaves.
        CTlsPair pair;
        const std::vector<uint8_t> resp = HeaderOnly(PType_StartTlsResp);
        ASSERT_TRUE(test::WriteAll(pair.Far(), resp.data(), resp.size()));
        if (ePeer == EPeer::StartThenGarbage) {
            ASSERT_TRUE(test::WriteAll(pair.Far(), garbage.data(), garbage.size()));
        }
        if (ePeer == EPeer::StartThenCutAndClose) {
            ASSERT_TRUE(test::WriteAll(pair.Far(), cut.data(), cut.size()));
            shutdown(pair.Far(), SHUT_WR);
        }
        const auto start = Clock::now();
        // Plain is allowed, yet the outcome must be Failed: once the server has agreed to TLS, a
        // broken handshake is no reason to go on in the clear.
        EXPECT_EQ(StartClient(pair.Near(), true).get().eOutcome, ETlsClientOutcome::Failed);
        EXPECT_LT(Clock::now() - start, kBound);
    }
}

// The stalled-peer rules hold inside TLS: a send the peer never reads fails
// after the socket's send bound, and a shutdown wakes a blocked read.
TEST_F(TlsSessionTest, ASendToAPeerThatStopsReadingFailsAtTheSendBoundAndShutdownWakesAReader) {
    CTlsPair pair;
    ExpectTlsClient(pair.Far(), ServerConfig(), true, ShortTimings());
    auto client = StartClient(pair.Near());
    uint8_t aByte[1] = {42};
    // One byte is carried across first, so that the handshake is over on both ends and the send
    // bound below is measured on an established session.
    std::future<bool> first = std::async(std::launch::async, [&] {
        return CNetworkManager::Read(pair.Far(), aByte, 1);
    });
    ASSERT_EQ(client.get().eOutcome, ETlsClientOutcome::Encrypted);
    ASSERT_TRUE(CNetworkManager::Write(pair.Near(), aByte, 1));
    ASSERT_TRUE(first.get());

    ASSERT_TRUE(CNetworkManager::SetSendTimeout(pair.Far(), 200));
    const std::vector<uint8_t> block = Pattern(1024 * 1024, 3);
    const auto start = Clock::now();
    bool bOk = true;
    // The blocks come to 256 MiB at most, far more than the socket buffers take in, so some write
    // has to block and run into the 200 ms bound. The loop stops at the first failure.
    for (int i = 0; i < 256 && bOk; ++i) bOk = CNetworkManager::Write(pair.Far(), block.data(), block.size());
    EXPECT_FALSE(bOk) << "the peer never reads";
    EXPECT_LT(Clock::now() - start, kBound);

    std::future<size_t> reader = std::async(std::launch::async, [&] {
        uint8_t aBuffer[16];
        return CNetworkManager::ReadSome(pair.Far(), aBuffer, sizeof aBuffer);
    });
    // Still waiting after 50 ms shows that the failed send did not end the reading side, so the
    // wake-up that follows is the work of Shutdown.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    CNetworkManager::Shutdown(pair.Far());
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
}

}  // namespace
}  // namespace orvex
