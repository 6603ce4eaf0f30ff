/*
 * Drives the simulated bus from both of its sides in one process. A test plugs a device through a
 * control code, submits or cancels requests on it as the host would, and then reads packets and
 * writes completions through the open handle as the device side would. The two sides meet in a
 * per-device queue of unread packets and a set of pending requests, tied together by the request
 * id. A request has to be read before it can be completed, and it stays pending until a
 * completion, a cancel, an eject or a shutdown ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusLayout.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "sim/client/HostUrb.h"
#include "sim/client/SimVirtualBus.h"

namespace orvex {
namespace {

using namespace buserr;
using Bytes = std::vector<uint8_t>;

// Stands in for the host stack: remembers what was plugged and ejected.
class CRecordingListener : public ISimBusListener {
public:
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        std::lock_guard lock(m_mutex);
        m_aPlugged.push_back(pDevice);
    }
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        std::lock_guard lock(m_mutex);
        // The serial number alone is kept, so this list does not hold an ejected device alive.
        // m_aPlugged does hold a reference to each device it has seen.
        m_aEjected.push_back(pDevice->SerialNo());
    }
    // An index that has not been reached gives null, so a test can assert on the pointer instead
    // of reading past the end.
    std::shared_ptr<CSimBusDevice> Plugged(size_t i) {
        std::lock_guard lock(m_mutex);
        return i < m_aPlugged.size() ? m_aPlugged[i] : nullptr;
    }
    std::vector<uint32_t> Ejected() {
        std::lock_guard lock(m_mutex);
        return m_aEjected;
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<CSimBusDevice>> m_aPlugged;
    std::vector<uint32_t> m_aEjected;
};

// Completions a request received. The callbacks share its state, so a bus
// that completes requests after the test body (at its shutdown) finds it alive.
class CCaptured {
public:
    HostCompletionFn Fn() {
        return [pState = m_pState](CHostCompletion&& c) {
            std::lock_guard lock(pState->mutex);
            pState->aCompletions.push_back(std::move(c));
        };
    }
    size_t Count() const {
        std::lock_guard lock(m_pState->mutex);
        return m_pState->aCompletions.size();
    }
    // Throws std::out_of_range when fewer completions have arrived. The result is a copy made
    // under the lock, so a later callback that grows the vector cannot invalidate it.
    CHostCompletion At(size_t i) const {
        std::lock_guard lock(m_pState->mutex);
        return m_pState->aCompletions.at(i);
    }

private:
    struct CState {
        std::mutex mutex;
        std::vector<CHostCompletion> aCompletions;
    };
    std::shared_ptr<CState> m_pState = std::make_shared<CState>();
};

// The outcome of one Control call: its return value and its two out parameters, all zero before
// the call.
struct CResult {
    bool bOk;
    uint32_t ulError;
    uint32_t ulReturned;
};

// gtest constructs a new fixture for each test, so each starts with its own listener, bus and open
// handle. The helpers below wrap the control codes, and most of them hand back the raw result so
// that a test can look at the error code.
class SimVirtualBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pListener = std::make_shared<CRecordingListener>();
        m_pBus = CSimVirtualBus::Create(m_pListener);
        uint32_t ulError = 0;
        m_pHandle = m_pBus->Open(&ulError);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // handle without checking it.
        ASSERT_TRUE(m_pHandle) << ulError;
    }

    // Empty input or output goes down as a null pointer with length zero. The caller sizes pOut
    // beforehand and that size is the capacity offered; it is not shrunk afterwards, so ulReturned
    // is what tells how much was filled.
    CResult Control(uint32_t ulCode, const Bytes& in, Bytes* pOut = nullptr) {
        CResult r{};
        r.bOk = m_pHandle->Control(ulCode, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                                   pOut && !pOut->empty() ? pOut->data() : nullptr,
                                   pOut ? static_cast<uint32_t>(pOut->size()) : 0, &r.ulReturned, &r.ulError);
        return r;
    }

    // Plugs a device with fixed IDs. A refusal is recorded as a failure but does not end the test,
    // so the returned pointer can be null and is worth asserting before use.
    std::shared_ptr<CSimBusDevice> Plug(uint32_t ulSerialNo) {
        const auto request =
            BuildBusPluginRequestFromIds(ulSerialNo, {u"USB\\VID_1234&PID_0001&REV_0100", u"USB\\VID_1234&PID_0001"},
                                         {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF"});
        const CResult r = Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, Bytes(request.begin(), request.end()));
        EXPECT_TRUE(r.bOk) << r.ulError;
        return m_pBus->FindDevice(ulSerialNo);
    }

    static Bytes SerialInput(uint32_t ulSerialNo) {
        const auto input = BuildBusSerialInput(ulSerialNo);
        return Bytes(input.begin(), input.end());
    }

    // Gives the size of the next unread packet, 0 when the queue is empty and 0xFFFFFFFF when the
    // call failed, so an error does not look like an empty queue. Pass pResult to get the error
    // code as well.
    uint32_t PacketSize(uint32_t ulSerialNo, CResult* pResult = nullptr) {
        Bytes out(4);
        const CResult r = Control(IOCTL_BUSPDO_GET_PACKET_SIZE, SerialInput(ulSerialNo), &out);
        if (pResult) *pResult = r;
        return r.bOk ? GetU32(out.data()) : 0xFFFFFFFF;
    }

    // Asks for the size first and then reads into a buffer of exactly that size. An empty result
    // stands for an empty queue and for a failed size query alike, so a loop that drains packets
    // ends on either.
    Bytes ReadPacket(uint32_t ulSerialNo) {
        const uint32_t ulSize = PacketSize(ulSerialNo);
        if (ulSize == 0 || ulSize == 0xFFFFFFFF) return {};
        Bytes out(ulSize);
        const CResult r = Control(IOCTL_BUSPDO_READ_PACKET, SerialInput(ulSerialNo), &out);
        EXPECT_TRUE(r.bOk) << r.ulError;
        EXPECT_EQ(r.ulReturned, ulSize);
        return out;
    }

    CResult WriteCompletion(uint32_t ulSerialNo, const Bytes& packet) {
        return Control(IOCTL_BUSPDO_WRITE_PACKET,
                       BuildBusWriteRequest(ulSerialNo, packet.data(), static_cast<uint32_t>(packet.size())));
    }

    CResult Register(uint32_t ulSerialNo, uint64_t ullHandle) {
        const auto request = BuildBusRegisterEvents(ulSerialNo, ullHandle);
        return Control(IOCTL_BUSPDO_REGISTER_EVENTS, Bytes(request.begin(), request.end()));
    }

    CResult Eject(uint32_t ulSerialNo) {
        const auto request = BuildBusEjectRequest(ulSerialNo);
        return Control(IOCTL_BUSENUM_EJECT_HARDWARE, Bytes(request.begin(), request.end()));
    }

    // A bulk IN request of ulLength bytes, as the host stack would submit it.
    static uint64_t Submit(CSimBusDevice& device, CCaptured& captured, uint32_t ulLength = 64) {
        uint64_t ullId = 0;
        // An IN request carries no data, hence the null pointer, while ulLength still says how
        // much the host will take. The bus fills in ullId, the same number the reader later finds
        // in the packet's RequestId.
        EXPECT_TRUE(device.Submit(simhost::BuildBulkOrInterrupt(0xFFFF000000000010ull, true, ulLength, nullptr),
                                  captured.Fn(), &ullId));
        return ullId;
    }

    // The device side's answer: the request as completion, success, with IN data.
    static Bytes CompletionOf(const Bytes& request, const Bytes& data) {
        // UrbLength counts from the end of the packet header, so this sum is the offset where the
        // URB ends. Whatever followed it in the request is dropped before the new data is
        // appended.
        const uint32_t ulUrbEnd = URB_PACKET_HEADER64_SIZE + GetU16(request.data() + urb64::UrbLength);
        Bytes completion(request.begin(), request.begin() + ulUrbEnd);
        completion.insert(completion.end(), data.begin(), data.end());
        // Written after the insertion because the length covers the data too. RequestId stays as
        // copied, since the bus finds the request by it, and so does UrbStatus, which a test
        // overwrites itself when it wants another status.
        PutU32(completion.data() + urb64::PacketLength, static_cast<uint32_t>(completion.size()));
        PutU32(completion.data() + urb64::WordA, URB_PACKET_KIND_COMPLETION);
        PutU32(completion.data() + urb64::TransferBufferLength, static_cast<uint32_t>(data.size()));
        return completion;
    }

    std::shared_ptr<CRecordingListener> m_pListener;
    std::shared_ptr<CSimVirtualBus> m_pBus;
    std::unique_ptr<IVirtualBusHandle> m_pHandle;
};

// Sends each control code with lengths just off the accepted ones, then codes the bus does not
// know. A request is queued beforehand so that a refusal which wrongly consumed something would
// show in the counts at the end.
TEST_F(SimVirtualBusTest, WrongSizesAndUnknownCodesFailLikeTheDriver) {
    constexpr uint32_t kSerial = 0x00020007;
    auto pDevice = Plug(kSerial);
    ASSERT_TRUE(pDevice);
    CCaptured captured;
    Submit(*pDevice, captured);

    struct Case {
        uint32_t ulCode;
        uint32_t ulInLen;
        uint32_t ulOutLen;
        uint32_t ulError;
    };
    // The input lengths sit one byte to either side of the exact sizes: 1048 for plug-in, 16 for
    // eject, 12 for registration and 4 for the size query and the read. A right input with too
    // little room for the output gives a different error, so callers can tell the two apart.
    const Case cases[] = {
        {IOCTL_BUSENUM_PLUGIN_HARDWARE, 1047, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSENUM_PLUGIN_HARDWARE, 1049, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSENUM_PLUGIN_HARDWARE, 0, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSENUM_EJECT_HARDWARE, 15, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSENUM_EJECT_HARDWARE, 17, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_REGISTER_EVENTS, 11, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_REGISTER_EVENTS, 13, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_GET_PACKET_SIZE, 3, 4, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_GET_PACKET_SIZE, 5, 4, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_GET_PACKET_SIZE, 4, 3, ERROR_INSUFFICIENT_BUFFER},
        {IOCTL_BUSPDO_GET_PACKET_SIZE, 4, 0, ERROR_INSUFFICIENT_BUFFER},
        {IOCTL_BUSPDO_READ_PACKET, 3, 4096, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_READ_PACKET, 5, 4096, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_READ_PACKET, 4, 10, ERROR_INSUFFICIENT_BUFFER},
        {IOCTL_BUSPDO_WRITE_PACKET, 4 + 51, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_BUSPDO_WRITE_PACKET, 3, 0, ERROR_INVALID_PARAMETER},
        {0x00222014, 4, 4, ERROR_INVALID_FUNCTION},
        {0x002A4008, 16, 0, ERROR_INVALID_FUNCTION},
        {0x00000000, 0, 0, ERROR_INVALID_FUNCTION},
    };
    for (const auto& c : cases) {
        Bytes in(c.ulInLen, 0);
        // The plugged serial number goes into the first word, where most of these inputs carry it,
        // so that the length is at fault and not an unknown device. Eject has its size word there
        // and the serial number second, so its input is rewritten below.
        if (in.size() >= 4) PutU32(in.data(), kSerial);
        if (c.ulCode == IOCTL_BUSENUM_EJECT_HARDWARE && in.size() >= 8) {
            PutU32(in.data(), c.ulInLen);  // even with a size word that agrees
            PutU32(in.data() + 4, kSerial);
        }
        Bytes out(c.ulOutLen, 0);
        const CResult r = Control(c.ulCode, in, &out);
        EXPECT_FALSE(r.bOk) << std::hex << c.ulCode << " in " << std::dec << c.ulInLen;
        EXPECT_EQ(r.ulError, c.ulError) << std::hex << c.ulCode << " in " << std::dec << c.ulInLen;
        EXPECT_EQ(r.ulReturned, 0u);
    }
    // Nothing was consumed or changed by the refusals.
    EXPECT_EQ(m_pBus->PluggedSerials(), std::vector<uint32_t>{kSerial});
    // A request counts as pending from its submission until its completion, so the one that is
    // still unread appears in both counts.
    EXPECT_EQ(m_pBus->QueuedCount(kSerial), 1);
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 1);
}

TEST_F(SimVirtualBusTest, PlugInRequestIsReadByteForByte) {
    auto request = BuildBusPluginRequestFromIds(
        0x12345678, {u"USB\\VID_1234&PID_0001&REV_0100", u"USB\\VID_1234&PID_0001"},
        {u"USB\\Class_08&SubClass_06&Prot_50", u"USB\\Class_08&SubClass_06", u"USB\\Class_08"});
    // The request starts with its own size: 8 bytes for the size and the serial number, then two
    // ID fields of 260 two-byte units, so 8 + 2 * 520 = 1048.
    ASSERT_EQ(GetU32(request.data()), 1048u);
    ASSERT_EQ(GetU32(request.data() + 4), 0x12345678u);
    Bytes bytes(request.begin(), request.end());

    Bytes wrongSizeWord = bytes;
    // The buffer keeps its correct length and only the size word is one too low, which shows that
    // the word is checked in addition to the length.
    PutU32(wrongSizeWord.data(), 1047);
    EXPECT_EQ(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, wrongSizeWord).ulError, ERROR_INVALID_PARAMETER);
    Bytes noHardwareId = bytes;
    // Bytes 8 to 527 are the hardware ID field. Zeroed, it starts with the empty string that ends
    // the list, and a device without any hardware ID is refused even though its compatible IDs are
    // intact.
    std::fill(noHardwareId.begin() + 8, noHardwareId.begin() + 528, 0);
    EXPECT_EQ(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, noHardwareId).ulError, ERROR_INVALID_PARAMETER);
    // Neither refusal may leave the serial number taken, or the correct request that follows would
    // fail as a duplicate.
    EXPECT_TRUE(m_pBus->PluggedSerials().empty());

    ASSERT_TRUE(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, bytes).bOk);
    // Read without waiting: the bus has to call the listener before the plug-in call returns.
    auto pDevice = m_pListener->Plugged(0);
    ASSERT_TRUE(pDevice);
    EXPECT_EQ(pDevice->SerialNo(), 0x12345678u);
    EXPECT_EQ(pDevice->HardwareIds(),
              (std::vector<std::u16string>{u"USB\\VID_1234&PID_0001&REV_0100", u"USB\\VID_1234&PID_0001"}));
    EXPECT_EQ(pDevice->CompatibleIds().size(), 3u);
    EXPECT_EQ(pDevice->CompatibleIds()[2], u"USB\\Class_08");

    // The same serial number twice is refused; the first device stays.
    EXPECT_EQ(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, bytes).ulError, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_pBus->PluggedSerials().size(), 1u);

    auto eject = BuildBusEjectRequest(0x12345678);
    Bytes ejectBytes(eject.begin(), eject.end());
    // The buffer is still 16 bytes long but claims 12. The device has to survive this, as the
    // correct eject that follows needs it.
    PutU32(ejectBytes.data(), 12);
    EXPECT_EQ(Control(IOCTL_BUSENUM_EJECT_HARDWARE, ejectBytes).ulError, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Eject(0x12345678).bOk);
    EXPECT_TRUE(m_pBus->PluggedSerials().empty());
    EXPECT_EQ(m_pListener->Ejected(), std::vector<uint32_t>{0x12345678});
}

TEST_F(SimVirtualBusTest, IdFieldsTravelWholeAndAreReadWithinTheField) {
    // The engine's form: two 260-unit fields copied whole, bytes after the
    // terminating empty string included.
    char16_t szHardware[BUS_ID_FIELD_UNITS] = u"USB\\VID_0D42&PID_4004&REV_0111\0USB\\VID_0D42&PID_4004\0";
    // Far behind the end of the list. The loop below expects this unit to reach the request, while
    // the device's ID list must not contain it.
    szHardware[200] = u'x';
    char16_t szCompatible[BUS_ID_FIELD_UNITS];
    std::fill(std::begin(szCompatible), std::end(szCompatible), u'C');  // no terminator at all
    const auto request = BuildBusPluginRequest(0x00050003, szHardware, szCompatible);
    for (uint32_t i = 0; i < BUS_ID_FIELD_UNITS; ++i) {
        // Offsets advance by 2 * i because each UTF-16 unit takes two bytes.
        ASSERT_EQ(GetU16(request.data() + busplugin::HardwareIds + 2 * i), szHardware[i]) << i;
        ASSERT_EQ(GetU16(request.data() + busplugin::CompatibleIds + 2 * i), u'C') << i;
    }
    ASSERT_TRUE(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, Bytes(request.begin(), request.end())).bOk);
    auto pDevice = m_pListener->Plugged(0);
    ASSERT_TRUE(pDevice);
    EXPECT_EQ(pDevice->HardwareIds(),
              (std::vector<std::u16string>{u"USB\\VID_0D42&PID_4004&REV_0111", u"USB\\VID_0D42&PID_4004"}));
    ASSERT_EQ(pDevice->CompatibleIds().size(), 1u);
    // Without a terminator the string ends where the field does, giving one ID of 260 units. This
    // field is the last in the request, so reading on would leave the buffer.
    EXPECT_EQ(pDevice->CompatibleIds()[0], std::u16string(BUS_ID_FIELD_UNITS, u'C'));
}

TEST_F(SimVirtualBusTest, UnknownSerialFailsWithNoSuchDevice) {
    // Shares its low 16 bits with the serial number asked for below, so a lookup that compared
    // just the low half would find this device by mistake.
    Plug(0x00000001);
    // A live event, so that the registration below fails because of the serial number and not
    // because of the handle.
    auto pEvent = CEvent::Create(EventReset::Auto);
    CResult r{};
    PacketSize(0x00010001, &r);
    EXPECT_EQ(r.ulError, ERROR_NO_SUCH_DEVICE);
    Bytes out(64);
    EXPECT_EQ(Control(IOCTL_BUSPDO_READ_PACKET, SerialInput(0x00010001), &out).ulError, ERROR_NO_SUCH_DEVICE);
    EXPECT_EQ(Register(0x00010001, pEvent->HandleValue()).ulError, ERROR_NO_SUCH_DEVICE);
    EXPECT_EQ(Eject(0x00010001).ulError, ERROR_NO_SUCH_DEVICE);
    // The completion is well formed for the same reason: a malformed one would be refused with
    // ERROR_INVALID_PARAMETER instead.
    const Bytes request = simhost::BuildBulkOrInterrupt(1, true, 8, nullptr);
    EXPECT_EQ(WriteCompletion(0x00010001, CompletionOf(request, {})).ulError, ERROR_NO_SUCH_DEVICE);
}

// An auto-reset event holds a single signal however often it is set, so three submissions may wake
// a reader just once. After a wake-up the reader therefore has to go on reading until the queue is
// empty, or packets would be left behind.
TEST_F(SimVirtualBusTest, OneSignalDrainsEveryQueuedPacketInOrder) {
    constexpr uint32_t kSerial = 0x00030002;
    auto pDevice = Plug(kSerial);
    auto pEvent = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pEvent->HandleValue()).bOk);
    // With nothing queued, registering must not signal the event.
    EXPECT_FALSE(pEvent->IsSet());

    CCaptured captured;
    std::vector<uint64_t> aIds;
    std::vector<Bytes> aSent;
    // OUT transfers with no data, with a little and with several hundred bytes. Each buffer is
    // filled with its length cut to eight bits, so 700 becomes 188 and the contents differ between
    // packets.
    for (uint32_t ulOut : {0u, 5u, 700u}) {
        Bytes data(ulOut, static_cast<uint8_t>(ulOut));
        Bytes packet = simhost::BuildBulkOrInterrupt(0xFFFF000000000020ull, false, ulOut, data.data());
        aSent.push_back(packet);
        uint64_t ullId = 0;
        ASSERT_TRUE(pDevice->Submit(packet, captured.Fn(), &ullId));
        aIds.push_back(ullId);
    }
    EXPECT_EQ(std::set<uint64_t>(aIds.begin(), aIds.end()).size(), 3u);
    // A wait of zero only polls, so the signal has to be there by the time Submit returns.
    EXPECT_TRUE(pEvent->Wait(0));

    for (size_t i = 0; i < 3; ++i) {
        const Bytes packet = ReadPacket(kSerial);
        ASSERT_EQ(packet.size(), aSent[i].size());
        EXPECT_EQ(GetU32(packet.data() + urb64::PacketLength), packet.size());
        EXPECT_EQ(GetU64(packet.data() + urb64::RequestId), aIds[i]);
        EXPECT_NE(aIds[i], 0u);
        EXPECT_EQ(GetU32(packet.data() + urb64::WordA), URB_PACKET_KIND_REQUEST);
        EXPECT_EQ(GetU32(packet.data() + urb64::WordB), 0u);
        EXPECT_EQ(GetU64(packet.data() + urb64::WordC), 0u);
        // From the URB onwards the packet has to match what the host submitted. The request id
        // filled in by the bus lies in the header before it.
        EXPECT_TRUE(std::equal(packet.begin() + urb64::Urb, packet.end(), aSent[i].begin() + urb64::Urb));
    }
    EXPECT_EQ(PacketSize(kSerial), 0u);
    Bytes out(256);
    // The two calls report an empty queue differently: the size query succeeds with 0, while a
    // read fails with ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(Control(IOCTL_BUSPDO_READ_PACKET, SerialInput(kSerial), &out).ulError, ERROR_NO_MORE_ITEMS);
    // Reading a packet hands it over but completes nothing, so all three requests are still
    // pending.
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 3);
}

TEST_F(SimVirtualBusTest, RegistrationSignalsPacketsAlreadyQueuedAndRefusesDeadHandles) {
    constexpr uint32_t kSerial = 0x00000003;
    auto pDevice = Plug(kSerial);
    CCaptured captured;
    Submit(*pDevice, captured);

    EXPECT_EQ(Register(kSerial, 0).ulError, ERROR_INVALID_HANDLE);
    uint64_t ullGone = 0;
    {
        // The event dies at the end of this scope, leaving a number that was a valid handle a
        // moment ago. Registering it has to fail just as zero does.
        auto pShortLived = CEvent::Create(EventReset::Auto);
        ullGone = pShortLived->HandleValue();
    }
    EXPECT_EQ(Register(kSerial, ullGone).ulError, ERROR_INVALID_HANDLE);

    auto pEvent = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pEvent->HandleValue()).bOk);
    EXPECT_TRUE(pEvent->Wait(0)) << "packets queued before the registration must not wait for the next one";

    // A second registration replaces the first.
    auto pSecond = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pSecond->HandleValue()).bOk);
    // The first packet is still unread, so this registration signalled the event at once. Clearing
    // it makes the next wait prove that the new submission set it. The signal on pEvent was
    // already used up by its own wait.
    pSecond->Reset();
    Submit(*pDevice, captured);
    EXPECT_TRUE(pSecond->Wait(0));
    EXPECT_FALSE(pEvent->IsSet());
}

TEST_F(SimVirtualBusTest, ReadIntoTooSmallBufferKeepsThePacket) {
    constexpr uint32_t kSerial = 0x00000004;
    auto pDevice = Plug(kSerial);
    CCaptured captured;
    Submit(*pDevice, captured);
    const uint32_t ulSize = PacketSize(kSerial);
    ASSERT_GT(ulSize, 0u);

    // One byte short is the closest failing case. The read must leave the packet queued, because a
    // request dropped here would stay pending with no way for the reader to fetch it.
    Bytes small(ulSize - 1);
    const CResult r = Control(IOCTL_BUSPDO_READ_PACKET, SerialInput(kSerial), &small);
    EXPECT_FALSE(r.bOk);
    EXPECT_EQ(r.ulError, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(PacketSize(kSerial), ulSize);

    // A larger buffer gets the packet, and says how long it is.
    Bytes large(ulSize + 100, 0xCC);
    const CResult ok = Control(IOCTL_BUSPDO_READ_PACKET, SerialInput(kSerial), &large);
    EXPECT_TRUE(ok.bOk);
    EXPECT_EQ(ok.ulReturned, ulSize);
    EXPECT_EQ(GetU32(large.data()), ulSize);
    EXPECT_EQ(PacketSize(kSerial), 0u);
}

TEST_F(SimVirtualBusTest, CompletionsFindTheirRequestById) {
    constexpr uint32_t kSerial = 0x00000005;
    auto pDevice = Plug(kSerial);
    // Each request gets its own recorder, so a completion delivered to the wrong one is noticed.
    // The second request is answered first to show that the order of submission plays no part in
    // the matching.
    CCaptured first, second, third;
    const uint64_t ullFirst = Submit(*pDevice, first, 16);
    const uint64_t ullSecond = Submit(*pDevice, second, 16);
    const Bytes requestFirst = ReadPacket(kSerial);
    const Bytes requestSecond = ReadPacket(kSerial);
    ASSERT_EQ(GetU64(requestSecond.data() + urb64::RequestId), ullSecond);

    const Bytes data{1, 2, 3, 4, 5};
    const Bytes completion = CompletionOf(requestSecond, data);
    ASSERT_TRUE(WriteCompletion(kSerial, completion).bOk);
    ASSERT_EQ(second.Count(), 1u);
    // The host receives the packet exactly as the device side wrote it, and bCompletedByBus is
    // false because the bus did not make it up.
    EXPECT_EQ(second.At(0).aPacket, completion);
    EXPECT_EQ(second.At(0).ullRequestId, ullSecond);
    EXPECT_FALSE(second.At(0).bCompletedByBus);
    EXPECT_EQ(first.Count(), 0u);
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 1);

    // Completed once: a second completion of it matches nothing.
    EXPECT_EQ(WriteCompletion(kSerial, completion).ulError, ERROR_NOT_FOUND);
    // A request the reader has not taken yet cannot be completed.
    const uint64_t ullThird = Submit(*pDevice, third, 16);
    Bytes early = CompletionOf(requestFirst, {});
    // This completion would be valid for the first request. Changing its id to that of the unread
    // third one is what makes it fail.
    PutU64(early.data() + urb64::RequestId, ullThird);
    EXPECT_EQ(WriteCompletion(kSerial, early).ulError, ERROR_NOT_FOUND);
    EXPECT_EQ(third.Count(), 0u);

    // Malformed completions are refused before anything is matched.
    Bytes lengthWord = CompletionOf(requestFirst, {});
    // Three separate faults follow: a length word one larger than the packet, a packet still
    // marked as a request, and a URB length equal to the whole packet, which puts the URB's end
    // past the packet's end by the size of the header.
    PutU32(lengthWord.data(), static_cast<uint32_t>(lengthWord.size() + 1));
    Bytes kind = CompletionOf(requestFirst, {});
    PutU32(kind.data() + urb64::WordA, URB_PACKET_KIND_REQUEST);
    Bytes urbLength = CompletionOf(requestFirst, {});
    PutU16(urbLength.data() + urb64::UrbLength, static_cast<uint16_t>(urbLength.size()));
    for (const Bytes* pBad : {&lengthWord, &kind, &urbLength})
        EXPECT_EQ(WriteCompletion(kSerial, *pBad).ulError, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(first.Count(), 0u);

    // The first request is still pending after the three refusals, so a correct completion has to
    // get through.
    ASSERT_TRUE(WriteCompletion(kSerial, CompletionOf(requestFirst, {})).bOk);
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(first.At(0).ullRequestId, ullFirst);
}

// What Cancel does depends on whether the reader has the packet. An unread request is removed and
// completed by the bus itself, while for one already read the bus can only queue a cancel packet
// and wait for the device side to answer.
TEST_F(SimVirtualBusTest, CancelTakesBackQueuedRequestsAndForwardsTakenOnes) {
    constexpr uint32_t kSerial = 0x00000006;
    auto pDevice = Plug(kSerial);
    auto pEvent = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pEvent->HandleValue()).bOk);

    // Still queued: the device never hears of it.
    CCaptured queued;
    const uint64_t ullQueued = Submit(*pDevice, queued);
    ASSERT_TRUE(pDevice->Cancel(ullQueued));
    ASSERT_EQ(queued.Count(), 1u);
    const CHostCompletion cancelled = queued.At(0);
    EXPECT_TRUE(cancelled.bCompletedByBus);
    // The bus builds this completion itself: cancelled status, completion kind and no transferred
    // bytes. It is delivered before Cancel returns.
    EXPECT_EQ(GetU32(cancelled.aPacket.data() + urb64::UrbStatus), USBD_STATUS_CANCELED);
    EXPECT_EQ(GetU32(cancelled.aPacket.data() + urb64::WordA), URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(GetU32(cancelled.aPacket.data() + urb64::TransferBufferLength), 0u);
    EXPECT_EQ(PacketSize(kSerial), 0u);
    // The request is finished and its id is no longer known, so cancelling it again reports false.
    EXPECT_FALSE(pDevice->Cancel(ullQueued));

    // Taken by the reader: a cancel packet follows it, once.
    CCaptured taken;
    const uint64_t ullTaken = Submit(*pDevice, taken);
    const Bytes request = ReadPacket(kSerial);
    // Submitting set the event and reading the packet does not clear it. Without this reset the
    // wait below would succeed even if the cancel signalled nothing.
    pEvent->Reset();
    ASSERT_TRUE(pDevice->Cancel(ullTaken));
    // The request is still pending, so a repeated cancel succeeds, but it must not queue a second
    // cancel packet; the count of 1 below checks that.
    ASSERT_TRUE(pDevice->Cancel(ullTaken));
    EXPECT_TRUE(pEvent->Wait(0));
    EXPECT_EQ(m_pBus->QueuedCount(kSerial), 1);
    const Bytes cancel = ReadPacket(kSerial);
    // A cancel packet is the packet header plus the URB header, with no transfer fields or data,
    // and it carries the id of the request it refers to.
    ASSERT_EQ(cancel.size(), URB_PACKET_HEADER64_SIZE + urb64::UrbHeaderSize);
    EXPECT_EQ(GetU32(cancel.data() + urb64::PacketLength), cancel.size());
    EXPECT_EQ(GetU32(cancel.data() + urb64::WordA), URB_PACKET_KIND_CANCEL);
    EXPECT_EQ(GetU64(cancel.data() + urb64::RequestId), ullTaken);
    // Forwarding a cancel completes nothing. The host hears of it when the device side answers,
    // which it does below with a cancelled status.
    EXPECT_EQ(taken.Count(), 0u);
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 1);

    Bytes deviceCancelled = CompletionOf(request, {});
    PutU32(deviceCancelled.data() + urb64::UrbStatus, USBD_STATUS_CANCELED);
    ASSERT_TRUE(WriteCompletion(kSerial, deviceCancelled).bOk);
    EXPECT_EQ(taken.Count(), 1u);
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 0);

    // A completion that overtakes the queued cancel makes the cancel moot.
    CCaptured raced;
    const uint64_t ullRaced = Submit(*pDevice, raced);
    const Bytes racedRequest = ReadPacket(kSerial);
    ASSERT_TRUE(pDevice->Cancel(ullRaced));
    ASSERT_TRUE(WriteCompletion(kSerial, CompletionOf(racedRequest, {9})).bOk);
    // The cancel packet was still unread when the completion arrived, so the bus has to remove it.
    // Otherwise the reader would be told to cancel a request that is already finished.
    EXPECT_EQ(PacketSize(kSerial), 0u);
    EXPECT_EQ(raced.Count(), 1u);
}

TEST_F(SimVirtualBusTest, EjectCompletesPendingRequestsAsCancelledAndForgetsTheDevice) {
    constexpr uint32_t kSerial = 0x00040009;
    auto pDevice = Plug(kSerial);
    auto pEvent = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pEvent->HandleValue()).bOk);
    CCaptured captured;
    Submit(*pDevice, captured, 512);
    Submit(*pDevice, captured, 512);
    Submit(*pDevice, captured, 512);
    // One request is now with the reader and two are still queued. Eject has to complete both
    // sorts.
    const Bytes taken = ReadPacket(kSerial);
    pEvent->Reset();

    ASSERT_TRUE(Eject(kSerial).bOk);
    // All three completions arrive before the eject call returns, so no waiting is needed.
    ASSERT_EQ(captured.Count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const CHostCompletion c = captured.At(i);
        EXPECT_TRUE(c.bCompletedByBus);
        EXPECT_EQ(GetU32(c.aPacket.data() + urb64::UrbStatus), USBD_STATUS_CANCELED);
        EXPECT_EQ(GetU32(c.aPacket.data() + urb64::TransferBufferLength), 0u);
        EXPECT_EQ(GetU32(c.aPacket.data() + urb64::PacketLength), c.aPacket.size());
    }
    EXPECT_TRUE(pEvent->Wait(0)) << "a reader waiting on the event must get to see that the device is gone";
    EXPECT_EQ(m_pListener->Ejected(), std::vector<uint32_t>{kSerial});

    CResult r{};
    PacketSize(kSerial, &r);
    EXPECT_FALSE(r.bOk);
    EXPECT_EQ(r.ulError, ERROR_NO_SUCH_DEVICE);
    // The reader may still hold a packet when the device goes away. Its late answer is refused,
    // and the count below stays at 3 because the eject has already completed that request.
    EXPECT_EQ(WriteCompletion(kSerial, CompletionOf(taken, {})).ulError, ERROR_NO_SUCH_DEVICE);
    EXPECT_EQ(captured.Count(), 3u);
    // The test's reference keeps the object usable after the eject, but the object reports itself
    // absent and takes no further requests.
    EXPECT_FALSE(pDevice->IsPresent());
    uint64_t ullId = 0;
    EXPECT_FALSE(pDevice->Submit(simhost::BuildBulkOrInterrupt(1, true, 8, nullptr), captured.Fn(), &ullId));
    EXPECT_EQ(Eject(kSerial).ulError, ERROR_NO_SUCH_DEVICE);
}

TEST_F(SimVirtualBusTest, SameDeviceIdUnderTwoSerialNumbersStaysApart) {
    // Counter 0 and 1 in the high half, uchDeviceId 0 in the low byte.
    auto pA = Plug(0x00000000);
    // Differs from the first serial number in the high half alone, so both devices would share one
    // queue if the bus looked at the low half only.
    auto pB = Plug(0x00010000);
    CCaptured a, b;
    // The lengths 10, 20 and 30 serve as labels: the packets read below are recognised by their
    // TransferBufferLength.
    Submit(*pA, a, 10);
    Submit(*pB, b, 20);
    Submit(*pB, b, 30);
    EXPECT_EQ(m_pBus->QueuedCount(0x00000000), 1);
    EXPECT_EQ(m_pBus->QueuedCount(0x00010000), 2);

    const Bytes requestA = ReadPacket(0x00000000);
    EXPECT_EQ(GetU32(requestA.data() + urb64::TransferBufferLength), 10u);
    EXPECT_EQ(PacketSize(0x00000000), 0u);
    const Bytes requestB = ReadPacket(0x00010000);
    EXPECT_EQ(GetU32(requestB.data() + urb64::TransferBufferLength), 20u);

    ASSERT_TRUE(WriteCompletion(0x00000000, CompletionOf(requestA, {0xA})).bOk);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.Count(), 0u);
    ASSERT_TRUE(Eject(0x00000000).bOk);
    // The request of 20 bytes has been read but not answered and the one of 30 is still queued, so
    // both remain pending after the other device is ejected.
    EXPECT_EQ(m_pBus->PendingCount(0x00010000), 2);
    EXPECT_EQ(b.Count(), 0u);
}

TEST_F(SimVirtualBusTest, InjectedFailuresFireOnceOrUntilCleared) {
    constexpr uint32_t kSerial = 0x0000000A;
    Plug(kSerial);
    // Without a count the failure applies to one call, so the second query goes through. With
    // kFailAlways it lasts until ClearControlFailures.
    m_pBus->FailControl(IOCTL_BUSPDO_GET_PACKET_SIZE, ERROR_GEN_FAILURE);
    CResult r{};
    PacketSize(kSerial, &r);
    EXPECT_EQ(r.ulError, ERROR_GEN_FAILURE);
    PacketSize(kSerial, &r);
    EXPECT_TRUE(r.bOk);

    m_pBus->FailControl(IOCTL_BUSENUM_EJECT_HARDWARE, ERROR_GEN_FAILURE, CSimVirtualBus::kFailAlways);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Eject(kSerial).ulError, ERROR_GEN_FAILURE);
    EXPECT_EQ(m_pBus->PluggedSerials().size(), 1u);
    m_pBus->ClearControlFailures();
    EXPECT_TRUE(Eject(kSerial).bOk);
    // Calls that failed by injection are counted as well: three failed ejects and one that worked
    // make 4, and one failed and one good size query make 2.
    EXPECT_EQ(m_pBus->ControlCount(IOCTL_BUSENUM_EJECT_HARDWARE), 4u);
    EXPECT_EQ(m_pBus->ControlCount(IOCTL_BUSPDO_GET_PACKET_SIZE), 2u);
}

TEST_F(SimVirtualBusTest, ShutdownEjectsEverythingAndLaterRequestsFail) {
    auto pDevice = Plug(0x00000001);
    CCaptured captured;
    Submit(*pDevice, captured);
    m_pBus->Shutdown();
    EXPECT_EQ(captured.Count(), 1u);
    EXPECT_EQ(m_pListener->Ejected(), std::vector<uint32_t>{0x00000001});
    // The request itself is well formed, so it is the shutdown that makes it fail. The handle
    // still accepts calls afterwards and answers them with an error.
    const auto request = BuildBusPluginRequestFromIds(2, {u"USB\\VID_0001&PID_0002"}, {});
    EXPECT_EQ(Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, Bytes(request.begin(), request.end())).ulError,
              ERROR_NO_SUCH_DEVICE);
    CResult r{};
    PacketSize(0x00000001, &r);
    EXPECT_EQ(r.ulError, ERROR_NO_SUCH_DEVICE);
}

// Hosts submitting and cancelling on several threads while a reader drains
// and completes: every request is completed exactly once.
TEST_F(SimVirtualBusTest, ConcurrentSubmitCancelAndCompletionLoseNothing) {
    constexpr uint32_t kSerial = 0x0000000B;
    constexpr int kThreads = 4, kPerThread = 300;
    auto pDevice = Plug(kSerial);
    auto pEvent = CEvent::Create(EventReset::Auto);
    ASSERT_TRUE(Register(kSerial, pEvent->HandleValue()).bOk);

    std::atomic<int> nCompleted{0};
    std::mutex mutex;
    // Inserting a pair that is already present returns false, so a request completed twice fails
    // the expectation in the callback, while a lost one leaves nCompleted short.
    std::set<std::pair<int, uint64_t>> seen;  // (thread, id) completed
    std::atomic<bool> bStop{false};
    std::thread reader([&] {
        while (!bStop) {
            // The wait is bounded so that the loop looks at bStop again even when no signal comes.
            pEvent->Wait(20);
            for (Bytes packet = ReadPacket(kSerial); !packet.empty(); packet = ReadPacket(kSerial)) {
                // Cancel packets need no answer here, because each request packet that is read
                // gets a completion whether or not it was cancelled.
                if (GetU32(packet.data() + urb64::WordA) != URB_PACKET_KIND_REQUEST) continue;
                WriteCompletion(kSerial, CompletionOf(packet, {}));
            }
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint64_t ullId = 0;
                // Runs on a host thread when Cancel removes an unread request and on the reader
                // thread when a completion is written, hence the mutex. It refers to locals of the
                // test, so these have to outlive every request.
                auto fn = [&, t](CHostCompletion&& c) {
                    std::lock_guard lock(mutex);
                    EXPECT_TRUE(seen.insert({t, c.ullRequestId}).second);
                    ++nCompleted;
                };
                // A failed ASSERT leaves just this lambda, which ends the one host thread; the
                // total below then falls short.
                ASSERT_TRUE(pDevice->Submit(simhost::BuildBulkOrInterrupt(1, true, 8, nullptr), fn, &ullId));
                // Cancels 100 of each thread's 300 requests. The result is ignored because the
                // reader may have completed the request by then.
                if (i % 3 == 0) pDevice->Cancel(ullId);
            }
        });
    }
    for (auto& h : hosts) h.join();
    // The deadline turns a lost completion into a failed count instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nCompleted < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bStop = true;
    // Set after bStop, so that a reader woken by it finds the flag already raised and does not sit
    // out its timeout.
    pEvent->Set();
    reader.join();
    EXPECT_EQ(nCompleted.load(), kThreads * kPerThread);
    EXPECT_EQ(m_pBus->PendingCount(kSerial), 0);
    m_pBus->Shutdown();  // whatever is left completes while the locals live
}

}  // namespace
}  // namespace orvex
