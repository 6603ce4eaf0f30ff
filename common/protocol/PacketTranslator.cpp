/*
 * Converts URB packets between the 64-bit and 32-bit layouts, where pointers and handles differ in
 * width and shift the fields behind them. The URB's function code picks a family, whose tables
 * tell which fields to move, how the URB varies in size and what follows it. A conversion measures
 * and checks the input, computes the output size, allocates, writes the packet header and rewrites
 * the URB. Handles cut to 32 bits are remembered in a list under a mutex, so a later conversion to
 * 64 bits by the same translator can find the full value again.
 */
#include "common/protocol/PacketTranslator.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/UrbLayout.h"

namespace orvex {

namespace {

constexpr uint32_t LOG_TRACE_LEVEL = LOG_TRANSLATE | LOG_INFO;                // 0x204
constexpr uint32_t LOG_FAILURE_LEVEL = LOG_TRANSLATE | LOG_INFO | LOG_ERROR;  // 0x206

// Where the parts of a URB packet sit in one of the two layouts.
struct SLayout {
    // Selects the direction: when it is set in the output layout, pointers are widened and the URB
    // Length grows by the difference; otherwise they are cut and it shrinks.
    bool b64;
    uint32_t ulHeaderSize;  // the URB starts here
    // Measure demands this much before it reads the length word or the URB's Length and Function,
    // so it must cover all three.
    uint32_t ulMinPacketSize;
    // From here to ulSelectedInterface the offsets count from the first byte of the packet, not
    // from the URB.
    uint32_t ulUsbdDeviceHandle;
    uint32_t ulUsbdFlags;
    uint32_t ulTransferBufferLength;
    uint32_t ulIsochNumberOfPackets;
    uint32_t ulIsochPackets;
    uint32_t ulFirstInterface;     // SELECT_CONFIGURATION
    uint32_t ulSelectedInterface;  // SELECT_INTERFACE
    // Within an interface entry and a pipe entry.
    uint32_t ulInterfaceHeaderSize;
    // This and ulInterfaceNumberOfPipes count from the start of the interface entry, while
    // ulPipeHandle and the offsets after it count from the start of one pipe entry.
    uint32_t ulInterfaceHandle;
    uint32_t ulInterfaceNumberOfPipes;
    // The stride of the pipe array: pipe i starts at ulInterfaceHeaderSize + i * ulPipeSize within
    // its interface entry.
    uint32_t ulPipeSize;
    uint32_t ulPipeHandle;
    uint32_t ulPipeMaximumTransferSize;
    uint32_t ulPipeFlags;
};

// Both layouts are needed whatever the direction, because Measure takes the growth of interface
// entries and pipes from the pair.
constexpr SLayout kLayout64{
    .b64 = true,
    .ulHeaderSize = URB_PACKET_HEADER64_SIZE,
    .ulMinPacketSize = urb64::MinPacketSize,
    .ulUsbdDeviceHandle = urb64::UsbdDeviceHandle,
    .ulUsbdFlags = urb64::UsbdFlags,
    .ulTransferBufferLength = urb64::TransferBufferLength,
    .ulIsochNumberOfPackets = urb64::IsochNumberOfPackets,
    .ulIsochPackets = urb64::IsochPackets,
    .ulFirstInterface = urb64::FirstInterface,
    .ulSelectedInterface = urb64::SelectInterfaceInterface,
    .ulInterfaceHeaderSize = urb64::InterfaceHeaderSize,
    .ulInterfaceHandle = urb64::InterfaceHandle,
    .ulInterfaceNumberOfPipes = urb64::InterfaceNumberOfPipes,
    .ulPipeSize = urb64::PipeInfoSize,
    .ulPipeHandle = urb64::PipeHandle,
    .ulPipeMaximumTransferSize = urb64::PipeMaximumTransferSize,
    .ulPipeFlags = urb64::PipeFlags,
};

constexpr SLayout kLayout32{
    .b64 = false,
    .ulHeaderSize = URB_PACKET_HEADER32_SIZE,
    .ulMinPacketSize = urb32::MinPacketSize,
    .ulUsbdDeviceHandle = urb32::UsbdDeviceHandle,
    .ulUsbdFlags = urb32::UsbdFlags,
    .ulTransferBufferLength = urb32::TransferBufferLength,
    .ulIsochNumberOfPackets = urb32::IsochNumberOfPackets,
    .ulIsochPackets = urb32::IsochPackets,
    .ulFirstInterface = urb32::FirstInterface,
    .ulSelectedInterface = urb32::SelectInterfaceInterface,
    .ulInterfaceHeaderSize = urb32::InterfaceHeaderSize,
    .ulInterfaceHandle = urb32::InterfaceHandle,
    .ulInterfaceNumberOfPipes = urb32::InterfaceNumberOfPipes,
    .ulPipeSize = urb32::PipeInfoSize,
    .ulPipeHandle = urb32::PipeHandle,
    .ulPipeMaximumTransferSize = urb32::PipeMaximumTransferSize,
    .ulPipeFlags = urb32::PipeFlags,
};

// One body field: copied (uchWidth bytes), or a pointer/handle (uchWidth 0)
// that is narrowed (and kept) on the way to 32 bits and widened (or restored)
// on the way to 64 bits.
struct SField {
    uint16_t usOffset32;  // packet offsets
    uint16_t usOffset64;
    // A 0 here means 4 bytes in the 32-bit packet and 8 in the 64-bit one.
    uint8_t uchWidth;
    // Matters only when narrowing: the full value goes to KeepHandle before its upper half is
    // dropped.
    bool bKeep;
    // Matters only when widening: RestoreHandle looks for a kept value with the same low half
    // before falling back to zero-extension.
    bool bRestore;
};

// For values of the same width in both layouts, which move as raw bytes even when their offset
// changes.
constexpr SField Copied(uint32_t ulOffset32, uint32_t ulOffset64, uint8_t uchWidth) {
    return {static_cast<uint16_t>(ulOffset32), static_cast<uint16_t>(ulOffset64), uchWidth, false, false};
}
// Neither kept nor restored: 0xFFFFFA8012345678 goes to 32 bits as 0x12345678, and widening that
// gives 0x0000000012345678.
constexpr SField Pointer(uint32_t ulOffset32, uint32_t ulOffset64) {
    return {static_cast<uint16_t>(ulOffset32), static_cast<uint16_t>(ulOffset64), 0, false, false};
}
// Narrowing records the handle for later packets, while widening this same field merely
// zero-extends it.
constexpr SField KeptHandle(uint32_t ulOffset32, uint32_t ulOffset64) {
    return {static_cast<uint16_t>(ulOffset32), static_cast<uint16_t>(ulOffset64), 0, true, false};
}
// For a handle obtained by an earlier selection: the 32-bit value becomes the full handle again if
// one with that low half was kept.
constexpr SField RestoredHandle(uint32_t ulOffset32, uint32_t ulOffset64) {
    return {static_cast<uint16_t>(ulOffset32), static_cast<uint16_t>(ulOffset64), 0, false, true};
}
// Recorded on the way to 32 bits and looked up on the way to 64, so narrowing a SELECT_INTERFACE
// also makes its configuration handle known.
constexpr SField KeptRestoredHandle(uint32_t ulOffset32, uint32_t ulOffset64) {
    return {static_cast<uint16_t>(ulOffset32), static_cast<uint16_t>(ulOffset64), 0, true, true};
}

// Fields not listed stay zero: UrbLink, the host controller area, reserved words.
constexpr SField kSelectConfigurationFields[] = {
    Pointer(urb32::ConfigurationDescriptor, urb64::ConfigurationDescriptor),
    KeptHandle(urb32::ConfigurationHandle, urb64::ConfigurationHandle),
};
// The interface entry is not listed, because its number of pipes varies; MoveInterface converts
// it.
constexpr SField kSelectInterfaceFields[] = {
    KeptRestoredHandle(urb32::SelectInterfaceConfigurationHandle, urb64::SelectInterfaceConfigurationHandle),
};
// The full pipe handle can be found only if MoveInterface recorded it earlier, when a
// SELECT_CONFIGURATION or SELECT_INTERFACE was narrowed.
constexpr SField kPipeRequestFields[] = {
    RestoredHandle(urb32::PipeRequestHandle, urb64::PipeRequestHandle),
    Copied(urb32::PipeRequestReserved, urb64::PipeRequestReserved, 4),
};
constexpr SField kGetFrameLengthFields[] = {
    Copied(urb32::FrameLength, urb64::FrameLength, 4),
    Copied(urb32::FrameLengthFrameNumber, urb64::FrameLengthFrameNumber, 4),
};
// Shared by SET_FRAME_LENGTH and GET_CURRENT_FRAME_NUMBER, so both rely on their single word
// sitting at the FrameLengthDelta offset.
constexpr SField kFrameWordFields[] = {
    Copied(urb32::FrameLengthDelta, urb64::FrameLengthDelta, 4),
};
// The setup packet moves as eight raw bytes, so the values inside it keep their byte order.
constexpr SField kControlTransferFields[] = {
    RestoredHandle(urb32::TransferPipeHandle, urb64::TransferPipeHandle),
    Copied(urb32::TransferFlags, urb64::TransferFlags, 4),
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::SetupPacket, urb64::SetupPacket, 8),
};
constexpr SField kBulkFields[] = {
    RestoredHandle(urb32::TransferPipeHandle, urb64::TransferPipeHandle),
    Copied(urb32::TransferFlags, urb64::TransferFlags, 4),
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
};
// Covers the fixed part only. The packet descriptors behind it are as many as NumberOfPackets
// says, and RewriteUrb copies them separately.
constexpr SField kIsochFields[] = {
    RestoredHandle(urb32::TransferPipeHandle, urb64::TransferPipeHandle),
    Copied(urb32::TransferFlags, urb64::TransferFlags, 4),
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::IsochStartFrame, urb64::IsochStartFrame, 4),
    Copied(urb32::IsochNumberOfPackets, urb64::IsochNumberOfPackets, 4),
    Copied(urb32::IsochErrorCount, urb64::IsochErrorCount, 4),
};
// The plain control transfer plus its ControlTimeout word; kFamilies gives both the same URB
// sizes.
constexpr SField kControlTransferExFields[] = {
    RestoredHandle(urb32::TransferPipeHandle, urb64::TransferPipeHandle),
    Copied(urb32::TransferFlags, urb64::TransferFlags, 4),
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::ControlTimeout, urb64::ControlTimeout, 4),
    Copied(urb32::SetupPacket, urb64::SetupPacket, 8),
};
// Holds no handle to look up: the buffer pointers are merely cut or zero-extended.
constexpr SField kDescriptorFields[] = {
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::DescriptorIndex, urb64::DescriptorIndex, 1),
    Copied(urb32::DescriptorType, urb64::DescriptorType, 1),
    Copied(urb32::DescriptorLanguageId, urb64::DescriptorLanguageId, 2),
};
// No buffer fields are moved here and the family has ETail::None to match, so bytes behind such a
// URB come out as zeros.
constexpr SField kFeatureFields[] = {
    Copied(urb32::FeatureSelector, urb64::FeatureSelector, 2),
    Copied(urb32::FeatureIndex, urb64::FeatureIndex, 2),
};
// Also used by GET_INTERFACE, which therefore relies on its 2-byte index having the same offset.
constexpr SField kStatusFields[] = {
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::StatusIndex, urb64::StatusIndex, 2),
};
// Serves the class requests as well as the vendor ones, so a change here affects both groups.
constexpr SField kVendorFields[] = {
    Copied(urb32::TransferFlags, urb64::TransferFlags, 4),
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
    Copied(urb32::VendorRequestTypeReservedBits, urb64::VendorRequestTypeReservedBits, 1),
    Copied(urb32::VendorRequest, urb64::VendorRequest, 1),
    Copied(urb32::VendorValue, urb64::VendorValue, 2),
    Copied(urb32::VendorIndex, urb64::VendorIndex, 2),
};
constexpr SField kGetConfigurationFields[] = {
    Copied(urb32::TransferBufferLength, urb64::TransferBufferLength, 4),
    Pointer(urb32::TransferBuffer, urb64::TransferBuffer),
    Pointer(urb32::TransferBufferMDL, urb64::TransferBufferMDL),
};

// Tells which variable part follows the fixed fields. Fixed and Isoch keep the family's plain size
// difference; the other two add to it for their interfaces or pipes.
enum class EShape : uint8_t { Fixed, SelectConfiguration, SelectInterface, Isoch };
// What follows the URB in the converted packet.
enum class ETail : uint8_t { None, Whole, TransferBuffer };

// Holds what Measure and RewriteUrb need to treat all functions with the same URB body alike.
struct SFamily {
    const SField* pFields;
    uint8_t nFields;
    // The smallest URB of the family in each layout; their difference is the
    // family's fixed size difference d.
    uint16_t usUrbSize32;
    // Must not be smaller than usUrbSize32, which FieldsFitTheirUrb enforces, so that their
    // unsigned difference cannot wrap.
    uint16_t usUrbSize64;
    EShape eShape;
    ETail eTail;
};

// The field count is deduced from the array, so a field added to a table is picked up with no
// number to update.
template <size_t N>
constexpr SFamily Family(const SField (&aFields)[N], uint32_t ulUrbSize32, uint32_t ulUrbSize64,
                         EShape eShape, ETail eTail) {
    return {aFields, static_cast<uint8_t>(N), static_cast<uint16_t>(ulUrbSize32),
            static_cast<uint16_t>(ulUrbSize64), eShape, eTail};
}
// With no fields the copy loop does nothing. Such a URB gets a recomputed Length and carries over
// Function, Status, device handle and flags; any body bytes come out as zeros.
constexpr SFamily HeaderOnly(uint32_t ulUrbSize32, uint32_t ulUrbSize64) {
    return {nullptr, 0, static_cast<uint16_t>(ulUrbSize32), static_cast<uint16_t>(ulUrbSize64), EShape::Fixed,
            ETail::None};
}

// The values are indexes into kFamilies, so both lists must keep the same order. The assertions
// below check each family by itself and would not notice two swapped rows.
enum EFamily : uint8_t {
    F_SelectConfiguration,
    F_SelectInterface,
    F_PipeRequest,
    F_FrameLengthControl,
    F_GetFrameLength,
    F_FrameWord,
    F_ControlTransfer,
    F_Bulk,
    F_Isoch,
    F_ControlTransferEx,
    F_Descriptor,
    F_Feature,
    F_Status,
    F_Vendor,
    F_GetConfiguration,
    F_Unknown,
};

// SELECT_CONFIGURATION is the one family whose trailing bytes are carried over whole. Families
// with ETail::TransferBuffer copy as many as TransferBufferLength says, and for the others the
// tail keeps its size but is zeroed.
constexpr SFamily kFamilies[] = {
    Family(kSelectConfigurationFields, urb32::SelectConfigurationUrbSize, urb64::SelectConfigurationUrbSize,
           EShape::SelectConfiguration, ETail::Whole),
    Family(kSelectInterfaceFields, urb32::SelectInterfaceUrbSize, urb64::SelectInterfaceUrbSize,
           EShape::SelectInterface, ETail::None),
    Family(kPipeRequestFields, urb32::PipeRequestUrbSize, urb64::PipeRequestUrbSize, EShape::Fixed, ETail::None),
    HeaderOnly(urb32::FrameLengthControlUrbSize, urb64::FrameLengthControlUrbSize),
    Family(kGetFrameLengthFields, urb32::GetFrameLengthUrbSize, urb64::GetFrameLengthUrbSize, EShape::Fixed,
           ETail::None),
    Family(kFrameWordFields, urb32::SetFrameLengthUrbSize, urb64::SetFrameLengthUrbSize, EShape::Fixed,
           ETail::None),
    Family(kControlTransferFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    Family(kBulkFields, urb32::BulkOrInterruptTransferUrbSize, urb64::BulkOrInterruptTransferUrbSize,
           EShape::Fixed, ETail::TransferBuffer),
    Family(kIsochFields, urb32::IsochTransferUrbSize, urb64::IsochTransferUrbSize, EShape::Isoch,
           ETail::TransferBuffer),
    Family(kControlTransferExFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    Family(kDescriptorFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    Family(kFeatureFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed, ETail::None),
    Family(kStatusFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    Family(kVendorFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    Family(kGetConfigurationFields, urb32::ControlRequestUrbSize, urb64::ControlRequestUrbSize, EShape::Fixed,
           ETail::TransferBuffer),
    // d is 0, so a URB Length must be valid in both layouts: at least the
    // 64-bit URB header, or the widened packet could not hold its own header.
    HeaderOnly(urb64::UrbHeaderSize, urb64::UrbHeaderSize),
};

// Every field of a family lies inside its smallest URB in both layouts, so a
// URB that passed the size checks can be read and written field by field.
constexpr bool FieldsFitTheirUrb(const SFamily& family) {
    for (size_t i = 0; i < family.nFields; ++i) {
        const SField& f = family.pFields[i];
        // A width of 0 counts as 4 bytes here and 8 bytes below, matching what MoveHandle reads
        // and writes.
        const uint32_t ulWidth32 = f.uchWidth ? f.uchWidth : 4;
        const uint32_t ulWidth64 = f.uchWidth ? f.uchWidth : 8;
        // The lower bound keeps a field off everything before the URB body, which is written
        // separately. The upper bound keeps it within the length that Measure demands.
        if (f.usOffset32 < urb32::Body || f.usOffset32 + ulWidth32 > URB_PACKET_HEADER32_SIZE + family.usUrbSize32)
            return false;
        if (f.usOffset64 < urb64::Body || f.usOffset64 + ulWidth64 > URB_PACKET_HEADER64_SIZE + family.usUrbSize64)
            return false;
    }
    // Measure subtracts the two sizes as unsigned numbers, so the 64-bit one must not be the
    // smaller.
    return family.usUrbSize64 >= family.usUrbSize32;
}
constexpr bool AllFieldsFit() {
    for (const SFamily& family : kFamilies)
        if (!FieldsFitTheirUrb(family)) return false;
    return true;
}
// Checked at compile time, so RewriteUrb needs no bounds check per field at run time.
static_assert(AllFieldsFit());
// The smallest URB ends exactly where the first interface entry begins, so once the minimum length
// is checked, ulUrbEnd - ulPos in WalkInterfaces starts at 0 or more and cannot wrap.
static_assert(URB_PACKET_HEADER32_SIZE + urb32::SelectConfigurationUrbSize == urb32::FirstInterface);
static_assert(URB_PACKET_HEADER64_SIZE + urb64::SelectConfigurationUrbSize == urb64::FirstInterface);
// Here the smallest URB includes the interface header, so Measure may read the entry's Length and
// NumberOfPipes before it looks at the room left.
static_assert(urb32::SelectInterfaceInterface + urb32::InterfaceHeaderSize ==
              URB_PACKET_HEADER32_SIZE + urb32::SelectInterfaceUrbSize);
static_assert(urb64::SelectInterfaceInterface + urb64::InterfaceHeaderSize ==
              URB_PACKET_HEADER64_SIZE + urb64::SelectInterfaceUrbSize);
// The descriptors start right behind the smallest URB, so a request with NumberOfPackets 0 needs
// no room beyond it.
static_assert(URB_PACKET_HEADER32_SIZE + urb32::IsochTransferUrbSize == urb32::IsochPackets);
static_assert(URB_PACKET_HEADER64_SIZE + urb64::IsochTransferUrbSize == urb64::IsochPackets);

struct SFunction {
    const char* pszName;  // null: not a function this translator knows
    EFamily eFamily;
};

// Indexed by function code, so unused codes need a row too, with a null name. A row left out would
// shift the functions after it to the wrong family.
constexpr SFunction kFunctions[] = {
    {"URB_FUNCTION_SELECT_CONFIGURATION", F_SelectConfiguration},           // 0x00
    {"URB_FUNCTION_SELECT_INTERFACE", F_SelectInterface},                   // 0x01
    {"URB_FUNCTION_ABORT_PIPE", F_PipeRequest},                             // 0x02
    {"URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL", F_FrameLengthControl},       // 0x03
    {"URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL", F_FrameLengthControl},    // 0x04
    {"URB_FUNCTION_GET_FRAME_LENGTH", F_GetFrameLength},                    // 0x05
    {"URB_FUNCTION_SET_FRAME_LENGTH", F_FrameWord},                         // 0x06
    {"URB_FUNCTION_GET_CURRENT_FRAME_NUMBER", F_FrameWord},                 // 0x07
    {"URB_FUNCTION_CONTROL_TRANSFER", F_ControlTransfer},                   // 0x08
    {"URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER", F_Bulk},                    // 0x09
    {"URB_FUNCTION_ISOCH_TRANSFER", F_Isoch},                               // 0x0A
    {"URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE", F_Descriptor},              // 0x0B
    {"URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE", F_Descriptor},                // 0x0C
    {"URB_FUNCTION_SET_FEATURE_TO_DEVICE", F_Feature},                      // 0x0D
    {"URB_FUNCTION_SET_FEATURE_TO_INTERFACE", F_Feature},                   // 0x0E
    {"URB_FUNCTION_SET_FEATURE_TO_ENDPOINT", F_Feature},                    // 0x0F
    {"URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE", F_Feature},                    // 0x10
    {"URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE", F_Feature},                 // 0x11
    {"URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT", F_Feature},                  // 0x12
    {"URB_FUNCTION_GET_STATUS_FROM_DEVICE", F_Status},                      // 0x13
    {"URB_FUNCTION_GET_STATUS_FROM_INTERFACE", F_Status},                   // 0x14
    {"URB_FUNCTION_GET_STATUS_FROM_ENDPOINT", F_Status},                    // 0x15
    {nullptr, F_Unknown},                                                   // 0x16
    {"URB_FUNCTION_VENDOR_DEVICE", F_Vendor},                               // 0x17
    {"URB_FUNCTION_VENDOR_INTERFACE", F_Vendor},                            // 0x18
    {"URB_FUNCTION_VENDOR_ENDPOINT", F_Vendor},                             // 0x19
    {"URB_FUNCTION_CLASS_DEVICE", F_Vendor},                                // 0x1A
    {"URB_FUNCTION_CLASS_INTERFACE", F_Vendor},                             // 0x1B
    {"URB_FUNCTION_CLASS_ENDPOINT", F_Vendor},                              // 0x1C
    {nullptr, F_Unknown},                                                   // 0x1D
    {"URB_FUNCTION_RESET_PIPE", F_PipeRequest},                             // 0x1E
    {"URB_FUNCTION_CLASS_OTHER", F_Vendor},                                 // 0x1F
    {"URB_FUNCTION_VENDOR_OTHER", F_Vendor},                                // 0x20
    {"URB_FUNCTION_GET_STATUS_FROM_OTHER", F_Status},                       // 0x21
    {"URB_FUNCTION_CLEAR_FEATURE_TO_OTHER", F_Feature},                     // 0x22
    {"URB_FUNCTION_SET_FEATURE_TO_OTHER", F_Feature},                       // 0x23
    {"URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT", F_Descriptor},            // 0x24
    {"URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT", F_Descriptor},              // 0x25
    {"URB_FUNCTION_GET_CONFIGURATION", F_GetConfiguration},                 // 0x26
    {"URB_FUNCTION_GET_INTERFACE", F_Status},                               // 0x27
    {"URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE", F_Descriptor},           // 0x28
    {"URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE", F_Descriptor},             // 0x29
    {nullptr, F_Unknown},                                                   // 0x2A
    {nullptr, F_Unknown},                                                   // 0x2B
    {nullptr, F_Unknown},                                                   // 0x2C
    {nullptr, F_Unknown},                                                   // 0x2D
    {nullptr, F_Unknown},                                                   // 0x2E
    {nullptr, F_Unknown},                                                   // 0x2F
    {nullptr, F_Unknown},                                                   // 0x30
    {nullptr, F_Unknown},                                                   // 0x31
    {"URB_FUNCTION_CONTROL_TRANSFER_EX", F_ControlTransferEx},              // 0x32
};
// Catches a missing or surplus row: codes 0x00 to 0x32 make 51 rows. It does not catch rows in the
// wrong order.
static_assert(std::size(kFunctions) == URB_FUNCTION_CONTROL_TRANSFER_EX + 1);

// Gives a family for any code: 0x16 reaches F_Unknown through its row, 0x33 and above through the
// range check. Both are then converted as a bare URB header.
const SFamily& FamilyOf(uint16_t usFunction) {
    return kFamilies[usFunction < std::size(kFunctions) ? kFunctions[usFunction].eFamily : F_Unknown];
}

void TraceFunction(uint16_t usFunction) {
    // The range test must come first, since the code is used as an index right after it.
    if (usFunction < std::size(kFunctions) && kFunctions[usFunction].pszName)
        LogMessage(LOG_TRACE_LEVEL, "%s", kFunctions[usFunction].pszName);
    else
        LogMessage(LOG_TRACE_LEVEL, "Unknown URB : %X", usFunction);
}

// Computed in 64 bits because the pipe count can come straight from a packet: 0x20000000 pipes of
// 24 bytes are 0x300000000 bytes, which 32 bits would wrap to 0, so the entry would pass for a
// bare header.
uint64_t InterfaceEntrySize(const SLayout& layout, uint64_t ullPipes) {
    return layout.ulInterfaceHeaderSize + ullPipes * layout.ulPipeSize;
}

// What a valid input packet holds, found by Measure.
struct SShape {
    // Points into the constant kFamilies, so it needs no owner. The struct as a whole is
    // meaningful only after Measure has returned true.
    const SFamily* pFamily;
    uint32_t ulPacketLength;  // the packet's own length word
    // The input URB's Length, read from a 16-bit word and so at most 0xFFFF.
    uint32_t ulUrbLength;
    // The same amount for both directions; ConvertedUrbLength adds it when widening and subtracts
    // it when narrowing.
    uint32_t ulDelta;         // 64-bit URB Length minus 32-bit URB Length
    uint32_t ulPipes;         // SELECT_INTERFACE: NumberOfPipes, derived when 0
    uint32_t ulIsochPackets;  // ISOCH_TRANSFER: NumberOfPackets
};

// Calls onEntry(entry offset, its NumberOfPipes) for each interface entry of a
// SELECT_CONFIGURATION URB. False when an entry's Length runs past the URB or
// cannot hold its pipes; an entry Length of 0 ends the list (an unconfiguring
// request leaves its one entry zero).
template <class FOnEntry>
bool WalkInterfaces(const SLayout& layout, const uint8_t* pPacket, uint32_t ulUrbEnd, FOnEntry&& onEntry) {
    uint32_t ulPos = layout.ulFirstInterface;
    // ulPos does not pass ulUrbEnd, so the subtraction cannot wrap. If fewer bytes are left than
    // an interface header takes, the list ends without an error.
    while (ulUrbEnd - ulPos >= layout.ulInterfaceHeaderSize) {
        const uint32_t ulEntryLength = GetU16(pPacket + ulPos);
        if (ulEntryLength == 0) break;
        const uint32_t ulPipes = GetU32(pPacket + ulPos + layout.ulInterfaceNumberOfPipes);
        // The Length may exceed what the pipes need, and the surplus counts as padding. Demanding
        // at least the computed size also guarantees that each step moves forward, so the loop
        // ends.
        if (ulEntryLength > ulUrbEnd - ulPos || ulEntryLength < InterfaceEntrySize(layout, ulPipes)) return false;
        onEntry(ulPos, ulPipes);
        ulPos += ulEntryLength;
    }
    return true;
}

// Checks that the packet holds everything its URB claims; nothing outside
// [0, own length word) is read, and the length word must fit ulLength.
bool Measure(const SLayout& layout, const uint8_t* pPacket, uint32_t ulLength, SShape& shape) {
    // The order of the checks matters: first the caller's length, so that the length word can be
    // read, then the length word, then the URB inside it.
    if (!pPacket || ulLength < layout.ulMinPacketSize) return false;
    shape.ulPacketLength = GetU32(pPacket);
    // A length word below ulLength is accepted and the bytes after it are ignored: with ulLength
    // 200 and a word of 150, the packet is 150 bytes long.
    if (shape.ulPacketLength < layout.ulMinPacketSize || shape.ulPacketLength > ulLength) return false;

    shape.ulUrbLength = GetU16(pPacket + layout.ulHeaderSize);
    // Function directly follows the 2-byte Length. An unknown code is not refused here; it gets
    // the F_Unknown family.
    shape.pFamily = &FamilyOf(GetU16(pPacket + layout.ulHeaderSize + 2));
    const SFamily& family = *shape.pFamily;
    const uint32_t ulUrbEnd = layout.ulHeaderSize + shape.ulUrbLength;
    // The minimum depends on the input layout, since the same function can need a longer URB in 64
    // bits. Passing this test means that the fields in the family's table lie inside the URB.
    if (shape.ulUrbLength < (layout.b64 ? family.usUrbSize64 : family.usUrbSize32) ||
        ulUrbEnd > shape.ulPacketLength)
        return false;
    shape.ulDelta = family.usUrbSize64 - family.usUrbSize32;
    shape.ulPipes = 0;
    shape.ulIsochPackets = 0;

    switch (family.eShape) {
    case EShape::Fixed:
        return true;
    case EShape::SelectConfiguration: {
        // Each entry adds what its header and pipes grow by. In the Windows structures an
        // interface header takes 16 bytes in 32-bit form and 24 in 64-bit form, a pipe 20 and 24,
        // so an entry with two pipes takes 56 or 72 and adds 16.
        uint64_t ullDelta = shape.ulDelta;
        if (!WalkInterfaces(layout, pPacket, ulUrbEnd, [&](uint32_t, uint32_t ulPipes) {
                ullDelta += InterfaceEntrySize(kLayout64, ulPipes) - InterfaceEntrySize(kLayout32, ulPipes);
            }))
            return false;
        // Bounded by the URB Length: each entry adds less than its own size.
        shape.ulDelta = static_cast<uint32_t>(ullDelta);
        return true;
    }
    case EShape::SelectInterface: {
        const uint8_t* pEntry = pPacket + layout.ulSelectedInterface;
        // Cannot wrap, because the smallest URB of this family already holds the interface header.
        const uint32_t ulRoom = ulUrbEnd - layout.ulSelectedInterface;
        const uint32_t ulEntryLength = GetU16(pEntry);
        uint64_t ullPipes = GetU32(pEntry + layout.ulInterfaceNumberOfPipes);
        // A count of 0 is filled in from the entry's Length: a 64-bit entry of 72 bytes with a
        // 24-byte header and 24-byte pipes gives (72 - 24) / 24 = 2. If the Length is shorter than
        // a header, the count stays 0.
        if (ullPipes == 0 && ulEntryLength >= layout.ulInterfaceHeaderSize)
            ullPipes = (ulEntryLength - layout.ulInterfaceHeaderSize) / layout.ulPipeSize;
        // The pipes are measured against the room left in the URB and not, as in WalkInterfaces,
        // against the entry's own Length. Both reads and writes in MoveInterface go by the pipe
        // count, so that is the number that must fit.
        if (ulEntryLength > ulRoom || InterfaceEntrySize(layout, ullPipes) > ulRoom) return false;
        // Loses nothing, as this many pipes were just shown to fit into a URB of at most 0xFFFF
        // bytes.
        shape.ulPipes = static_cast<uint32_t>(ullPipes);
        // The growth of the one interface header is already in the family's difference, so only
        // the pipes are added, 4 bytes apiece in the Windows structures.
        shape.ulDelta += shape.ulPipes * (kLayout64.ulPipeSize - kLayout32.ulPipeSize);
        return true;
    }
    case EShape::Isoch: {
        const uint64_t ullPackets = GetU32(pPacket + layout.ulIsochNumberOfPackets);
        // Multiplied in 64 bits, so a huge packet count cannot wrap and slip past the test.
        // ulDelta stays unchanged, because a descriptor has the same size in both layouts.
        if (layout.ulIsochPackets + ullPackets * ISOCH_PACKET_DESCRIPTOR_SIZE > ulUrbEnd) return false;
        shape.ulIsochPackets = static_cast<uint32_t>(ullPackets);
        return true;
    }
    }
    // Reached only if eShape held a value that has no case above.
    return false;
}

// Returns 64 bits so that a result too large for the 16-bit Length field is still visible to
// ConvertedSize.
uint64_t ConvertedUrbLength(const SLayout& out, const SShape& shape) {
    // Narrowing cannot underflow: a valid 64-bit URB is at least d long.
    return out.b64 ? uint64_t{shape.ulUrbLength} + shape.ulDelta : uint64_t{shape.ulUrbLength} - shape.ulDelta;
}

// Header, converted URB and the input's bytes after its URB: exactly what the
// writers below fill. 0 when the URB Length or packet length would not fit.
uint32_t ConvertedSize(const SLayout& in, const SLayout& out, const SShape& shape) {
    const uint64_t ullUrbLength = ConvertedUrbLength(out, shape);
    // Only widening can end here: a Length of 0xFFF8 that grows by 16 becomes 0x10008, which its
    // 16-bit field cannot hold, so the packet is refused rather than given a cut Length.
    if (ullUrbLength > 0xFFFF) return 0;
    // Cannot fall below 0, as Measure has checked that the URB ends within the packet.
    const uint64_t ullTail = shape.ulPacketLength - in.ulHeaderSize - shape.ulUrbLength;
    // The tail counts in full even for families whose tail RewriteUrb does not copy; those bytes
    // are then zeros in the output.
    const uint64_t ullSize = out.ulHeaderSize + ullUrbLength + ullTail;
    // 0 can stand for failure because a valid result holds at least a packet header.
    return ullSize > UINT32_MAX ? 0 : static_cast<uint32_t>(ullSize);
}

// Used for the device handle, which is neither recorded nor looked up: narrowing drops its upper
// half and widening fills that half with zeros.
void MovePointer(const SLayout& out, const uint8_t* pFrom, uint8_t* pTo) {
    if (out.b64)
        PutU64(pTo, GetU32(pFrom));
    else
        PutU32(pTo, static_cast<uint32_t>(GetU64(pFrom)));
}

// The callables give this free function access to the translator's handle list without knowing the
// class. Widening calls at most restore, narrowing at most keep.
template <class FKeep, class FRestore>
void MoveHandle(const SLayout& out, const uint8_t* pFrom, uint8_t* pTo, bool bKeep, bool bRestore, FKeep& keep,
                FRestore& restore) {
    if (out.b64) {
        const uint32_t ulHandle = GetU32(pFrom);
        PutU64(pTo, bRestore ? restore(ulHandle) : ulHandle);
    } else {
        const uint64_t ullHandle = GetU64(pFrom);
        // Must get the value before it is cut, since the 32-bit output has no place for the upper
        // half.
        if (bKeep) keep(ullHandle);
        PutU32(pTo, static_cast<uint32_t>(ullHandle));
    }
}

// Rewrites one interface entry and its pipes with the output's strides. It checks nothing itself:
// Measure must have shown that ulPipes pipes lie inside the input, and the output must have been
// sized from the same count.
template <class FKeep, class FRestore>
void MoveInterface(const SLayout& in, const SLayout& out, const uint8_t* pInEntry, uint8_t* pOutEntry,
                   uint32_t ulPipes, FKeep& keep, FRestore& restore) {
    // Fits: the entry lies inside a converted URB whose Length fits 16 bits.
    PutU16(pOutEntry, static_cast<uint16_t>(InterfaceEntrySize(out, ulPipes)));
    // InterfaceNumber, AlternateSetting, Class, SubClass, Protocol, Reserved.
    std::memcpy(pOutEntry + 2, pInEntry + 2, 6);
    // Recorded on the way to 32 bits but not looked up on the way to 64, so a widened entry gets
    // its handle zero-extended. The same holds for the pipe handles below.
    MoveHandle(out, pInEntry + in.ulInterfaceHandle, pOutEntry + out.ulInterfaceHandle, true, false, keep, restore);
    // Writes the count that the loop uses. For SELECT_INTERFACE it may have been derived from the
    // entry's Length, so it can differ from a 0 in the input.
    PutU32(pOutEntry + out.ulInterfaceNumberOfPipes, ulPipes);
    for (uint32_t i = 0; i < ulPipes; ++i) {
        const uint8_t* pInPipe = pInEntry + in.ulInterfaceHeaderSize + i * in.ulPipeSize;
        uint8_t* pOutPipe = pOutEntry + out.ulInterfaceHeaderSize + i * out.ulPipeSize;
        // MaximumPacketSize, EndpointAddress, Interval, PipeType.
        std::memcpy(pOutPipe, pInPipe, 8);
        MoveHandle(out, pInPipe + in.ulPipeHandle, pOutPipe + out.ulPipeHandle, true, false, keep, restore);
        // These two words lie behind the handle, whose width shifts them, so they cannot join the
        // 8-byte copy above.
        std::memcpy(pOutPipe + out.ulPipeMaximumTransferSize, pInPipe + in.ulPipeMaximumTransferSize, 4);
        std::memcpy(pOutPipe + out.ulPipeFlags, pInPipe + in.ulPipeFlags, 4);
    }
}

// Does the work for both directions, which differ only in the layouts passed as in and out. It
// fills the output from the URB onwards; the packet header before it is left to WriteHeader32 or
// WriteHeader64.
template <class FKeep, class FRestore>
bool RewriteUrb(const SLayout& in, const SLayout& out, const uint8_t* pIn, uint32_t ulInLength, uint8_t* pOut,
                uint32_t ulOutLength, FKeep&& keep, FRestore&& restore) {
    if (!pIn || !pOut) return false;
    SShape shape;
    // Measures again even when the caller has done so already, so that this function does not
    // depend on its caller's checks.
    if (!Measure(in, pIn, ulInLength, shape)) return false;
    const uint32_t ulSize = ConvertedSize(in, out, shape);
    // A larger output buffer is allowed, and its bytes past ulSize are left untouched.
    if (ulSize == 0 || ulSize > ulOutLength) return false;
    const auto ulOutUrbLength = static_cast<uint32_t>(ConvertedUrbLength(out, shape));
    const uint32_t ulInUrbEnd = in.ulHeaderSize + shape.ulUrbLength;
    const uint32_t ulOutUrbEnd = out.ulHeaderSize + ulOutUrbLength;
    // Needed because AllocatePacket returns uninitialised memory: reserved words, unlisted fields,
    // padding and tail bytes that are not copied must come out as zeros.
    std::memset(pOut + out.ulHeaderSize, 0, ulSize - out.ulHeaderSize);

    // URB header: Length, then Function and Status side by side in both layouts.
    PutU16(pOut + out.ulHeaderSize, static_cast<uint16_t>(ulOutUrbLength));
    std::memcpy(pOut + out.ulHeaderSize + 2, pIn + in.ulHeaderSize + 2, 6);
    // The handle changes width and so moves the flags behind it, which is why the flags are copied
    // on their own.
    MovePointer(out, pIn + in.ulUsbdDeviceHandle, pOut + out.ulUsbdDeviceHandle);
    std::memcpy(pOut + out.ulUsbdFlags, pIn + in.ulUsbdFlags, 4);

    const SFamily& family = *shape.pFamily;
    for (size_t i = 0; i < family.nFields; ++i) {
        const SField& field = family.pFields[i];
        // One table row holds the offsets for both layouts, so the same table serves both
        // directions.
        const uint8_t* pFrom = pIn + (in.b64 ? field.usOffset64 : field.usOffset32);
        uint8_t* pTo = pOut + (out.b64 ? field.usOffset64 : field.usOffset32);
        if (field.uchWidth)
            std::memcpy(pTo, pFrom, field.uchWidth);
        else
            MoveHandle(out, pFrom, pTo, field.bKeep, field.bRestore, keep, restore);
    }

    switch (family.eShape) {
    case EShape::Fixed:
        break;
    case EShape::SelectConfiguration: {
        // Converted entries lie back to back, each as long as its pipes need.
        uint32_t ulOutPos = out.ulFirstInterface;
        // The result is not checked, because Measure has already walked the same entries within
        // the same limits. Padding inside input entries is not reproduced in place: the URB Length
        // still counts it, so it turns into zeros behind the last converted entry.
        WalkInterfaces(in, pIn, ulInUrbEnd, [&](uint32_t ulInPos, uint32_t ulPipes) {
            MoveInterface(in, out, pIn + ulInPos, pOut + ulOutPos, ulPipes, keep, restore);
            ulOutPos += static_cast<uint32_t>(InterfaceEntrySize(out, ulPipes));
        });
        break;
    }
    case EShape::SelectInterface:
        // Takes the pipe count from Measure rather than from the entry, where it may be 0.
        MoveInterface(in, out, pIn + in.ulSelectedInterface, pOut + out.ulSelectedInterface, shape.ulPipes, keep,
                      restore);
        break;
    case EShape::Isoch:
        // A descriptor looks the same in both layouts, so the whole array moves as one block; just
        // its offset in the packet differs.
        std::memcpy(pOut + out.ulIsochPackets, pIn + in.ulIsochPackets,
                    size_t{shape.ulIsochPackets} * ISOCH_PACKET_DESCRIPTOR_SIZE);
        break;
    }

    // The bytes the packet holds after its URB; 0 when the URB fills the packet.
    const uint32_t ulTail = shape.ulPacketLength - ulInUrbEnd;
    switch (family.eTail) {
    case ETail::None:
        break;
    case ETail::Whole:
        std::memcpy(pOut + ulOutUrbEnd, pIn + ulInUrbEnd, ulTail);
        break;
    case ETail::TransferBuffer: {
        // Requests for IN data carry none, so a longer TransferBufferLength is no error.
        const uint32_t ulTransferLength = GetU32(pIn + in.ulTransferBufferLength);
        // With a transfer length of 512 and 512 bytes behind the URB all are copied; with 512 and
        // none there, nothing is. If the tail is longer than the transfer length, the rest of it
        // stays zero.
        if (ulTransferLength <= ulTail) std::memcpy(pOut + ulOutUrbEnd, pIn + ulInUrbEnd, ulTransferLength);
        break;
    }
    }
    return true;
}

// RequestId and WordC lose their upper halves here, and unlike the handles they are not recorded
// anywhere. The length word is the converted size, not the input's.
void WriteHeader32(const uint8_t* pX64, uint8_t* pX32, uint32_t ulSize) {
    PutU32(pX32 + urb32::PacketLength, ulSize);
    PutU32(pX32 + urb32::RequestId, static_cast<uint32_t>(GetU64(pX64 + urb64::RequestId)));
    std::memcpy(pX32 + urb32::WordA, pX64 + urb64::WordA, 4);
    PutU32(pX32 + urb32::WordC, static_cast<uint32_t>(GetU64(pX64 + urb64::WordC)));
}

// RequestId and WordC are zero-extended, so after a round trip their upper halves are zero
// whatever they were before.
void WriteHeader64(const uint8_t* pX32, uint8_t* pX64, uint32_t ulSize) {
    PutU32(pX64 + urb64::PacketLength, ulSize);
    PutU64(pX64 + urb64::RequestId, GetU32(pX32 + urb32::RequestId));
    std::memcpy(pX64 + urb64::WordA, pX32 + urb32::WordA, 4);
    // Not taken from the 32-bit header. It must be set here, because the buffer starts
    // uninitialised and RewriteUrb clears it only from the URB onwards.
    PutU32(pX64 + urb64::WordB, 0);
    PutU64(pX64 + urb64::WordC, GetU32(pX32 + urb32::WordC));
}

// Turns a failed allocation into null, so that the callers can log it and report a failed
// conversion instead of letting the exception through.
std::unique_ptr<uint8_t[]> AllocatePacket(uint32_t ulSize) {
    try {
        // Every byte is written by the header writer and RewriteUrb.
        return std::make_unique_for_overwrite<uint8_t[]>(ulSize);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

CPacketTranslator::CPacketTranslator() {
    LogMessage(LOG_TRACE_LEVEL, "CPacketTranslator::CPacketTranslator Detected WIN64 Platform");
}

// Returns a new buffer that the caller owns, or null on failure. *pulConvertedLength is written
// only on success, so after a null result it still holds its old value.
std::unique_ptr<uint8_t[]> CPacketTranslator::ConvertTo32bit(const uint8_t* pPacket, uint32_t ulLength,
                                                             uint32_t* pulConvertedLength) {
    if (!pPacket || ulLength == 0 || !pulConvertedLength) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo32bit Failed! Invalid Input Data");
        return nullptr;
    }
    SShape shape;
    // Must succeed before the function code is traced below: until then the packet may be too
    // short to hold one.
    if (!Measure(kLayout64, pPacket, ulLength, shape)) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo32bit Failed! Inadequate input packet size");
        return nullptr;
    }
    TraceFunction(GetU16(pPacket + urb64::UrbFunction));

    const uint32_t ulx32PacketSize = ConvertedSize(kLayout64, kLayout32, shape);
    // Narrowing makes the URB smaller or leaves it equal, so for a measured packet this check
    // mainly keeps the two directions alike.
    if (ulx32PacketSize == 0) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo32bit GetX32PacketSize Failed!");
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> pX32 = AllocatePacket(ulx32PacketSize);
    if (!pX32) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo32bit malloc(ulx32PacketSize=%d) Failed!",
                   ulx32PacketSize);
        return nullptr;
    }
    WriteHeader32(pPacket, pX32.get(), ulx32PacketSize);
    // Also records the handles it narrows, so this call changes what later conversions to 64 bits
    // can restore.
    if (!TranslateUrbTo32Bit(pPacket, ulLength, pX32.get(), ulx32PacketSize)) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo32bit TranslateUrbTo32Bit Failed!");
        return nullptr;
    }
    *pulConvertedLength = ulx32PacketSize;
    return pX32;
}

// Mirrors ConvertTo32bit, with the same ownership and the same rule for *pulConvertedLength. On
// this path the handle list is read and not extended.
std::unique_ptr<uint8_t[]> CPacketTranslator::ConvertTo64bit(const uint8_t* pPacket, uint32_t ulLength,
                                                             uint32_t* pulConvertedLength) {
    if (!pPacket || ulLength == 0 || !pulConvertedLength) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo64bit Failed! Invalid Input Data");
        return nullptr;
    }
    SShape shape;
    if (!Measure(kLayout32, pPacket, ulLength, shape)) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo64bit Failed! Inadequate input packet size");
        return nullptr;
    }
    TraceFunction(GetU16(pPacket + urb32::UrbFunction));

    const uint32_t ulx64PacketSize = ConvertedSize(kLayout32, kLayout64, shape);
    // Reached by a well-formed packet when its widened URB would be longer than 0xFFFF bytes.
    if (ulx64PacketSize == 0) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo64bit GetX64PacketSize Failed!");
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> pX64 = AllocatePacket(ulx64PacketSize);
    if (!pX64) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo64bit malloc(ulx64PacketSize) Failed!");
        return nullptr;
    }
    WriteHeader64(pPacket, pX64.get(), ulx64PacketSize);
    if (!TranslateUrbTo64Bit(pPacket, ulLength, pX64.get(), ulx64PacketSize)) {
        LogMessage(LOG_FAILURE_LEVEL, "CPacketTranslator::ConvertTo64bit TranslateUrbTo64Bit Failed!");
        return nullptr;
    }
    *pulConvertedLength = ulx64PacketSize;
    return pX64;
}

// Computes the size without converting, so no handle is recorded. A result of 0 covers a packet
// that fails the checks as well as a size that does not fit.
uint32_t CPacketTranslator::GetX32PacketSize(const uint8_t* pX64Packet, uint32_t ulLength) const {
    SShape shape;
    return Measure(kLayout64, pX64Packet, ulLength, shape) ? ConvertedSize(kLayout64, kLayout32, shape) : 0;
}

// For the same input this is the length that ConvertTo64bit reports on success.
uint32_t CPacketTranslator::GetX64PacketSize(const uint8_t* pX32Packet, uint32_t ulLength) const {
    SShape shape;
    return Measure(kLayout32, pX32Packet, ulLength, shape) ? ConvertedSize(kLayout32, kLayout64, shape) : 0;
}

// Needs an output buffer of at least GetX32PacketSize bytes and leaves the packet header in it
// unwritten. Both callables are passed because the template is shared, but narrowing uses only the
// keeping one.
bool CPacketTranslator::TranslateUrbTo32Bit(const uint8_t* pX64Packet, uint32_t ulX64Length, uint8_t* pX32Packet,
                                            uint32_t ulX32Length) {
    return RewriteUrb(
        kLayout64, kLayout32, pX64Packet, ulX64Length, pX32Packet, ulX32Length,
        [this](uint64_t ullHandle) { KeepHandle(ullHandle); },
        [this](uint32_t ulHandle) { return RestoreHandle(ulHandle); });
}

// Widening uses only the restoring callable, so a handle comes back whole only if this translator
// narrowed it earlier.
bool CPacketTranslator::TranslateUrbTo64Bit(const uint8_t* pX32Packet, uint32_t ulX32Length, uint8_t* pX64Packet,
                                            uint32_t ulX64Length) {
    return RewriteUrb(
        kLayout32, kLayout64, pX32Packet, ulX32Length, pX64Packet, ulX64Length,
        [this](uint64_t ullHandle) { KeepHandle(ullHandle); },
        [this](uint32_t ulHandle) { return RestoreHandle(ulHandle); });
}

// From here on a 32-bit handle is merely zero-extended, until its full value has been narrowed
// again.
void CPacketTranslator::ResetHandles() {
    std::lock_guard lock(m_mutexHandles);
    m_vecHandles.clear();
}

// Counts distinct values, since KeepHandle skips repeats.
size_t CPacketTranslator::GetHandleCount() const {
    std::lock_guard lock(m_mutexHandles);
    return m_vecHandles.size();
}

// Appends at the end, so the list keeps the order in which values were first seen, which
// RestoreHandle depends on. The lock covers both search and insertion, so two threads cannot add
// the same value twice.
void CPacketTranslator::KeepHandle(uint64_t ullHandle) {
    std::lock_guard lock(m_mutexHandles);
    // A repeated value could never be found ahead of its first entry; skipping
    // it keeps repeated selections from growing the list.
    if (std::find(m_vecHandles.begin(), m_vecHandles.end(), ullHandle) != m_vecHandles.end()) return;
    try {
        m_vecHandles.push_back(ullHandle);
    } catch (const std::bad_alloc&) {
        // Left out: the handle is then zero-extended when it comes back.
    }
}

uint64_t CPacketTranslator::RestoreHandle(uint32_t ulHandle) const {
    // A null handle stays null, even if some kept handle has zero low bits.
    if (ulHandle == 0) return 0;
    std::lock_guard lock(m_mutexHandles);
    // The oldest match wins: once 0xFFFFFA8011112220 and then 0xFFFFFA8111112220 have been kept,
    // 0x11112220 gives the first of them.
    for (const uint64_t ullHandle : m_vecHandles)
        if (static_cast<uint32_t>(ullHandle) == ulHandle) return ullHandle;
    // No kept value has this low half, so the handle is returned with a zero upper half.
    return ulHandle;
}

}  // namespace orvex
