// Descriptors and standard requests of every device kind, through the stub.

#include <set>

#include "sim/devices/SimDeviceFactory.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

// One row of expectations for a device kind. The device class is checked at byte 4 of the device
// descriptor, and the three interface values are checked twice: in the parsed configuration
// descriptor and in the interface entry that comes back from selecting the configuration.
struct KindCase {
    SimDeviceKind eKind;
    uint8_t uchDeviceClass;
    uint8_t uchInterfaceClass, uchInterfaceSubClass, uchInterfaceProtocol;
    // Compared as a whole vector, so order counts as well as content, and its size is the pipe
    // count expected after configuration. Bit 7 of an address marks the IN direction: 0x81 is IN
    // endpoint 1, 0x02 is OUT endpoint 2.
    std::vector<uint8_t> vecEndpoints;  // addresses, in descriptor order
    // Picks the USB version expected in the device descriptor, 0x0200 or 0x0110, and whether a
    // device qualifier is answered or stalled.
    bool bHighSpeed;
};

// Feeds both the parameterized suite and the identity test, which expects sets of exactly five
// values, so a new row means new counts there. Generic has no endpoints and so covers the case of
// zero pipes; Keyboard is the row that is not high-speed.
const KindCase kKinds[] = {
    {SimDeviceKind::Generic, 0x00, 0xFF, 0x00, 0x00, {}, true},
    {SimDeviceKind::Hub, 0x09, 0x09, 0x00, 0x00, {0x81}, true},
    {SimDeviceKind::Loopback, 0xFF, 0xFF, 0x00, 0x00, {0x01, 0x81}, true},
    {SimDeviceKind::Keyboard, 0x00, 0x03, 0x01, 0x01, {0x81}, false},
    {SimDeviceKind::MassStorage, 0x00, 0x08, 0x06, 0x50, {0x81, 0x02}, true},
};

// Runs requests through the stub harness and checks the answers against the row and against the
// model itself. GoogleTest builds a new fixture for each test, so a configuration selected in one
// test does not reach the next.
class UsbDeviceModelTest : public ::testing::TestWithParam<KindCase> {
protected:
    UsbDeviceModelTest() : m_device(CreateSimDevice(GetParam().eKind)), m_stub(m_device) {}

    // Reads one string descriptor and turns its UTF-16LE bytes into text. It asks for 255 bytes,
    // the largest length the one-byte length field can state, so a whole descriptor fits whatever
    // the string.
    std::u16string StringAt(uint8_t uchIndex) {
        const CCompletion c = m_stub.Run(GetDescriptor(1, USB_DT_STRING, uchIndex, USB_LANGID_EN_US, 255));
        EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
        EXPECT_GE(c.vecData.size(), 2u);
        EXPECT_EQ(c.vecData[0], c.vecData.size());
        EXPECT_EQ(c.vecData[1], USB_DT_STRING);
        std::u16string str;
        // The text starts after the length and type bytes. Testing i + 1 keeps both bytes of a
        // pair inside the buffer: a descriptor of 6 bytes gives the pairs at 2 and 4, so two
        // characters.
        for (size_t i = 2; i + 1 < c.vecData.size(); i += 2) str.push_back(static_cast<char16_t>(GetU16(&c.vecData[i])));
        return str;
    }

    // Must stay declared before m_stub: members are initialized in declaration order, and the
    // harness is built from this pointer.
    std::shared_ptr<CUsbDeviceModel> m_device;
    CStubHarness m_stub;
};

// Asks for 64 bytes and expects 18, so the answer ends with the descriptor and is not padded to
// the requested length.
TEST_P(UsbDeviceModelTest, DeviceDescriptorNamesTheKindsIdentity) {
    const CCompletion c = m_stub.Run(GetDescriptor(1, USB_DT_DEVICE, 0, 0, 64));
    ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    // Asserted, not just expected, because the checks below read fixed offsets up to byte 17.
    ASSERT_EQ(c.vecData.size(), 18u);
    EXPECT_EQ(c.ulLength, 18u);
    const UsbDeviceIdentity& id = m_device->Identity();
    EXPECT_EQ(c.vecData[0], 18);
    EXPECT_EQ(c.vecData[1], USB_DT_DEVICE);
    // Multi-byte descriptor fields are little-endian, so 0x0200 arrives as the bytes 0x00, 0x02.
    EXPECT_EQ(GetU16(&c.vecData[2]), GetParam().bHighSpeed ? 0x0200 : 0x0110);
    EXPECT_EQ(c.vecData[4], GetParam().uchDeviceClass);
    EXPECT_EQ(GetU16(&c.vecData[8]), id.usVendorId);
    EXPECT_EQ(GetU16(&c.vecData[10]), id.usProductId);
    EXPECT_EQ(GetU16(&c.vecData[12]), id.usBcdDevice);
    // One configuration, which is why the other tests ask for configuration index 0 alone.
    EXPECT_EQ(c.vecData[17], 1);
    // The string indexes are taken from the descriptor, so this follows the same path as a host
    // and holds however the device numbers its strings.
    EXPECT_EQ(StringAt(c.vecData[14]), id.strManufacturer);
    EXPECT_EQ(StringAt(c.vecData[15]), id.strProduct);
    EXPECT_EQ(StringAt(c.vecData[16]), id.strSerialNumber);
}

TEST_P(UsbDeviceModelTest, StringZeroIsTheLanguageList) {
    const CCompletion c = m_stub.Run(GetDescriptor(1, USB_DT_STRING, 0, 0, 255));
    // Index 0 holds language IDs in place of text: two header bytes plus the single ID 0x0409, low
    // byte first, make the length of 4.
    EXPECT_EQ(c.vecData, (std::vector<uint8_t>{4, USB_DT_STRING, 0x09, 0x04}));
    // An index without a string stalls; it does not come back as an empty descriptor.
    EXPECT_EQ(m_stub.Run(GetDescriptor(2, USB_DT_STRING, 42, USB_LANGID_EN_US, 255)).ulStatus, USBD_STATUS_STALL_PID);
}

// Reads as a host does: the first 9 bytes tell the total length, and the second request asks for
// exactly that much. The result must equal the model's own copy, so the stub neither cuts nor
// changes it.
TEST_P(UsbDeviceModelTest, ConfigurationDescriptorReadInTwoSteps) {
    const CCompletion head = m_stub.Run(GetDescriptor(1, USB_DT_CONFIGURATION, 0, 0, 9));
    ASSERT_EQ(head.vecData.size(), 9u);
    // The total covers the interface and endpoint descriptors that follow the header. One
    // interface with two endpoints and nothing class-specific would give 9 + 9 + 2 * 7 = 32.
    const uint16_t usTotal = GetU16(&head.vecData[2]);
    const CCompletion full = m_stub.Run(GetDescriptor(2, USB_DT_CONFIGURATION, 0, 0, usTotal));
    ASSERT_EQ(full.vecData.size(), usTotal);
    EXPECT_EQ(full.vecData, m_device->ConfigurationDescriptor());
    EXPECT_EQ(full.vecData[4], 1) << "bNumInterfaces";
    const auto vecInterfaces = ParseConfiguration(full.vecData);
    // Stops here if the count is wrong, since element 0 is read next.
    ASSERT_EQ(vecInterfaces.size(), 1u);
    EXPECT_EQ(vecInterfaces[0].uchClass, GetParam().uchInterfaceClass);
    EXPECT_EQ(vecInterfaces[0].uchSubClass, GetParam().uchInterfaceSubClass);
    EXPECT_EQ(vecInterfaces[0].uchProtocol, GetParam().uchInterfaceProtocol);
    std::vector<uint8_t> vecAddresses;
    for (const auto& ep : vecInterfaces[0].vecEndpoints) vecAddresses.push_back(ep.uchAddress);
    EXPECT_EQ(vecAddresses, GetParam().vecEndpoints);
}

// The qualifier describes how a device would act at its other speed, so a device without high
// speed has none to give and has to stall the request.
TEST_P(UsbDeviceModelTest, DeviceQualifierOnlyFromHighSpeedDevices) {
    const CCompletion c = m_stub.Run(GetDescriptor(1, USB_DT_DEVICE_QUALIFIER, 0, 0, 10));
    if (GetParam().bHighSpeed) {
        ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(c.vecData.size(), 10u);
        EXPECT_EQ(c.vecData[1], USB_DT_DEVICE_QUALIFIER);
    } else {
        // A stalled request returns no bytes, so the buffer is checked together with the status.
        EXPECT_EQ(c.ulStatus, USBD_STATUS_STALL_PID);
        EXPECT_TRUE(c.vecData.empty());
    }
}

// Sends the configuration descriptor in a select request and checks what the stub wrote into the
// returned URB: handles for the configuration, interface and pipes, and pipe details taken from
// the descriptor. The last steps confirm that the device model changed state too.
TEST_P(UsbDeviceModelTest, SelectConfigurationFillsHandlesAndPipes) {
    const std::vector<uint8_t> vecConfig = m_device->ConfigurationDescriptor();
    const auto request = SelectConfiguration(7, vecConfig);
    const CCompletion c = m_stub.Run(request);
    ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.ulKind, URB_PACKET_KIND_COMPLETION);
    EXPECT_EQ(c.vecData, vecConfig) << "the descriptor travels back after the URB";
    // The URB keeps the length the caller sent, so the caller can read the filled entries at the
    // offsets it laid out.
    EXPECT_EQ(GetU16(&c.vecPacket[urb64::UrbLength]), GetU16(&request[urb64::UrbLength]));
    // Both halves are tested separately. A handle cut to 32 bits on the way would still be
    // non-zero as a whole, but its high half would be 0.
    const uint64_t ullConfig = GetU64(&c.vecPacket[urb64::ConfigurationHandle]);
    EXPECT_NE(ullConfig >> 32, 0u) << "handles carry a high half";
    EXPECT_NE(ullConfig & 0xFFFFFFFF, 0u);

    // The interface and pipe offsets used from here on count from this entry, not from the start
    // of the packet.
    const uint8_t* pEntry = &c.vecPacket[urb64::FirstInterface];
    EXPECT_EQ(pEntry[urb64::InterfaceClass], GetParam().uchInterfaceClass);
    EXPECT_EQ(pEntry[urb64::InterfaceSubClass], GetParam().uchInterfaceSubClass);
    EXPECT_EQ(pEntry[urb64::InterfaceProtocol], GetParam().uchInterfaceProtocol);
    const uint64_t ullInterface = GetU64(pEntry + urb64::InterfaceHandle);
    EXPECT_NE(ullInterface >> 32, 0u);
    // Checked before the loop, which reads one pipe entry per endpoint. For Generic the count is 0
    // and the loop body does not run.
    ASSERT_EQ(GetU32(pEntry + urb64::InterfaceNumberOfPipes), GetParam().vecEndpoints.size());

    const auto vecEndpoints = ParseConfiguration(vecConfig)[0].vecEndpoints;
    // Seeded with the two handles already read. A set drops duplicates, so Loopback with two pipes
    // must end with 2 + 2 = 4 members; a pipe handle equal to any earlier one would leave 3.
    std::set<uint64_t> setHandles{ullConfig, ullInterface};
    for (size_t i = 0; i < vecEndpoints.size(); ++i) {
        // Pipe entries follow the interface header back to back, in the order of the endpoint
        // descriptors.
        const uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
        EXPECT_EQ(pPipe[urb64::PipeEndpointAddress], vecEndpoints[i].uchAddress);
        EXPECT_EQ(GetU16(pPipe + urb64::PipeMaximumPacketSize), vecEndpoints[i].usMaxPacketSize);
        EXPECT_EQ(pPipe[urb64::PipeInterval], vecEndpoints[i].uchInterval);
        // The low two bits of the endpoint attributes hold the transfer type, 2 for bulk and 3 for
        // interrupt. The mask drops the higher bits, which do not belong to the type.
        EXPECT_EQ(GetU32(pPipe + urb64::PipeType), static_cast<uint32_t>(vecEndpoints[i].uchAttributes & 3));
        EXPECT_EQ(GetU32(pPipe + urb64::PipeMaximumTransferSize), STUB_MAX_TRANSFER_SIZE);
        const uint64_t ullPipe = GetU64(pPipe + urb64::PipeHandle);
        EXPECT_NE(ullPipe >> 32, 0u);
        setHandles.insert(ullPipe);
    }
    EXPECT_EQ(setHandles.size(), 2 + vecEndpoints.size()) << "every handle is distinct";
    EXPECT_EQ(m_device->Configuration(), 1);

    // Asks for the configuration through its own URB function as well, so the value the model
    // reports and the value a driver would read are both covered. The answer is one byte, hence
    // the buffer length of 1.
    auto get = UrbRequest(8, URB_FUNCTION_GET_CONFIGURATION, kUrbBulk);
    PutU32(&get[urb64::TransferBufferLength], 1);
    EXPECT_EQ(m_stub.Run(get).vecData, std::vector<uint8_t>{1});
}

TEST_P(UsbDeviceModelTest, SelectConfigurationWithoutDescriptorUnconfigures) {
    // Configures first, so that the request below has a configuration to undo.
    m_stub.Configure(m_device->ConfigurationDescriptor());
    auto request = UrbRequest(3, URB_FUNCTION_SELECT_CONFIGURATION, 40);
    const CCompletion c = m_stub.Run(request);
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m_device->Configuration(), 0);
}

// The kind's name becomes the test's suffix. GoogleTest wants these suffixes unique and made of
// letters, digits and underscores, so the kind names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, UsbDeviceModelTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(SimDeviceKindName(info.param.eKind)); });

// Collects each identity value into a set, where duplicates collapse, and compares the sizes at
// the end. Each kind is also taken to its name and parsed back.
TEST(SimDeviceFactoryTest, EveryKindHasItsOwnIdentity) {
    std::set<std::pair<uint16_t, uint16_t>> setIds;
    std::set<std::u16string> setSerials, setProducts, setMakers;
    std::set<uint8_t> setPorts;
    for (const auto& kind : kKinds) {
        const auto device = CreateSimDevice(kind.eKind);
        const UsbDeviceIdentity& id = device->Identity();
        EXPECT_EQ(id.eKind, kind.eKind);
        setIds.insert({id.usVendorId, id.usProductId});
        setSerials.insert(id.strSerialNumber);
        setProducts.insert(id.strProduct);
        setMakers.insert(id.strManufacturer);
        setPorts.insert(id.uchDefaultPort);
        // Starts from the zero value, which may itself be a valid kind, so the return value is
        // asserted before the parsed kind is compared.
        SimDeviceKind eParsed{};
        ASSERT_TRUE(ParseSimDeviceKind(SimDeviceKindName(kind.eKind), eParsed));
        EXPECT_EQ(eParsed, kind.eKind);
    }
    EXPECT_EQ(setIds.size(), 5u);
    EXPECT_EQ(setSerials.size(), 5u);
    EXPECT_EQ(setProducts.size(), 5u);
    EXPECT_EQ(setMakers.size(), 5u);
    // Distinct default ports let the machine tests plug several kinds together without naming a
    // port. If two kinds shared one, this set would hold 4.
    EXPECT_EQ(setPorts.size(), 5u);
    SimDeviceKind eParsed{};
    // An unknown name is reported as a failure and does not fall back to some kind.
    EXPECT_FALSE(ParseSimDeviceKind("printer", eParsed));
}

// Checks the options both in the identity and in what a host reads, so an override that stopped at
// the identity would be noticed.
TEST(SimDeviceFactoryTest, OptionsChangeSerialAndPort) {
    SimDeviceOptions options;
    options.strSerialNumber = u"SECOND01";
    options.uchPort = 9;
    const auto device = CreateSimDevice(SimDeviceKind::Loopback, options);
    EXPECT_EQ(device->Identity().strSerialNumber, u"SECOND01");
    EXPECT_EQ(device->Identity().uchDefaultPort, 9);
    CStubHarness stub(device);
    const CCompletion c = stub.Run(GetDescriptor(1, USB_DT_STRING, 3, USB_LANGID_EN_US, 255));
    // Two header bytes plus eight UTF-16 units for SECOND01, 18 bytes in all.
    EXPECT_EQ(c.vecData.size(), 2u + 2 * 8);
}

// ---- Standard requests, on one configured device ----------------------------

struct StandardCase {
    // Becomes the test's suffix, so it must be unique in the table and contain no spaces.
    const char* pszName;
    UsbSetup setup;
    // Chooses between the IN and OUT request builders. It has to agree with bit 7 of the request
    // type in the setup packet: 0x80 goes with true, 0x00 with false.
    bool bIn;
    // Bytes for the data stage of an OUT request; rows with bIn set do not use it.
    std::vector<uint8_t> vecOut;
    uint32_t ulStatus;
    // The exact data expected back, empty for stalls and for OUT requests.
    std::vector<uint8_t> vecIn;
};

class StandardRequestTest : public ::testing::TestWithParam<StandardCase> {};

// The device is configured first because the rows rely on it: GetConfiguration expects 1, and the
// interface and endpoint rows address parts of that configuration.
TEST_P(StandardRequestTest, AnswersOrStalls) {
    const auto device = CreateSimDevice(SimDeviceKind::Loopback);
    CStubHarness stub(device);
    stub.Configure(device->ConfigurationDescriptor());
    const StandardCase& t = GetParam();
    // For IN requests the buffer length is taken from the setup packet, so the two lengths cannot
    // disagree. An OUT row has to keep wLength equal to the size of vecOut itself, as
    // SetDescriptorUnsupported does with 2.
    const CCompletion c = stub.Run(t.bIn ? ControlIn(5, t.setup, t.setup.wLength) : ControlOut(5, t.setup, t.vecOut));
    EXPECT_EQ(c.ulStatus, t.ulStatus);
    EXPECT_EQ(c.vecData, t.vecIn);
}

// Loopback has interface 0 and endpoints 0x01 and 0x81, so interface 3 and endpoint 0x85 are the
// missing ones. ShortDeviceDescriptor asks for 8 bytes and gets the first 8 of 18; its length byte
// still says 18, which is how a host learns the full size.
const StandardCase kStandardCases[] = {
    {"GetStatusDevice", {0x80, USB_REQ_GET_STATUS, 0, 0, 2}, true, {}, USBD_STATUS_SUCCESS, {0, 0}},
    {"GetStatusInterface", {0x81, USB_REQ_GET_STATUS, 0, 0, 2}, true, {}, USBD_STATUS_SUCCESS, {0, 0}},
    {"GetStatusMissingInterface", {0x81, USB_REQ_GET_STATUS, 0, 3, 2}, true, {}, USBD_STATUS_STALL_PID, {}},
    {"GetStatusEndpoint", {0x82, USB_REQ_GET_STATUS, 0, 0x81, 2}, true, {}, USBD_STATUS_SUCCESS, {0, 0}},
    {"GetStatusMissingEndpoint", {0x82, USB_REQ_GET_STATUS, 0, 0x85, 2}, true, {}, USBD_STATUS_STALL_PID, {}},
    {"GetConfiguration", {0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, true, {}, USBD_STATUS_SUCCESS, {1}},
    {"GetInterface", {0x81, USB_REQ_GET_INTERFACE, 0, 0, 1}, true, {}, USBD_STATUS_SUCCESS, {0}},
    {"SetInterfaceAltZero", {0x01, USB_REQ_SET_INTERFACE, 0, 0, 0}, false, {}, USBD_STATUS_SUCCESS, {}},
    {"SetInterfaceMissingAlt", {0x01, USB_REQ_SET_INTERFACE, 1, 0, 0}, false, {}, USBD_STATUS_STALL_PID, {}},
    {"SetConfigurationUnknownValue", {0x00, USB_REQ_SET_CONFIGURATION, 5, 0, 0}, false, {}, USBD_STATUS_STALL_PID, {}},
    {"RemoteWakeup", {0x00, USB_REQ_SET_FEATURE, USB_FEATURE_DEVICE_REMOTE_WAKEUP, 0, 0}, false, {}, USBD_STATUS_SUCCESS, {}},
    {"TestModeUnsupported", {0x00, USB_REQ_SET_FEATURE, 2, 0, 0}, false, {}, USBD_STATUS_STALL_PID, {}},
    {"SetDescriptorUnsupported", {0x00, USB_REQ_SET_DESCRIPTOR, 0x0100, 0, 2}, false, {1, 2}, USBD_STATUS_STALL_PID, {}},
    {"SynchFrameUnsupported", {0x82, USB_REQ_SYNCH_FRAME, 0, 0x81, 2}, true, {}, USBD_STATUS_STALL_PID, {}},
    {"UnknownVendorRequest", {0xC0, 0x33, 0, 0, 4}, true, {}, USBD_STATUS_STALL_PID, {}},
    {"ShortDeviceDescriptor", {0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 8}, true, {}, USBD_STATUS_SUCCESS,
     {18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64}},
};

INSTANTIATE_TEST_SUITE_P(Requests, StandardRequestTest, ::testing::ValuesIn(kStandardCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Halts the IN endpoint by control request, then clears it in two ways, by pipe handle and by
// endpoint address. Both routes must end in the same device state, read with IsHalted().
TEST(StandardRequestTest, EndpointHaltSetReportedAndCleared) {
    const auto device = CreateSimDevice(SimDeviceKind::Loopback);
    CStubHarness stub(device);
    const auto pipes = stub.Configure(device->ConfigurationDescriptor());
    const UsbSetup halt{0x02, USB_REQ_SET_FEATURE, USB_FEATURE_ENDPOINT_HALT, 0x81, 0};
    EXPECT_EQ(stub.Run(ControlOut(1, halt, {})).ulStatus, USBD_STATUS_SUCCESS);
    // Bit 0 of the two-byte endpoint status is the halt flag, so a halted endpoint answers 1, 0.
    EXPECT_EQ(stub.Run(ControlIn(2, {0x82, USB_REQ_GET_STATUS, 0, 0x81, 2}, 2)).vecData, (std::vector<uint8_t>{1, 0}));
    // Without the halt this read would stay pending, since nothing has been written to the
    // loopback yet.
    EXPECT_EQ(stub.Run(BulkIn(3, pipes.at(0x81), 64)).ulStatus, USBD_STATUS_STALL_PID);

    // Through the URB the class drivers use for it.
    auto reset = UrbRequest(4, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 32);
    // This URB names the pipe by the handle from configuration, while the control requests around
    // it name the endpoint by address.
    PutU64(&reset[urb64::PipeRequestHandle], pipes.at(0x81));
    EXPECT_EQ(stub.Run(reset).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(device->IsHalted(0x81));

    // Halted again, so that the second way of clearing has something to clear.
    EXPECT_EQ(stub.Run(ControlOut(5, halt, {})).ulStatus, USBD_STATUS_SUCCESS);
    auto clear = UrbRequest(6, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, kUrbControl);
    PutU16(&clear[urb64::FeatureSelector], USB_FEATURE_ENDPOINT_HALT);
    PutU16(&clear[urb64::FeatureIndex], 0x81);
    EXPECT_EQ(stub.Run(clear).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(device->IsHalted(0x81));
}

// Selecting the interface again must hand out new pipe handles and retire the old ones. The test
// keeps the old IN handle, selects the interface, then tries both handles.
TEST(SelectInterfaceTest, ReplacesThePipesOfTheInterface) {
    const auto device = CreateSimDevice(SimDeviceKind::Loopback);
    CStubHarness stub(device);
    const CCompletion config = stub.Run(SelectConfiguration(1, device->ConfigurationDescriptor()));
    const uint64_t ullConfig = GetU64(&config.vecPacket[urb64::ConfigurationHandle]);
    // The OUT endpoint 0x01 comes first in the descriptor, so the IN pipe is the second entry, one
    // PipeInfoSize further on.
    const uint64_t ullOldIn = GetU64(&config.vecPacket[urb64::FirstInterface + urb64::InterfacePipes + urb64::PipeInfoSize + urb64::PipeHandle]);

    // Room for the interface header and both pipes. The entry states this length itself, and the
    // stub needs the space to write the pipe details back.
    constexpr uint32_t kEntry = urb64::InterfaceHeaderSize + 2 * urb64::PipeInfoSize;
    auto request = UrbRequest(2, URB_FUNCTION_SELECT_INTERFACE, 32 + kEntry);
    PutU64(&request[urb64::SelectInterfaceConfigurationHandle], ullConfig);
    PutU16(&request[urb64::SelectInterfaceInterface + urb64::InterfaceLength], kEntry);
    const CCompletion c = stub.Run(request);
    ASSERT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    const uint8_t* pEntry = &c.vecPacket[urb64::SelectInterfaceInterface];
    ASSERT_EQ(GetU32(pEntry + urb64::InterfaceNumberOfPipes), 2u);
    const uint8_t* pIn = pEntry + urb64::InterfacePipes + urb64::PipeInfoSize;
    EXPECT_EQ(pIn[urb64::PipeEndpointAddress], 0x81);
    const uint64_t ullNewIn = GetU64(pIn + urb64::PipeHandle);
    EXPECT_NE(ullNewIn, ullOldIn);
    EXPECT_NE(ullNewIn >> 32, 0u);
    EXPECT_EQ(stub.Run(BulkIn(3, ullOldIn, 8)).ulStatus, USBD_STATUS_INVALID_PIPE_HANDLE) << "the old pipe is gone";
    // Uses Write() because no completion is due yet: the loopback has no data, so the read is
    // accepted and stays pending.
    ASSERT_EQ(stub.Write(BulkIn(4, ullNewIn, 8)), ERROR_SUCCESS);
    EXPECT_EQ(stub.PacketSize(), 0u) << "the new pipe works (and waits for data)";

    // A copy of the request that just worked with its configuration handle off by one, so the
    // handle is what gets it refused.
    auto wrongConfig = request;
    PutU64(&wrongConfig[urb64::RequestId], 5);
    PutU64(&wrongConfig[urb64::SelectInterfaceConfigurationHandle], ullConfig + 1);
    EXPECT_EQ(stub.Run(wrongConfig).ulStatus, USBD_STATUS_INVALID_PARAMETER);
    // The opposite case: the right handle, but an entry with room for one pipe where the interface
    // has two.
    auto tooSmall = UrbRequest(6, URB_FUNCTION_SELECT_INTERFACE, 32 + urb64::InterfaceHeaderSize + urb64::PipeInfoSize);
    PutU64(&tooSmall[urb64::SelectInterfaceConfigurationHandle], ullConfig);
    PutU16(&tooSmall[urb64::SelectInterfaceInterface + urb64::InterfaceLength], urb64::InterfaceHeaderSize + urb64::PipeInfoSize);
    EXPECT_EQ(stub.Run(tooSmall).ulStatus, USBD_STATUS_INVALID_PARAMETER) << "no room for both pipes";
}

// Address 12 is taken while the device is unconfigured; the two refusals that follow have
// different causes.
TEST(StandardRequestTest, SetAddressOnlyWhileUnconfigured) {
    const auto device = CreateSimDevice(SimDeviceKind::Generic);
    CStubHarness stub(device);
    EXPECT_EQ(stub.Run(ControlOut(1, {0x00, USB_REQ_SET_ADDRESS, 12, 0, 0}, {})).ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device->Address(), 12);
    // USB addresses have seven bits, so 127 is the highest and 200 must stall.
    EXPECT_EQ(stub.Run(ControlOut(2, {0x00, USB_REQ_SET_ADDRESS, 200, 0, 0}, {})).ulStatus, USBD_STATUS_STALL_PID);
    stub.Configure(device->ConfigurationDescriptor());
    // 13 is in range, so this stall comes from the device being configured.
    EXPECT_EQ(stub.Run(ControlOut(3, {0x00, USB_REQ_SET_ADDRESS, 13, 0, 0}, {})).ulStatus, USBD_STATUS_STALL_PID);
}

}  // namespace
}  // namespace orvex::sim::test
