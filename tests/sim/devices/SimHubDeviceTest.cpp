/*
 * Checks the simulated hub through class requests on its control pipe and through the transfer
 * that waits on its status-change endpoint. Port changes made with SetPortConnected or by powering
 * a port should show up in both places. Most tests depend on the order of steps, since port power
 * and change bits carry over from one request to the next.
 */
#include "sim/devices/SimHubDevice.h"

#include <map>

#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

std::vector<uint8_t> HubRequest(uint64_t ullId, uint16_t usFunction, bool bIn, uint8_t uchRequest, uint16_t usValue,
                                uint16_t usIndex, uint32_t ulLength) {
    auto p = UrbRequest(ullId, usFunction, kUrbControl);
    PutU32(&p[urb64::TransferFlags], bIn ? USBD_TRANSFER_DIRECTION_IN : 0);
    PutU32(&p[urb64::TransferBufferLength], ulLength);
    p[urb64::VendorRequest] = uchRequest;
    PutU16(&p[urb64::VendorValue], usValue);
    PutU16(&p[urb64::VendorIndex], usIndex);
    return p;
}

class SimHubDeviceTest : public ::testing::Test {
protected:
    SimHubDeviceTest() : m_device(std::make_shared<CSimHubDevice>()), m_stub(m_device) {
        // Configure returns pipe handles keyed by endpoint address. at() throws if the descriptor
        // has no endpoint 0x81, so the tests do not run with a bad handle.
        m_ullStatusPipe = m_stub.Configure(m_device->ConfigurationDescriptor()).at(0x81);
    }
    // Has to be declared before m_stub, which is initialised from it.
    std::shared_ptr<CSimHubDevice> m_device;
    CStubHarness m_stub;
    uint64_t m_ullStatusPipe = 0;
};

TEST_F(SimHubDeviceTest, IsAHubWithFourPorts) {
    EXPECT_EQ(m_device->DeviceDescriptor()[4], 0x09);
    // The descriptor type goes in the high byte of the value. The host offers 71 bytes and gets
    // the 9 that exist.
    const CCompletion c = m_stub.Run(HubRequest(1, URB_FUNCTION_CLASS_DEVICE, true, 0x06, USB_DT_HUB << 8, 0, 71));
    ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    ASSERT_EQ(c.vecData.size(), 9u);
    EXPECT_EQ(c.vecData[1], USB_DT_HUB);
    EXPECT_EQ(c.vecData[2], SIM_HUB_PORTS);
}

TEST_F(SimHubDeviceTest, PortPowerShowsInPortStatus) {
    EXPECT_EQ(m_stub.Run(HubRequest(1, URB_FUNCTION_CLASS_OTHER, false, 0x03, 8, 2, 0)).ulStatus, USBD_STATUS_SUCCESS);
    // The status is little-endian, so these bytes read 0x0100: bit 8, port power. Port 1 was not
    // powered and stays at zero, and port 5 does not exist.
    EXPECT_EQ(m_stub.Run(HubRequest(2, URB_FUNCTION_CLASS_OTHER, true, 0x00, 0, 2, 4)).vecData,
              (std::vector<uint8_t>{0x00, 0x01, 0, 0}));
    EXPECT_EQ(m_stub.Run(HubRequest(3, URB_FUNCTION_CLASS_OTHER, true, 0x00, 0, 1, 4)).vecData,
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(m_stub.Run(HubRequest(4, URB_FUNCTION_CLASS_OTHER, true, 0x00, 0, 5, 4)).ulStatus, USBD_STATUS_STALL_PID);
}

TEST_F(SimHubDeviceTest, StatusChangeEndpointStaysPending) {
    // Write is used here because no completion is due yet; the transfer stays open until the
    // cancel ends it.
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullStatusPipe, 1)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u);
    ASSERT_EQ(m_stub.Write(CancelPacket(1)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.Read().ulStatus, USBD_STATUS_CANCELED);
}

TEST_F(SimHubDeviceTest, AConnectionShowsOnAPoweredPortAndIsReportedOnTheStatusChangeEndpoint) {
    auto portStatus = [&](uint64_t ullId) { return m_stub.Run(HubRequest(ullId, URB_FUNCTION_CLASS_OTHER, true, 0x00, 0, 2, 4)).vecData; };
    ASSERT_EQ(m_stub.Write(BulkIn(1, m_ullStatusPipe, 1)), ERROR_SUCCESS);
    m_device->SetPortConnected(2, true);
    EXPECT_EQ(m_stub.PacketSize(), 0u) << "an unpowered port sees nothing";
    EXPECT_EQ(portStatus(2), (std::vector<uint8_t>{0, 0, 0, 0}));

    // Powering the port completes the status-change transfer as well.
    ASSERT_EQ(m_stub.Write(HubRequest(3, URB_FUNCTION_CLASS_OTHER, false, 0x03, 8, 2, 0)), ERROR_SUCCESS);
    std::map<uint64_t, CCompletion> mapDone;
    for (int i = 0; i < 2; ++i) {
        const CCompletion c = m_stub.Read();
        // Keyed by id because the power request and the status-change transfer may complete in
        // either order.
        mapDone[c.ullId] = c;
    }
    ASSERT_EQ(mapDone.size(), 2u);
    EXPECT_EQ(mapDone[3].ulStatus, USBD_STATUS_SUCCESS);
    const CCompletion& change = mapDone[1];
    EXPECT_EQ(change.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(change.vecData, std::vector<uint8_t>{0x04}) << "bit 2: port 2";
    // Connected, enabled; powered, high speed; connection changed.
    EXPECT_EQ(portStatus(4), (std::vector<uint8_t>{0x03, 0x05, 0x01, 0x00}));
    // Clears the connection change on port 2. Only the third byte falls from 1 to 0; the port
    // stays connected and powered.
    ASSERT_EQ(m_stub.Run(HubRequest(5, URB_FUNCTION_CLASS_OTHER, false, 0x01, 16, 2, 0)).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(portStatus(6), (std::vector<uint8_t>{0x03, 0x05, 0x00, 0x00}));

    ASSERT_EQ(m_stub.Write(BulkIn(7, m_ullStatusPipe, 1)), ERROR_SUCCESS);
    m_device->SetPortConnected(2, false);
    EXPECT_EQ(m_stub.Read().vecData, std::vector<uint8_t>{0x04});
    // Unplugging clears connected, enabled and high speed but leaves the power on, and it sets the
    // change bit again.
    EXPECT_EQ(portStatus(8), (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x00}));
}

}  // namespace
}  // namespace orvex::sim::test
