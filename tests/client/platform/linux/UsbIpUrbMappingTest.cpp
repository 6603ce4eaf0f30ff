/*
 * Checks the translation between USB/IP commands and the URB packets exchanged with the server, in
 * both directions. Control and Transfer make commands, PlanSubmit picks the URB function and sizes
 * or an immediate answer, and Build lets WriteSubmitUrb fill the packet. The tests then edit such
 * a packet into the server's completion and hand it to the model or to MapCompletion. Pipe handles
 * exist only after a select-configuration completion has been applied, so tests that need pipes
 * call Configure first. Two small tables at the end cover the status mapping and the speed guess.
 */
#include "client/platform/linux/UsbIpUrbMapping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "client/platform/linux/UsbdStatusErrno.h"
#include "common/protocol/ByteOrder.h"
#include "common/usb/UsbTypes.h"

namespace orvex {
namespace {

using usbip::CCommand;

// Configuration 1: interface 0 (bulk 0x81, bulk 0x02), interface 1 alt 0 (no
// endpoints) and alt 1 (isochronous 0x83).
const std::vector<uint8_t> kConfig = {
    9, 2, 48, 0, 2, 1, 0, 0x80, 50,                    //
    9, 4, 0, 0, 2, 0xFF, 0, 0, 0,                      //
    7, 5, 0x81, 2, 0x00, 0x02, 0,                      //
    7, 5, 0x02, 2, 0x00, 0x02, 0,                      //
    9, 4, 1, 0, 0, 0xFF, 0, 0, 0,                      //
    9, 4, 1, 1, 1, 0xFF, 0, 0, 0,                      //
};
// Adds the isochronous endpoint of interface 1 alternate 1, with 0xC0 = 192 byte packets, and
// rewrites the total length at offset 2 to 50 + 7 = 57, since that field must cover the added
// bytes. kConfig has to stay defined above this, because the copy runs during static
// initialisation, which follows the order of definition.
const std::vector<uint8_t> kConfigIso = [] {
    auto a = kConfig;
    const uint8_t ep[] = {7, 5, 0x83, 1, 0xC0, 0x00, 1};
    a.insert(a.end(), ep, ep + 7);
    PutU16(&a[2], static_cast<uint16_t>(a.size()));
    return a;
}();

// The direction comes from the top bit of the request type, so 0x80 gives DIR_IN and 0x21 gives
// DIR_OUT. The transfer length repeats wLength, as the two must agree for a control transfer.
CCommand Control(uint8_t uchType, uint8_t uchRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
    CCommand c;
    c.ulCommand = usbip::CMD_SUBMIT;
    c.ulDirection = (uchType & USB_DIR_IN) ? usbip::DIR_IN : usbip::DIR_OUT;
    c.ulTransferLength = wLength;
    UsbSetup{uchType, uchRequest, wValue, wIndex, wLength}.ToBytes(c.auchSetup.data());
    return c;
}

// Splits an endpoint address into number and direction: 0x81 becomes endpoint 1 with DIR_IN, 0x02
// becomes endpoint 2 with DIR_OUT.
CCommand Transfer(uint8_t uchAddress, uint32_t ulLength, uint32_t ulPackets = 0) {
    CCommand c;
    c.ulCommand = usbip::CMD_SUBMIT;
    c.ulEndpoint = uchAddress & 0x0F;
    c.ulDirection = (uchAddress & USB_DIR_IN) ? usbip::DIR_IN : usbip::DIR_OUT;
    c.ulTransferLength = ulLength;
    c.ulIsoPackets = ulPackets;
    return c;
}

// The buffer starts as 0xEE rather than zero, so a field that WriteSubmitUrb leaves unwritten
// shows up as a wrong value instead of passing for a zero. The plan must come from the same
// command and model, as it fixes the packet's size. pIso is passed only for isochronous transfers.
std::vector<uint8_t> Build(const CCommand& c, const CSubmitPlan& plan, const CUsbIpDeviceModel& model,
                           const uint8_t* pIso = nullptr) {
    std::vector<uint8_t> a(plan.PacketSize(), 0xEE);
    WriteSubmitUrb(c, plan, model, pIso, a.data());
    return a;
}

// The server's answer to a SELECT_CONFIGURATION: handles for the configuration,
// each interface and each pipe (pipe handle = 0x1000 + endpoint address).
std::vector<uint8_t> SelectConfigurationDone(std::vector<uint8_t> a, const std::vector<uint8_t>& aConfig) {
    // The request packet itself is turned into the answer: the layout stays, and only the kind,
    // the handles and the pipe entries change.
    PutU32(a.data() + urb64::WordA, URB_PACKET_KIND_COMPLETION);
    PutU64(a.data() + urb64::ConfigurationHandle, 0xC0F1);
    std::vector<uint8_t> aEndpoints;
    // Every descriptor begins with its own length, so adding it leads to the next one; a zero
    // length byte would keep the loop in place. For kConfigIso this collects 0x81, 0x02 and 0x83.
    for (size_t i = 0; i + 2 < aConfig.size(); i += aConfig[i])
        if (aConfig[i + 1] == USB_DT_ENDPOINT) aEndpoints.push_back(aConfig[i + 2]);
    size_t iNext = 0;
    // The interface entries end where the URB ends. The descriptor that follows as trailer must
    // not be walked as if it were more entries.
    const uint32_t ulEnd = urb64::Urb + GetU16(a.data() + urb64::UrbLength);
    for (uint32_t pos = urb64::FirstInterface; pos < ulEnd; pos += GetU16(&a[pos])) {
        const uint32_t n = GetU32(&a[pos + urb64::InterfaceNumberOfPipes]);
        // Pipes take the endpoints in descriptor order. The first entry has two pipes and gets
        // handles 0x1081 and 0x1002; the second is alternate 0 with none, so 0x83 is left over.
        // This pairing holds only while endpoints of settings that are not selected come last in
        // the descriptor.
        for (uint32_t p = 0; p < n && iNext < aEndpoints.size(); ++p, ++iNext) {
            uint8_t* pPipe = &a[pos + urb64::InterfacePipes + p * urb64::PipeInfoSize];
            pPipe[urb64::PipeEndpointAddress] = aEndpoints[iNext];
            PutU32(pPipe + urb64::PipeType, UsbdPipeTypeBulk);
            PutU64(pPipe + urb64::PipeHandle, 0x1000 + aEndpoints[iNext]);
        }
    }
    return a;
}

// SetUp only stores the descriptor, which leaves the device unconfigured. Tests that need a
// configuration handle or pipes call Configure, and the others rely on their absence.
class UsbIpUrbMapping : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_model.StoreConfiguration(kConfigIso.data(), static_cast<uint32_t>(kConfigIso.size())));
    }
    // Configures the model as the server's completion would.
    void Configure() {
        // Goes through the real planning and writing code, so the entries being answered are the
        // ones the client would send. The final 1 repeats the configuration value asked for in the
        // command.
        const CCommand c = Control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0);
        const CSubmitPlan plan = PlanSubmit(c, m_model);
        const auto a = SelectConfigurationDone(Build(c, plan, m_model), kConfigIso);
        m_model.ApplySelectConfiguration(a.data(), static_cast<uint32_t>(a.size()), 1);
    }
    CUsbIpDeviceModel m_model;
};

TEST_F(UsbIpUrbMapping, EachCommandBecomesItsFunction) {
    Configure();
    // An interface entry takes 24 bytes plus 24 for each pipe, so configuration 1 needs 40 + 72 +
    // 24 = 136 bytes, with the 57 descriptor bytes as trailer. Configuration 0 carries no entry
    // and no descriptor. An IN request has trailer 0 however much it asks for, because its data
    // arrives with the completion. Clearing a halt on 0x81 becomes a pipe reset, while endpoint 0
    // has no pipe handle of its own and stays a control transfer. ullPipe is compared only for
    // functions that name a pipe.
    struct Case {
        const char* pszName;
        CCommand command;
        uint16_t usFunction;
        uint32_t ulUrbLength;
        uint32_t ulTrailer;
        uint64_t ullPipe;
    } aCases[] = {
        {"GET_DESCRIPTOR", Control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18), URB_FUNCTION_CONTROL_TRANSFER_EX, 136,
         0, 0},
        {"class OUT with data", Control(0x21, 0x09, 0x0200, 0, 8), URB_FUNCTION_CONTROL_TRANSFER_EX, 136, 8, 0},
        {"SET_CONFIGURATION 1", Control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0), URB_FUNCTION_SELECT_CONFIGURATION,
         40 + (24 + 2 * 24) + 24, static_cast<uint32_t>(kConfigIso.size()), 0},
        {"SET_CONFIGURATION 0", Control(0x00, USB_REQ_SET_CONFIGURATION, 0, 0, 0), URB_FUNCTION_SELECT_CONFIGURATION, 40,
         0, 0},
        {"SET_INTERFACE 1/1", Control(0x01, USB_REQ_SET_INTERFACE, 1, 1, 0), URB_FUNCTION_SELECT_INTERFACE, 56 + 24, 0,
         0},
        {"CLEAR_FEATURE halt 0x81", Control(0x02, USB_REQ_CLEAR_FEATURE, 0, 0x81, 0),
         URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 40, 0, 0x1081},
        {"CLEAR_FEATURE halt ep0", Control(0x02, USB_REQ_CLEAR_FEATURE, 0, 0x00, 0), URB_FUNCTION_CONTROL_TRANSFER_EX,
         136, 0, 0},
        {"bulk IN", Transfer(0x81, 4096), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, 0, 0x1081},
        {"bulk OUT", Transfer(0x02, 31), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, 31, 0x1002},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.pszName);
        const CSubmitPlan plan = PlanSubmit(k.command, m_model);
        // A plan that is answered at once has no URB to build, so the test must stop here rather
        // than go on to Build.
        ASSERT_FALSE(plan.bAnswerNow);
        EXPECT_EQ(plan.usFunction, k.usFunction);
        EXPECT_EQ(plan.ulUrbLength, k.ulUrbLength);
        EXPECT_EQ(plan.ulTrailerLength, k.ulTrailer);
        const auto a = Build(k.command, plan, m_model);
        // The length field counts the whole packet, header and trailer included, while UrbLength
        // below covers the URB alone.
        EXPECT_EQ(GetU32(&a[urb64::PacketLength]), a.size());
        EXPECT_EQ(GetU16(&a[urb64::UrbFunction]), k.usFunction);
        EXPECT_EQ(GetU16(&a[urb64::UrbLength]), k.ulUrbLength);
        if (k.usFunction == URB_FUNCTION_CONTROL_TRANSFER_EX) {
            EXPECT_EQ(0, std::memcmp(&a[urb64::SetupPacket], k.command.auchSetup.data(), 8));
            EXPECT_EQ(GetU32(&a[urb64::TransferBufferLength]), k.command.ulTransferLength);
            EXPECT_EQ((GetU32(&a[urb64::TransferFlags]) & USBD_TRANSFER_DIRECTION_IN) != 0, k.command.IsIn());
        }
        if (k.usFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            EXPECT_EQ(GetU64(&a[urb64::TransferPipeHandle]), k.ullPipe);
            EXPECT_EQ((GetU32(&a[urb64::TransferFlags]) & USBD_TRANSFER_DIRECTION_IN) != 0, k.command.IsIn());
        }
        if (k.usFunction == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            EXPECT_EQ(GetU64(&a[urb64::PipeRequestHandle]), k.ullPipe);
        }
    }
}

TEST_F(UsbIpUrbMapping, SelectConfigurationCarriesTheDescriptorAndOneEntryPerInterface) {
    const CCommand c = Control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0);
    const auto a = Build(c, PlanSubmit(c, m_model), m_model);
    // Only non-zero is required here, since a null descriptor pointer in this URB asks for the
    // device to be unconfigured. The descriptor's bytes are the trailer compared at the end.
    EXPECT_NE(GetU64(&a[urb64::ConfigurationDescriptor]), 0u);
    const uint8_t* pFirst = &a[urb64::FirstInterface];
    EXPECT_EQ(GetU16(pFirst + urb64::InterfaceLength), 24 + 2 * 24);
    EXPECT_EQ(pFirst[urb64::InterfaceNumber], 0);
    EXPECT_EQ(GetU32(pFirst + urb64::InterfaceNumberOfPipes), 2u);
    // Entries lie directly behind one another, so the second begins 72 bytes after the first. The
    // descriptor has three interface settings, but interface 1 gets one entry, for alternate 0.
    const uint8_t* pSecond = pFirst + 24 + 2 * 24;
    EXPECT_EQ(pSecond[urb64::InterfaceNumber], 1);
    EXPECT_EQ(pSecond[urb64::InterfaceAlternateSetting], 0) << "a configuration starts at alternate 0";
    EXPECT_EQ(GetU16(pSecond + urb64::InterfaceLength), 24);
    EXPECT_TRUE(std::equal(kConfigIso.begin(), kConfigIso.end(), a.end() - static_cast<long>(kConfigIso.size())));
}

TEST_F(UsbIpUrbMapping, CommandsWithoutATargetAreStalledAtOnce) {
    // The model knows the descriptor at this point but has no handles yet. Such commands cannot be
    // expressed as a URB, so the plan carries -EPIPE, the errno Linux uses for a stalled endpoint.
    struct Case {
        const char* pszName;
        CCommand command;
    } aCases[] = {
        {"unknown configuration", Control(0x00, USB_REQ_SET_CONFIGURATION, 7, 0, 0)},
        {"SET_INTERFACE before any configuration", Control(0x01, USB_REQ_SET_INTERFACE, 1, 1, 0)},
        {"bulk before any configuration", Transfer(0x81, 512)},
    };
    for (const Case& k : aCases) {
        const CSubmitPlan plan = PlanSubmit(k.command, m_model);
        EXPECT_TRUE(plan.bAnswerNow) << k.pszName;
        EXPECT_EQ(plan.lAnswerStatus, -EPIPE) << k.pszName;
    }
    // With the handles in place, the two refusals below can only come from the target itself:
    // neither endpoint 0x85 nor interface 5 occurs in the descriptor.
    Configure();
    EXPECT_TRUE(PlanSubmit(Transfer(0x85, 512), m_model).bAnswerNow) << "no such endpoint";
    EXPECT_TRUE(PlanSubmit(Control(0x01, USB_REQ_SET_INTERFACE, 5, 1, 0), m_model).bAnswerNow) << "no such setting";
}

TEST_F(UsbIpUrbMapping, SelectInterfaceCompletionReplacesThatInterfacesPipes) {
    Configure();
    const CCommand c = Control(0x01, USB_REQ_SET_INTERFACE, 1, 1, 0);
    auto a = Build(c, PlanSubmit(c, m_model), m_model);
    // This is the handle that SelectConfigurationDone put in its answer, so the model must have
    // kept it from that completion.
    EXPECT_EQ(GetU64(&a[urb64::SelectInterfaceConfigurationHandle]), 0xC0F1u);
    // Alternate 1 has a single endpoint, hence a single pipe entry to fill in. Before this
    // completion is applied the model has no pipe for 0x83.
    uint8_t* pPipe = &a[urb64::SelectInterfaceInterface + urb64::InterfacePipes];
    pPipe[urb64::PipeEndpointAddress] = 0x83;
    PutU32(pPipe + urb64::PipeType, UsbdPipeTypeIsochronous);
    PutU64(pPipe + urb64::PipeHandle, 0x1083);
    m_model.ApplySelectInterface(a.data(), static_cast<uint32_t>(a.size()));

    ASSERT_NE(m_model.FindPipe(0x83), nullptr);
    EXPECT_EQ(m_model.FindPipe(0x83)->ulPipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(m_model.FindPipe(0x81), nullptr) << "interface 0 keeps its pipes";

    // An isochronous IN transfer of three packets on the new pipe.
    const CCommand iso = Transfer(0x83, 3 * 192, 3);
    const CSubmitPlan plan = PlanSubmit(iso, m_model);
    ASSERT_EQ(plan.usFunction, URB_FUNCTION_ISOCH_TRANSFER);
    uint8_t aIso[3 * usbip::kIsoDescriptorSize];
    // The packets start at 0, 192 and 384 within the 576 byte buffer, and each USB/IP descriptor
    // takes 16 bytes.
    for (uint32_t i = 0; i < 3; ++i) usbip::WriteIsoDescriptor(aIso + 16 * i, usbip::CIsoDescriptor{i * 192, 192, 0, 0});
    auto req = Build(iso, plan, m_model, aIso);
    EXPECT_EQ(GetU32(&req[urb64::IsochNumberOfPackets]), 3u);
    // A packet entry in the URB takes 12 bytes: offset, then length at 4, then status at 8. The
    // read at 2 * 12 is therefore the offset of packet 2.
    EXPECT_EQ(GetU32(&req[urb64::IsochPackets + 2 * 12]), 384u);

    // Its completion: packets 0 and 2 carried 100 and 50 bytes, packet 1 failed.
    std::vector<uint8_t> done = req;
    PutU32(&done[urb64::WordA], URB_PACKET_KIND_COMPLETION);
    PutU32(&done[urb64::IsochPackets + 4], 100);
    PutU32(&done[urb64::IsochPackets + 12 + 4], 0);
    PutU32(&done[urb64::IsochPackets + 12 + 8], USBD_STATUS_CRC);
    PutU32(&done[urb64::IsochPackets + 24 + 4], 50);
    std::vector<uint8_t> data(3 * 192);
    // The pattern repeats after 256 bytes, so data[384] is 128 while data[192] is 192. That lets
    // the check on the second segment tell packet 2's bytes from packet 1's.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    done.insert(done.end(), data.begin(), data.end());
    CRetSubmitParts parts;
    // Packet 1 carried nothing and yields no segment, so the segments are packet 0's and packet
    // 2's, and the actual length is 100 + 0 + 50.
    MapCompletion(iso, done.data(), static_cast<uint32_t>(done.size()), &parts);
    EXPECT_EQ(parts.result.ulActualLength, 150u) << "the sum of the packets";
    EXPECT_EQ(parts.result.ulIsoPackets, 3u);
    ASSERT_EQ(parts.aSegments.size(), 2u) << "IN packets travel back to back";
    EXPECT_EQ(parts.aSegments[1].first[0], data[384]);
    EXPECT_EQ(usbip::ReadIsoDescriptor(&parts.aIsoDescriptors[16]).lStatus, -EILSEQ);
    // The descriptor still reports the 192 bytes asked for, although only 50 arrived.
    EXPECT_EQ(usbip::ReadIsoDescriptor(&parts.aIsoDescriptors[32]).ulLength, 192u);
}

TEST(UsbIpUrbMappingCompletions, InDataMustBeThereAndNoMoreThanAsked) {
    // ulActual is the count the completion claims and ulCarried the bytes that really follow it.
    // When 18 are claimed and 10 follow, the whole transfer fails with -EPROTO and not even the 10
    // are passed on.
    struct Case {
        const char* pszName;
        uint32_t ulAsked, ulActual, ulCarried;
        int32_t lStatus;
        uint32_t ulSent;
    } aCases[] = {
        {"whole", 18, 18, 18, 0, 18},
        {"short", 255, 34, 34, 0, 34},
        {"more than asked", 8, 18, 18, -EPROTO, 0},
        {"data missing", 18, 18, 10, -EPROTO, 0},
    };
    for (const Case& k : aCases) {
        const CCommand c = Control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, static_cast<uint16_t>(k.ulAsked));
        // An empty model is enough, since a control transfer on endpoint 0 needs neither a
        // configuration nor a pipe.
        CUsbIpDeviceModel model;
        auto a = Build(c, PlanSubmit(c, model), model);
        // In a completion this field holds the count transferred, so it replaces the count asked
        // for. The data is then appended and the packet length brought into line, which leaves the
        // claimed count as the only thing that can disagree.
        PutU32(&a[urb64::TransferBufferLength], k.ulActual);
        a.resize(a.size() + k.ulCarried, 0x12);
        PutU32(&a[urb64::PacketLength], static_cast<uint32_t>(a.size()));
        CRetSubmitParts parts;
        MapCompletion(c, a.data(), static_cast<uint32_t>(a.size()), &parts);
        EXPECT_EQ(parts.result.lStatus, k.lStatus) << k.pszName;
        EXPECT_EQ(parts.result.ulActualLength, k.ulSent) << k.pszName;
        EXPECT_EQ(parts.aSegments.empty(), k.ulSent == 0) << k.pszName;
    }
    CRetSubmitParts parts;
    // The buffer ends before the fields MapCompletion would need, so it has to check the size
    // first and report an error.
    const uint8_t aCut[20] = {};
    MapCompletion(Transfer(0x81, 8), aCut, sizeof aCut, &parts);
    EXPECT_EQ(parts.result.lStatus, -EPROTO) << "a packet shorter than its header";
}

TEST(UsbdStatusErrno, MapsWhatClassDriversActOn) {
    // Several statuses share an errno, so the mapping cannot be turned back. The last row has no
    // errno of its own and falls to -EPROTO.
    struct Case {
        uint32_t ulStatus;
        int32_t lErrno;
    } aCases[] = {
        {USBD_STATUS_SUCCESS, 0},
        {USBD_STATUS_STALL_PID, -EPIPE},
        {USBD_STATUS_ENDPOINT_HALTED, -EPIPE},
        {USBD_STATUS_CANCELED, -ECONNRESET},
        {USBD_STATUS_DEVICE_GONE, -ENODEV},
        {USBD_STATUS_CRC, -EILSEQ},
        {USBD_STATUS_BABBLE_DETECTED, -EOVERFLOW},
        {USBD_STATUS_DATA_OVERRUN, -EOVERFLOW},
        {USBD_STATUS_ERROR_SHORT_TRANSFER, -EREMOTEIO},
        {USBD_STATUS_DEV_NOT_RESPONDING, -ETIME},
        {USBD_STATUS_INVALID_PIPE_HANDLE, -EINVAL},
        {0xC0001234, -EPROTO},
    };
    for (const Case& k : aCases) EXPECT_EQ(UsbdStatusToErrno(k.ulStatus), k.lErrno) << std::hex << k.ulStatus;
}

TEST(UsbIpSpeedGuess, FollowsTheDeviceDescriptor) {
    // Version 3.x means SuperSpeed, where 9 is an exponent for 512 bytes. For version 2.0 the
    // packet size of endpoint 0 decides, because high speed requires 64 there; 8 therefore means
    // full speed.
    EXPECT_EQ(GuessSpeedFromDescriptor(0x0310, 9), UsbDeviceSpeed::Super);
    EXPECT_EQ(GuessSpeedFromDescriptor(0x0300, 9), UsbDeviceSpeed::Super);
    EXPECT_EQ(GuessSpeedFromDescriptor(0x0110, 8), UsbDeviceSpeed::Full);
    EXPECT_EQ(GuessSpeedFromDescriptor(0x0200, 8), UsbDeviceSpeed::Full);
    EXPECT_EQ(GuessSpeedFromDescriptor(0x0200, 64), UsbDeviceSpeed::High);
}

}  // namespace
}  // namespace orvex
