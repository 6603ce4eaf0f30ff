/*
 * Exercises CLocalDevice from construction to ejection: serial numbers, plug-in and its failures,
 * the reader that turns bus signals into callback calls, and unplugging. Some tests run against
 * the simulated bus, which enumerates the device like a host; the reader tests use a scripted bus
 * whose announced and returned sizes they pick. A test opens the static virtual bus, plugs a
 * device in, queues or awaits packets, then checks what the callback recorded, which control codes
 * the bus counted and which lines reached the log. The callback store and the open bus are shared
 * by the whole process, so the fixture clears the first and closes the second.
 */
#include "client/engine/LocalDevice.h"

#include "client/engine/ClientTypes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "sim/client/SimClientPlatform.h"
#include "tests/support/RawTestServer.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// What the reader hands to its callback, for the test to look at.
struct CDelivered {
    // Guards aPackets, which the reader appends to while the test thread waits on it or counts it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> aPackets;  // serial, packet

    // One instance for the process, because the callback is a plain function pointer whose
    // arguments have no room for a test's own context.
    static CDelivered& Instance() {
        static CDelivered delivered;
        return delivered;
    }
    static void Callback(CServerLink&, uint32_t ulSerialNo, uint32_t ulLength, const uint8_t* pData) {
        CDelivered& self = Instance();
        {
            std::lock_guard lock(self.mutex);
            // The bytes are copied so that a test can examine them after the callback has
            // returned, whatever then becomes of the reader's buffer.
            self.aPackets.emplace_back(ulSerialNo, std::vector<uint8_t>(pData, pData + ulLength));
        }
        self.cv.notify_all();
    }
    // Waits for at least nCount packets since the last Clear, not for nCount new ones. It returns
    // at once if they have already arrived, and false if the time-out passes first.
    bool WaitFor(size_t nCount, int nTimeoutMs = 5000) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return aPackets.size() >= nCount; });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return aPackets.size();
    }
    void Clear() {
        std::lock_guard lock(mutex);
        aPackets.clear();
    }
};

// A bus whose packet queue the test scripts: each entry is (announced size,
// bytes the read returns). Every other code succeeds.
class CScriptedBus final : public IVirtualBusHandle {
public:
    // The two sizes differ on purpose in some tests: {100, 60} announces 100 bytes but yields 60,
    // a short read that the bus still reports as a success.
    struct CEntry {
        uint32_t ulAnnounced;
        uint32_t ulReturned;
    };
    // Adds the entry before signalling, so a reader woken by the event finds it. With no event
    // registered the entry just stays queued until a later signal.
    void Queue(CEntry entry) {
        std::shared_ptr<CEvent> pEvent;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(entry);
            pEvent = CEvent::FromHandleValue(m_ullEvent);
        }
        // Set is called after the lock is released, since the woken reader comes straight back
        // into DoControl, which takes the same mutex. The shared pointer keeps the event alive in
        // between.
        if (pEvent) pEvent->Set();
    }
    // A signal with nothing queued: the size query answers 0.
    void Signal() {
        std::shared_ptr<CEvent> pEvent;
        {
            std::lock_guard lock(m_mutex);
            pEvent = CEvent::FromHandleValue(m_ullEvent);
        }
        if (pEvent) pEvent->Set();
    }
    void FailSizeQueries(bool bFail) {
        std::lock_guard lock(m_mutex);
        m_bFailSize = bFail;
    }
    // A code that was never sent reads as 0, because the map lookup creates a zero entry for it.
    uint64_t Count(uint32_t ulCode) {
        std::lock_guard lock(m_mutex);
        return m_mapCounts[ulCode];
    }

protected:
    bool DoControl(uint32_t ulCode, const void* pIn, uint32_t, void* pOut, uint32_t ulOutLen, uint32_t* pulReturned,
                   uint32_t* pulError) override {
        // Held for the whole call, so counting a request and choosing its answer are one step.
        // Once Count shows a size query, that query's answer is settled and later script changes
        // cannot alter it.
        std::lock_guard lock(m_mutex);
        ++m_mapCounts[ulCode];
        switch (ulCode) {
            case IOCTL_BUSPDO_REGISTER_EVENTS:
                // The event arrives as a 64-bit handle value inside the request; Queue and Signal
                // turn it back into an event when they need it.
                m_ullEvent = GetU64(static_cast<const uint8_t*>(pIn) + busevents::EventHandle);
                return true;
            case IOCTL_BUSPDO_GET_PACKET_SIZE:
                if (m_bFailSize) {
                    *pulError = buserr::ERROR_GEN_FAILURE;
                    return false;
                }
                // Only peeks at the front entry. The read removes it, so a size query that is not
                // followed by a read leaves the packet for the next round.
                PutU32(static_cast<uint8_t*>(pOut), m_queue.empty() ? 0 : m_queue.front().ulAnnounced);
                *pulReturned = 4;
                return true;
            case IOCTL_BUSPDO_READ_PACKET: {
                if (m_queue.empty()) {
                    *pulError = buserr::ERROR_NO_MORE_ITEMS;
                    return false;
                }
                const CEntry entry = m_queue.front();
                m_queue.pop_front();
                // Limited by the caller's buffer as well as by the script: with {100, 60} and a
                // 100-byte buffer, n is 60.
                const uint32_t n = std::min(entry.ulReturned, ulOutLen);
                std::memset(pOut, 0x5A, n);
                *pulReturned = n;
                return true;
            }
            default:
                return true;
        }
    }

private:
    std::mutex m_mutex;
    std::deque<CEntry> m_queue;
    uint64_t m_ullEvent = 0;
    bool m_bFailSize = false;
    std::map<uint32_t, uint64_t> m_mapCounts;
};

// Offers the scripted bus for whatever interface class and index is asked for, so OpenVirtualBus
// always finds a device to open.
class CScriptedPlatform final : public IClientPlatform {
public:
    explicit CScriptedPlatform(std::shared_ptr<CScriptedBus> pBus) : m_pBus(std::move(pBus)) {}
    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS&, uint32_t, std::string* pstrPath, uint32_t*) override {
        *pstrPath = "scripted";
        return true;
    }
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string&, uint32_t*) override {
        // The framework's handle is a forwarding one, so the test keeps the bus.
        struct CForward final : IVirtualBusHandle {
            std::shared_ptr<CScriptedBus> pBus;
            bool DoControl(uint32_t c, const void* i, uint32_t il, void* o, uint32_t ol, uint32_t* r,
                           uint32_t* e) override {
                return pBus->Control(c, i, il, o, ol, r, e);
            }
        };
        // Each open yields a new handle onto the same bus, so the queue and the counters survive
        // when a handle is closed.
        auto pHandle = std::make_unique<CForward>();
        pHandle->pBus = m_pBus;
        return pHandle;
    }

private:
    std::shared_ptr<CScriptedBus> m_pBus;
};

class LocalDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenLogFileIn(m_logDir.Path());
        CDelivered::Instance().Clear();
        // The link has no socket behind it; the test callback ignores its link argument.
        m_pLink = std::make_shared<CServerLink>(m_protocol, INVALID_SOCKET);
    }
    void TearDown() override {
        // The open bus is static state of CLocalDevice, so without this it would carry over into
        // the next test.
        client::CLocalDevice::CloseVirtualBus();
        CloseLogFile();
    }

    // Builds a device that is not yet plugged in. The callback is set here, before any PlugIn can
    // start the reader, so the first packet already has somewhere to go.
    std::unique_ptr<client::CLocalDevice> MakeDevice(uint8_t uchDeviceId = 1) {
        const DEVICE_DETAILS record = MakeDeviceRecord(uchDeviceId, u"Test device");
        auto pDevice = std::make_unique<client::CLocalDevice>(m_pLink, uchDeviceId, DetailsField(record, DetailsText::HardwareId),
                                                      DetailsField(record, DetailsText::CompatibleId));
        pDevice->m_pfnNotifyCallback = &CDelivered::Callback;
        return pDevice;
    }
    // Looks for a substring in the log as it is now, rereading the file on each call, which lets
    // tests poll with it.
    bool LogHas(const std::string& strLine) const {
        return ReadWholeFile(m_logDir.File(LOG_FILE_NAME)).find(strLine) != std::string::npos;
    }

    CTempDir m_logDir;
    // Declared before m_pLink, which is constructed from it, so it is destroyed after the
    // fixture's hold on the link is gone.
    CProtocol m_protocol;
    std::shared_ptr<CServerLink> m_pLink;
};

// A serial number holds a 16-bit construction counter in its upper half and the device id in its
// lower half.
TEST_F(LocalDeviceTest, SameDeviceIdGetsDistinctSerialsAndTheCounterWraps) {
    const std::unique_ptr<client::CLocalDevice> pFirst = MakeDevice(0);
    const std::unique_ptr<client::CLocalDevice> pSecond = MakeDevice(0);
    EXPECT_EQ(pFirst->SerialNo() & 0xFFFF, 0u);
    EXPECT_EQ(pSecond->SerialNo() & 0xFFFF, 0u);
    // The cast keeps the sum to 16 bits, so the check also holds when the first device got counter
    // 0xFFFF and the second 0.
    EXPECT_EQ(static_cast<uint16_t>((pFirst->SerialNo() >> 16) + 1), pSecond->SerialNo() >> 16);

    // 65536 constructions after the first, the counter has come round to it again.
    for (uint32_t i = 0; i < 65534; ++i) client::CLocalDevice(m_pLink, 7, nullptr, nullptr);
    // If the first device got counter 5, the second got 6 and the loop used 7 to 65535 and then 0
    // to 4, which is 65534 values. This device gets 5 again, and its serial is 0x00050042.
    const std::unique_ptr<client::CLocalDevice> pWrapped = MakeDevice(0x42);
    EXPECT_EQ(pWrapped->SerialNo(), (pFirst->SerialNo() & 0xFFFF0000u) | 0x42u);
}

TEST_F(LocalDeviceTest, PlugInWithoutBusDriverSendsNoRequest) {
    std::unique_ptr<CSimClientPlatform> pPlatform = CreateSimClientPlatform();
    // Must come before OpenVirtualBus, which looks for the interface.
    pPlatform->Bus().SetInterfacePresent(false);
    client::CLocalDevice::OpenVirtualBus(*pPlatform);
    EXPECT_FALSE(client::CLocalDevice::IsVirtualBusOpen());

    std::unique_ptr<client::CLocalDevice> pDevice = MakeDevice();
    EXPECT_FALSE(pDevice->PlugIn());
    EXPECT_TRUE(LogHas("CLocalDevice::PlugIn m_hVirtualBus Invalid!"));
    for (const uint32_t ulCode : {IOCTL_BUSENUM_PLUGIN_HARDWARE, IOCTL_BUSENUM_EJECT_HARDWARE, IOCTL_BUSPDO_REGISTER_EVENTS,
                                  IOCTL_BUSPDO_GET_PACKET_SIZE, IOCTL_BUSPDO_READ_PACKET, IOCTL_BUSPDO_WRITE_PACKET})
        EXPECT_EQ(pPlatform->Bus().ControlCount(ulCode), 0u);
}

// One failing step of PlugIn, with the number of ejects it must cause and the text it must leave
// in the log.
struct CPlugInFailure {
    uint32_t ulFailingCode;
    uint64_t nEjectsExpected;
    const char* pszLine;
};

class LocalDevicePlugInFailureTest : public LocalDeviceTest, public ::testing::WithParamInterface<CPlugInFailure> {};

TEST_P(LocalDevicePlugInFailureTest, LeavesNoDeviceOnTheBus) {
    const CPlugInFailure& failure = GetParam();
    std::unique_ptr<CSimClientPlatform> pPlatform = CreateSimClientPlatform();
    client::CLocalDevice::OpenVirtualBus(*pPlatform);
    // Set after the bus is open, so the failure meets the plug-in and not the opening.
    pPlatform->Bus().FailControl(failure.ulFailingCode, buserr::ERROR_GEN_FAILURE);

    std::unique_ptr<client::CLocalDevice> pDevice = MakeDevice();
    EXPECT_FALSE(pDevice->PlugIn());
    EXPECT_FALSE(pDevice->IsReaderRunning());
    EXPECT_TRUE(pPlatform->Bus().PluggedSerials().empty());
    EXPECT_EQ(pPlatform->Bus().ControlCount(IOCTL_BUSENUM_EJECT_HARDWARE), failure.nEjectsExpected);
    EXPECT_TRUE(LogHas(failure.pszLine));
    pDevice.reset();
    EXPECT_EQ(pPlatform->Bus().ControlCount(IOCTL_BUSENUM_EJECT_HARDWARE), failure.nEjectsExpected)
        << "a failed plug-in leaves nothing for the destructor to undo";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LocalDevicePlugInFailureTest,
    ::testing::Values(
        // Refused plug-in: nothing to undo.
        CPlugInFailure{IOCTL_BUSENUM_PLUGIN_HARDWARE, 0, "CLocalDevice::PlugIn IOCTL_BUSENUM_PLUGIN_HARDWARE Failed! 1F"},
        // Failed registration: the device is ejected again.
        CPlugInFailure{IOCTL_BUSPDO_REGISTER_EVENTS, 1, "CLocalDevice::PlugIn IOCTL_BUSPDO_REGISTER_EVENTS Failed!"}));

TEST_F(LocalDeviceTest, PluggedDeviceCarriesTheRecordsIdsAndItsReaderDeliversTheHostsRequests) {
    std::unique_ptr<CSimClientPlatform> pPlatform = CreateSimClientPlatform();
    client::CLocalDevice::OpenVirtualBus(*pPlatform);
    std::unique_ptr<client::CLocalDevice> pDevice = MakeDevice(9);
    ASSERT_TRUE(pDevice->PlugIn());
    EXPECT_TRUE(LogHas("CLocalDevice::PlugIn [info] HW ID=[USB\\VID_1209&PID_0001&REV_0100] "
                       "Compat ID=[USB\\Class_FF&SubClass_00&Prot_00]"));

    const std::shared_ptr<CSimBusDevice> pOnBus = pPlatform->Bus().FindDevice(pDevice->SerialNo());
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(pOnBus, nullptr);
    EXPECT_EQ(pOnBus->HardwareIds(),
              (std::vector<std::u16string>{u"USB\\VID_1209&PID_0001&REV_0100", u"USB\\VID_1209&PID_0001"}));
    EXPECT_EQ(pOnBus->CompatibleIds(), std::vector<std::u16string>{u"USB\\Class_FF&SubClass_00&Prot_00"});

    // The host stack starts enumerating at once; its first request reaches the callback.
    ASSERT_TRUE(CDelivered::Instance().WaitFor(1));
    {
        CDelivered& delivered = CDelivered::Instance();
        // The reader is still running and may append at any moment, which could move the stored
        // packets while the reference below points into one.
        std::lock_guard lock(delivered.mutex);
        EXPECT_EQ(delivered.aPackets[0].first, pDevice->SerialNo());
        const std::vector<uint8_t>& packet = delivered.aPackets[0].second;
        // Fatal, because the checks below read the packet up to byte 15.
        ASSERT_GE(packet.size(), 28u + 32u);
        EXPECT_EQ(GetU32(packet.data()), packet.size()) << "URB packet length word";
        EXPECT_EQ(GetU32(packet.data() + 12), 0u) << "word A: a request";
    }
    // An answer for no pending request is refused by the bus.
    EXPECT_FALSE(pDevice->WriteData(std::vector<uint8_t>(60, 0).data(), 60));
    EXPECT_TRUE(LogHas("CLocalDevice::WriteData IOCTL_BUSPDO_WRITE_PACKET Failed!"));

    EXPECT_TRUE(pDevice->PlugOut());
    EXPECT_FALSE(pDevice->IsReaderRunning());
    EXPECT_TRUE(pPlatform->Bus().PluggedSerials().empty());
}

// Here the destructor does the work of PlugOut. The bus must be empty as soon as reset returns,
// and 20 rounds must give exactly 20 ejects, one per device.
TEST_F(LocalDeviceTest, DestroyingAPluggedDeviceEjectsItAndEndsItsReader) {
    std::unique_ptr<CSimClientPlatform> pPlatform = CreateSimClientPlatform();
    client::CLocalDevice::OpenVirtualBus(*pPlatform);
    for (int i = 0; i < 20; ++i) {
        std::unique_ptr<client::CLocalDevice> pDevice = MakeDevice(static_cast<uint8_t>(i));
        ASSERT_TRUE(pDevice->PlugIn());
        pDevice.reset();
        EXPECT_TRUE(pPlatform->Bus().PluggedSerials().empty());
    }
    EXPECT_EQ(pPlatform->Bus().ControlCount(IOCTL_BUSENUM_EJECT_HARDWARE), 20u);
}

class LocalDeviceReaderTest : public LocalDeviceTest {
protected:
    void SetUp() override {
        LocalDeviceTest::SetUp();
        m_pBus = std::make_shared<CScriptedBus>();
        m_pPlatform = std::make_unique<CScriptedPlatform>(m_pBus);
        client::CLocalDevice::OpenVirtualBus(*m_pPlatform);
        m_pDevice = MakeDevice();
        // A fatal failure here makes googletest skip the test body, though TearDown still runs.
        ASSERT_TRUE(m_pDevice->PlugIn());
    }
    void TearDown() override {
        // The device goes before the base class closes the bus, so one that is still plugged in
        // can be ejected through an open handle.
        m_pDevice.reset();
        LocalDeviceTest::TearDown();
    }
    // Waits until the reader has asked for the size at least n times.
    bool SizeQueries(uint64_t n) {
        for (int i = 0; i < 2500 && m_pBus->Count(IOCTL_BUSPDO_GET_PACKET_SIZE) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_pBus->Count(IOCTL_BUSPDO_GET_PACKET_SIZE) >= n;
    }

    std::shared_ptr<CScriptedBus> m_pBus;
    std::unique_ptr<CScriptedPlatform> m_pPlatform;
    std::unique_ptr<client::CLocalDevice> m_pDevice;
};

TEST_F(LocalDeviceReaderTest, EmptyOrFailedSizeQuerySendsTheReaderBackToWaiting) {
    m_pBus->Signal();  // the size query answers 0
    ASSERT_TRUE(SizeQueries(1));
    m_pBus->FailSizeQueries(true);
    // This packet is signalled while size queries fail, so it is not read and stays at the front
    // of the queue.
    m_pBus->Queue({100, 100});
    ASSERT_TRUE(SizeQueries(2));
    EXPECT_EQ(m_pBus->Count(IOCTL_BUSPDO_READ_PACKET), 0u);
    EXPECT_TRUE(m_pDevice->IsReaderRunning());

    // Still alive: the next signal drains everything queued by then.
    m_pBus->FailSizeQueries(false);
    m_pBus->Queue({30, 30});
    // Two packets from one new signal: the 100-byte one left over from the failed query and the
    // 30-byte one just queued. The reader must therefore go on asking for sizes after a successful
    // read.
    ASSERT_TRUE(CDelivered::Instance().WaitFor(2));
    EXPECT_EQ(m_pBus->Count(IOCTL_BUSPDO_READ_PACKET), 2u);
}

TEST_F(LocalDeviceReaderTest, ShortReadEndsTheReaderWithBothNumbers) {
    // The read itself succeeds with 60 bytes, so the reader can notice the problem only by
    // comparing that number with the announced 100.
    m_pBus->Queue({100, 60});
    for (int i = 0; i < 2500 && m_pDevice->IsReaderRunning() && !LogHas("ulDataSize = 100"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(LogHas("CLocalDevice::DataReadThread IOCTL_BUSPDO_READ_PACKET Failed! ulDataSize = 100, dwBytesRet = 60"));
    EXPECT_EQ(CDelivered::Instance().Count(), 0u);

    // The reader is gone for good: later packets stay queued.
    m_pBus->Queue({10, 10});
    // Taken after the packet is queued and compared once PlugOut has returned, so no size query
    // may happen during the unplugging either.
    const uint64_t nQueries = m_pBus->Count(IOCTL_BUSPDO_GET_PACKET_SIZE);
    EXPECT_TRUE(m_pDevice->PlugOut());
    EXPECT_EQ(m_pBus->Count(IOCTL_BUSPDO_GET_PACKET_SIZE), nQueries);
}

TEST_F(LocalDeviceReaderTest, SizeNoUrbRequestCanCarryIsNeverAllocated) {
    m_pBus->Queue({0xFFFFFFF0u, 0});
    for (int i = 0; i < 2500 && !LogHas("malloc(ulDataSize="); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The log prints the size as a signed 32-bit number: 0xFFFFFFF0 is 4294967280, and subtracting
    // 4294967296 gives -16.
    EXPECT_TRUE(LogHas("CLocalDevice::DataReadThread malloc(ulDataSize=-16) Failed!"));
    // The size is refused before any read is sent, so the entry is never fetched from the bus.
    EXPECT_EQ(m_pBus->Count(IOCTL_BUSPDO_READ_PACKET), 0u);
}

}  // namespace
}  // namespace orvex::test
