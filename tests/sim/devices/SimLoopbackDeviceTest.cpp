/*
 * Checks that bytes sent to the loopback device's OUT pipe come back on its IN pipe with message
 * boundaries and order intact. The fixture builds a device with a chosen buffer size, configures
 * it and keeps the pipe handles. Tests use Run when a request completes at once. They use Write
 * followed by a TryRead loop when requests must overlap, wait or be cancelled. A derived fixture
 * shrinks the buffer to show how OUT transfers are held back.
 */
#include "sim/devices/SimLoopbackDevice.h"

#include <numeric>

#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

// Makes repeatable test data. The i * 7 part alone would repeat after 256 bytes, so i >> 8 shifts
// each following block by one and a misplaced block shows up. With seed 0x31, byte 0 is 49 and
// byte 256 is 50.
std::vector<uint8_t> Pattern(size_t nBytes, uint8_t uchSeed) {
    std::vector<uint8_t> data(nBytes);
    for (size_t i = 0; i < nBytes; ++i) data[i] = static_cast<uint8_t>(uchSeed + i * 7 + (i >> 8));
    return data;
}

class SimLoopbackDeviceTest : public ::testing::Test {
protected:
    // The default of 16 MiB also gives the test framework the constructor without arguments it
    // needs, while a derived fixture can pass its own size.
    explicit SimLoopbackDeviceTest(uint64_t ullBuffer = 16ull << 20)
        : m_device(std::make_shared<CSimLoopbackDevice>(Options(ullBuffer))), m_stub(m_device) {
        m_mapPipes = m_stub.Configure(m_device->ConfigurationDescriptor());
    }
    static SimDeviceOptions Options(uint64_t ullBuffer) {
        SimDeviceOptions options;
        options.ullLoopbackBufferBytes = ullBuffer;
        return options;
    }
    uint64_t In() const { return m_mapPipes.at(SIM_LOOPBACK_EP_IN); }
    uint64_t Out() const { return m_mapPipes.at(SIM_LOOPBACK_EP_OUT); }

    // Declared before m_stub because the harness is constructed from it.
    std::shared_ptr<CSimLoopbackDevice> m_device;
    CStubHarness m_stub;
    std::map<uint8_t, uint64_t> m_mapPipes;
};

class SimLoopbackEchoTest : public SimLoopbackDeviceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SimLoopbackEchoTest, OutComesBackOnIn) {
    const std::vector<uint8_t> data = Pattern(GetParam(), 0x31);
    const CCompletion out = m_stub.Run(BulkOut(1, Out(), data));
    EXPECT_EQ(out.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(out.ulLength, data.size());
    EXPECT_TRUE(out.vecData.empty()) << "an OUT completion carries no data";
    // Asking for 512 bytes more than were sent makes this a short transfer at each size, and lets
    // the zero-length case post a real buffer.
    const CCompletion in = m_stub.Run(BulkIn(2, In(), static_cast<uint32_t>(data.size()) + 512));
    EXPECT_EQ(in.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(in.ulLength, data.size());
    EXPECT_EQ(in.vecData, data);
    EXPECT_EQ(m_device->HeldBytes(), 0u);
}

// Zero-length, short, exactly one packet, a packet and a bit, large.
INSTANTIATE_TEST_SUITE_P(Sizes, SimLoopbackEchoTest, ::testing::Values(0, 1, 511, 512, 513, 65536 + 3, 1u << 20));

TEST_F(SimLoopbackDeviceTest, InWaitsForOutData) {
    ASSERT_EQ(m_stub.Write(BulkIn(10, In(), 64)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u) << "nothing to echo yet";
    EXPECT_EQ(m_stub.Stub()->PendingRequests(), 1u);
    ASSERT_EQ(m_stub.Write(BulkOut(11, Out(), {1, 2, 3})), ERROR_SUCCESS);
    std::map<uint64_t, CCompletion> mapDone;
    // Writing the OUT finishes two requests, so the queue is drained into a map by id and the
    // order of the two completions does not matter.
    for (CCompletion c; m_stub.TryRead(c);) mapDone[c.ullId] = c;
    ASSERT_EQ(mapDone.size(), 2u);
    EXPECT_EQ(mapDone[10].vecData, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(mapDone[11].ulLength, 3u);
}

TEST_F(SimLoopbackDeviceTest, ShortInTakesPartAndLeavesTheRest) {
    const std::vector<uint8_t> data = Pattern(1000, 5);
    m_stub.Run(BulkOut(1, Out(), data));
    // The first read takes 600 of the 1000 bytes. The second also asks for 600 but gets the 400
    // that are left.
    const CCompletion first = m_stub.Run(BulkIn(2, In(), 600));
    const CCompletion second = m_stub.Run(BulkIn(3, In(), 600));
    EXPECT_EQ(first.vecData, std::vector<uint8_t>(data.begin(), data.begin() + 600));
    EXPECT_EQ(second.vecData, std::vector<uint8_t>(data.begin() + 600, data.end()));
}

TEST_F(SimLoopbackDeviceTest, MessagesKeepTheirBoundaries) {
    m_stub.Run(BulkOut(1, Out(), {1, 1}));
    // An empty OUT counts as a message of its own and must use up one IN, not vanish between its
    // neighbours.
    m_stub.Run(BulkOut(2, Out(), {}));
    m_stub.Run(BulkOut(3, Out(), {3, 3, 3}));
    EXPECT_EQ(m_stub.Run(BulkIn(4, In(), 512)).vecData, (std::vector<uint8_t>{1, 1}));
    const CCompletion zero = m_stub.Run(BulkIn(5, In(), 512));
    EXPECT_EQ(zero.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(zero.ulLength, 0u);
    EXPECT_EQ(m_stub.Run(BulkIn(6, In(), 512)).vecData, (std::vector<uint8_t>{3, 3, 3}));
}

TEST_F(SimLoopbackDeviceTest, EightInFlightCompleteInOrder) {
    for (uint64_t i = 0; i < 8; ++i) ASSERT_EQ(m_stub.Write(BulkIn(100 + i, In(), 4096)), ERROR_SUCCESS);
    // Length and seed both depend on i, so data delivered to the wrong IN cannot match. For
    // example, OUT 203 carries 103 bytes made with seed 3, which IN 103 must receive.
    for (uint64_t i = 0; i < 8; ++i) ASSERT_EQ(m_stub.Write(BulkOut(200 + i, Out(), Pattern(100 + i, static_cast<uint8_t>(i)))), ERROR_SUCCESS);
    uint64_t ullNextIn = 100;
    for (CCompletion c; m_stub.TryRead(c);) {
        // Completions of the OUT requests are mixed into the same queue and are not part of the
        // order under test.
        if (c.ullId >= 200) continue;
        EXPECT_EQ(c.ullId, ullNextIn);
        EXPECT_EQ(c.vecData, Pattern(100 + (c.ullId - 100), static_cast<uint8_t>(c.ullId - 100)));
        ++ullNextIn;
    }
    EXPECT_EQ(ullNextIn, 108u);
}

TEST_F(SimLoopbackDeviceTest, CancelCompletesThePendingIn) {
    ASSERT_EQ(m_stub.Write(BulkIn(7, In(), 64)), ERROR_SUCCESS);
    // A cancel packet carries the id of the request it cancels, and the completion read next has
    // that same id.
    ASSERT_EQ(m_stub.Write(CancelPacket(7)), ERROR_SUCCESS);
    const CCompletion c = m_stub.Read();
    EXPECT_EQ(c.ullId, 7u);
    EXPECT_EQ(c.ulStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(c.ulLength, 0u);
    // A later OUT is not swallowed by the cancelled request.
    m_stub.Run(BulkOut(8, Out(), {9}));
    EXPECT_EQ(m_stub.Run(BulkIn(9, In(), 64)).vecData, std::vector<uint8_t>{9});
}

TEST_F(SimLoopbackDeviceTest, AbortPipeCancelsItsTransfers) {
    ASSERT_EQ(m_stub.Write(BulkIn(1, In(), 64)), ERROR_SUCCESS);
    ASSERT_EQ(m_stub.Write(BulkIn(2, In(), 64)), ERROR_SUCCESS);
    auto abort = UrbRequest(3, URB_FUNCTION_ABORT_PIPE, 32);
    PutU64(&abort[urb64::PipeRequestHandle], In());
    ASSERT_EQ(m_stub.Write(abort), ERROR_SUCCESS);
    // A vector keeps the order in which completions were queued, which is the point of this test.
    std::vector<std::pair<uint64_t, uint32_t>> vecDone;
    for (CCompletion c; m_stub.TryRead(c);) vecDone.emplace_back(c.ullId, c.ulStatus);
    const std::vector<std::pair<uint64_t, uint32_t>> vecExpected = {
        {1, USBD_STATUS_CANCELED}, {2, USBD_STATUS_CANCELED}, {3, USBD_STATUS_SUCCESS}};
    EXPECT_EQ(vecDone, vecExpected) << "the abort completes after what it aborted";
}

class SimLoopbackSmallBufferTest : public SimLoopbackDeviceTest {
protected:
    SimLoopbackSmallBufferTest() : SimLoopbackDeviceTest(1024) {}
};

TEST_F(SimLoopbackSmallBufferTest, OutWaitsWhileTheBufferIsFull) {
    m_stub.Run(BulkOut(1, Out(), Pattern(1000, 1)));
    // With 1000 bytes held, another 100 would make 1100 and exceed the 1024-byte buffer, so this
    // OUT stays pending.
    ASSERT_EQ(m_stub.Write(BulkOut(2, Out(), Pattern(100, 2))), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u) << "the second OUT is held back";
    // This read asks for 2000 bytes but gets just the first message. That frees the room the
    // second OUT was waiting for, so both complete and 100 bytes remain held.
    ASSERT_EQ(m_stub.Write(BulkIn(3, In(), 2000)), ERROR_SUCCESS);
    std::map<uint64_t, CCompletion> mapDone;
    for (CCompletion c; m_stub.TryRead(c);) mapDone[c.ullId] = c;
    ASSERT_EQ(mapDone.size(), 2u);
    EXPECT_EQ(mapDone[3].vecData, Pattern(1000, 1));
    EXPECT_EQ(mapDone[2].ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_device->HeldBytes(), 100u);
}

TEST_F(SimLoopbackDeviceTest, UnconfiguredPipesAreRefused) {
    // Apart from its header this URB is zero, so it names no configuration descriptor, and
    // selecting that leaves the device unconfigured. The IN handle from the fixture's earlier
    // configuration must then be refused.
    ASSERT_EQ(m_stub.Run(UrbRequest(1, URB_FUNCTION_SELECT_CONFIGURATION, 40)).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_stub.Run(BulkIn(2, In(), 64)).ulStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
}

}  // namespace
}  // namespace orvex::sim::test
