#include "common/protocol/ResumeJournal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orvex {

namespace {
constexpr size_t kMaxSpare = 64;
}

void CResumeJournal::Keep(const URB_PACKET_PIECES& packet) {
    const uint64_t ullNumber = m_ullSent.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (m_bOverflowed) return;
    Trim();
    if (m_dequeKept.empty()) m_ullFirstKept = ullNumber;
    const uint32_t ulLength = packet.ulHead + packet.ulData;
    if (m_ullKeptBytes + ulLength > m_ullMaxBytes) {
        // A gap in what is kept would make any resume lose packets: give up
        // on resuming this session rather than keep a part.
        m_bOverflowed = true;
        m_dequeKept.clear();
        m_aSpare.clear();
        m_ullKeptBytes = 0;
        return;
    }
    std::vector<uint8_t> copy;
    if (!m_aSpare.empty()) {
        copy = std::move(m_aSpare.back());
        m_aSpare.pop_back();
    }
    try {
        copy.resize(ulLength);
    } catch (const std::bad_alloc&) {
        m_bOverflowed = true;
        m_dequeKept.clear();
        m_ullKeptBytes = 0;
        return;
    }
    if (packet.ulHead) std::memcpy(copy.data(), packet.pHead, packet.ulHead);
    if (packet.ulData) std::memcpy(copy.data() + packet.ulHead, packet.pData, packet.ulData);
    m_ullKeptBytes += ulLength;
    m_dequeKept.push_back(std::move(copy));
}

void CResumeJournal::Acknowledge(uint64_t ullReceived) {
    ullReceived = std::min(ullReceived, Sent());
    uint64_t ullCurrent = m_ullAcked.load(std::memory_order_acquire);
    // Acknowledgements only grow; a stale one that arrives late changes nothing.
    while (ullReceived > ullCurrent &&
           !m_ullAcked.compare_exchange_weak(ullCurrent, ullReceived, std::memory_order_acq_rel)) {
    }
}

bool CResumeJournal::CanReplayAfter(uint64_t ullReceived) {
    if (m_bOverflowed) return false;
    const uint64_t ullSent = Sent();
    if (ullReceived > ullSent) return false;  // the peer claims more than was ever sent
    Trim();
    // The kept packets run from m_ullFirstKept to the last one sent.
    if (m_dequeKept.empty()) return ullReceived == ullSent;
    return ullReceived + 1 >= m_ullFirstKept;
}

void CResumeJournal::Trim() {
    const uint64_t ullAcked = Acknowledged();
    while (!m_dequeKept.empty() && m_ullFirstKept <= ullAcked) {
        m_ullKeptBytes -= m_dequeKept.front().size();
        if (m_aSpare.size() < kMaxSpare) m_aSpare.push_back(std::move(m_dequeKept.front()));
        m_dequeKept.pop_front();
        ++m_ullFirstKept;
    }
}

}  // namespace orvex
