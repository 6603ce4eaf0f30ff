// The stub's device object over a target whose transfers complete only when
// the test says so: what the simulated devices cannot show (isochronous
// endpoints, a cancel that loses the race, the speed query).

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "server/platform/stub/StubDeviceObject.h"
#include "sim/devices/UsbDescriptors.h"
#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex {
namespace {

using sim::test::CCompletion;
using sim::test::CStubHarness;
using sim::test::UrbRequest;

// Bit 7 of a USB endpoint address is the direction, so 0x81 is IN endpoint 1 and 0x02 is OUT
// endpoint 2.
constexpr uint8_t kIsoIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

// Submit parks a transfer and its callback under the transfer's id, and nothing here answers it
// until a test calls Complete. A test therefore decides what happens between submission and
// completion, such as a cancel arriving first.
class CScriptedTarget : public IUsbTarget {
public:
    // The same interface and endpoints that DescribeInterface reports, here as descriptor bytes
    // for the fixture's Configure call. A change to one needs the same change in the other.
    static std::vector<uint8_t> ConfigurationSet() {
        return sim::CConfigurationBuilder(1, 0x80, 50)
            .Interface(0, 0, 2, 0xFF, 0, 0)
            .Endpoint(kIsoIn, USB_ENDPOINT_ISOCHRONOUS, 192, 1)
            .Endpoint(kBulkOut, USB_ENDPOINT_BULK, 512, 0)
            .Build();
    }

    bool DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                           UsbInterfaceInfo& info) const override {
        // Only configuration 1, interface 0, alternate setting 0 exists; for other values info is
        // left untouched.
        if (uchConfigValue != 1 || uchInterface != 0 || uchAlt != 0) return false;
        info = UsbInterfaceInfo{0, 0, 0xFF, 0, 0, {{kIsoIn, USB_ENDPOINT_ISOCHRONOUS, 192, 1}, {kBulkOut, USB_ENDPOINT_BULK, 512, 0}}};
        return true;
    }
    void Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) override {
        std::lock_guard lock(m_mutex);
        // An id submitted twice would replace the first entry, whose callback would then never
        // run.
        m_mapPending[ullId] = {std::move(transfer), std::move(done)};
    }
    // Records the id, even an unknown one, and returns whether the transfer was still pending. The
    // entry and its callback stay in the map, so a later Complete can still deliver data: that is
    // how a test stages a cancel that loses the race.
    bool Cancel(uint64_t ullId) override {
        std::lock_guard lock(m_mutex);
        m_vecCancelled.push_back(ullId);
        return m_mapPending.count(ullId) != 0;
    }
    void AbortEndpoint(uint8_t) override {}
    // Accepts 1 and also 0, the USB value for unconfigured. Nothing is stored, so Configuration()
    // goes on returning 1.
    bool SetConfiguration(uint8_t uchValue) override { return uchValue == 1 || uchValue == 0; }
    bool SetInterface(uint8_t, uint8_t) override { return true; }
    bool ClearHalt(uint8_t) override { return true; }
    uint8_t Configuration() const override { return 1; }
    UsbDeviceSpeed Speed() const override { return UsbDeviceSpeed::Super; }
    uint32_t CurrentFrameNumber() const override { return 1234; }

    // The only pending transfer, as the stub handed it over.
    UsbTransfer OnlyPending(uint64_t& ullId) {
        // Needs exactly one transfer pending. The transfer is returned as a copy and the entry
        // stays in the map, because Complete still needs its callback.
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_mapPending.size(), 1u);
        ullId = m_mapPending.begin()->first;
        return m_mapPending.begin()->second.transfer;
    }
    // Ends a pending transfer with the given result. The entry is erased, so a second call with
    // the same id makes at() throw instead of completing twice.
    void Complete(uint64_t ullId, UsbTransferResult result) {
        UsbCompletion done;
        {
            std::lock_guard lock(m_mutex);
            done = std::move(m_mapPending.at(ullId).done);
            m_mapPending.erase(ullId);
        }
        // Called after the lock's scope has closed: the mutex is not recursive, so a callback that
        // called Submit or Cancel on this target would otherwise deadlock.
        done(std::move(result));
    }
    std::vector<uint64_t> Cancelled() {
        std::lock_guard lock(m_mutex);
        return m_vecCancelled;
    }

private:
    struct CPending {
        UsbTransfer transfer;
        UsbCompletion done;
    };
    std::mutex m_mutex;
    std::map<uint64_t, CPending> m_mapPending;
    std::vector<uint64_t> m_vecCancelled;
};

// Builds an isochronous request with one packet descriptor per offset. Only the offsets are filled
// in, not packet lengths, and ulLength is independent of them, so tests can build inconsistent
// requests.
std::vector<uint8_t> IsochIn(uint64_t ullId, uint64_t ullPipe, const std::vector<uint32_t>& vecOffsets,
                             uint32_t ulLength, uint32_t ulFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP) {
    // IsochPackets is an offset within the whole packet, so the URB's own start is subtracted
    // before room for the descriptors is added.
    const auto ulUrb = static_cast<uint32_t>(urb64::IsochPackets - urb64::Urb + ISOCH_PACKET_DESCRIPTOR_SIZE * vecOffsets.size());
    auto p = UrbRequest(ullId, URB_FUNCTION_ISOCH_TRANSFER, ulUrb);
    PutU64(&p[urb64::TransferPipeHandle], ullPipe);
    PutU32(&p[urb64::TransferFlags], ulFlags);
    PutU32(&p[urb64::TransferBufferLength], ulLength);
    PutU32(&p[urb64::IsochNumberOfPackets], static_cast<uint32_t>(vecOffsets.size()));
    for (size_t i = 0; i < vecOffsets.size(); ++i)
        PutU32(&p[urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE], vecOffsets[i]);
    return p;
}

class StubDeviceObjectTest : public ::testing::Test {
protected:
    // Declaration order matters: the stub is created over m_target, and m_mapPipes is initialised
    // by configuring that stub. The map goes from endpoint address to pipe handle.
    std::shared_ptr<CScriptedTarget> m_target = std::make_shared<CScriptedTarget>();
    CStubHarness m_stub{CStubDeviceObject::Create(m_target, 0)};
    std::map<uint8_t, uint64_t> m_mapPipes = m_stub.Configure(CScriptedTarget::ConfigurationSet());
};

TEST_F(StubDeviceObjectTest, SpeedQueryIsAnsweredWithTheTargetsSpeed) {
    std::vector<uint8_t> query(URB_SPEED_QUERY_SIZE);
    PutU32(&query[urb64::PacketLength], URB_SPEED_QUERY_SIZE);
    PutU64(&query[urb64::RequestId], 0x1122334455667788ull);
    PutU32(&query[urb64::WordA], URB_PACKET_KIND_SPEED_QUERY);
    PutU16(&query[urb64::UrbLength], urb64::UrbHeaderSize);
    const CCompletion c = m_stub.Run(query);
    EXPECT_EQ(c.ulKind, URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    ASSERT_EQ(c.vecPacket.size(), URB_SPEED_COMPLETION_SIZE);
    ASSERT_EQ(c.vecData.size(), 4u);
    EXPECT_EQ(GetU32(c.vecData.data()), static_cast<uint32_t>(UsbDeviceSpeed::Super));

    // PacketLength is reduced along with the buffer, so the two still agree and only the URB
    // header is lacking. The error comes back from Write itself, not in a completion.
    query.resize(URB_PACKET_HEADER64_SIZE);
    PutU32(&query[urb64::PacketLength], URB_PACKET_HEADER64_SIZE);
    EXPECT_EQ(m_stub.Write(query), ERROR_INVALID_PARAMETER) << "a query without its URB header";
}

TEST_F(StubDeviceObjectTest, FrameNumberComesFromTheTarget) {
    const CCompletion c = m_stub.Run(UrbRequest(5, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 28));
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(GetU32(&c.vecPacket[urb64::CurrentFrameNumber]), 1234u);
}

TEST_F(StubDeviceObjectTest, IsochronousInCarriesEachPacketsResult) {
    // Each packet runs to the next offset and the last to the end of the buffer: 192 - 0, 384 -
    // 192 and 576 - 384 all give 192.
    ASSERT_EQ(m_stub.Write(IsochIn(7, m_mapPipes.at(kIsoIn), {0, 192, 384}, 576)), ERROR_SUCCESS);
    uint64_t ullTransfer = 0;
    const UsbTransfer transfer = m_target->OnlyPending(ullTransfer);
    EXPECT_EQ(transfer.uchEndpoint, kIsoIn);
    EXPECT_TRUE(transfer.bIn);
    EXPECT_TRUE(transfer.bIsoAsap);
    EXPECT_EQ(transfer.ulInLength, 576u);
    ASSERT_EQ(transfer.vecIsoPackets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(transfer.vecIsoPackets[i].ulOffset, 192u * i);
        EXPECT_EQ(transfer.vecIsoPackets[i].ulLength, 192u) << "from the offsets, as the host's stack computes it";
    }

    UsbTransferResult result = UsbTransferResult::InData(std::vector<uint8_t>(576, 0xA5));
    // The second packet is short, 100 of 192 bytes, and the third fails with none. The transfer as
    // a whole must still report success, with the failure visible only in its descriptor and the
    // error count.
    result.vecIsoPackets = {{0, 192, USBD_STATUS_SUCCESS}, {192, 100, USBD_STATUS_SUCCESS}, {384, 0, USBD_STATUS_CRC}};
    result.ulStartFrame = 77;
    result.ulIsoErrorCount = 1;
    m_target->Complete(ullTransfer, std::move(result));

    const CCompletion c = m_stub.Read();
    EXPECT_EQ(c.ullId, 7u);
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.ulLength, 576u);
    EXPECT_EQ(c.vecData, std::vector<uint8_t>(576, 0xA5));
    EXPECT_EQ(GetU32(&c.vecPacket[urb64::IsochStartFrame]), 77u);
    EXPECT_EQ(GetU32(&c.vecPacket[urb64::IsochErrorCount]), 1u);
    const uint32_t aulLengths[] = {192, 100, 0};
    const uint32_t aulStatus[] = {USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_CRC};
    for (size_t i = 0; i < 3; ++i) {
        // A descriptor is read as three 32-bit fields: offset at 0, length at 4, status at 8.
        const uint8_t* pDescriptor = &c.vecPacket[urb64::IsochPackets + i * ISOCH_PACKET_DESCRIPTOR_SIZE];
        EXPECT_EQ(GetU32(pDescriptor), 192u * i) << "offsets stay";
        EXPECT_EQ(GetU32(pDescriptor + 4), aulLengths[i]);
        EXPECT_EQ(GetU32(pDescriptor + 8), aulStatus[i]);
    }
}

TEST_F(StubDeviceObjectTest, MalformedIsochronousRequestsAreRefused) {
    struct Case {
        const char* pszWhat;
        std::vector<uint8_t> packet;
        uint32_t ulStatus;
    };
    auto shortUrb = IsochIn(4, m_mapPipes.at(kIsoIn), {0, 100}, 200);
    PutU32(&shortUrb[urb64::IsochNumberOfPackets], 3);  // more packets than the URB holds
    // Offsets {100, 0} would give the first packet a length of -100, and 300 lies beyond a
    // 192-byte buffer. The last row passes flags of 0, so the IN bit is missing on an IN pipe.
    const Case cases[] = {
        {"no packets", IsochIn(1, m_mapPipes.at(kIsoIn), {}, 192), USBD_STATUS_INVALID_PARAMETER},
        {"offsets going back", IsochIn(2, m_mapPipes.at(kIsoIn), {100, 0}, 192), USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", IsochIn(3, m_mapPipes.at(kIsoIn), {0, 300}, 192), USBD_STATUS_INVALID_PARAMETER},
        {"packets beyond the URB", shortUrb, USBD_STATUS_INVALID_PARAMETER},
        {"on a bulk pipe", IsochIn(5, m_mapPipes.at(kBulkOut), {0}, 192), USBD_STATUS_INVALID_PIPE_HANDLE},
        {"IN on an OUT direction", IsochIn(6, m_mapPipes.at(kIsoIn), {0}, 192, 0), USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Nothing calls Complete in this test, so these statuses have to come from the stub and
        // not from the target.
        EXPECT_EQ(m_stub.Run(c.packet).ulStatus, c.ulStatus) << c.pszWhat;
    }
    // A refused request must not stay behind in the stub's count of pending ones.
    EXPECT_EQ(m_stub.Stub()->PendingRequests(), 0u);
}

TEST_F(StubDeviceObjectTest, BulkOnAnIsochronousPipeIsRefused) {
    // The pipe handle is valid but of the wrong type. The expected status differs from the
    // opposite mismatch, isochronous on a bulk pipe, which gives USBD_STATUS_INVALID_PIPE_HANDLE.
    auto p = sim::test::BulkIn(3, m_mapPipes.at(kIsoIn), 192);
    EXPECT_EQ(m_stub.Run(p).ulStatus, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(StubDeviceObjectTest, CancelThatLosesTheRaceCompletesOnceWithTheData) {
    ASSERT_EQ(m_stub.Write(sim::test::BulkOut(9, m_mapPipes.at(kBulkOut), std::vector<uint8_t>(64, 1))), ERROR_SUCCESS);
    uint64_t ullTransfer = 0;
    // Called only for the id: the target knows the transfer by ullTransfer, while the host's side
    // uses request id 9.
    m_target->OnlyPending(ullTransfer);
    ASSERT_EQ(m_stub.Write(sim::test::CancelPacket(9)), ERROR_SUCCESS);
    EXPECT_EQ(m_target->Cancelled(), std::vector<uint64_t>{ullTransfer});
    EXPECT_EQ(m_stub.PacketSize(), 0u) << "nothing until the target answers";

    // The transfer finishes normally despite the cancel, so the completion must carry success and
    // all 64 bytes, not a cancelled status.
    m_target->Complete(ullTransfer, UsbTransferResult::OutTaken(64));
    const CCompletion c = m_stub.Read();
    EXPECT_EQ(c.ullId, 9u);
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.ulLength, 64u);
    EXPECT_EQ(m_stub.PacketSize(), 0u) << "one completion only";
}

}  // namespace
}  // namespace orvex
