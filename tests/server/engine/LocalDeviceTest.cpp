#include "server/engine/LocalDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "common/protocol/ByteOrder.h"
#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/Loopback.h"

namespace orvex::test {
namespace {

// What the device hands to its plain-function callbacks.
struct CALLBACK_LOG {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> packets;
    std::vector<std::thread::id> senders;  // the thread that handed each packet on
    std::vector<std::pair<uint8_t, int64_t>> timeouts;

    void Clear() {
        std::lock_guard lock(mutex);
        packets.clear();
        senders.clear();
        timeouts.clear();
    }
    bool WaitPackets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return packets.size() >= n; });
    }
    bool WaitTimeout(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return !timeouts.empty(); });
    }
    size_t PacketCount() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};
// Global because the callbacks get no context pointer through which a fixture could be reached.
// Packets left by one test would satisfy the next one's wait, hence Clear().
CALLBACK_LOG g_log;

void OnPacket(uint8_t, const URB_PACKET_PIECES* pPackets, uint32_t nPackets) {
    std::lock_guard lock(g_log.mutex);
    for (uint32_t i = 0; i < nPackets; ++i) {
        Bytes packet(pPackets[i].pHead, pPackets[i].pHead + pPackets[i].ulHead);
        if (pPackets[i].ulData) packet.insert(packet.end(), pPackets[i].pData, pPackets[i].pData + pPackets[i].ulData);
        g_log.packets.push_back(std::move(packet));
        g_log.senders.push_back(std::this_thread::get_id());
    }
    g_log.cv.notify_all();
}

void OnTimeout(uint8_t uchDeviceId, int64_t llIdleMinutes) {
    std::lock_guard lock(g_log.mutex);
    g_log.timeouts.emplace_back(uchDeviceId, llIdleMinutes);
    g_log.cv.notify_all();
}

// Builds a device record through the real enumeration and FillDeviceDetails instead of by hand.
// nMember is the zero-based place among the present devices, so it depends on the order in which
// they were added. The checks are EXPECT because a fatal ASSERT cannot be used in a function that
// returns a value.
DEVICE_DETAILS RecordOf(IServerPlatform& platform, size_t nMember = 0) {
    std::unique_ptr<IDeviceInfoSet> set;
    EXPECT_EQ(platform.DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set), ERROR_SUCCESS);
    CProfile profile(SERVER_PROFILE_TITLE);
    CDeviceSettingsCache cache(profile);
    CLocalDeviceManager manager(platform, cache);
    DeviceInfoEntry entry;
    DEVICE_DETAILS record;
    // Fields that FillDeviceDetails leaves alone read as zero rather than as stack contents.
    std::memset(&record, 0, sizeof(record));
    EXPECT_EQ(set->EnumDeviceInfo(static_cast<uint32_t>(nMember), entry), ERROR_SUCCESS);
    EXPECT_TRUE(manager.FillDeviceDetails(*set, entry, record));
    return record;
}

// ---- Binding and the stub's object numbers (simulated machine) -------------------------

class LocalDeviceBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the records below are fetched by position, 0 for the loopback device
        // and 1 for the storage device.
        m_server.Plug(sim::SimDeviceKind::Loopback);
        m_server.Plug(sim::SimDeviceKind::MassStorage);
        m_loopback = RecordOf(m_server.Platform(), 0);
        m_storage = RecordOf(m_server.Platform(), 1);
    }
    // Both numbers are static and outlive a test. A binding left over would shift the object
    // numbers that the next test expects. Devices local to a test body are already destroyed when
    // this runs.
    void TearDown() override {
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
        EXPECT_EQ(CLocalDevice::GetStubNameCounter(), 0);
    }
    std::unique_ptr<CLocalDevice> Share(const DEVICE_DETAILS& record) {
        auto device = std::make_unique<CLocalDevice>(m_server.Platform(), &record);
        // The step object stays alive over both the load and the open, and ends when the function
        // returns.
        CLocalDevice::CBindingStep step(*device);
        EXPECT_TRUE(device->LoadStubDriver());
        EXPECT_TRUE(device->OpenDevice());
        return device;
    }
    // Gives -1 when no stub object is open, so that "none" cannot be confused with object 0, which
    // is a valid number.
    int OpenObjectOf(const DEVICE_DETAILS& record) {
        sim::SimNodeInfo info;
        m_server.Machine().FindNode(GetDetailsText(record, DetailsText::InstanceId), info);
        return info.bStubObjectOpen ? info.nStubObject : -1;
    }

    CSimServer m_server;
    DEVICE_DETAILS m_loopback;
    DEVICE_DETAILS m_storage;
};

// Once the last binding is given back the name counter returns to 0, so a different device bound
// afterwards gets object 0 and not 1.
TEST_F(LocalDeviceBindingTest, UnshareThenShareOpensObjectZeroAgain) {
    auto first = Share(m_loopback);
    EXPECT_EQ(OpenObjectOf(m_loopback), 0);
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 1);
    ASSERT_TRUE(first->ReloadOriginalDriver(true));
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    EXPECT_EQ(CLocalDevice::GetStubNameCounter(), 0);
    m_server.Machine().WaitForNotifications();

    auto second = Share(m_storage);
    EXPECT_EQ(OpenObjectOf(m_storage), 0);
    EXPECT_TRUE(second->ReloadOriginalDriver(true));
}

// With objects 0 and 1 in use, a reset takes the next number, 2, and does not reuse the 0 it gave
// up. The counter then stands at 3 while only two bindings are live. It falls back to 0 when both
// are given back, which TearDown checks.
TEST_F(LocalDeviceBindingTest, ResetOfTheFirstOfTwoOpensObjectTwo) {
    auto first = Share(m_loopback);
    auto second = Share(m_storage);
    EXPECT_EQ(OpenObjectOf(m_storage), 1);
    ASSERT_TRUE(first->ResetDevice());
    EXPECT_EQ(OpenObjectOf(m_loopback), 2);
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 2);
    EXPECT_EQ(CLocalDevice::GetStubNameCounter(), 3);
    EXPECT_TRUE(first->ReloadOriginalDriver(true));
    EXPECT_TRUE(second->ReloadOriginalDriver(true));
}

TEST_F(LocalDeviceBindingTest, RestoredDeviceComesBackWithItsOwnDriverAndNoStubInfIsLeft) {
    auto device = Share(m_loopback);
    // Checked while the device is still bound: the binding does not need its INF to remain in the
    // store.
    EXPECT_TRUE(m_server.Machine().StoredInfs().empty());
    ASSERT_TRUE(device->ReloadOriginalDriver(true));
    EXPECT_FALSE(device->IsOpen());
    sim::SimNodeInfo info;
    ASSERT_TRUE(m_server.Machine().FindNode(GetDetailsText(m_loopback, DetailsText::InstanceId), info));
    EXPECT_TRUE(info.bPresent);
    EXPECT_FALSE(info.bStubBound);
    // The restored device returns under a new PDO name, so the name in the saved record is stale.
    // The node is therefore looked up by instance id, which stays the same.
    EXPECT_NE(info.strPdoName, GetDetailsText(m_loopback, DetailsText::PdoName));
    // Given back once, never bound again by this object.
    EXPECT_FALSE(device->ResetDevice());
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
}

// The first route is made to fail, so the checks in Share() can hold only if the second one binds.
// Object 0 also shows that the failed attempt used up no number.
TEST_F(LocalDeviceBindingTest, InstanceRouteFailingFallsBackToTheHardwareId) {
    sim::SimFaultRule rule;
    rule.eStep = sim::SimStep::InstallStub;
    rule.ulError = ERROR_NO_COMPATIBLE_DRIVERS;
    m_server.Machine().Faults().Add(rule);
    auto device = Share(m_loopback);
    EXPECT_EQ(OpenObjectOf(m_loopback), 0);
    EXPECT_TRUE(device->ReloadOriginalDriver(true));
}

TEST_F(LocalDeviceBindingTest, MissingInfFailsBothRoutesAndLeavesCountersAlone) {
    m_server.Program().RemoveInf();
    CLocalDevice device(m_server.Platform(), &m_loopback);
    EXPECT_FALSE(device.LoadStubDriver());
    // No install was even attempted: the load gives up on the missing INF before it reaches the
    // machine.
    EXPECT_EQ(m_server.Machine().Faults().Made(sim::SimStep::InstallStub), 0u);
    EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    sim::SimNodeInfo info;
    m_server.Machine().FindNode(GetDetailsText(m_loopback, DetailsText::InstanceId), info);
    EXPECT_FALSE(info.bStubBound);
}

TEST_F(LocalDeviceBindingTest, FailedBindingLeavesNoInfInTheStore) {
    // Both routes have to fail here. With only the first one faulted, the fallback would bind the
    // device and the load would succeed.
    for (sim::SimStep eStep : {sim::SimStep::InstallStub, sim::SimStep::UpdateByHardwareId}) {
        sim::SimFaultRule rule;
        rule.eStep = eStep;
        rule.ulError = ERROR_GEN_FAILURE;
        m_server.Machine().Faults().Add(rule);
    }
    CLocalDevice device(m_server.Platform(), &m_loopback);
    EXPECT_FALSE(device.LoadStubDriver());
    // A copy left behind would capture every device installed later.
    EXPECT_TRUE(m_server.Machine().StoredInfs().empty());
}

TEST_F(LocalDeviceBindingTest, OpenWithoutBindingFailsAndWriteOnAClosedDeviceFails) {
    CLocalDevice device(m_server.Platform(), &m_loopback);
    EXPECT_FALSE(device.OpenDevice());  // no stub object exists
    const Bytes request = DescriptorRequest(true, 1, 1, 18);
    EXPECT_FALSE(device.WriteData(request.data(), static_cast<uint32_t>(request.size())));
}

TEST_F(LocalDeviceBindingTest, WritesReachTheDeviceAndCompletionsComeBack) {
    g_log.Clear();
    auto device = Share(m_storage);
    // Set before the first write, so that no completion can arrive without a callback to log it.
    device->SetNotifyCallback(&OnPacket);
    device->SetClientPlatform(CLIENT_PLATFORM_64);
    for (uint32_t i = 1; i <= 3; ++i) {
        const Bytes request = DescriptorRequest(true, i, 1, 18);
        ASSERT_TRUE(device->WriteData(request.data(), static_cast<uint32_t>(request.size())));
    }
    ASSERT_TRUE(g_log.WaitPackets(3));
    {
        // Held over the whole loop because the callback appends to the same vector from the
        // device's side.
        std::lock_guard lock(g_log.mutex);
        for (const Bytes& completion : g_log.packets) {
            EXPECT_EQ(UrbStatusOf(true, completion), USBD_STATUS_SUCCESS);
            const Bytes descriptor = UrbDataOf(true, completion);
            // Fatal on purpose: the lines below index into the descriptor, up to byte 9.
            ASSERT_EQ(descriptor.size(), 18u);
            EXPECT_EQ(descriptor[1], 1);                         // DEVICE descriptor
            EXPECT_EQ(GetU16(descriptor.data() + 8), 0x0E91);  // the storage device's vendor
        }
    }
    EXPECT_TRUE(device->ReloadOriginalDriver(true));
}

// ---- The reader and the inactivity time-out (a scripted stub) ----------------------------

// A stub object whose queue the test fills.
struct STUB_SCRIPT {
    // Guards everything below; the test changes the script while the device's reader is calling
    // Control().
    std::mutex mutex;
    std::deque<Bytes> queue;
    std::vector<Bytes> written;
    // Handle value of the event that the device registered, zero until then. A later registration
    // replaces it, so Queue() signals the device opened last.
    uint64_t ullEvent = 0;
    // Stays in force until the test clears it, unlike bZeroSizeOnce, which the stub clears itself
    // after one answer.
    bool bFailReads = false;
    bool bZeroSizeOnce = false;
    int nReads = 0;

    // Adds all packets and then signals once, so the reader has to drain the queue and cannot
    // count on one signal per packet. An empty list only signals. The event is set after the lock
    // is released, so a woken reader does not run straight into a held mutex.
    void Queue(std::vector<Bytes> packets) {
        uint64_t ullEvent = 0;
        {
            std::lock_guard lock(mutex);
            for (Bytes& packet : packets) queue.push_back(std::move(packet));
            ullEvent = this->ullEvent;
        }
        if (auto event = CEvent::FromHandleValue(ullEvent)) event->Set();
    }
    size_t Written() {
        std::lock_guard lock(mutex);
        return written.size();
    }
};

class CScriptedStub final : public IDeviceObjectHandle {
public:
    explicit CScriptedStub(std::shared_ptr<STUB_SCRIPT> script) : m_script(std::move(script)) {}
    // Plays the stub's side of the conversation: the device registers its event, asks for the size
    // of the front packet, and then reads with a buffer of exactly that size. With 70 bytes in
    // front, the size answer is 70, a read of 70 takes the packet, and a read of 60 or 80 fails
    // and leaves it queued. Each call runs wholly under the script's mutex.
    uint32_t Control(uint32_t ulCode, const void* pIn, uint32_t ulInBytes, void* pOut, uint32_t ulOutBytes,
                     uint32_t* pulReturned) override {
        std::lock_guard lock(m_script->mutex);
        if (pulReturned) *pulReturned = 0;
        switch (ulCode) {
            case IOCTL_USBFUNC_REGISTER_EVENTS:
                m_script->ullEvent = GetU64(static_cast<const uint8_t*>(pIn));
                return ERROR_SUCCESS;
            case IOCTL_USBFUNC_WRITE_PACKET: {
                const auto* p = static_cast<const uint8_t*>(pIn);
                m_script->written.emplace_back(p, p + ulInBytes);
                return ERROR_SUCCESS;
            }
            case IOCTL_USBFUNC_GET_PACKET_SIZE: {
                // An empty queue is answered with size 0 and success, not with an error; this is
                // how the reader learns that it has drained everything.
                uint32_t ulSize = m_script->queue.empty() ? 0 : static_cast<uint32_t>(m_script->queue.front().size());
                if (m_script->bZeroSizeOnce) {
                    m_script->bZeroSizeOnce = false;
                    ulSize = 0;
                }
                PutU32(static_cast<uint8_t*>(pOut), ulSize);
                if (pulReturned) *pulReturned = 4;
                return ERROR_SUCCESS;
            }
            case IOCTL_USBFUNC_READ_PACKET: {
                // Counted before the failure check, so that a test can see that a failing read has
                // taken place.
                ++m_script->nReads;
                if (m_script->bFailReads) return ERROR_GEN_FAILURE;
                if (m_script->queue.empty() || m_script->queue.front().size() != ulOutBytes)
                    return ERROR_INVALID_PARAMETER;
                std::memcpy(pOut, m_script->queue.front().data(), ulOutBytes);
                m_script->queue.pop_front();
                if (pulReturned) *pulReturned = ulOutBytes;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_INVALID_FUNCTION;
    }

private:
    std::shared_ptr<STUB_SCRIPT> m_script;
};

// Runs the reader on a fake platform whose stub handles all share one script. Tests call Open()
// with the time-out options they need, feed packets through the script and look at the log.
class LocalDeviceReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.Clear();
        m_platform.Add(MakeFakeDevice(1));
        // Each open gets a new handle object but the same script, so queued and written packets
        // survive closing and reopening.
        m_platform.SetHandleFactory([this](uint32_t) { return std::make_unique<CScriptedStub>(m_script); });
        m_record = RecordOf(m_platform);
    }
    void TearDown() override {
        // The pointer is null when a test has destroyed its device or never opened one. The device
        // is given back and destroyed before the count is checked.
        if (m_device) m_device->ReloadOriginalDriver(false);
        m_device.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }
    // Opens a device with these time-out options; ulMinuteMs is one "minute".
    void Open(uint32_t bAvailable, uint32_t bTimeout, uint16_t usMinutes, uint32_t ulMinuteMs,
              uint32_t ulClientPlatform = CLIENT_PLATFORM_64) {
        // Zero means that a client is attached, the state in which the inactivity time-out can
        // run; 1 means that the device is free.
        m_record.bAvailable = bAvailable;
        m_record.bInactivityTimeout = bTimeout;
        m_record.usTimeoutMinutes = usMinutes;
        m_record.uchDeviceId = 5;
        m_device = std::make_unique<CLocalDevice>(m_platform, &m_record, ulMinuteMs);
        // Callbacks and client platform are in place before the device opens, so even the first
        // packet is converted and logged.
        m_device->SetNotifyCallback(&OnPacket);
        m_device->SetTimeoutCallback(&OnTimeout);
        m_device->SetClientPlatform(ulClientPlatform);
        CLocalDevice::CBindingStep step(*m_device);
        // A failing ASSERT here leaves only Open(), not the test that called it.
        ASSERT_TRUE(m_device->LoadStubDriver());
        ASSERT_TRUE(m_device->OpenDevice());
    }
    void Write() {
        const Bytes request = DescriptorRequest(true, 1, 1, 18);
        EXPECT_TRUE(m_device->WriteData(request.data(), static_cast<uint32_t>(request.size())));
    }

    // Declaration order counts: m_platform takes its path from m_program, and m_device comes last
    // so that it is destroyed before the script and the platform it uses.
    CTempXdgHome m_xdg;
    CProgramFolder m_program;
    CFakeServerPlatform m_platform{m_program.ProgramPath()};
    std::shared_ptr<STUB_SCRIPT> m_script = std::make_shared<STUB_SCRIPT>();
    DEVICE_DETAILS m_record;
    std::unique_ptr<CLocalDevice> m_device;
};

TEST_F(LocalDeviceReaderTest, OneSignalForSeveralPacketsPassesThemAllOnInOrder) {
    Open(1, 0, 0, 60000);
    // One signal has to yield the sizes 60, 70, 80 and then 0. The sizes differ so that a reader
    // reusing an earlier size would have its read refused by the stub.
    m_script->Queue({Bytes(60, 1), Bytes(70, 2), Bytes(80, 3)});
    ASSERT_TRUE(g_log.WaitPackets(3));
    std::lock_guard lock(g_log.mutex);
    EXPECT_EQ(g_log.packets[0], Bytes(60, 1));
    EXPECT_EQ(g_log.packets[1], Bytes(70, 2));
    EXPECT_EQ(g_log.packets[2], Bytes(80, 3));
}

TEST_F(LocalDeviceReaderTest, EmptySizeAnswerGoesBackToWaiting) {
    Open(1, 0, 0, 60000);
    {
        std::lock_guard lock(m_script->mutex);
        m_script->bZeroSizeOnce = true;
    }
    m_script->Queue({Bytes(60, 1)});
    // The packet is in the queue, but the reader was told 0 and waits for a signal; it does not
    // poll.
    EXPECT_FALSE(g_log.WaitPackets(1, std::chrono::milliseconds(100)));
    m_script->Queue({});  // the next signal drains what waited
    EXPECT_TRUE(g_log.WaitPackets(1));
}

TEST_F(LocalDeviceReaderTest, FailedReadEndsTheReader) {
    Open(1, 0, 0, 60000);
    {
        std::lock_guard lock(m_script->mutex);
        m_script->bFailReads = true;
    }
    m_script->Queue({Bytes(60, 1)});
    // The flag may be cleared only after the failing read has happened. Cleared earlier, a slow
    // reader would find reads working and never fail.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_script->mutex);
        return m_script->nReads == 1;
    }));
    {
        std::lock_guard lock(m_script->mutex);
        m_script->bFailReads = false;
    }
    m_script->Queue({Bytes(60, 2)});
    // Both packets are queued, the event is set and reads work again, yet nothing is passed on,
    // because the reader has ended.
    EXPECT_FALSE(g_log.WaitPackets(1, std::chrono::milliseconds(150)));
}

TEST_F(LocalDeviceReaderTest, TimeOutDetachesAnIdleAttachedClientAndEndsTheReader) {
    Open(0, 1, 2, 10);  // attached, two "minutes" of 10 ms
    ASSERT_TRUE(g_log.WaitTimeout());
    {
        std::lock_guard lock(g_log.mutex);
        EXPECT_EQ(g_log.timeouts[0].first, 5);
        // The idle time is reported in "minutes", and the period was two of them, 2 x 10 ms. A
        // late wake-up can make it more, hence no exact match.
        EXPECT_GE(g_log.timeouts[0].second, 2);
    }
    m_script->Queue({Bytes(60, 1)});
    EXPECT_FALSE(g_log.WaitPackets(1, std::chrono::milliseconds(100)));
}

TEST_F(LocalDeviceReaderTest, ZeroMinutesTimesOutAtOnce) {
    Open(0, 1, 0, 60000);
    // Zero minutes give a period of 0 ms. The limit of 5 s is far below one full minute of 60000
    // ms, so a reader that rounded zero up to one would fail here.
    EXPECT_TRUE(g_log.WaitTimeout(std::chrono::seconds(5)));
}

TEST_F(LocalDeviceReaderTest, NoTimeOutWithoutAClientOrWithoutTheOption) {
    Open(1, 1, 1, 10);  // enabled, but no client attached: unlimited wait
    // The wait of 150 ms is fifteen times the configured period of 1 x 10 ms, so a time-out that
    // was wrongly armed would show.
    EXPECT_FALSE(g_log.WaitTimeout(std::chrono::milliseconds(150)));
    ASSERT_TRUE(m_device->ReloadOriginalDriver(true));
    // Destroyed explicitly because the assignment in Open() constructs the new device before it
    // lets go of the old one.
    m_device.reset();
    Open(0, 0, 1, 10);  // attached, option off
    EXPECT_FALSE(g_log.WaitTimeout(std::chrono::milliseconds(150)));
}

TEST_F(LocalDeviceReaderTest, WritesKeepTheClientAttached) {
    Open(0, 1, 2, 100);  // a period of 200 ms
    // Writing goes on for three and a half periods. If writes did not restart the idle time, the
    // client would be detached after about 200 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
        Write();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(g_log.WaitTimeout(std::chrono::milliseconds(0)));
    EXPECT_TRUE(g_log.WaitTimeout());  // once the writes stop
}

TEST_F(LocalDeviceReaderTest, ClientWithTheSixtyFourBitLayoutPassesPacketsUnchanged) {
    Open(1, 0, 0, 60000, CLIENT_PLATFORM_64);
    const Bytes request = DescriptorRequest(true, 7, 1, 18);
    ASSERT_TRUE(m_device->WriteData(request.data(), static_cast<uint32_t>(request.size())));
    // The request with only its kind changed serves as the completion, so any other altered byte
    // shows up in the comparison.
    Bytes completion = request;
    completion.at(urb64::WordA) = URB_PACKET_KIND_COMPLETION;  // the kind word's low byte
    m_script->Queue({completion});
    ASSERT_TRUE(g_log.WaitPackets(1));
    std::lock_guard lock(g_log.mutex);
    EXPECT_EQ(g_log.packets[0], completion);
    // Control() takes only the script's mutex and OnPacket only the log's, so holding both here
    // cannot lock either of them out for good.
    std::lock_guard scriptLock(m_script->mutex);
    EXPECT_EQ(m_script->written.at(0), request);
}

TEST_F(LocalDeviceReaderTest, ThirtyTwoBitClientIsConvertedBothWays) {
    Open(1, 0, 0, 60000, CLIENT_PLATFORM_32);
    const Bytes request32 = DescriptorRequest(false, 7, 1, 18);
    ASSERT_TRUE(m_device->WriteData(request32.data(), static_cast<uint32_t>(request32.size())));
    Bytes written;
    {
        std::lock_guard lock(m_script->mutex);
        written = m_script->written.at(0);
    }
    // The fields are looked up at their 64-bit offsets, which shows that the request was widened
    // before it reached the stub.
    EXPECT_EQ(GetU16(written.data() + urb64::UrbFunction), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(GetU32(written.data() + urb64::TransferBufferLength), 18u);
    EXPECT_EQ(written[urb64::DescriptorType], 1);

    Bytes completion = written;
    completion.at(urb64::WordA) = URB_PACKET_KIND_COMPLETION;  // the kind word's low byte
    m_script->Queue({completion});
    ASSERT_TRUE(g_log.WaitPackets(1));
    std::lock_guard lock(g_log.mutex);
    const Bytes& narrowed = g_log.packets[0];
    // The first four bytes hold the packet's total length, which must be that of the narrowed
    // packet and not the 64-bit one.
    EXPECT_EQ(GetU32(narrowed.data()), narrowed.size());
    EXPECT_EQ(GetU16(narrowed.data() + urb32::UrbFunction), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(narrowed[urb32::DescriptorType], 1);
}

TEST_F(LocalDeviceReaderTest, MalformedRequestFromAThirtyTwoBitClientIsDropped) {
    Open(1, 0, 0, 60000, CLIENT_PLATFORM_32);
    // Read as the leading length, these bytes give 0xABABABAB, against 10 bytes actually there.
    const Bytes garbage(10, 0xAB);
    EXPECT_FALSE(m_device->WriteData(garbage.data(), static_cast<uint32_t>(garbage.size())));
    EXPECT_EQ(m_script->Written(), 0u);
}

TEST_F(LocalDeviceReaderTest, ClosingWhileTheReaderWaitsEndsItAndTheDeviceCanBeDestroyed) {
    for (int i = 0; i < 20; ++i) {
        // The idle period is 60 x 60000 ms, an hour, so the reader can end in time only if closing
        // wakes it.
        Open(0, 1, 60, 60000);
        // The signal comes just before the close, so the close can meet the reader waiting,
        // reading or passing a packet on. Twenty rounds give these cases a chance to occur.
        m_script->Queue({Bytes(60, 1)});
        m_device->CloseDevice();
        EXPECT_FALSE(m_device->IsOpen());
        ASSERT_TRUE(m_device->ReloadOriginalDriver(true));
        m_device.reset();
    }
}

// A driver thread that serves this device alone hands its completions on
// itself, in order, once its round ends: the reader is not woken for them.
TEST_F(LocalDeviceReaderTest, PacketsQueuedOnAServingThreadGoOutFromThatThread) {
    Open(1, 0, 0, 60000);
    std::thread::id serving;
    size_t nBeforeTheRoundEnded = 0;
    std::thread([&] {
        serving = std::this_thread::get_id();
        {
            CEvent::CServingScope round;
            m_script->Queue({Bytes(60, 1)});
            m_script->Queue({Bytes(70, 2)});
            nBeforeTheRoundEnded = g_log.PacketCount();
        }
    }).join();
    EXPECT_EQ(nBeforeTheRoundEnded, 0u);
    std::lock_guard lock(g_log.mutex);
    ASSERT_EQ(g_log.packets.size(), 2u);
    EXPECT_EQ(g_log.packets[0], Bytes(60, 1));
    EXPECT_EQ(g_log.packets[1], Bytes(70, 2));
    EXPECT_EQ(g_log.senders[0], serving);
    EXPECT_EQ(g_log.senders[1], serving);
}

// A close waits for the serving thread while it holds the handle, so the
// serving thread must never wait for the close: closes and reopens under a
// stream of completions end, and every packet goes out once at most.
TEST_F(LocalDeviceReaderTest, ClosingWhileAServingThreadHandsOnNeverDeadlocks) {
    Open(1, 0, 0, 60000);
    std::atomic<bool> bStop{false};
    std::atomic<int> nQueued{0};
    std::thread completions([&] {
        while (!bStop) {
            CEvent::CServingScope round;
            m_script->Queue({Bytes(60, static_cast<uint8_t>(nQueued++))});
        }
    });
    for (int i = 0; i < 20; ++i) {
        m_device->CloseDevice();
        CLocalDevice::CBindingStep step(*m_device);
        ASSERT_TRUE(m_device->OpenDevice());
    }
    bStop = true;
    completions.join();
    EXPECT_LE(g_log.PacketCount(), static_cast<size_t>(nQueued.load()));
}

}  // namespace
}  // namespace orvex::test
