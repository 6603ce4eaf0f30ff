/*
 * Exercises the simulated keyboard through URB packets, as a client of the stub device would see
 * it. The fixture configures the device once and keeps the interrupt IN pipe handle. A test then
 * injects keys or reports directly on m_device and collects them through m_stub, so both ends of
 * the path are visible. Class requests travel the same packet route but address the interface
 * instead of a pipe.
 */
#include "sim/devices/SimKeyboardDevice.h"

#include <thread>

#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

class SimKeyboardDeviceTest : public ::testing::Test {
protected:
    SimKeyboardDeviceTest() : m_device(std::make_shared<CSimKeyboardDevice>()), m_stub(m_device) {
        m_ullIn = m_stub.Configure(m_device->ConfigurationDescriptor()).at(SIM_KEYBOARD_EP_IN);
    }

    // Builds a HID class request in the control URB layout, reusing its vendor request fields.
    // ulLength is the length the host states and is independent of vecOut, which holds the bytes
    // that really follow an OUT request.
    std::vector<uint8_t> ClassRequest(uint64_t ullId, bool bIn, uint8_t uchRequest, uint16_t usValue, uint32_t ulLength,
                                      const std::vector<uint8_t>& vecOut = {}) {
        auto p = UrbRequest(ullId, URB_FUNCTION_CLASS_INTERFACE, kUrbControl, vecOut);
        PutU32(&p[urb64::TransferFlags], bIn ? USBD_TRANSFER_DIRECTION_IN : 0);
        PutU32(&p[urb64::TransferBufferLength], ulLength);
        p[urb64::VendorRequest] = uchRequest;
        PutU16(&p[urb64::VendorValue], usValue);
        PutU16(&p[urb64::VendorIndex], 0);
        return p;
    }

    std::shared_ptr<CSimKeyboardDevice> m_device;
    CStubHarness m_stub;
    uint64_t m_ullIn = 0;
};

TEST_F(SimKeyboardDeviceTest, InterruptInWaitsForAKeyThenGivesPressAndRelease) {
    // Write is used here instead of Run because the transfer has to stay pending until a key
    // arrives.
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullIn, 8)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u);
    m_device->InjectKeyPress(HID_KEY_A, HID_MOD_LEFT_SHIFT);
    const CCompletion press = m_stub.Read();
    EXPECT_EQ(press.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(press.vecData, (std::vector<uint8_t>{HID_MOD_LEFT_SHIFT, 0, HID_KEY_A, 0, 0, 0, 0, 0}));
    // One key press queues two reports. The waiting transfer took the press, so the release is
    // still there for the next read.
    EXPECT_EQ(m_device->QueuedReports(), 1u);
    EXPECT_EQ(m_stub.Run(BulkIn(2, m_ullIn, 8)).vecData, std::vector<uint8_t>(8, 0));
}

TEST_F(SimKeyboardDeviceTest, KeyFromAnotherThreadSignalsTheEvent) {
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullIn, 8)), ERROR_SUCCESS);
    // Configuring the device already produced a completion whose signal nobody waited for. Without
    // the reset, the wait below could end on that old signal.
    m_stub.Event().Reset();
    std::thread typist([&] { m_device->InjectKeyPress(HID_KEY_ENTER); });
    ASSERT_TRUE(m_stub.Event().Wait(10000));
    typist.join();
    EXPECT_EQ(m_stub.Read().vecData[2], HID_KEY_ENTER);
}

TEST_F(SimKeyboardDeviceTest, ReportDescriptorFromTheInterface) {
    auto p = UrbRequest(1, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, kUrbControl);
    PutU32(&p[urb64::TransferBufferLength], 255);
    p[urb64::DescriptorType] = USB_DT_HID_REPORT;
    PutU16(&p[urb64::DescriptorLanguageId], 0);  // the interface number
    const CCompletion c = m_stub.Run(p);
    ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.vecData, CSimKeyboardDevice::ReportDescriptor());
    EXPECT_EQ(c.vecData.size(), 63u);
    // The HID descriptor inside the configuration names that length.
    const auto config = m_device->ConfigurationDescriptor();
    // The configuration descriptor and the interface descriptor take 9 bytes each, so the HID
    // descriptor starts at 18. Its type is at offset 1 and its report descriptor length at offset
    // 7.
    EXPECT_EQ(config[18 + 1], USB_DT_HID);
    EXPECT_EQ(GetU16(&config[18 + 7]), 63);
}

TEST_F(SimKeyboardDeviceTest, HidClassRequests) {
    EXPECT_EQ(m_stub.Run(ClassRequest(1, false, 0x09, 0x0200, 1, {0x05})).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_device->LedState(), 0x05);
    EXPECT_EQ(m_stub.Run(ClassRequest(2, false, 0x0B, 0, 0)).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_device->Protocol(), 0) << "boot protocol";
    EXPECT_EQ(m_stub.Run(ClassRequest(3, true, 0x03, 0, 1)).vecData, std::vector<uint8_t>{0});
    // The idle duration sits in the high byte of the value, so 0x7D00 is read back as 0x7D.
    EXPECT_EQ(m_stub.Run(ClassRequest(4, false, 0x0A, 0x7D00, 0)).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_stub.Run(ClassRequest(5, true, 0x02, 0, 1)).vecData, std::vector<uint8_t>{0x7D});
    m_device->InjectReport({0, 0, 0x1E, 0, 0, 0, 0, 0});
    m_stub.Run(BulkIn(6, m_ullIn, 8));
    EXPECT_EQ(m_stub.Run(ClassRequest(7, true, 0x01, 0x0100, 8)).vecData[2], 0x1E) << "GET_REPORT gives the last input";
    EXPECT_EQ(m_stub.Run(ClassRequest(8, true, 0x01, 0x0300, 8)).ulStatus, USBD_STATUS_STALL_PID) << "no feature report";
}

}  // namespace
}  // namespace orvex::sim::test
