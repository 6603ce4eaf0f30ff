/*
 * Checks how USB/IP headers are read and written in network byte order. Words lays out a header by
 * hand, and the tests either give it to ParseCommand or compare it with what the Build functions
 * return. PayloadLength is tested closely because it tells a reader how many bytes follow the
 * header, and so where the next header begins.
 */
#include "client/platform/linux/UsbIpWire.h"

#include <gtest/gtest.h>

namespace orvex::usbip {
namespace {

// Words that are not listed stay zero, so a short list still makes a complete header.
Header Words(std::initializer_list<uint32_t> aWords) {
    Header h{};
    size_t i = 0;
    for (uint32_t w : aWords) PutBe32(&h[4 * i++], w);
    return h;
}

TEST(UsbIpWire, ReadsASubmitFieldByFieldInNetworkOrder) {
    Header h = Words({CMD_SUBMIT, 0x01020304, 0x00010002, DIR_IN, 3, URB_SHORT_NOT_OK | URB_KERNEL_INTERNAL, 4096, 7,
                      0, 9});
    // The setup packet fills bytes 40 to 47, right after ten words. It is a byte string and must
    // not be swapped like the words before it.
    for (int i = 0; i < 8; ++i) h[40 + i] = static_cast<uint8_t>(0xA0 + i);
    CCommand c;
    ASSERT_EQ(ParseCommand(h.data(), &c), EParse::Ok);
    EXPECT_EQ(c.ulSeqNum, 0x01020304u);
    EXPECT_EQ(c.ulDevId, 0x00010002u);
    EXPECT_TRUE(c.IsIn());
    EXPECT_EQ(c.ulEndpoint, 3u);
    EXPECT_EQ(c.ulTransferFlags, URB_SHORT_NOT_OK) << "the kernel's own flag bit is masked";
    EXPECT_EQ(c.ulTransferLength, 4096u);
    EXPECT_EQ(c.ulStartFrame, 7u);
    EXPECT_EQ(c.ulInterval, 9u);
    EXPECT_EQ(c.auchSetup[0], 0xA0);
    EXPECT_EQ(c.auchSetup[7], 0xA7);
    EXPECT_EQ(c.PayloadLength(), 0u) << "IN data comes back, it is not sent";
}

TEST(UsbIpWire, PayloadIsOutDataThenIsoDescriptors) {
    // Data counts only for OUT, but isochronous descriptors are sent in both directions: three
    // packets add 3 * 16 = 48 bytes, giving 348 for OUT and 48 for IN. The kNoIsoPackets marker
    // has to count as zero packets.
    struct Case {
        uint32_t ulDirection, ulLength, ulPackets, ulPayload;
    } aCases[] = {
        {DIR_OUT, 512, 0, 512},
        {DIR_IN, 512, 0, 0},
        {DIR_OUT, 300, 3, 300 + 3 * kIsoDescriptorSize},
        {DIR_IN, 300, 3, 3 * kIsoDescriptorSize},
        {DIR_OUT, 31, kNoIsoPackets, 31},  // some kernels mark a non-isochronous URB so
    };
    for (const Case& k : aCases) {
        CCommand c;
        const Header h = Words({CMD_SUBMIT, 1, 1, k.ulDirection, 1, 0, k.ulLength, 0, k.ulPackets, 0});
        ASSERT_EQ(ParseCommand(h.data(), &c), EParse::Ok);
        EXPECT_EQ(c.PayloadLength(), k.ulPayload) << k.ulDirection << " " << k.ulLength << " " << k.ulPackets;
    }
}

TEST(UsbIpWire, RefusesHeadersWhoseStreamCannotBeFollowed) {
    // The numeric rows sit just past their limit: direction 2, endpoint 16, and one more than each
    // maximum.
    struct Case {
        Header h;
        EParse eWant;
    } aCases[] = {
        {Words({RET_SUBMIT, 1, 1, 0, 0}), EParse::UnknownCommand},
        {Words({0, 1, 1, 0, 0}), EParse::UnknownCommand},
        {Words({CMD_SUBMIT, 1, 1, 2, 0}), EParse::BadDirection},
        {Words({CMD_SUBMIT, 1, 1, 0, 16}), EParse::BadEndpoint},
        {Words({CMD_SUBMIT, 1, 1, 0, 1, 0, kMaxTransferLength + 1}), EParse::TooLong},
        {Words({CMD_SUBMIT, 1, 1, 0, 1, 0, 0, 0, kMaxIsoPackets + 1}), EParse::TooManyPackets},
    };
    for (const Case& k : aCases) {
        CCommand c;
        EXPECT_EQ(ParseCommand(k.h.data(), &c), k.eWant) << DescribeParse(k.eWant);
    }
}

TEST(UsbIpWire, ReadsAnUnlinkAndAnswersEchoSeqnumAndDevid) {
    CCommand unlink;
    const Header h = BuildCmdUnlink(20, 0x30005, 17);
    ASSERT_EQ(ParseCommand(h.data(), &unlink), EParse::Ok);
    EXPECT_EQ(unlink.ulCommand, CMD_UNLINK);
    EXPECT_EQ(unlink.ulUnlinkSeqNum, 17u);

    const Header ret = BuildRetUnlink(unlink, -104);
    // The negative status travels as its 32-bit two's complement, hence the cast.
    EXPECT_EQ(ret, Words({RET_UNLINK, 20, 0x30005, 0, 0, static_cast<uint32_t>(-104)}));

    CCommand submit;
    submit.ulSeqNum = 5;
    submit.ulDevId = 0x30005;
    submit.ulDirection = DIR_IN;
    submit.ulEndpoint = 2;
    CSubmitResult r;
    r.lStatus = -32;
    r.ulActualLength = 13;
    r.ulStartFrame = 4;
    r.ulIsoPackets = 2;
    r.ulErrorCount = 1;
    // The submit was IN on endpoint 2, so zeros in words 3 and 4 show that they are not copied
    // from it.
    EXPECT_EQ(BuildRetSubmit(submit, r),
              Words({RET_SUBMIT, 5, 0x30005, 0, 0, static_cast<uint32_t>(-32), 13, 4, 2, 1, 0, 0}))
        << "direction and endpoint go back as 0";
}

TEST(UsbIpWire, IsoDescriptorRoundTrips) {
    uint8_t a[kIsoDescriptorSize];
    WriteIsoDescriptor(a, CIsoDescriptor{192, 192, 100, -18});
    // Byte 3 is the low byte of a big-endian 192. Reading back alone would also succeed if both
    // functions used the wrong byte order.
    EXPECT_EQ(a[3], 192);
    const CIsoDescriptor d = ReadIsoDescriptor(a);
    EXPECT_EQ(d.ulOffset, 192u);
    EXPECT_EQ(d.ulLength, 192u);
    EXPECT_EQ(d.ulActualLength, 100u);
    EXPECT_EQ(d.lStatus, -18);
}

}  // namespace
}  // namespace orvex::usbip
