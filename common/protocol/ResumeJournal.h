#pragma once
// The two halves of a resumable session's bookkeeping, one per direction.
//
// CResumeJournal is the sending half: it numbers the session's URB_REQs in the
// order they go out (from 1) and keeps a copy of each until the peer's
// SESSION_ACK says it arrived, so that after a lost connection the ones the
// peer never got can be sent again. What it keeps is bounded in bytes: past
// the bound it stops keeping for good and the session can no longer resume
// (the caller falls back to the plain handling of a lost connection).
//
// CResumeReceipts is the receiving half: it counts the URB_REQs received and
// says when a SESSION_ACK is due, so acknowledgements go out in batches.
//
// Threads: a journal has one producer, the thread that sends the session's
// packets (or whoever holds what serialises those sends); Keep, Replay and
// CanReplayAfter run there only, so keeping needs no lock of its own.
// Acknowledge may come from any thread (the receive thread that read the
// SESSION_ACK); the producer drops what it covers on its next Keep.

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/protocol/Protocol.h"

namespace orvex {

// A session's default bound on kept bytes, per direction.
constexpr uint64_t DEFAULT_RESUME_KEEP_BYTES = 64ull * 1024 * 1024;

class CResumeJournal {
public:
    explicit CResumeJournal(uint64_t ullMaxBytes = DEFAULT_RESUME_KEEP_BYTES) : m_ullMaxBytes(ullMaxBytes) {}
    CResumeJournal(const CResumeJournal&) = delete;
    CResumeJournal& operator=(const CResumeJournal&) = delete;

    // Numbers one URB packet (the bytes after the URB_REQ's device id and
    // size) and keeps its copy. Producer only.
    void Keep(const URB_PACKET_PIECES& packet);
    void Keep(const uint8_t* pPacket, uint32_t ulLength) { Keep(URB_PACKET_PIECES{pPacket, ulLength, nullptr, 0}); }

    // The peer has received the first ullReceived packets. Any thread; counts
    // beyond what was sent are taken as what was sent.
    void Acknowledge(uint64_t ullReceived);

    // True when every packet after the first ullReceived is still kept, so a
    // resume from there loses nothing. Producer only.
    bool CanReplayAfter(uint64_t ullReceived);
    // Calls fn(const uint8_t*, uint32_t) for each packet after the first
    // ullReceived, oldest first. Check CanReplayAfter first. Producer only.
    template <class Fn>
    void Replay(uint64_t ullReceived, Fn&& fn) {
        Trim();
        uint64_t ullNumber = m_ullFirstKept;
        for (const std::vector<uint8_t>& packet : m_dequeKept) {
            if (ullNumber++ > ullReceived) fn(packet.data(), static_cast<uint32_t>(packet.size()));
        }
    }

    uint64_t Sent() const { return m_ullSent.load(std::memory_order_acquire); }
    uint64_t Acknowledged() const { return m_ullAcked.load(std::memory_order_acquire); }
    // Producer only.
    uint64_t KeptBytes() const { return m_ullKeptBytes; }
    bool IsOverflowed() const { return m_bOverflowed; }

private:
    void Trim();

    const uint64_t m_ullMaxBytes;
    std::atomic<uint64_t> m_ullSent{0};
    std::atomic<uint64_t> m_ullAcked{0};
    // Producer only: the kept packets, numbered from m_ullFirstKept.
    std::deque<std::vector<uint8_t>> m_dequeKept;
    uint64_t m_ullFirstKept = 1;
    uint64_t m_ullKeptBytes = 0;
    bool m_bOverflowed = false;
    // Buffers of acknowledged packets, reused so that keeping does not cost an
    // allocation per packet once a transfer runs.
    std::vector<std::vector<uint8_t>> m_aSpare;
};

class CResumeReceipts {
public:
    // An acknowledgement is due after this many packets or bytes, whichever
    // comes first: often enough that the sender keeps little, rarely enough
    // that acknowledging costs next to nothing.
    static constexpr uint64_t ACK_EVERY_PACKETS = 32;
    static constexpr uint64_t ACK_EVERY_BYTES = 1024 * 1024;

    // Counts one received packet of ulBytes; true when a SESSION_ACK is due
    // (the count is then taken as acknowledged). The caller serialises.
    bool Count(uint32_t ulBytes) {
        ++m_ullReceived;
        m_ullBytesSinceAck += ulBytes;
        if (m_ullReceived - m_ullAckedAt < ACK_EVERY_PACKETS && m_ullBytesSinceAck < ACK_EVERY_BYTES) return false;
        m_ullAckedAt = m_ullReceived;
        m_ullBytesSinceAck = 0;
        return true;
    }
    uint64_t Received() const { return m_ullReceived; }

private:
    uint64_t m_ullReceived = 0;
    uint64_t m_ullAckedAt = 0;
    uint64_t m_ullBytesSinceAck = 0;
};

}  // namespace orvex
