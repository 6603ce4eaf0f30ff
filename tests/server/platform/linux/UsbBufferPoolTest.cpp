/*
 * Pins how the pool rounds requests to size classes, reuses buffers, limits idle memory and
 * behaves under threads. The pools are built with a null first argument, and the buffer checked
 * for it reports no device memory. A buffer goes from Get to Put and then counts in IdleBytes
 * until a request of its class takes it or Clear frees it.
 */
#include "server/platform/linux/UsbBufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvex {
namespace {

// Sizes round up to the next power of two, with 4096 as the floor: 0 and 31 give 4096, 4097 gives
// 8192, and one byte over 1 MiB gives 2 MiB.
TEST(UsbBufferPoolTest, SizeClassesArePowersOfTwoFromAPage) {
    const struct {
        size_t nBytes, nClass;
    } rows[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {31, 4096}, {(1u << 20) - 1, 1u << 20},
                {1u << 20, 1u << 20}, {(1u << 20) + 1, 2u << 20}};
    for (const auto& row : rows) EXPECT_EQ(CUsbBufferPool::SizeClassOf(row.nBytes), row.nClass) << row.nBytes;
}

TEST(UsbBufferPoolTest, AGivenBackBufferServesTheNextRequestOfItsClass) {
    CUsbBufferPool pool(nullptr, 1u << 20);
    CUsbBufferPool::CBuffer first = pool.Get(1000);
    ASSERT_NE(first.pData, nullptr);
    EXPECT_EQ(first.nCapacity, 4096u);
    EXPECT_FALSE(first.bDeviceMemory);
    first.pData[4095] = 0x5A;  // the whole class is usable
    pool.Put(first);
    EXPECT_EQ(pool.IdleBytes(), 4096u);

    // 31 and 1000 both round to 4096, so the idle buffer is handed out again and the idle count
    // falls from 4096 to 0.
    const CUsbBufferPool::CBuffer again = pool.Get(31);
    EXPECT_EQ(again.pData, first.pData);
    EXPECT_EQ(pool.IdleBytes(), 0u);
    const CUsbBufferPool::CBuffer other = pool.Get(5000);  // another class: a new buffer
    EXPECT_NE(other.pData, first.pData);
    pool.Put(again);
    pool.Put(other);
    EXPECT_EQ(pool.IdleBytes(), 4096u + 8192u);
}

TEST(UsbBufferPoolTest, IdleBuffersStayWithinTheBoundAndClearFreesThem) {
    CUsbBufferPool pool(nullptr, 3 * 4096);
    std::vector<CUsbBufferPool::CBuffer> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.Get(4096));
    // Five buffers of 4096 come back against a bound of 12288, so three stay idle and two are
    // freed.
    for (const auto& buffer : held) pool.Put(buffer);
    EXPECT_EQ(pool.IdleBytes(), 3u * 4096u);
    pool.Put(pool.Get(64 * 1024));  // larger than the room left: freed at once
    EXPECT_EQ(pool.IdleBytes(), 3u * 4096u);
    pool.Clear();
    EXPECT_EQ(pool.IdleBytes(), 0u);
}

TEST(UsbBufferPoolTest, ThreadsTakingAndGivingBackNeverShareABuffer) {
    CUsbBufferPool pool(nullptr, 64 * 4096);
    std::vector<std::thread> threads;
    std::atomic<int> iOverlaps{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Requests of 100 to 103 bytes share the 4096 class, which makes the four threads
                // compete for the same idle buffers.
                CUsbBufferPool::CBuffer buffer = pool.Get(100 + t);
                buffer.pData[0] = static_cast<uint8_t>(t);
                buffer.pData[1] = static_cast<uint8_t>(i);
                if (buffer.pData[0] != t || buffer.pData[1] != static_cast<uint8_t>(i)) ++iOverlaps;
                pool.Put(buffer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(iOverlaps.load(), 0);
    // Each thread holds one buffer at a time, so four are enough for the whole run. More idle
    // bytes than 16384 would mean Get allocated while an idle buffer was there, although the bound
    // of 64 buffers would allow it.
    EXPECT_LE(pool.IdleBytes(), 4u * 4096u);
}

}  // namespace
}  // namespace orvex
