/*
 * Checks the host-side URB code in both directions without a bus or a device. The builders must
 * put request fields at the expected offsets, and the parsers must refuse completions and
 * descriptors whose lengths or counts do not agree. Completions are made from real requests:
 * Complete keeps the header and URB of a built packet and appends IN data, and SelectCompletion
 * adds handles on top of that. The negative tests mostly start from an input that parses and break
 * one thing in a fresh copy.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "sim/client/HostDescriptors.h"
#include "sim/client/HostUrb.h"

namespace orvex::simhost {
namespace {

using Bytes = std::vector<uint8_t>;

// What the device side sends back for a request: kind 1, a status, the
// actual length, IN data after the URB.
Bytes Complete(const Bytes& request, uint32_t ulStatus, const Bytes& data) {
    // UrbLength counts from the end of the packet header, so a bulk request with a 128-byte URB
    // ends at 28 + 128 = 156. Whatever follows in the request, such as OUT data or a configuration
    // descriptor, is not copied into the completion.
    const uint32_t ulUrbEnd = URB_PACKET_HEADER64_SIZE + GetU16(request.data() + urb64::UrbLength);
    Bytes completion(request.begin(), request.begin() + ulUrbEnd);
    completion.insert(completion.end(), data.begin(), data.end());
    PutU32(completion.data() + urb64::PacketLength, static_cast<uint32_t>(completion.size()));
    PutU32(completion.data() + urb64::WordA, URB_PACKET_KIND_COMPLETION);
    PutU32(completion.data() + urb64::UrbStatus, ulStatus);
    PutU32(completion.data() + urb64::TransferBufferLength, static_cast<uint32_t>(data.size()));
    return completion;
}

TEST(HostUrbTest, RequestsHaveThe64BitLayout) {
    const Bytes descriptor = BuildGetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3, 2, 0x0409, 255);
    // 28 bytes are the packet header and 136 the URB; a request for IN data carries no room for
    // the 255 bytes it asks for.
    ASSERT_EQ(descriptor.size(), 28u + 136u);
    EXPECT_EQ(GetU32(descriptor.data()), descriptor.size());
    EXPECT_EQ(GetU16(descriptor.data() + urb64::UrbLength), 136);
    EXPECT_EQ(GetU16(descriptor.data() + urb64::UrbFunction), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(GetU32(descriptor.data() + urb64::TransferBufferLength), 255u);
    EXPECT_NE(GetU64(descriptor.data() + urb64::TransferBuffer), 0u);
    EXPECT_EQ(descriptor[urb64::DescriptorIndex], 2);
    EXPECT_EQ(descriptor[urb64::DescriptorType], 3);
    EXPECT_EQ(GetU16(descriptor.data() + urb64::DescriptorLanguageId), 0x0409);

    const Bytes out{1, 2, 3, 4, 5, 6, 7};
    const Bytes bulkOut = BuildBulkOrInterrupt(0xFFFF800000000042ull, false, 7, out.data());
    ASSERT_EQ(bulkOut.size(), 28u + 128u + 7u);
    EXPECT_EQ(GetU64(bulkOut.data() + urb64::TransferPipeHandle), 0xFFFF800000000042ull);
    EXPECT_EQ(GetU32(bulkOut.data() + urb64::TransferFlags) & USBD_TRANSFER_DIRECTION_IN, 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bulkOut.begin() + 156));
    const Bytes bulkIn = BuildBulkOrInterrupt(1, true, 4096, nullptr);
    EXPECT_EQ(bulkIn.size(), 28u + 128u);
    EXPECT_NE(GetU32(bulkIn.data() + urb64::TransferFlags) & USBD_TRANSFER_DIRECTION_IN, 0u);

    const Bytes config(32, 0x5A);
    const Bytes select = BuildSelectConfiguration({{0, 0, 2}, {1, 0, 3}}, config.data(), 32);
    // 40 fixed bytes plus one entry per interface, which takes 24 bytes and 24 more per pipe: 40 +
    // 72 + 96 = 208. With header and descriptor the packet is 28 + 208 + 32 = 268 bytes.
    const uint32_t ulUrb = 40 + (24 + 2 * 24) + (24 + 3 * 24);
    ASSERT_EQ(select.size(), 28u + ulUrb + 32u);
    EXPECT_EQ(GetU16(select.data() + urb64::UrbLength), ulUrb);
    EXPECT_NE(GetU64(select.data() + urb64::ConfigurationDescriptor), 0u);
    const uint8_t* pSecond = select.data() + urb64::FirstInterface + 24 + 2 * 24;
    EXPECT_EQ(GetU16(pSecond + urb64::InterfaceLength), 24 + 3 * 24);
    EXPECT_EQ(pSecond[urb64::InterfaceNumber], 1);
    EXPECT_EQ(GetU32(pSecond + urb64::InterfaceNumberOfPipes), 3u);
    EXPECT_TRUE(std::equal(config.begin(), config.end(), select.end() - 32));
}

TEST(HostUrbTest, MalformedTransferCompletionsAreNotRead) {
    const Bytes request = BuildBulkOrInterrupt(1, true, 16, nullptr);
    // Ten bytes for a request of 16: a short IN transfer is still a good completion.
    const Bytes good = Complete(request, USBD_STATUS_SUCCESS, Bytes(10, 0x33));
    const CUrbResult ok = ParseTransferCompletion(good, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, true, 16, false);
    ASSERT_TRUE(ok.Ok());
    EXPECT_EQ(ok.aData, Bytes(10, 0x33));

    struct Case {
        const char* pszWhat;
        std::function<void(Bytes&)> fnBreak;
    };
    // The numbers sit close to the limits. The good packet is 166 bytes with a 128-byte URB, so a
    // URB length of 166 would end at 194; 17 is one more than the 16 requested; 12 is within the
    // request, but only 10 bytes arrived.
    const Case cases[] = {
        {"shorter than header and URB header",
         [](Bytes& p) {
             p.resize(40);
             PutU32(p.data(), 40);
         }},
        {"length word disagrees", [](Bytes& p) { PutU32(p.data(), static_cast<uint32_t>(p.size() - 1)); }},
        {"still a request", [](Bytes& p) { PutU32(p.data() + urb64::WordA, URB_PACKET_KIND_REQUEST); }},
        {"another function", [](Bytes& p) { PutU16(p.data() + urb64::UrbFunction, URB_FUNCTION_CONTROL_TRANSFER); }},
        {"URB shorter than the structure", [](Bytes& p) { PutU16(p.data() + urb64::UrbLength, 100); }},
        {"URB longer than the packet",
         [](Bytes& p) { PutU16(p.data() + urb64::UrbLength, static_cast<uint16_t>(p.size())); }},
        {"more than was asked for", [](Bytes& p) { PutU32(p.data() + urb64::TransferBufferLength, 17); }},
        {"IN data missing", [](Bytes& p) { PutU32(p.data() + urb64::TransferBufferLength, 12); }},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        c.fnBreak(bad);
        const CUrbResult r = ParseTransferCompletion(bad, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, true, 16, false);
        EXPECT_FALSE(r.bWellFormed) << c.pszWhat;
        EXPECT_FALSE(r.Ok()) << c.pszWhat;
        EXPECT_TRUE(r.aData.empty()) << c.pszWhat;
    }

    // A failure status is well formed, and not OK.
    const CUrbResult stalled = ParseTransferCompletion(Complete(request, USBD_STATUS_STALL_PID, {}),
                                                       URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, true, 16, false);
    EXPECT_TRUE(stalled.bWellFormed);
    EXPECT_FALSE(stalled.Ok());
    EXPECT_EQ(stalled.ulStatus, USBD_STATUS_STALL_PID);
}

// aPipes must give the same pipe counts as the request. Interface lengths and pipe counts stay as
// the request wrote them and only handles and pipe fields are filled in here, so other counts
// would put the entries at the wrong offsets.
Bytes SelectCompletion(const Bytes& request, const std::vector<uint32_t>& aPipes) {
    Bytes completion = Complete(request, USBD_STATUS_SUCCESS, {});
    PutU64(completion.data() + urb64::ConfigurationHandle, 0xABCD000000000001ull);
    uint8_t* pEntry = completion.data() + urb64::FirstInterface;
    for (size_t i = 0; i < aPipes.size(); ++i) {
        PutU64(pEntry + urb64::InterfaceHandle, 0xABCD000000000100ull + i);
        for (uint32_t k = 0; k < aPipes[i]; ++k) {
            uint8_t* pPipe = pEntry + urb64::InterfacePipes + 24 * k;
            PutU16(pPipe + urb64::PipeMaximumPacketSize, 512);
            pPipe[urb64::PipeEndpointAddress] = static_cast<uint8_t>(0x81 + k);
            PutU32(pPipe + urb64::PipeType, UsbdPipeTypeBulk);
            // Sixteen numbers are set aside per interface, so handles stay distinct for up to 16
            // pipes: interface 1, pipe 2 gets 0x10000 + 16 + 2 = 0x10012 in the low part.
            PutU64(pPipe + urb64::PipeHandle, 0xABCD000000010000ull + 16 * i + k);
            PutU32(pPipe + urb64::PipeMaximumTransferSize, 65536);
        }
        pEntry += 24 + 24 * aPipes[i];
    }
    return completion;
}

TEST(HostUrbTest, SelectConfigurationCompletionGivesHandlesAndRefusesOtherShapes) {
    const std::vector<CSelectInterfaceRequest> aAsk{{0, 0, 2}, {1, 0, 3}};
    const Bytes config(9, 0);
    const Bytes request = BuildSelectConfiguration(aAsk, config.data(), 9);
    const Bytes good = SelectCompletion(request, {2, 3});
    const CSelectConfigurationResult r = ParseSelectConfigurationCompletion(good, aAsk, false);
    ASSERT_TRUE(r.urb.Ok());
    EXPECT_EQ(r.ullConfigurationHandle, 0xABCD000000000001ull);
    ASSERT_EQ(r.aInterfaces.size(), 2u);
    EXPECT_EQ(r.aInterfaces[1].ullInterfaceHandle, 0xABCD000000000101ull);
    ASSERT_EQ(r.aInterfaces[1].aPipes.size(), 3u);
    EXPECT_EQ(r.aInterfaces[1].aPipes[2].ullPipeHandle, 0xABCD000000010012ull);
    EXPECT_EQ(r.aInterfaces[1].aPipes[2].uchEndpointAddress, 0x83);
    EXPECT_EQ(r.aInterfaces[1].aPipes[2].ulMaximumTransferSize, 65536u);

    Bytes pipeCount = good;
    // 24 + 48 skips the first entry. The second now announces four pipes, while three were asked
    // for and its length still fits three.
    PutU32(pipeCount.data() + urb64::FirstInterface + 24 + 48 + urb64::InterfaceNumberOfPipes, 4);
    EXPECT_FALSE(ParseSelectConfigurationCompletion(pipeCount, aAsk, false).urb.bWellFormed);
    Bytes entryLength = good;
    // Now the length speaks for five pipes, 144 bytes, while the count still says three.
    PutU16(entryLength.data() + urb64::FirstInterface + 24 + 48 + urb64::InterfaceLength, 24 + 24 * 5);
    EXPECT_FALSE(ParseSelectConfigurationCompletion(entryLength, aAsk, false).urb.bWellFormed);
    Bytes shortUrb = good;
    // 136 bytes hold the fixed part, the first entry and the leading 24 bytes of the second, so
    // its pipes lie outside the URB although their bytes are still in the packet.
    PutU16(shortUrb.data() + urb64::UrbLength, 40 + 72 + 24);
    EXPECT_FALSE(ParseSelectConfigurationCompletion(shortUrb, aAsk, false).urb.bWellFormed);
}

TEST(HostUrbTest, DescriptorsAreReadWithinTheirClaimedAndReceivedLengths) {
    // configuration, interface with 2 endpoints, HID descriptor, 2 endpoints
    const Bytes good{9,    2, 41, 0,    1,  1, 0, 0x80, 50,   9, 4, 0, 0,  2, 3, 1,    1, 0, 9, 0x21, 0x11,
                     0x01, 0, 1,  0x22, 63, 0, 7, 5,    0x81, 3, 8, 0, 10, 7, 5, 0x02, 3, 8, 0, 10};
    // The input is 9 + 9 + 9 + 7 + 7 = 41 bytes, with that total stored in bytes 2 and 3.
    CUsbConfigurationInfo info;
    ASSERT_TRUE(ParseConfigurationDescriptor(good, &info));
    ASSERT_EQ(info.aInterfaces.size(), 1u);
    EXPECT_EQ(info.aInterfaces[0].uchClass, 3);
    EXPECT_EQ(info.aInterfaces[0].usHidReportLength, 63);
    EXPECT_EQ(info.aInterfaces[0].aEndpoints.size(), 2u);

    struct Case {
        const char* pszWhat;
        std::function<void(Bytes&)> fnBreak;
    };
    // Offsets 27 and 34 are the lengths of the two endpoint descriptors, 13 is the interface's
    // endpoint count and 1 the type of the first descriptor. A length of 0 must be refused because
    // a walk that steps by it would never move on; a length of 9 at offset 34 would end at 43,
    // past the 41 bytes.
    const Case cases[] = {
        {"total length beyond what arrived", [](Bytes& b) { b.pop_back(); }},
        {"a descriptor of length 0", [](Bytes& b) { b[27] = 0; }},
        {"a descriptor running past the total", [](Bytes& b) { b[34] = 9; }},
        {"fewer endpoints than announced", [](Bytes& b) { b[13] = 3; }},
        {"not a configuration", [](Bytes& b) { b[1] = 1; }},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        c.fnBreak(bad);
        CUsbConfigurationInfo badInfo;
        EXPECT_FALSE(ParseConfigurationDescriptor(bad, &badInfo)) << c.pszWhat;
    }

    // The total of 16 is right, 9 + 7, so the missing interface is what causes the refusal.
    CUsbConfigurationInfo orphan;
    EXPECT_FALSE(ParseConfigurationDescriptor(Bytes{9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 3, 8, 0, 10}, &orphan))
        << "an endpoint before any interface";

    std::string text;
    // bLength claims more than arrived: only what arrived is read.
    ASSERT_TRUE(ParseStringDescriptor(Bytes{20, 3, 'O', 0, 'k', 0}, &text));
    EXPECT_EQ(text, "Ok");
    EXPECT_FALSE(ParseStringDescriptor(Bytes{4, 2, 'O', 0}, &text));
    std::vector<uint16_t> aLanguages;
    ASSERT_TRUE(ParseLanguageIds(Bytes{4, 3, 0x09, 0x04}, &aLanguages));
    EXPECT_EQ(aLanguages, std::vector<uint16_t>{0x0409});
    CUsbDeviceInfo device;
    // A device descriptor is 18 bytes, so 17 is one short.
    EXPECT_FALSE(ParseDeviceDescriptor(Bytes(17, 0), &device));
}

}  // namespace
}  // namespace orvex::simhost
