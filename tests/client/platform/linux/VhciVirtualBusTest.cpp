/*
 * Runs the vhci client backend from plug-in to eject, with a fake kernel on one side and a
 * simulated USB device on the other. The fixture plugs in a device through the bus handle, and a
 * CUrbPump carries its URBs to the stub, which lets the backend read descriptors and attach to a
 * port. CKernelEnd then plays the kernel on that port's socket, sending USB/IP commands and
 * reading the answers. The pump has to run before an attach can settle, and has to be gone before
 * another device is connected.
 */
#include "client/platform/linux/VhciVirtualBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "client/platform/BusErrors.h"
#include "client/platform/VirtualBusRequests.h"
#include "common/protocol/ByteOrder.h"
#include "common/usb/UsbTypes.h"
#include "server/platform/DeviceObjects.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/UsbDescriptors.h"
#include "sim/devices/UsbDeviceModel.h"
#include "sim/server/SimStubDevice.h"
#include "tests/client/platform/linux/FakeVhci.h"
#include "tests/support/UrbPump.h"

namespace orvex {
namespace {

using test::CFakeVhci;
using usbip::CCommand;

// Plug-in, eject, pump and device lookup must name the same serial, so they share this one.
constexpr uint32_t kSerial = 0x21;

// One decoded answer. lStatus is 0 or a negative errno; ulActual is filled for RET_SUBMIT and
// stays 0 for RET_UNLINK; aData holds bytes for IN transfers alone.
struct CAnswer {
    uint32_t ulCommand = 0, ulSeqNum = 0;
    int32_t lStatus = 0;
    uint32_t ulActual = 0;
    std::vector<uint8_t> aData;
};

// The kernel's side of one attached device: commands out, answers in.
class CKernelEnd {
public:
    // The descriptor is borrowed: this class does not close it, so copies are harmless but must
    // not outlive the socket.
    explicit CKernelEnd(int fd) : m_fd(fd) {}
    // Writes the 48-byte style command header first and the OUT data, if there is some, right
    // behind it. The sequence number must be new within a test, because Read finds the direction
    // by it.
    void Submit(uint32_t ulSeq, uint8_t uchEndpoint, bool bIn, uint32_t ulLength, const UsbSetup& setup = {},
                const std::vector<uint8_t>& aOut = {}) {
        CCommand c;
        c.ulSeqNum = ulSeq;
        c.ulDevId = 1;
        c.ulDirection = bIn ? usbip::DIR_IN : usbip::DIR_OUT;
        c.ulEndpoint = uchEndpoint;
        c.ulTransferLength = ulLength;
        c.ulTransferFlags = usbip::URB_KERNEL_INTERNAL;
        setup.ToBytes(c.auchSetup.data());
        // Recorded before the write so that Read knows whether payload follows the answer. Without
        // it the bytes of an IN answer would stay in the stream and be taken for the next header.
        m_mapIn[ulSeq] = bIn;
        const auto h = usbip::BuildCmdSubmit(c);
        ASSERT_TRUE(test::WriteAll(m_fd, h.data(), h.size()));
        if (!aOut.empty()) {
            ASSERT_TRUE(test::WriteAll(m_fd, aOut.data(), aOut.size()));
        }
    }
    // Takes direction and length from the setup packet and sends no data stage, so an OUT setup
    // passed here needs wLength 0, as SET_CONFIGURATION has.
    void Control(uint32_t ulSeq, const UsbSetup& setup) {
        Submit(ulSeq, 0, setup.IsIn(), setup.wLength, setup);
    }
    // An unlink has a sequence number of its own. Its answer carries ulSeq, while ulVictim names
    // the request to stop.
    void Unlink(uint32_t ulSeq, uint32_t ulVictim) {
        const auto h = usbip::BuildCmdUnlink(ulSeq, 1, ulVictim);
        ASSERT_TRUE(test::WriteAll(m_fd, h.data(), h.size()));
    }
    // Reads one header and then exactly the payload it announces, which leaves the stream at the
    // next header. False means that the header or the payload could not be read in full.
    bool Read(CAnswer* pAnswer) {
        usbip::Header h;
        if (!test::ReadExactly(m_fd, h.data(), h.size())) return false;
        pAnswer->ulCommand = usbip::GetBe32(&h[0]);
        pAnswer->ulSeqNum = usbip::GetBe32(&h[4]);
        pAnswer->lStatus = static_cast<int32_t>(usbip::GetBe32(&h[20]));
        // The length at offset 24 has a meaning in RET_SUBMIT alone.
        pAnswer->ulActual = pAnswer->ulCommand == usbip::RET_SUBMIT ? usbip::GetBe32(&h[24]) : 0;
        // For a number that was not submitted, such as that of an unlink, the map lookup adds
        // false, so no payload is expected. An OUT answer reports its length in ulActual but
        // brings no bytes either.
        pAnswer->aData.assign(m_mapIn[pAnswer->ulSeqNum] ? pAnswer->ulActual : 0, 0);
        return pAnswer->aData.empty() || test::ReadExactly(m_fd, pAnswer->aData.data(), pAnswer->aData.size());
    }
    // A failed read is recorded as a test failure, and the caller still gets an answer whose
    // unread fields are zero.
    CAnswer Next() {
        CAnswer a;
        EXPECT_TRUE(Read(&a)) << "no answer from the bus";
        return a;
    }
    // Nothing more arrives within a short wait.
    bool Quiet() {
        pollfd pfd{m_fd, POLLIN, 0};
        // poll returns 0 on a timeout alone, so a closed socket counts as not quiet, just as data
        // does.
        return ::poll(&pfd, 1, 100) == 0;
    }

private:
    int m_fd;
    std::map<uint32_t, bool> m_mapIn;
};

// The backend over a fake vhci tree, its device's URBs carried to a simulated
// stub device as the engine and the server would carry them.
class VhciVirtualBus : public ::testing::Test {
protected:
    // The platform shares the fake with the test, which is how a test can occupy ports and read
    // back writes while the backend runs.
    void SetUp() override {
        m_pFake = std::make_shared<CFakeVhci>();
        CVhciBusOptions options;
        options.ulSpeedWaitMs = 100;
        m_pPlatform = std::make_unique<CVhciClientPlatform>(m_pFake, options);
        uint32_t ulError = 0;
        m_pBus = OpenFirstVirtualBus(*m_pPlatform, &ulError);
        ASSERT_TRUE(m_pBus) << ulError;
    }
    // The pump was built on *m_pBus and *m_pStubHandle, so it stops before the bus handle goes,
    // and the platform goes last. A test may already have reset the pump.
    void TearDown() override {
        if (m_pPump) m_pPump->Stop();
        m_pBus.reset();
        m_pPlatform.reset();
    }

    // Returns what the bus says about the request itself. Success does not mean attached: that
    // happens later, once the descriptors have come through the pump.
    bool PlugIn(uint32_t* pulError = nullptr) {
        const auto request = BuildBusPluginRequestFromIds(kSerial, {u"USB\\VID_0C7D&PID_3003&REV_0102"}, {});
        uint32_t ulReturned = 0;
        return m_pBus->Control(IOCTL_BUSENUM_PLUGIN_HARDWARE, request.data(), BUS_PLUGIN_REQUEST_SIZE, nullptr, 0,
                               &ulReturned, pulError);
    }
    bool Eject() {
        const auto request = BuildBusEjectRequest(kSerial);
        uint32_t ulReturned = 0;
        return m_pBus->Control(IOCTL_BUSENUM_EJECT_HARDWARE, request.data(), BUS_EJECT_REQUEST_SIZE, nullptr, 0,
                               &ulReturned);
    }
    void Connect(sim::SimDeviceKind eKind) { Connect(sim::CreateSimDevice(eKind)); }
    // Opens a stub for the device and starts the pump between it and the bus. Open replaces
    // m_pStubHandle, which an earlier pump still refers to, so tests that attach again reset
    // m_pPump first.
    void Connect(std::shared_ptr<sim::IUsbDevice> pDevice) {
        m_pStub = sim::CSimStubDevice::Create(std::move(pDevice), 1);
        ASSERT_EQ(m_pStub->Open(m_pStubHandle), 0u);
        m_pPump = std::make_unique<test::CUrbPump>(*m_pBus, kSerial, *m_pStubHandle);
        // Installed before Start so that even the first request passes through it; a test
        // therefore sets m_fnFilter before it calls Attach.
        if (m_fnFilter) m_pPump->SetRequestFilter(m_fnFilter);
        ASSERT_TRUE(m_pPump->Start());
    }
    // Plugs in a device of this kind and waits for its attach.
    std::shared_ptr<CVhciBusDevice> Attach(sim::SimDeviceKind eKind) { return Attach(sim::CreateSimDevice(eKind)); }
    // Plug-in comes first, then the pump, because the backend can settle only after its descriptor
    // requests are answered. Settled covers Failed as well as Attached, so callers check Phase().
    // The result may be null, hence the ASSERT_TRUE in the tests.
    std::shared_ptr<CVhciBusDevice> Attach(std::shared_ptr<sim::IUsbDevice> pSimDevice) {
        EXPECT_TRUE(PlugIn());
        Connect(std::move(pSimDevice));
        auto pDevice = m_pPlatform->Bus().FindDevice(kSerial);
        EXPECT_TRUE(pDevice && pDevice->WaitSettled(std::chrono::seconds(5)));
        return pDevice;
    }
    // Looks the socket up by the port the device was given, so it makes sense only after a
    // successful attach.
    CKernelEnd KernelEnd(const std::shared_ptr<CVhciBusDevice>& pDevice) {
        return CKernelEnd(m_pFake->WaitKernelFd(pDevice->Port()));
    }
    // Enumerates as the kernel would up to the configuration.
    void Configure(CKernelEnd& kernel, uint32_t ulSeq) {
        kernel.Control(ulSeq, UsbSetup{0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0});
        const CAnswer a = kernel.Next();
        ASSERT_EQ(a.ulSeqNum, ulSeq);
        ASSERT_EQ(a.lStatus, 0);
    }

    std::shared_ptr<CFakeVhci> m_pFake;
    std::unique_ptr<CVhciClientPlatform> m_pPlatform;
    std::unique_ptr<IVirtualBusHandle> m_pBus;
    std::shared_ptr<sim::CSimStubDevice> m_pStub;
    std::unique_ptr<IDeviceObjectHandle> m_pStubHandle;
    // Empty unless a test sets it; it may rewrite a request in place before the stub sees it.
    test::CUrbPump::PacketFilter m_fnFilter;
    std::unique_ptr<test::CUrbPump> m_pPump;
};

TEST_F(VhciVirtualBus, AttachesAtTheSpeedTheServerReportsAfterFetchingTheDescriptors) {
    struct Case {
        sim::SimDeviceKind eKind;
        UsbDeviceSpeed eSpeed;
    } aCases[] = {{sim::SimDeviceKind::Keyboard, UsbDeviceSpeed::Full},
                  {sim::SimDeviceKind::Loopback, UsbDeviceSpeed::High}};
    for (const Case& k : aCases) {
        auto pDevice = Attach(k.eKind);
        ASSERT_TRUE(pDevice);
        EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Attached);
        EXPECT_EQ(pDevice->Speed(), k.eSpeed);
        // For these two speeds the number written to vhci equals the enum value: 2 for Full, 3 for
        // High.
        EXPECT_EQ(m_pFake->Port(pDevice->Port()).ulSpeed, static_cast<uint32_t>(k.eSpeed));
        // Device descriptor, configuration header and whole, speed: none of them reach the kernel.
        EXPECT_GE(m_pPump->RequestsCarried(), 4u);
        CKernelEnd kernel = KernelEnd(pDevice);
        EXPECT_TRUE(kernel.Quiet());
        ASSERT_TRUE(Eject());
        // Drops the pump of the ejected device before the next round replaces the stub handle
        // under it.
        m_pPump.reset();
        EXPECT_EQ(m_pFake->UsedPorts(), 0);
    }
}

TEST_F(VhciVirtualBus, ASpeedQueryNobodyAnswersLeavesItToTheDescriptor) {
    // An old server refuses the query.
    m_fnFilter = [](std::vector<uint8_t>& a) {
        // Changes the kind of the speed query alone. The descriptor requests pass untouched, so
        // the attach can still complete with a speed derived from them.
        if (GetU32(a.data() + urb64::WordA) == URB_PACKET_KIND_SPEED_QUERY) PutU32(a.data() + urb64::WordA, 9);
    };
    auto pDevice = Attach(sim::SimDeviceKind::Keyboard);
    ASSERT_TRUE(pDevice);
    EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Attached);
    EXPECT_EQ(pDevice->Speed(), UsbDeviceSpeed::Full) << "bcdUSB 1.10, 8-byte default pipe";
}

TEST_F(VhciVirtualBus, KernelCommandsTravelAsUrbsAndComeBackAsAnswers) {
    auto pDevice = Attach(sim::SimDeviceKind::Loopback);
    ASSERT_TRUE(pDevice);
    CKernelEnd kernel = KernelEnd(pDevice);

    // Asks for 64 bytes of a descriptor that has 18: the short answer is a success with ulActual
    // 18, not an error.
    kernel.Control(1, UsbSetup{0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 64});
    CAnswer a = kernel.Next();
    EXPECT_EQ(a.ulCommand, usbip::RET_SUBMIT);
    EXPECT_EQ(a.ulSeqNum, 1u);
    EXPECT_EQ(a.lStatus, 0);
    ASSERT_EQ(a.ulActual, 18u) << "a short IN answer";
    // The vendor id sits at offset 8 of a device descriptor, low byte first.
    EXPECT_EQ(GetU16(&a.aData[8]), 0x0C7D);

    Configure(kernel, 2);
    std::vector<uint8_t> aPattern(1000);
    // Since 13 is odd, the values repeat only after 256 bytes (i = 20 gives 260, stored as 4), so
    // a lost or shifted stretch of another length shows up in the comparison.
    for (size_t i = 0; i < aPattern.size(); ++i) aPattern[i] = static_cast<uint8_t>(i * 13);
    kernel.Submit(3, 1, false, static_cast<uint32_t>(aPattern.size()), {}, aPattern);
    a = kernel.Next();
    EXPECT_EQ(a.ulSeqNum, 3u);
    EXPECT_EQ(a.ulActual, aPattern.size());
    // Room for 4096 bytes, but the echo has 1000; comparing aData also proves the length.
    kernel.Submit(4, 1, true, 4096);
    a = kernel.Next();
    EXPECT_EQ(a.ulSeqNum, 4u);
    EXPECT_EQ(a.aData, aPattern) << "echoed by the loopback device";

    // A halt cleared through the pipe reset; an endpoint the device lacks stalls.
    kernel.Control(5, UsbSetup{0x02, USB_REQ_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_HALT, 0x81, 0});
    EXPECT_EQ(kernel.Next().lStatus, 0);
    kernel.Submit(6, 7, true, 64);
    a = kernel.Next();
    EXPECT_EQ(a.ulSeqNum, 6u);
    // A stall reaches the kernel as -EPIPE in the answer's status; the connection itself goes on.
    EXPECT_EQ(a.lStatus, -EPIPE);
}

TEST_F(VhciVirtualBus, UnlinkAnswersOnceAndNeverAfterACancelledAnswer) {
    // Holds the pump on its next request while set, so later requests stay queued at the bus.
    std::mutex mutex;
    // The mutex guards the three flags below, which the pump's filter and the test body share.
    // bHold asks the filter to stop, and bHolding reports that it has.
    std::condition_variable cv;
    bool bHold = false, bHolding = false;
    bool bDropCancels = false;
    // Lets requests through until bHold is set, then parks the pump inside the filter until the
    // test clears it. The cancel check comes before the hold, so a cancel is altered whether or
    // not the pump is held.
    m_fnFilter = [&](std::vector<uint8_t>& a) {
        std::unique_lock lock(mutex);
        if (bDropCancels && GetU32(a.data() + urb64::WordA) == URB_PACKET_KIND_CANCEL)
            PutU32(a.data() + urb64::WordA, 9);  // the stub refuses it: the request completes by itself
        if (!bHold) return;
        bHolding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !bHold; });
        bHolding = false;
    };
    auto pDevice = Attach(sim::SimDeviceKind::Loopback);
    ASSERT_TRUE(pDevice);
    CKernelEnd kernel = KernelEnd(pDevice);
    Configure(kernel, 1);

    {
        std::unique_lock lock(mutex);
        bHold = true;
    }
    kernel.Submit(10, 1, true, 512);  // held in the pump: the server will have it
    {
        std::unique_lock lock(mutex);
        // Waits until 10 has left the bus queue. Submitting 11 earlier would not prove which of
        // the two was still queued.
        cv.wait(lock, [&] { return bHolding; });
    }
    kernel.Submit(11, 1, true, 512);  // still queued at the bus
    kernel.Unlink(12, 11);
    // This answer arrives while the pump is still held, so the bus must have settled the unlink
    // without the server.
    CAnswer a = kernel.Next();
    EXPECT_EQ(a.ulCommand, usbip::RET_UNLINK);
    EXPECT_EQ(a.ulSeqNum, 12u);
    EXPECT_EQ(a.lStatus, -ECONNRESET) << "taken back before the server saw it";
    {
        std::unique_lock lock(mutex);
        bHold = false;
        cv.notify_all();
    }

    // 10 waits at the loopback device for data: its cancel completes it as cancelled.
    kernel.Unlink(13, 10);
    // The next answer is the unlink's own: a cancelled request gets no RET_SUBMIT, so 10 does not
    // show up.
    a = kernel.Next();
    EXPECT_EQ(a.ulCommand, usbip::RET_UNLINK);
    EXPECT_EQ(a.ulSeqNum, 13u);
    EXPECT_EQ(a.lStatus, -ECONNRESET);

    // One that finishes before its cancel reaches the device: RET_SUBMIT, then RET_UNLINK 0.
    {
        // Both flags change under one lock before 20 is sent, so 20 is certain to be held and its
        // cancel certain to be refused.
        std::unique_lock lock(mutex);
        bDropCancels = true;
        bHold = true;
    }
    kernel.Control(20, UsbSetup{0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18});
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return bHolding; });
    }
    kernel.Unlink(21, 20);
    // Waits up to 500 times 2 ms, about a second, for the cancel to be queued. Releasing the pump
    // sooner could let 20 finish before the unlink was handled, which is the case tested last.
    for (int i = 0; i < 500 && pDevice->QueuedCount() == 0; ++i) ::usleep(2000);
    ASSERT_EQ(pDevice->QueuedCount(), 1u) << "the cancel waits behind the held request";
    {
        std::unique_lock lock(mutex);
        bHold = false;
        cv.notify_all();
    }
    // The order counts: the result of 20 has to come before the unlink's answer, since RET_UNLINK
    // ends the matter for the kernel.
    a = kernel.Next();
    EXPECT_EQ(a.ulCommand, usbip::RET_SUBMIT);
    EXPECT_EQ(a.ulSeqNum, 20u);
    EXPECT_EQ(a.ulActual, 18u);
    a = kernel.Next();
    EXPECT_EQ(a.ulCommand, usbip::RET_UNLINK);
    EXPECT_EQ(a.ulSeqNum, 21u);
    EXPECT_EQ(a.lStatus, 0) << "nothing was left to stop";

    // An unlink of what has long been answered.
    kernel.Unlink(30, 20);
    a = kernel.Next();
    EXPECT_EQ(a.ulSeqNum, 30u);
    EXPECT_EQ(a.lStatus, 0);
    EXPECT_TRUE(kernel.Quiet()) << "nothing more for 10 or 11";
}

TEST_F(VhciVirtualBus, EjectDetachesThePortAndTheDeviceIsGone) {
    auto pDevice = Attach(sim::SimDeviceKind::Loopback);
    ASSERT_TRUE(pDevice);
    const uint32_t ulPort = pDevice->Port();
    CKernelEnd kernel = KernelEnd(pDevice);
    Configure(kernel, 1);
    // Loopback has no data to echo, so this read is sure to be pending when the eject comes.
    kernel.Submit(2, 1, true, 512);  // still pending: no unlink, no answer after the detach
    ASSERT_TRUE(Eject());
    // Taken right after Eject returns and without waiting: the detach has to be done by then.
    const auto aWrites = m_pFake->Writes();
    EXPECT_NE(std::find(aWrites.begin(), aWrites.end(), "detach: " + std::to_string(ulPort)), aWrites.end());
    EXPECT_EQ(m_pFake->UsedPorts(), 0);
    EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Gone);
    // The pending read is dropped along with the device.
    EXPECT_EQ(pDevice->PendingCount(), 0u);

    uint8_t aSize[4];
    uint32_t ulReturned = 0, ulError = 0;
    const auto input = BuildBusSerialInput(kSerial);
    // A later call with the old serial must fail with a clear error, not reach the ejected device,
    // although the test still holds a pointer to it.
    EXPECT_FALSE(m_pBus->Control(IOCTL_BUSPDO_GET_PACKET_SIZE, input.data(), 4, aSize, 4, &ulReturned, &ulError));
    EXPECT_EQ(ulError, buserr::ERROR_NO_SUCH_DEVICE);
    EXPECT_FALSE(Eject()) << "ejected once";
}

// The hub a device needs is unknown until its speed is read. Plug-in therefore succeeds while some
// port is free, and a full hub of the right kind turns up later as AttachError().
TEST_F(VhciVirtualBus, NoFreePortOfItsSpeedFailsTheAttach) {
    m_pFake->Occupy(0);
    m_pFake->Occupy(1);
    auto pDevice = Attach(sim::SimDeviceKind::Loopback);
    ASSERT_TRUE(pDevice) << "the SuperSpeed hub still had room at plug-in";
    EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Failed);
    EXPECT_EQ(pDevice->AttachError(), ENOSPC);
    // A device that failed to attach still occupies its serial and is ejected like an attached
    // one.
    ASSERT_TRUE(Eject());
    m_pPump.reset();

    // With 0 and 1 still taken, this fills both hubs, so now the plug-in itself is refused.
    m_pFake->Occupy(2);
    m_pFake->Occupy(3);
    uint32_t ulError = 0;
    EXPECT_FALSE(PlugIn(&ulError));
    EXPECT_EQ(ulError, buserr::ERROR_GEN_FAILURE) << "no port at all";
}

// A storage bridge with the given mass-storage protocol per alternate setting of its one
// interface (0x50 bulk-only, 0x62 UAS), four bulk endpoints each.
class CStorageBridge : public sim::CUsbDeviceModel {
public:
    CStorageBridge(UsbDeviceSpeed eSpeed, const std::vector<uint8_t>& aProtocols)
        : CUsbDeviceModel(IdentityAt(eSpeed), DeviceDescriptorOf(), ConfigurationOf(aProtocols),
                          StandardStrings(IdentityAt(eSpeed))) {}

private:
    // Static, like the two builders below, because the results are needed as arguments before the
    // base class exists.
    static sim::UsbDeviceIdentity IdentityAt(UsbDeviceSpeed eSpeed) {
        sim::UsbDeviceIdentity identity;
        identity.usVendorId = 0x46f4;
        identity.usProductId = 0x0003;
        identity.strProduct = u"storage bridge";
        identity.eSpeed = eSpeed;
        return identity;
    }
    static std::vector<uint8_t> DeviceDescriptorOf() {
        sim::UsbDeviceDescriptorFields f;
        f.usBcdUsb = 0x0300;
        // At SuperSpeed this field is an exponent: 9 stands for 2^9 = 512 bytes.
        f.uchMaxPacketSize0 = 9;
        f.usVendorId = 0x46f4;
        f.usProductId = 0x0003;
        return sim::BuildDeviceDescriptor(f);
    }
    // Alternate settings are numbered in list order: {0x50, 0x62} makes setting 0 bulk-only and
    // setting 1 UAS, both of interface 0.
    static std::vector<uint8_t> ConfigurationOf(const std::vector<uint8_t>& aProtocols) {
        sim::CConfigurationBuilder builder(1, 0x80, 50);
        uint8_t uchAlt = 0;
        for (const uint8_t uchProtocol : aProtocols) {
            builder.Interface(0, uchAlt++, 4, 0x08, 0x06, uchProtocol);
            // Bit 7 of the address gives the direction, so each setting has OUT endpoints 1 and 4
            // and IN endpoints 2 and 3.
            builder.Endpoint(0x01, 0x02, 1024, 0).Endpoint(0x82, 0x02, 1024, 0);
            builder.Endpoint(0x83, 0x02, 1024, 0).Endpoint(0x04, 0x02, 1024, 0);
        }
        return builder.Build();
    }
};

TEST_F(VhciVirtualBus, AStorageDeviceThatOffersOnlyUasIsRefusedAtSuperSpeedBeforeAnyPort) {
    struct Case {
        const char* pszName;
        UsbDeviceSpeed eSpeed;
        std::vector<uint8_t> aProtocols;
        bool bAttached;
    } aCases[] = {
        // The uas driver needs streams at SuperSpeed; vhci-hcd has none and nothing else would bind it.
        {"UAS only, SuperSpeed", UsbDeviceSpeed::Super, {0x62}, false},
        {"UAS only, SuperSpeedPlus", UsbDeviceSpeed::SuperPlus, {0x62}, false},
        // Without streams at high speed, uas drives it through vhci-hcd.
        {"UAS only, high speed", UsbDeviceSpeed::High, {0x62}, true},
        // usb-storage takes the bulk-only setting when uas declines.
        {"bulk-only and UAS, SuperSpeed", UsbDeviceSpeed::Super, {0x50, 0x62}, true},
    };
    // A refusal depends on two facts together: 0x62 is the sole protocol and the speed is Super or
    // above. Changing either one, as the last two cases do, lets the device attach.
    for (const Case& c : aCases) {
        auto pDevice = Attach(std::make_shared<CStorageBridge>(c.eSpeed, c.aProtocols));
        ASSERT_TRUE(pDevice) << c.pszName;
        if (c.bAttached) {
            EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Attached) << c.pszName;
            EXPECT_EQ(m_pFake->UsedPorts(), 1) << c.pszName;
        } else {
            EXPECT_EQ(pDevice->Phase(), CVhciBusDevice::EPhase::Failed) << c.pszName;
            EXPECT_EQ(pDevice->AttachError(), EPROTONOSUPPORT) << c.pszName;
            // Zero ports in use shows that the check ran before a port was claimed, or at least
            // left none behind.
            EXPECT_EQ(m_pFake->UsedPorts(), 0) << c.pszName << ": no port taken";
        }
        // Needed after a refusal too, since the next round plugs in the same serial.
        ASSERT_TRUE(Eject()) << c.pszName;
        m_pPump.reset();
        EXPECT_EQ(m_pFake->UsedPorts(), 0) << c.pszName;
    }
}

TEST(VhciClientPlatform, FindsNoBusWhenTheModuleCannotBeLoaded) {
    auto pFake = std::make_shared<CFakeVhci>(2, false);
    pFake->SetModprobeWorks(false);
    CVhciClientPlatform platform(pFake);
    uint32_t ulError = 0;
    EXPECT_FALSE(OpenFirstVirtualBus(platform, &ulError));
    EXPECT_EQ(ulError, buserr::ERROR_NO_MORE_ITEMS);
    // The failed attempt is counted as well: one try, without a retry.
    EXPECT_EQ(pFake->ModulesLoaded().size(), 1u);
}

}  // namespace
}  // namespace orvex
