#include "common/protocol/ResumeJournal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/protocol/SessionToken.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes PacketOf(uint8_t uchTag, size_t nSize) { return Bytes(nSize, uchTag); }

std::vector<uint8_t> Replayed(CResumeJournal& journal, uint64_t ullAfter) {
    std::vector<uint8_t> aTags;
    journal.Replay(ullAfter, [&](const uint8_t* p, uint32_t n) {
        EXPECT_GT(n, 0u);
        aTags.push_back(p[0]);
    });
    return aTags;
}

TEST(ResumeJournalTest, ReplaysWhatThePeerLacksAndForgetsWhatItConfirmed) {
    CResumeJournal journal(1000);
    for (uint8_t i = 1; i <= 6; ++i) {
        const Bytes packet = PacketOf(i, 10);
        // The head and the data of one packet are kept as one.
        journal.Keep(URB_PACKET_PIECES{packet.data(), 4, packet.data() + 4, 6});
    }
    EXPECT_EQ(journal.Sent(), 6u);
    EXPECT_EQ(journal.KeptBytes(), 60u);
    journal.Acknowledge(2);
    journal.Acknowledge(1);  // late and stale: changes nothing
    struct Case {
        uint64_t ullReceived;
        bool bCan;
        std::vector<uint8_t> aTags;
    };
    const Case cases[] = {
        {1, false, {}},                 // packet 2 is gone: confirmed once
        {2, true, {3, 4, 5, 6}},
        {5, true, {6}},
        {6, true, {}},
        {7, false, {}},                 // more than was ever sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ullReceived);
        EXPECT_EQ(journal.CanReplayAfter(c.ullReceived), c.bCan);
        if (c.bCan) {
            EXPECT_EQ(Replayed(journal, c.ullReceived), c.aTags);
        }
    }
    EXPECT_EQ(journal.KeptBytes(), 40u);
    // An acknowledgement beyond what was sent counts as all of it.
    journal.Acknowledge(99);
    EXPECT_TRUE(journal.CanReplayAfter(6));
    EXPECT_FALSE(journal.CanReplayAfter(5));
    const Bytes next = PacketOf(7, 3);
    journal.Keep(next.data(), 3);
    EXPECT_EQ(journal.KeptBytes(), 3u);
    EXPECT_EQ(Replayed(journal, 6), std::vector<uint8_t>{7});
}

TEST(ResumeJournalTest, PastItsBoundItGivesUpForGood) {
    CResumeJournal journal(25);
    const Bytes packet = PacketOf(1, 10);
    journal.Keep(packet.data(), 10);
    journal.Keep(packet.data(), 10);
    EXPECT_TRUE(journal.CanReplayAfter(0));
    journal.Keep(packet.data(), 10);  // 30 bytes unconfirmed
    EXPECT_TRUE(journal.IsOverflowed());
    EXPECT_EQ(journal.KeptBytes(), 0u);
    journal.Acknowledge(3);
    journal.Keep(packet.data(), 10);
    EXPECT_EQ(journal.Sent(), 4u);  // still numbered
    EXPECT_FALSE(journal.CanReplayAfter(3));
    EXPECT_FALSE(journal.CanReplayAfter(4));
}

// Acknowledgements come from the receive thread while the producer keeps.
TEST(ResumeJournalTest, AcknowledgedFromAnotherThreadWhileKeeping) {
    CResumeJournal journal(1u << 20);
    constexpr uint64_t kPackets = 20000;
    std::thread acker([&] {
        // Counts ahead of what was sent are cut to it, so these trail the producer.
        for (uint64_t n = 0; n <= kPackets; n += 7) journal.Acknowledge(n);
    });
    const Bytes packet = PacketOf(3, 40);
    for (uint64_t i = 0; i < kPackets; ++i) journal.Keep(packet.data(), 40);
    acker.join();
    journal.Acknowledge(kPackets);
    EXPECT_FALSE(journal.IsOverflowed());
    EXPECT_TRUE(journal.CanReplayAfter(kPackets));
    EXPECT_EQ(journal.KeptBytes(), 0u);
}

TEST(ResumeReceiptsTest, AcknowledgesInBatchesOfPacketsOrBytes) {
    CResumeReceipts receipts;
    int nAcks = 0;
    for (uint64_t i = 0; i < CResumeReceipts::ACK_EVERY_PACKETS * 3; ++i) nAcks += receipts.Count(16);
    EXPECT_EQ(nAcks, 3);
    EXPECT_TRUE(receipts.Count(CResumeReceipts::ACK_EVERY_BYTES));  // one large packet is due at once
    EXPECT_EQ(receipts.Received(), CResumeReceipts::ACK_EVERY_PACKETS * 3 + 1);
}

TEST(SessionTokenTest, TokensAreFreshAndMatchOnlyThemselves) {
    SESSION_TOKEN_VALUE first, second;
    ASSERT_TRUE(SESSION_TOKEN_VALUE::Generate(first));
    ASSERT_TRUE(SESSION_TOKEN_VALUE::Generate(second));
    EXPECT_FALSE(first.IsEmpty());
    EXPECT_NE(first.aBytes, second.aBytes);
    EXPECT_TRUE(first.Matches(first.aBytes.data()));
    EXPECT_FALSE(first.Matches(second.aBytes.data()));
    EXPECT_FALSE(first.Matches(nullptr));
    SESSION_TOKEN_VALUE none;
    EXPECT_FALSE(none.Matches(none.aBytes.data()));  // no token matches even all zeros
}

}  // namespace
}  // namespace orvex
