// The in-process loop without a network: host stack <-> virtual bus <->
// packets carried by a pump <-> stub device object <-> device model.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "sim/client/SimClientPlatform.h"
#include "sim/client/SimHostStack.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "sim/devices/SimMassStorageDevice.h"
#include "sim/server/SimStubDevice.h"
#include "tests/support/UrbPump.h"

namespace orvex {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
// Every build moves the full 64 MiB (TSan takes about ten seconds for it).
constexpr uint64_t kMassStorageBytes = 64 * MiB;
// Smaller than the test, so the run also makes several passes over the disk.
constexpr uint64_t kDiskBytes = 32 * MiB;
// Fail-safe only: every wait ends as soon as its condition holds.
constexpr uint32_t kWaitMs = 300000;

// For states that announce nothing (queue lengths): looks again every millisecond.
template <class Fn>
bool WaitUntil(Fn fn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The condition is tried before the clock is looked at, so one that already holds returns true
    // at once without sleeping.
    while (!fn()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns the more specific ID first, the order Windows uses for hardware IDs. %04X pads with
// zeros, so vendor 0x0E91, product 0x5005 and revision 0x0100 give USB\VID_0E91&PID_5005&REV_0100,
// then the same without the REV part.
std::vector<std::u16string> HardwareIdsOf(const sim::UsbDeviceIdentity& id) {
    char szRev[64], szPlain[64];
    std::snprintf(szRev, sizeof(szRev), "USB\\VID_%04X&PID_%04X&REV_%04X", id.usVendorId, id.usProductId,
                  id.usBcdDevice);
    std::snprintf(szPlain, sizeof(szPlain), "USB\\VID_%04X&PID_%04X", id.usVendorId, id.usProductId);
    return {Utf8ToUtf16(szRev), Utf8ToUtf16(szPlain)};
}

// Holds one device's end of the loop. Members are destroyed in reverse order: the pump goes first,
// then the stub handle it was given, then the stub and the model. Keep the declarations in this
// order, so that the pump never outlasts the handle it works with.
struct CLoopDevice {
    uint32_t ulSerialNo = 0;
    std::shared_ptr<sim::CUsbDeviceModel> pModel;
    std::shared_ptr<sim::CSimStubDevice> pStub;
    std::unique_ptr<IDeviceObjectHandle> pStubHandle;
    std::unique_ptr<test::CUrbPump> pPump;
};

// A test calls Start once, then Attach for its devices, and then looks at results through Host()
// and at the queues through Bus(). TearDown undoes this in a fixed order, also when a test ended
// early on a failed ASSERT.
class SimHostStackTest : public ::testing::Test {
protected:
    void Start(const CHostStackOptions& options) {
        m_pPlatform = CreateSimClientPlatform(options);
        uint32_t ulError = 0;
        m_pBus = OpenFirstVirtualBus(*m_pPlatform, &ulError);
        ASSERT_TRUE(m_pBus) << ulError;
    }

    void TearDown() override {
        // Ejecting comes first, while the pumps still run, so that the host's workers end before
        // anything they rely on goes away. The result is ignored because a test may have ejected
        // the device itself.
        for (auto& pDevice : m_aDevices) Eject(*pDevice);
        for (auto& pDevice : m_aDevices)
            if (pDevice->pPump) pDevice->pPump->Stop();
        // The pumps were given the bus handle, so they are destroyed before it, and the handle
        // before the platform.
        m_aDevices.clear();
        m_pBus.reset();
        m_pPlatform.reset();
    }

    CSimHostStack& Host() { return m_pPlatform->Host(); }
    CSimVirtualBus& Bus() { return m_pPlatform->Bus(); }

    // Plugs a device model into the bus through its own stub object; the pump
    // starts right after the plug-in, as the client's reader would.
    CLoopDevice& Attach(sim::SimDeviceKind eKind, uint32_t ulSerialNo, const sim::SimDeviceOptions& options = {},
                        bool bPump = true, test::CUrbPump::PacketFilter fnFilter = nullptr) {
        auto pDevice = std::make_unique<CLoopDevice>();
        pDevice->ulSerialNo = ulSerialNo;
        pDevice->pModel = sim::CreateSimDevice(eKind, options);
        pDevice->pStub = sim::CSimStubDevice::Create(pDevice->pModel, static_cast<uint32_t>(m_aDevices.size()));
        // EXPECT and not ASSERT: the ASSERT macros of gtest return without a value, which a
        // function that returns a reference cannot do.
        EXPECT_EQ(pDevice->pStub->Open(pDevice->pStubHandle), 0u);
        const auto request =
            BuildBusPluginRequestFromIds(ulSerialNo, HardwareIdsOf(pDevice->pModel->Identity()), {u"USB\\Class_00"});
        uint32_t ulReturned = 0, ulError = 0;
        // The host starts to enumerate on plug-in. Without a pump its first request waits in the
        // bus queue, which the tests that pass false for bPump rely on.
        EXPECT_TRUE(m_pBus->Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, request.data(), request.size(), nullptr, 0,
                                    &ulReturned, &ulError))
            << ulError;
        if (bPump) {
            pDevice->pPump = std::make_unique<test::CUrbPump>(*m_pBus, ulSerialNo, *pDevice->pStubHandle);
            // Set before Start, so that the filter sees the very first request.
            pDevice->pPump->SetRequestFilter(std::move(fnFilter));
            EXPECT_TRUE(pDevice->pPump->Start()) << pDevice->pPump->FirstError();
        }
        // The list holds pointers, so the returned reference stays valid when later calls make
        // m_aDevices grow.
        m_aDevices.push_back(std::move(pDevice));
        return *m_aDevices.back();
    }

    // Returns what the bus answered and does not wait afterwards: the tests expect the host's
    // worker to be done, and its result to be Removed, as soon as this returns.
    bool Eject(CLoopDevice& device) {
        const auto request = BuildBusEjectRequest(device.ulSerialNo);
        uint32_t ulReturned = 0, ulError = 0;
        return m_pBus->Control(IOCTL_BUSENUM_EJECT_HARDWARE, request.data(), request.size(), nullptr, 0, &ulReturned,
                               &ulError);
    }

    // A timeout is recorded as a test failure, but a result is still returned, so the caller's own
    // checks run too. Completed, Failed and NoDriver all count as finished.
    CHostDeviceResult Finished(uint32_t ulSerialNo) {
        CHostDeviceResult result;
        EXPECT_TRUE(Host().WaitUntilFinished(ulSerialNo, kWaitMs, &result)) << "serial " << ulSerialNo;
        return result;
    }

    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<IVirtualBusHandle> m_pBus;
    std::vector<std::unique_ptr<CLoopDevice>> m_aDevices;
};

TEST_F(SimHostStackTest, MassStorageWritesReadsBackAndVerifiesEveryByte) {
    CHostStackOptions options;
    options.ullMassStorageTestBytes = kMassStorageBytes;
    Start(options);
    sim::SimDeviceOptions deviceOptions;
    deviceOptions.ullDiskBytes = kDiskBytes;
    CLoopDevice& device = Attach(sim::SimDeviceKind::MassStorage, 0x00000001, deviceOptions);
    auto pDisk = std::dynamic_pointer_cast<sim::CSimMassStorageDevice>(device.pModel);
    ASSERT_TRUE(pDisk);
    // Known old contents, so that what the disk holds afterwards shows the writes reached it.
    const std::vector<uint8_t> aOld(64 * 1024, 0xEE);
    ASSERT_TRUE(pDisk->WriteDisk(0, aOld.data(), aOld.size()));

    const CHostDeviceResult result = Finished(device.ulSerialNo);
    EXPECT_EQ(result.eDriver, EHostDriver::MassStorage);
    EXPECT_EQ(result.eState, EHostDeviceState::Completed) << result.strError;
    EXPECT_TRUE(result.Passed()) << result.strError;
    // The counters add up traffic, not distinct blocks: 64 MiB over a 32 MiB disk is two passes,
    // so all three are twice the capacity.
    EXPECT_EQ(result.ullBytesWritten, kMassStorageBytes);
    EXPECT_EQ(result.ullBytesRead, kMassStorageBytes);
    EXPECT_EQ(result.ullBytesVerified, kMassStorageBytes);
    EXPECT_EQ(result.ullMismatches, 0u);
    EXPECT_EQ(result.ullErrors, 0u);
    EXPECT_EQ(result.ulBlockSize, 512u);
    EXPECT_EQ(result.ullCapacityBytes, kDiskBytes);
    EXPECT_EQ(result.strInquiryVendor.empty(), false);
    EXPECT_GT(result.MegabytesPerSecond(), 0.0);
    std::printf("%s, in %.2f s over a %llu MiB disk\n", DescribeHostDeviceResult(result).c_str(), result.dElapsedSeconds,
                static_cast<unsigned long long>(kDiskBytes / MiB));

    std::vector<uint8_t> aNow(aOld.size());
    // The disk is read through the model and not through the host, so this check does not rest on
    // the host's own verification.
    ASSERT_TRUE(pDisk->ReadDisk(0, aNow.data(), aNow.size()));
    EXPECT_NE(aNow, aOld);
    EXPECT_EQ(device.pPump->FirstError(), 0u);
    EXPECT_EQ(Bus().PendingCount(device.ulSerialNo), 0);
}

TEST_F(SimHostStackTest, MassStorageWithAnOffsetTouchesOnlyTheBlocksFromThere) {
    CHostStackOptions options;
    options.ullMassStorageTestBytes = 1 * MiB;
    // 2 MiB + 100 lies 100 bytes into block 4096 of 512 bytes, so the run starts at exactly 2 MiB
    // and its 1 MiB ends at 3 MiB.
    options.ullMassStorageOffsetBytes = 2 * MiB + 100;  // cut down to a whole block
    Start(options);
    sim::SimDeviceOptions deviceOptions;
    deviceOptions.ullDiskBytes = 4 * MiB;
    // Without the pump no request reaches the disk, so the known content is there before the driver starts.
    CLoopDevice& device = Attach(sim::SimDeviceKind::MassStorage, 0x0000000E, deviceOptions, false);
    auto pDisk = std::dynamic_pointer_cast<sim::CSimMassStorageDevice>(device.pModel);
    ASSERT_TRUE(pDisk);
    const std::vector<uint8_t> aKnown(4 * MiB, 0x5A);
    ASSERT_TRUE(pDisk->WriteDisk(0, aKnown.data(), aKnown.size()));
    device.pPump = std::make_unique<test::CUrbPump>(*m_pBus, device.ulSerialNo, *device.pStubHandle);
    ASSERT_TRUE(device.pPump->Start()) << device.pPump->FirstError();

    const CHostDeviceResult result = Finished(device.ulSerialNo);
    EXPECT_TRUE(result.Passed()) << result.strError;
    EXPECT_EQ(result.ullBytesVerified, 1 * MiB);
    std::vector<uint8_t> aNow(4 * MiB);
    ASSERT_TRUE(pDisk->ReadDisk(0, aNow.data(), aNow.size()));
    const auto firstChanged = std::find_if(aNow.begin(), aNow.end(), [](uint8_t b) { return b != 0x5A; }) - aNow.begin();
    // Searching from the back, rend() minus the hit gives the index one past the last changed
    // byte, which is why it may equal 3 MiB. If nothing had changed, firstChanged would be 4 MiB
    // and the upper limit below would fail.
    const auto lastChanged = aNow.rend() - std::find_if(aNow.rbegin(), aNow.rend(), [](uint8_t b) { return b != 0x5A; });
    EXPECT_GE(firstChanged, static_cast<long>(2 * MiB));
    // A written byte may happen to be 0x5A, so the first visible change may lie a little after the
    // start of the block.
    EXPECT_LT(firstChanged, static_cast<long>(2 * MiB + 512));
    EXPECT_LE(lastChanged, static_cast<long>(3 * MiB));
}

TEST_F(SimHostStackTest, MassStorageCommandTheDeviceRefusesIsReportedWithItsSense) {
    CHostStackOptions options;
    options.ullMassStorageTestBytes = 1 * MiB;
    Start(options);
    // On the wire, the first WRITE(10) is made to address a block beyond the disk.
    auto fnBeyondTheDisk = [bDone = false](std::vector<uint8_t>& aPacket) mutable {
        // OUT data starts behind the header and the 128-byte URB, at 156. With the 31-byte command
        // block wrapper of the bulk-only transport the whole packet is 187 bytes.
        constexpr size_t kData = URB_PACKET_HEADER64_SIZE + 128;
        // The size is tested first, so the reads after it stay inside the packet. IN requests
        // carry no data and disk data comes in whole blocks, so neither has this size.
        if (bDone || aPacket.size() != kData + 31 ||
            GetU16(aPacket.data() + urb64::UrbFunction) != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            return;
        uint8_t* pCbw = aPacket.data() + kData;
        if (GetU32(pCbw) != sim::BOT_CBW_SIGNATURE || pCbw[15] != sim::SCSI_WRITE_10) return;
        // The LBA is in bytes 2 to 5 of the command, which starts at byte 15 of the wrapper.
        // PutU32 stores the low byte first, so 0x00FFFFFF becomes FF FF FF 00.
        PutU32(pCbw + 15 + 2, 0x00FFFFFF);  // big-endian LBA 0xFFFFFF00
        // From here on packets pass unchanged, so the host can still fetch the sense data that the
        // test looks at.
        bDone = true;
    };
    CLoopDevice& device = Attach(sim::SimDeviceKind::MassStorage, 0x0000000D, {}, true, fnBeyondTheDisk);
    const CHostDeviceResult result = Finished(device.ulSerialNo);
    EXPECT_EQ(result.eState, EHostDeviceState::Failed);
    EXPECT_FALSE(result.Passed());
    EXPECT_GE(result.ullErrors, 1u);
    EXPECT_NE(result.strError.find("WRITE(10)"), std::string::npos) << result.strError;
    EXPECT_EQ(result.uchLastSenseKey, sim::SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(result.uchLastAsc, sim::SCSI_ASC_LBA_OUT_OF_RANGE);
    EXPECT_EQ(result.ullBytesWritten, 0u);
}

TEST_F(SimHostStackTest, LoopbackEchoesEverySizeWithEightRequestsInFlight) {
    CHostStackOptions options;
    options.ulLoopbackInFlight = 8;
    options.ulLoopbackRounds = 3;
    Start(options);
    CLoopDevice& device = Attach(sim::SimDeviceKind::Loopback, 0x00000002);

    const CHostDeviceResult result = Finished(device.ulSerialNo);
    uint64_t ullExpected = 0;
    for (uint32_t ulSize : options.aLoopbackSizes) ullExpected += ulSize;
    ullExpected *= options.ulLoopbackRounds;
    EXPECT_EQ(result.eDriver, EHostDriver::Loopback);
    EXPECT_TRUE(result.Passed()) << result.strError;
    EXPECT_EQ(result.ullBytesWritten, ullExpected);
    EXPECT_EQ(result.ullBytesVerified, ullExpected);
    EXPECT_EQ(result.ullMismatches, 0u);
    // This is the peak number, so it shows that the driver really had all eight requests out at
    // some point.
    EXPECT_EQ(result.ulMaxInFlight, 8u);
    // Guards the test itself: the default sizes must include a transfer of at least 1 MiB, or
    // large echoes would go untested.
    EXPECT_GE(*std::max_element(options.aLoopbackSizes.begin(), options.aLoopbackSizes.end()), 1024u * 1024u);
}

TEST_F(SimHostStackTest, KeyboardReportsArriveAndEjectCancelsTheWaitingRequests) {
    CHostStackOptions options;
    options.ulKeyboardInFlight = 2;
    Start(options);
    CLoopDevice& device = Attach(sim::SimDeviceKind::Keyboard, 0x00000003);
    auto pKeyboard = std::dynamic_pointer_cast<sim::CSimKeyboardDevice>(device.pModel);
    ASSERT_TRUE(pKeyboard);

    // Both interrupt requests wait at the device for a key.
    ASSERT_TRUE(Host().WaitForResult(
        device.ulSerialNo, kWaitMs, [](const CHostDeviceResult& r) { return r.eState == EHostDeviceState::Running; },
        nullptr));
    pKeyboard->InjectKeyPress(sim::HID_KEY_A, sim::HID_MOD_LEFT_SHIFT);
    pKeyboard->InjectKeyPress(sim::HID_KEY_ENTER);
    CHostDeviceResult result;
    // A key press gives two reports, key down and all keys up, so two presses make four.
    ASSERT_TRUE(Host().WaitForReports(device.ulSerialNo, 4, kWaitMs, &result));
    ASSERT_EQ(result.aReports.size(), 4u);
    // Boot keyboard layout: a modifier byte, a reserved byte, then six key slots.
    const std::vector<uint8_t> aShiftA{sim::HID_MOD_LEFT_SHIFT, 0, sim::HID_KEY_A, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> aEnter{0, 0, sim::HID_KEY_ENTER, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> aUp(8, 0);
    EXPECT_EQ(result.aReports[0], aShiftA);
    EXPECT_EQ(result.aReports[1], aUp);
    EXPECT_EQ(result.aReports[2], aEnter);
    EXPECT_EQ(result.aReports[3], aUp);
    EXPECT_EQ(result.eDriver, EHostDriver::Keyboard);
    EXPECT_EQ(result.usReportDescriptorLength, sim::CSimKeyboardDevice::ReportDescriptor().size());

    // The driver asks again after a report, so both requests are soon waiting once more. Polling
    // is needed because a report can be seen before the request that replaces it is pending.
    // Without this wait the eject might find fewer than two requests to cancel.
    ASSERT_TRUE(WaitUntil([&] { return Bus().PendingCount(device.ulSerialNo) == 2; }));
    ASSERT_TRUE(Eject(device));
    EXPECT_TRUE(Host().GetResult(device.ulSerialNo, &result));
    EXPECT_EQ(result.eState, EHostDeviceState::Removed);
    EXPECT_EQ(result.ullErrors, 0u);
    EXPECT_TRUE(Host().ActiveSerials().empty());
    EXPECT_EQ(Bus().FindDevice(device.ulSerialNo), nullptr);
}

TEST_F(SimHostStackTest, EjectWithoutAnyReaderEndsTheEnumerationAtOnce) {
    Start({});
    CLoopDevice& device = Attach(sim::SimDeviceKind::MassStorage, 0x00000004, {}, /*bPump=*/false);
    // Nobody reads the bus: the first descriptor request waits in its queue.
    ASSERT_TRUE(WaitUntil([&] { return Bus().QueuedCount(device.ulSerialNo) == 1; }));
    ASSERT_TRUE(Eject(device));
    CHostDeviceResult result;
    // GetResult is not given a time to wait, so this also checks that the worker had ended before
    // the eject returned.
    ASSERT_TRUE(Host().GetResult(device.ulSerialNo, &result));
    EXPECT_EQ(result.eState, EHostDeviceState::Removed);
    EXPECT_FALSE(result.bConfigured);
    EXPECT_TRUE(Host().ActiveSerials().empty());
}

TEST_F(SimHostStackTest, RequestThatTimesOutIsCancelledAndFailsTheEnumeration) {
    CHostStackOptions options;
    options.ulTransferTimeoutMs = 20;
    Start(options);
    CLoopDevice& device = Attach(sim::SimDeviceKind::Generic, 0x0000000C, {}, /*bPump=*/false);
    const CHostDeviceResult result = Finished(device.ulSerialNo);
    EXPECT_EQ(result.eState, EHostDeviceState::Failed);
    EXPECT_EQ(result.ulLastUsbdStatus, USBD_STATUS_CANCELED);
    EXPECT_NE(result.strError.find("device descriptor"), std::string::npos) << result.strError;
    // The cancelled request must be gone from both places, or a later reader would pick up a
    // packet nobody waits for.
    EXPECT_EQ(Bus().PendingCount(device.ulSerialNo), 0);
    EXPECT_EQ(Bus().QueuedCount(device.ulSerialNo), 0);
}

TEST_F(SimHostStackTest, StopDeviceCancelsThroughTheDeviceSide) {
    Start({});
    CLoopDevice& device = Attach(sim::SimDeviceKind::Keyboard, 0x00000005);
    ASSERT_TRUE(Host().WaitForResult(
        device.ulSerialNo, kWaitMs, [](const CHostDeviceResult& r) { return r.eState == EHostDeviceState::Running; },
        nullptr));
    // The cancels travel as packets to the stub, whose cancelled completions come back.
    ASSERT_TRUE(Host().StopDevice(device.ulSerialNo));
    CHostDeviceResult result;
    ASSERT_TRUE(Host().GetResult(device.ulSerialNo, &result));
    EXPECT_EQ(result.eState, EHostDeviceState::Removed);
    EXPECT_EQ(result.ullErrors, 0u);
    // The bus and the stub must both have nothing outstanding, which shows that the cancels made
    // the whole trip.
    EXPECT_EQ(Bus().PendingCount(device.ulSerialNo), 0);
    EXPECT_EQ(device.pStub->PendingRequests(), 0u);
    // Unlike an eject, stopping leaves the device plugged into the bus.
    EXPECT_NE(Bus().FindDevice(device.ulSerialNo), nullptr);
}

TEST_F(SimHostStackTest, SeveralDevicesAtOnceWithTheSameDeviceIdStayApart) {
    CHostStackOptions options;
    options.ullMassStorageTestBytes = 4 * MiB;
    options.ulLoopbackRounds = 1;
    Start(options);
    // Two devices with uchDeviceId 7 from two servers, and a third.
    CLoopDevice& storage = Attach(sim::SimDeviceKind::MassStorage, 0x00000007);
    // The serials 0x00000007 and 0x00010007 agree in their low 16 bits, so anything keyed on less
    // than the whole number would mix up the two devices.
    CLoopDevice& loopback = Attach(sim::SimDeviceKind::Loopback, 0x00010007);
    CLoopDevice& generic = Attach(sim::SimDeviceKind::Generic, 0x00020001);

    const CHostDeviceResult storageResult = Finished(storage.ulSerialNo);
    const CHostDeviceResult loopbackResult = Finished(loopback.ulSerialNo);
    const CHostDeviceResult genericResult = Finished(generic.ulSerialNo);
    EXPECT_TRUE(storageResult.Passed()) << storageResult.strError;
    EXPECT_EQ(storageResult.device.usVendorId, storage.pModel->Identity().usVendorId);
    EXPECT_TRUE(loopbackResult.Passed()) << loopbackResult.strError;
    EXPECT_EQ(loopbackResult.device.usVendorId, loopback.pModel->Identity().usVendorId);
    EXPECT_EQ(genericResult.eState, EHostDeviceState::NoDriver);
    EXPECT_EQ(genericResult.strManufacturer, Utf16ToUtf8(generic.pModel->Identity().strManufacturer));
    EXPECT_EQ(genericResult.strProduct, Utf16ToUtf8(generic.pModel->Identity().strProduct));
    EXPECT_EQ(genericResult.strSerialNumber, Utf16ToUtf8(generic.pModel->Identity().strSerialNumber));
    for (auto* pDevice : {&storage, &loopback, &generic}) EXPECT_EQ(pDevice->pPump->PacketsDropped(), 0u);
}

TEST_F(SimHostStackTest, HubAndGenericDeviceEnumerateWithoutAClassDriver) {
    std::vector<CHostDeviceResult> aCallbacks;
    std::mutex mutex;
    Start({});
    // Set before Attach, so that no result is missed. The callback can run on another thread than
    // the test, hence the mutex.
    Host().SetResultCallback([&](const CHostDeviceResult& r) {
        std::lock_guard lock(mutex);
        aCallbacks.push_back(r);
    });
    CLoopDevice& hub = Attach(sim::SimDeviceKind::Hub, 0x00000008);
    const CHostDeviceResult result = Finished(hub.ulSerialNo);
    EXPECT_EQ(result.eState, EHostDeviceState::NoDriver);
    EXPECT_TRUE(result.bConfigured);
    EXPECT_EQ(result.device.uchClass, 0x09);
    EXPECT_EQ(result.device.usProductId, hub.pModel->Identity().usProductId);
    EXPECT_EQ(result.strProduct, Utf16ToUtf8(hub.pModel->Identity().strProduct));
    EXPECT_GE(result.ulPipeCount, 1u);
    std::lock_guard lock(mutex);
    // One call for the whole enumeration: the states on the way there are not reported.
    ASSERT_EQ(aCallbacks.size(), 1u);
    EXPECT_EQ(aCallbacks[0].ulSerialNo, hub.ulSerialNo);
    EXPECT_EQ(aCallbacks[0].eState, EHostDeviceState::NoDriver);
    // The callback refers to local variables, and TearDown still ejects the hub after they are
    // gone.
    Host().SetResultCallback(nullptr);
}

TEST_F(SimHostStackTest, EjectInTheMiddleOfATransferRunStopsEverything) {
    CHostStackOptions options;
    options.ullMassStorageTestBytes = 1024 * MiB;  // far more than the test lets it move
    Start(options);
    CLoopDevice& device = Attach(sim::SimDeviceKind::MassStorage, 0x00000009);
    // Waiting for the first MiB makes sure that the eject meets a running transfer and not the
    // enumeration.
    ASSERT_TRUE(Host().WaitForResult(
        device.ulSerialNo, kWaitMs, [](const CHostDeviceResult& r) { return r.ullBytesWritten >= 1 * MiB; }, nullptr));
    ASSERT_TRUE(Eject(device));
    CHostDeviceResult result;
    ASSERT_TRUE(Host().GetResult(device.ulSerialNo, &result));
    EXPECT_EQ(result.eState, EHostDeviceState::Removed);
    EXPECT_FALSE(result.Passed());
    EXPECT_TRUE(Host().ActiveSerials().empty());
    EXPECT_TRUE(Bus().PluggedSerials().empty());
}

}  // namespace
}  // namespace orvex
