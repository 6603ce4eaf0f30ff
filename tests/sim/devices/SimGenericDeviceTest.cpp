/*
 * Checks the generic device by running hand-built vendor request packets through CStubHarness and
 * looking at the completion of each. The device keeps the data last written for later reads, so
 * the order of requests within a test matters. Requests it cannot serve have to end in an error
 * status.
 */
#include "sim/devices/SimGenericDevice.h"

#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

// The direction decides which arguments count: an OUT request takes its length from vecOut and
// ignores ulInLength, while an IN request does the reverse.
std::vector<uint8_t> Vendor(uint64_t ullId, bool bIn, uint8_t uchRequest, const std::vector<uint8_t>& vecOut, uint32_t ulInLength) {
    auto p = UrbRequest(ullId, URB_FUNCTION_VENDOR_DEVICE, kUrbControl, bIn ? std::vector<uint8_t>{} : vecOut);
    PutU32(&p[urb64::TransferFlags], bIn ? USBD_TRANSFER_DIRECTION_IN : 0);
    PutU32(&p[urb64::TransferBufferLength], bIn ? ulInLength : static_cast<uint32_t>(vecOut.size()));
    p[urb64::VendorRequest] = uchRequest;
    return p;
}

TEST(SimGenericDeviceTest, VendorWriteThenRead) {
    CStubHarness stub(std::make_shared<CSimGenericDevice>());
    const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    const CCompletion out = stub.Run(Vendor(1, false, SIM_GENERIC_VENDOR_WRITE, data, 0));
    EXPECT_EQ(out.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(out.ulLength, data.size());
    const CCompletion in = stub.Run(Vendor(2, true, SIM_GENERIC_VENDOR_READ, {}, 64));
    EXPECT_EQ(in.vecData, data);
    EXPECT_EQ(in.ulLength, data.size());
    // The earlier read did not use up the data. Asking for 2 of the 5 stored bytes gives the first
    // two.
    EXPECT_EQ(stub.Run(Vendor(3, true, SIM_GENERIC_VENDOR_READ, {}, 2)).vecData, (std::vector<uint8_t>{0xDE, 0xAD}));
}

TEST(SimGenericDeviceTest, RefusesWhatItCannotDo) {
    const auto device = std::make_shared<CSimGenericDevice>();
    CStubHarness stub(device);
    EXPECT_EQ(stub.Run(Vendor(1, false, SIM_GENERIC_VENDOR_WRITE, std::vector<uint8_t>(65, 1), 0)).ulStatus,
              USBD_STATUS_STALL_PID);
    EXPECT_EQ(stub.Run(Vendor(2, true, 0x7F, {}, 4)).ulStatus, USBD_STATUS_STALL_PID);
    // Configured first, so that the refusal concerns the pipe handle and not a missing
    // configuration.
    stub.Configure(device->ConfigurationDescriptor());
    EXPECT_EQ(stub.Run(BulkIn(3, 0xFFFFA7C112345678ull, 64)).ulStatus, USBD_STATUS_INVALID_PIPE_HANDLE)
        << "it has no pipes";
}

}  // namespace
}  // namespace orvex::sim::test
