// The stub driver's control contract on one device object.

#include "sim/server/SimStubDevice.h"

#include <thread>

#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "sim/devices/SimLoopbackDevice.h"
#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

// Each test starts with a new loopback device behind a stub harness that is already configured, so
// both pipe handles are usable in the first line of the body. Data written to the OUT pipe
// completes a read pending on the IN pipe, and several tests use that to decide when a request
// stays pending and when it finishes.
class SimStubDeviceTest : public ::testing::Test {
protected:
    SimStubDeviceTest() : m_device(CreateSimDevice(SimDeviceKind::Loopback)), m_stub(m_device) {
        const auto pipes = m_stub.Configure(m_device->ConfigurationDescriptor());
        m_ullIn = pipes.at(SIM_LOOPBACK_EP_IN);
        m_ullOut = pipes.at(SIM_LOOPBACK_EP_OUT);
    }
    // The raw route to the handle: the test picks buffer sizes and sees the returned byte count,
    // which the harness's packet helpers do not expose.
    uint32_t Control(uint32_t ulCode, const void* pIn, uint32_t ulIn, void* pOut, uint32_t ulOut, uint32_t* pulRet = nullptr) {
        return m_stub.Handle().Control(ulCode, pIn, ulIn, pOut, ulOut, pulRet);
    }

    // Declared before m_stub, which is constructed from it; members are built in declaration
    // order.
    std::shared_ptr<CUsbDeviceModel> m_device;
    CStubHarness m_stub;
    uint64_t m_ullIn = 0, m_ullOut = 0;
};

// One row of the size table. The byte counts are what the call is told, and pszName becomes the
// test's suffix, so it must be unique and hold only letters, digits or underscores.
struct SizeCase {
    const char* pszName;
    uint32_t ulCode;
    uint32_t ulInBytes;
    uint32_t ulOutBytes;
    uint32_t ulError;
};

class SimStubControlSizeTest : public SimStubDeviceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SimStubControlSizeTest, WrongSizesAndCodesFail) {
    const SizeCase& t = GetParam();
    // One spare byte keeps data() pointing at real storage for a size of 0, so the size and not a
    // null pointer decides the result. The zero fill also makes RegisterNoEvent pass a handle
    // value of 0.
    std::vector<uint8_t> in(t.ulInBytes + 1, 0), out(t.ulOutBytes + 1, 0);
    // Starts non-zero so the check below proves that a failing call itself sets the count to 0.
    uint32_t ulReturned = 77;
    EXPECT_EQ(Control(t.ulCode, in.data(), t.ulInBytes, out.data(), t.ulOutBytes, &ulReturned), t.ulError);
    EXPECT_EQ(ulReturned, 0u);
}

// An event handle travels as exactly 8 bytes: 4 and 12 fail on size, while 8 zero bytes pass the
// size check and fail as a handle. A size query needs 4 bytes of output, so 3 is one short. A read
// on the empty queue reports that there is nothing to read, whatever the buffer size.
const SizeCase kSizeCases[] = {
    {"RegisterShort", IOCTL_USBFUNC_REGISTER_EVENTS, 4, 0, ERROR_INVALID_PARAMETER},
    {"RegisterLong", IOCTL_USBFUNC_REGISTER_EVENTS, 12, 0, ERROR_INVALID_PARAMETER},
    {"RegisterNoEvent", IOCTL_USBFUNC_REGISTER_EVENTS, 8, 0, ERROR_INVALID_HANDLE},
    {"WriteEmpty", IOCTL_USBFUNC_WRITE_PACKET, 0, 0, ERROR_INVALID_PARAMETER},
    {"WriteBelowHeader", IOCTL_USBFUNC_WRITE_PACKET, 20, 0, ERROR_INVALID_PARAMETER},
    {"SizeShortOutput", IOCTL_USBFUNC_GET_PACKET_SIZE, 0, 3, ERROR_INSUFFICIENT_BUFFER},
    {"ReadNothingQueued", IOCTL_USBFUNC_READ_PACKET, 0, 64, ERROR_NO_MORE_ITEMS},
    {"UnknownCode", 0x002A4020, 0, 0, ERROR_INVALID_FUNCTION},
    {"OtherDeviceType", 0x00224010, 8, 0, ERROR_INVALID_FUNCTION},
};

INSTANTIATE_TEST_SUITE_P(Codes, SimStubControlSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SimStubDeviceTest, PacketSizeIsZeroWhenEmpty) {
    // Filled with ones so that a size of 0 can only come from the call writing it.
    uint8_t auchSize[4] = {1, 1, 1, 1};
    uint32_t ulReturned = 0;
    ASSERT_EQ(Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, &ulReturned), ERROR_SUCCESS);
    EXPECT_EQ(ulReturned, 4u);
    EXPECT_EQ(GetU32(auchSize), 0u);
}

// A read must ask for exactly the size of the packet at the head of the queue. One byte less and
// eight bytes more fail with different errors, and neither takes the packet, so a caller can query
// the size again and retry.
TEST_F(SimStubDeviceTest, ReadOfTheWrongSizeKeepsThePacket) {
    ASSERT_EQ(m_stub.Write(BulkOut(1, m_ullOut, {1, 2, 3})), ERROR_SUCCESS);
    const uint32_t ulSize = m_stub.PacketSize();
    // Also keeps ulSize - 1 below from wrapping round to a huge value.
    ASSERT_GT(ulSize, 0u);
    std::vector<uint8_t> buffer(ulSize + 8);
    uint32_t ulReturned = 0;
    EXPECT_EQ(Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, buffer.data(), ulSize - 1, &ulReturned), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, buffer.data(), ulSize + 8, &ulReturned), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_stub.PacketSize(), ulSize);
    ASSERT_EQ(Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, buffer.data(), ulSize, &ulReturned), ERROR_SUCCESS);
    EXPECT_EQ(ulReturned, ulSize);
    EXPECT_EQ(GetU32(buffer.data()), ulSize) << "the packet's own length word";
    EXPECT_EQ(m_stub.PacketSize(), 0u);
}

// There are two levels of refusal. Bad framing makes the write itself fail and queues nothing; a
// well-framed packet with an unusable URB is accepted, and its error comes back as a completion
// status under the same request id.
TEST_F(SimStubDeviceTest, MalformedWritesAreRefused) {
    auto packet = BulkOut(1, m_ullOut, {1});
    auto wrongLength = packet;
    // The length word at offset 0 claims one byte more than is handed over.
    PutU32(&wrongLength[0], static_cast<uint32_t>(packet.size() + 1));
    EXPECT_EQ(m_stub.Write(wrongLength), ERROR_INVALID_PARAMETER);
    auto urbPastEnd = packet;
    // The URB's own length now reaches far beyond the end of this small packet.
    PutU16(&urbPastEnd[urb64::UrbLength], 0x4000);
    EXPECT_EQ(m_stub.Write(urbPastEnd), ERROR_INVALID_PARAMETER);
    auto completionKind = packet;
    // Completions travel from the stub to its reader, so a packet of that kind is not accepted as
    // input.
    PutU32(&completionKind[urb64::WordA], URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(m_stub.Write(completionKind), ERROR_INVALID_PARAMETER);
    // None of the three refused packets left a completion behind.
    EXPECT_EQ(m_stub.PacketSize(), 0u);

    // Parsable header, unusable URB: answered, not dropped.
    struct {
        std::vector<uint8_t> packet;
        uint32_t ulStatus;
    } const kAnswered[] = {
        {UrbRequest(2, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 64), USBD_STATUS_INVALID_PARAMETER},
        {UrbRequest(3, 0x0016, 64), USBD_STATUS_INVALID_URB_FUNCTION},
        {UrbRequest(4, 0x0045, 136), USBD_STATUS_INVALID_URB_FUNCTION},
        {BulkIn(5, 0x1234, 8), USBD_STATUS_INVALID_PIPE_HANDLE},
        {BulkIn(6, m_ullOut, 8), USBD_STATUS_INVALID_PARAMETER},  // IN on the OUT pipe
    };
    for (const auto& t : kAnswered) {
        const CCompletion c = m_stub.Run(t.packet);
        EXPECT_EQ(c.ulStatus, t.ulStatus) << "request " << c.ullId;
    }
    // A configuration named but its descriptor not carried.
    auto select = UrbRequest(7, URB_FUNCTION_SELECT_CONFIGURATION, 40);
    PutU64(&select[urb64::ConfigurationDescriptor], 0x1000);
    EXPECT_EQ(m_stub.Run(select).ulStatus, USBD_STATUS_INVALID_PARAMETER);
    // OUT data missing from the packet.
    auto missing = BulkOut(8, m_ullOut, {1, 2, 3, 4});
    // The packet carries 4 data bytes but the URB claims 5.
    PutU32(&missing[urb64::TransferBufferLength], 5);
    EXPECT_EQ(m_stub.Run(missing).ulStatus, USBD_STATUS_INVALID_PARAMETER);
    // One byte above the limit, the smallest length that must fail.
    auto huge = BulkIn(9, m_ullIn, STUB_MAX_TRANSFER_SIZE + 1);
    EXPECT_EQ(m_stub.Run(huge).ulStatus, USBD_STATUS_INVALID_PARAMETER);
}

// The id is what ties a completion to its request, so it must be unique among pending ones. The
// first IN stays pending because no OUT data has been written; the second is refused without
// disturbing it, which leaves a count of 1.
TEST_F(SimStubDeviceTest, DuplicateRequestIdWhilePendingIsRefused) {
    ASSERT_EQ(m_stub.Write(BulkIn(5, m_ullIn, 64)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.Write(BulkIn(5, m_ullIn, 64)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_stub.Stub()->PendingRequests(), 1u);
}

// The fixture's harness already holds the one handle, so a second open fails and leaves the output
// pointer empty.
TEST_F(SimStubDeviceTest, OpenIsExclusive) {
    std::unique_ptr<IDeviceObjectHandle> second;
    EXPECT_EQ(m_stub.Stub()->Open(second), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(second);
}

// Three INs wait, then each OUT completes itself and feeds one IN: 3 + 3 = 6 packets behind a
// single signal. A reader must therefore drain until the queue is empty after each wake, or
// packets would sit there with no signal left.
TEST_F(SimStubDeviceTest, OneSignalForSeveralPacketsAllDrained) {
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(m_stub.Write(BulkIn(10 + i, m_ullIn, 64)), ERROR_SUCCESS);
    // Clears any earlier signal, so the wait below can only be satisfied by the three OUT writes.
    m_stub.Event().Reset();
    ASSERT_EQ(m_stub.Write(BulkOut(20, m_ullOut, {1})), ERROR_SUCCESS);
    ASSERT_EQ(m_stub.Write(BulkOut(21, m_ullOut, {2})), ERROR_SUCCESS);
    ASSERT_EQ(m_stub.Write(BulkOut(22, m_ullOut, {3})), ERROR_SUCCESS);
    ASSERT_TRUE(m_stub.Event().Wait(0)) << "signalled";
    EXPECT_FALSE(m_stub.Event().Wait(0)) << "auto-reset: one wait takes it";
    int nPackets = 0;
    for (CCompletion c; m_stub.TryRead(c);) ++nPackets;
    EXPECT_EQ(nPackets, 6);
}

// The completion is queued before the new event is known. Registration has to signal it for the
// waiting packet, otherwise a reader that registers late would sleep although there is work.
TEST_F(SimStubDeviceTest, RegisteringSignalsPacketsAlreadyQueued) {
    ASSERT_EQ(m_stub.Write(BulkOut(1, m_ullOut, {1})), ERROR_SUCCESS);
    auto event = CEvent::Create(EventReset::Auto);
    uint8_t auchHandle[8];
    PutU64(auchHandle, event->HandleValue());
    ASSERT_EQ(Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchHandle, 8, nullptr, 0), ERROR_SUCCESS);
    EXPECT_TRUE(event->Wait(0));
}

TEST_F(SimStubDeviceTest, ReaderThreadWakesForACompletionMadeElsewhere) {
    // The engine's reader waits on the event while the receive thread writes.
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullIn, 64)), ERROR_SUCCESS);
    // Done before the reader starts, so a leftover signal cannot wake it before the OUT is
    // written.
    m_stub.Event().Reset();
    std::vector<CCompletion> vecRead;
    std::thread reader([&] {
        // The time-out turns a lost signal into a failed assertion instead of a hung test.
        if (!m_stub.Event().Wait(10000)) return;
        for (CCompletion c; m_stub.TryRead(c);) vecRead.push_back(c);
    });
    ASSERT_EQ(m_stub.Write(BulkOut(2, m_ullOut, {4, 5, 6})), ERROR_SUCCESS);
    // vecRead has no lock; the test touches it only after this join.
    reader.join();
    ASSERT_FALSE(vecRead.empty()) << "the reader woke";
    // The reader drains once and exits, so it may leave after the first of the two completions.
    // The remainder is collected here.
    for (CCompletion c; m_stub.TryRead(c);) vecRead.push_back(c);
    ASSERT_EQ(vecRead.size(), 2u);
    // The test does not rely on which of the two completions is queued first.
    const CCompletion& in = vecRead[0].ullId == 1 ? vecRead[0] : vecRead[1];
    EXPECT_EQ(in.vecData, (std::vector<uint8_t>{4, 5, 6}));
}

// Every round yields three completions, so 300 rounds must give 900 distinct ids. The three id
// ranges lie a million apart and cannot overlap.
TEST_F(SimStubDeviceTest, ReaderAndWriterThreadsMoveEverything) {
    // The engine's shape: a receive thread writes, a reader thread drains on
    // the event; cancels race with completions.
    constexpr uint64_t kRounds = 300;
    std::map<uint64_t, CCompletion> mapDone;
    std::thread reader([&] {
        while (mapDone.size() < 3 * kRounds) {
            // Leaves the loop if no signal comes, so a missing completion shows up as a wrong
            // count below.
            if (!m_stub.Event().Wait(10000)) break;
            for (CCompletion c; m_stub.TryRead(c);) mapDone[c.ullId] = c;
        }
    });
    std::thread writer([&] {
        for (uint64_t i = 0; i < kRounds; ++i) {
            m_stub.Write(BulkIn(1000000 + i, m_ullIn, 4096));
            m_stub.Write(BulkIn(2000000 + i, m_ullIn, 4096));
            // The second IN is cancelled before the OUT is written, so the data has only the first
            // IN to go to. Swapping these two writes would break the expected statuses.
            m_stub.Write(CancelPacket(2000000 + i));
            // With i below 300 the length i % 700 is simply i. Round 0 sends no bytes and must
            // still complete its IN, with empty data; round 5 sends five bytes of value 5.
            m_stub.Write(BulkOut(3000000 + i, m_ullOut, std::vector<uint8_t>(i % 700, static_cast<uint8_t>(i))));
        }
    });
    writer.join();
    reader.join();
    ASSERT_EQ(mapDone.size(), 3 * kRounds);
    for (uint64_t i = 0; i < kRounds; ++i) {
        EXPECT_EQ(mapDone[1000000 + i].vecData, std::vector<uint8_t>(i % 700, static_cast<uint8_t>(i)));
        EXPECT_EQ(mapDone[2000000 + i].ulStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(mapDone[3000000 + i].ulStatus, USBD_STATUS_SUCCESS);
    }
}

// A cancel can cross with the completion on its way back, so the sender cannot know whether the id
// is still pending. Finished and unknown ids both succeed and queue nothing.
TEST_F(SimStubDeviceTest, CancelOfACompletedRequestIsHarmless) {
    m_stub.Run(BulkOut(1, m_ullOut, {1}));
    EXPECT_EQ(m_stub.Write(CancelPacket(1)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.Write(CancelPacket(999)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u);
}

// Both pending INs must complete as gone, in the order they were submitted, and wake the reader.
// After that the open handle still exists, but writes and event registration are turned down.
TEST_F(SimStubDeviceTest, GoneDeviceCompletesPendingWithDeviceGone) {
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullIn, 64)), ERROR_SUCCESS);
    ASSERT_EQ(m_stub.Write(BulkIn(2, m_ullIn, 64)), ERROR_SUCCESS);
    // Ensures that the wait below sees the signal raised by the disappearance.
    m_stub.Event().Reset();
    m_stub.Stub()->MarkGone();
    m_device->Disconnect();
    EXPECT_TRUE(m_stub.Event().Wait(0));
    std::vector<std::pair<uint64_t, uint32_t>> vecDone;
    for (CCompletion c; m_stub.TryRead(c);) vecDone.emplace_back(c.ullId, c.ulStatus);
    const std::vector<std::pair<uint64_t, uint32_t>> vecExpected = {{1, USBD_STATUS_DEVICE_GONE}, {2, USBD_STATUS_DEVICE_GONE}};
    EXPECT_EQ(vecDone, vecExpected);
    EXPECT_EQ(m_stub.Write(BulkIn(3, m_ullIn, 64)), ERROR_DEVICE_NOT_CONNECTED);
    uint8_t auchHandle[8];
    PutU64(auchHandle, m_stub.Event().HandleValue());
    EXPECT_EQ(Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchHandle, 8, nullptr, 0), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(m_stub.PacketSize(), 0u);
    std::unique_ptr<IDeviceObjectHandle> again;
    // The harness still holds its handle, yet the error is not the sharing violation of
    // OpenIsExclusive: being gone takes precedence.
    EXPECT_EQ(m_stub.Stub()->Open(again), ERROR_FILE_NOT_FOUND) << "gone from the namespace";
}

// The harness owns the open handle, so destroying it closes the device object, while the separate
// shared pointer keeps that object alive for inspection and reopening.
TEST(SimStubDeviceLifetimeTest, CloseCancelsPendingAndReopenStartsClean) {
    const auto device = std::make_shared<CSimLoopbackDevice>();
    auto harness = std::make_unique<CStubHarness>(device, 4);
    const std::shared_ptr<CStubDeviceObject> stub = harness->Stub();
    const uint64_t ullIn = harness->Configure(device->ConfigurationDescriptor()).at(SIM_LOOPBACK_EP_IN);
    ASSERT_EQ(harness->Write(BulkIn(1, ullIn, 64)), ERROR_SUCCESS);
    // The descriptor request completes at once while the IN keeps waiting, so the close meets one
    // queued packet and one pending request.
    ASSERT_EQ(harness->Write(GetDescriptor(2, USB_DT_DEVICE, 0, 0, 18)), ERROR_SUCCESS);
    EXPECT_EQ(device->PendingCount(), 1u);
    EXPECT_EQ(stub->QueuedPackets(), 1u);
    harness.reset();
    EXPECT_FALSE(stub->IsOpen());
    EXPECT_EQ(device->PendingCount(), 0u) << "closing cancels at the device";
    std::unique_ptr<IDeviceObjectHandle> handle;
    ASSERT_EQ(stub->Open(handle), ERROR_SUCCESS);
    EXPECT_EQ(stub->QueuedPackets(), 0u) << "neither old completions nor the cancellations are kept";
    EXPECT_EQ(stub->PendingRequests(), 0u);
}

// The single IN waits for a key report. The typist makes 50 presses, of which the first report is
// enough to complete it, and the harness is then destroyed with that completion still unread.
TEST(SimStubDeviceLifetimeTest, DestroyingEverythingWithTransfersPendingIsClean) {
    auto device = std::make_shared<CSimKeyboardDevice>();
    CStubHarness harness(device);
    const uint64_t ullIn = harness.Configure(device->ConfigurationDescriptor()).at(SIM_KEYBOARD_EP_IN);
    ASSERT_EQ(harness.Write(BulkIn(1, ullIn, 8)), ERROR_SUCCESS);
    // A key arriving from another thread while the objects go away.
    std::thread typist([device] {
        // The lambda holds its own shared pointer to the device, so the device outlives the
        // thread's use of it.
        for (int i = 0; i < 50; ++i) device->InjectKeyPress(HID_KEY_A);
    });
    typist.join();
    EXPECT_GE(harness.Stub()->QueuedPackets(), 1u);
}

}  // namespace
}  // namespace orvex::sim::test
