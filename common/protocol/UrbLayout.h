#pragma once
// URB packets as the stub driver and the virtual bus exchange them: a packet
// header followed by a USB request block in the platform's published 64-bit
// (or 32-bit) layout, then data. Offsets are from the start of the URB packet.

#include <cstdint>

namespace orvex {

// ---- Packet headers --------------------------------------------------------
constexpr uint32_t URB_PACKET_HEADER64_SIZE = 28;
constexpr uint32_t URB_PACKET_HEADER32_SIZE = 16;

namespace urb64 {
constexpr uint32_t PacketLength = 0;  // 4
constexpr uint32_t RequestId = 4;     // 8
constexpr uint32_t WordA = 12;        // 4
constexpr uint32_t WordB = 16;        // 4
constexpr uint32_t WordC = 20;        // 8
}  // namespace urb64

namespace urb32 {
constexpr uint32_t PacketLength = 0;  // 4
constexpr uint32_t RequestId = 4;     // 4
constexpr uint32_t WordA = 8;         // 4
constexpr uint32_t WordC = 12;        // 4
}  // namespace urb32

// Driver word A: what the packet is (the drivers' own convention).
constexpr uint32_t URB_PACKET_KIND_REQUEST = 0;     // bus -> stub
constexpr uint32_t URB_PACKET_KIND_COMPLETION = 1;  // stub -> bus
constexpr uint32_t URB_PACKET_KIND_CANCEL = 2;      // bus -> stub: cancel ulRequestId
// bus -> stub: the device's speed. The query is a packet header and a URB
// header (52 bytes, URB Length 24, function 0); its completion (kind 1, same
// ulRequestId) has UrbStatus success and a u32 UsbDeviceSpeed after the URB.
// A stub that does not know the kind completes it with an error status and
// nothing after the URB, or refuses the write; the bus then guesses from the
// device descriptor.
constexpr uint32_t URB_PACKET_KIND_SPEED_QUERY = 3;
constexpr uint32_t URB_SPEED_QUERY_SIZE = 52;
constexpr uint32_t URB_SPEED_COMPLETION_SIZE = 56;

// Device speeds as the Linux kernel numbers them (enum usb_device_speed).
enum class UsbDeviceSpeed : uint32_t {
    Unknown = 0,
    Low = 1,        // 1.5 Mbit/s
    Full = 2,       // 12 Mbit/s
    High = 3,       // 480 Mbit/s
    Wireless = 4,
    Super = 5,      // 5 Gbit/s
    SuperPlus = 6,  // 10 Gbit/s and more
};

// ---- URB header and bodies, 64-bit layout (URB at 28, body at 52) ----------
namespace urb64 {
constexpr uint32_t Urb = 28;
constexpr uint32_t UrbLength = 28;         // 2
constexpr uint32_t UrbFunction = 30;       // 2
constexpr uint32_t UrbStatus = 32;         // 4
constexpr uint32_t UsbdDeviceHandle = 36;  // 8
constexpr uint32_t UsbdFlags = 44;         // 4
constexpr uint32_t Body = 52;
constexpr uint32_t UrbHeaderSize = 24;
constexpr uint32_t MinPacketSize = 52;  // packet header + URB header

// SELECT_CONFIGURATION
constexpr uint32_t ConfigurationDescriptor = 52;  // 8
constexpr uint32_t ConfigurationHandle = 60;      // 8
constexpr uint32_t FirstInterface = 68;
// SELECT_INTERFACE
constexpr uint32_t SelectInterfaceConfigurationHandle = 52;  // 8
constexpr uint32_t SelectInterfaceInterface = 60;

// Interface entry (offsets within the entry): 24 + 24 x pipes
constexpr uint32_t InterfaceLength = 0;            // 2
constexpr uint32_t InterfaceNumber = 2;            // 1
constexpr uint32_t InterfaceAlternateSetting = 3;  // 1
constexpr uint32_t InterfaceClass = 4;             // 1
constexpr uint32_t InterfaceSubClass = 5;          // 1
constexpr uint32_t InterfaceProtocol = 6;          // 1
constexpr uint32_t InterfaceReserved = 7;          // 1
constexpr uint32_t InterfaceHandle = 8;            // 8
constexpr uint32_t InterfaceNumberOfPipes = 16;    // 4
constexpr uint32_t InterfacePipes = 24;
constexpr uint32_t InterfaceHeaderSize = 24;
// Pipe entry (offsets within the pipe): 24 bytes
constexpr uint32_t PipeMaximumPacketSize = 0;   // 2
constexpr uint32_t PipeEndpointAddress = 2;     // 1
constexpr uint32_t PipeInterval = 3;            // 1
constexpr uint32_t PipeType = 4;                // 4
constexpr uint32_t PipeHandle = 8;              // 8
constexpr uint32_t PipeMaximumTransferSize = 16;  // 4
constexpr uint32_t PipeFlags = 20;              // 4
constexpr uint32_t PipeInfoSize = 24;

// ABORT_PIPE, RESET_PIPE (SYNC_RESET_PIPE_AND_CLEAR_STALL)
constexpr uint32_t PipeRequestHandle = 52;  // 8
constexpr uint32_t PipeRequestReserved = 60;  // 4

// Frame functions
constexpr uint32_t FrameLength = 52;         // 4: GET_FRAME_LENGTH
constexpr uint32_t FrameLengthFrameNumber = 56;  // 4: GET_FRAME_LENGTH
constexpr uint32_t FrameLengthDelta = 52;    // 4: SET_FRAME_LENGTH
constexpr uint32_t CurrentFrameNumber = 52;  // 4: GET_CURRENT_FRAME_NUMBER

// Transfers and control requests
constexpr uint32_t TransferPipeHandle = 52;          // 8
constexpr uint32_t TransferFlags = 60;               // 4
constexpr uint32_t TransferBufferLength = 64;        // 4
constexpr uint32_t TransferBuffer = 68;              // 8
constexpr uint32_t TransferBufferMDL = 76;           // 8
constexpr uint32_t UrbLink = 84;                     // 8 (Timeout, 4, in CONTROL_TRANSFER_EX)
constexpr uint32_t ControlTimeout = 84;              // 4: CONTROL_TRANSFER_EX
constexpr uint32_t HcaArea = 92;                     // 64
constexpr uint32_t TransferSpecific = 156;
constexpr uint32_t SetupPacket = 156;                // 8: CONTROL_TRANSFER(_EX)
constexpr uint32_t DescriptorIndex = 158;            // 1
constexpr uint32_t DescriptorType = 159;             // 1
constexpr uint32_t DescriptorLanguageId = 160;       // 2
constexpr uint32_t FeatureSelector = 158;            // 2
constexpr uint32_t FeatureIndex = 160;               // 2
constexpr uint32_t StatusIndex = 160;                // 2
constexpr uint32_t VendorRequestTypeReservedBits = 156;  // 1
constexpr uint32_t VendorRequest = 157;              // 1
constexpr uint32_t VendorValue = 158;                // 2
constexpr uint32_t VendorIndex = 160;                // 2
constexpr uint32_t IsochStartFrame = 156;            // 4
constexpr uint32_t IsochNumberOfPackets = 160;       // 4
constexpr uint32_t IsochErrorCount = 164;            // 4
constexpr uint32_t IsochPackets = 168;               // 12 each
constexpr uint32_t GetInterfaceInterface = 160;      // 2: GET_INTERFACE

// Smallest URB Length of each function (its structure's size); the URB of
// SELECT_CONFIGURATION grows by its interface entries, SELECT_INTERFACE by
// its pipes, ISOCH_TRANSFER by its packet descriptors.
constexpr uint32_t SelectConfigurationUrbSize = 40;
constexpr uint32_t SelectInterfaceUrbSize = 56;
constexpr uint32_t PipeRequestUrbSize = 40;
constexpr uint32_t FrameLengthControlUrbSize = 24;
constexpr uint32_t GetFrameLengthUrbSize = 32;
constexpr uint32_t SetFrameLengthUrbSize = 32;
constexpr uint32_t GetCurrentFrameNumberUrbSize = 32;
constexpr uint32_t BulkOrInterruptTransferUrbSize = 128;
constexpr uint32_t IsochTransferUrbSize = 140;
// CONTROL_TRANSFER(_EX) and every descriptor, feature, status, vendor, class
// and configuration/interface request.
constexpr uint32_t ControlRequestUrbSize = 136;
}  // namespace urb64

// ---- 32-bit layout (URB at 16, body at 32) ---------------------------------
namespace urb32 {
constexpr uint32_t Urb = 16;
constexpr uint32_t UrbLength = 16;
constexpr uint32_t UrbFunction = 18;
constexpr uint32_t UrbStatus = 20;
constexpr uint32_t UsbdDeviceHandle = 24;  // 4
constexpr uint32_t UsbdFlags = 28;
constexpr uint32_t Body = 32;
constexpr uint32_t UrbHeaderSize = 16;
constexpr uint32_t MinPacketSize = 32;  // packet header + URB header

constexpr uint32_t ConfigurationDescriptor = 32;  // 4
constexpr uint32_t ConfigurationHandle = 36;      // 4
constexpr uint32_t FirstInterface = 40;
constexpr uint32_t SelectInterfaceConfigurationHandle = 32;
constexpr uint32_t SelectInterfaceInterface = 36;

constexpr uint32_t InterfaceLength = 0;
constexpr uint32_t InterfaceNumber = 2;
constexpr uint32_t InterfaceAlternateSetting = 3;
constexpr uint32_t InterfaceClass = 4;
constexpr uint32_t InterfaceSubClass = 5;
constexpr uint32_t InterfaceProtocol = 6;
constexpr uint32_t InterfaceReserved = 7;
constexpr uint32_t InterfaceHandle = 8;          // 4
constexpr uint32_t InterfaceNumberOfPipes = 12;  // 4
constexpr uint32_t InterfacePipes = 16;
constexpr uint32_t InterfaceHeaderSize = 16;
constexpr uint32_t PipeMaximumPacketSize = 0;
constexpr uint32_t PipeEndpointAddress = 2;
constexpr uint32_t PipeInterval = 3;
constexpr uint32_t PipeType = 4;
constexpr uint32_t PipeHandle = 8;                // 4
constexpr uint32_t PipeMaximumTransferSize = 12;  // 4
constexpr uint32_t PipeFlags = 16;                // 4
constexpr uint32_t PipeInfoSize = 20;

constexpr uint32_t PipeRequestHandle = 32;
constexpr uint32_t PipeRequestReserved = 36;

constexpr uint32_t FrameLength = 32;
constexpr uint32_t FrameLengthFrameNumber = 36;
constexpr uint32_t FrameLengthDelta = 32;
constexpr uint32_t CurrentFrameNumber = 32;

constexpr uint32_t TransferPipeHandle = 32;
constexpr uint32_t TransferFlags = 36;
constexpr uint32_t TransferBufferLength = 40;
constexpr uint32_t TransferBuffer = 44;
constexpr uint32_t TransferBufferMDL = 48;
constexpr uint32_t UrbLink = 52;
constexpr uint32_t ControlTimeout = 52;
constexpr uint32_t HcaArea = 56;  // 32
constexpr uint32_t TransferSpecific = 88;
constexpr uint32_t SetupPacket = 88;
constexpr uint32_t DescriptorIndex = 90;
constexpr uint32_t DescriptorType = 91;
constexpr uint32_t DescriptorLanguageId = 92;
constexpr uint32_t FeatureSelector = 90;
constexpr uint32_t FeatureIndex = 92;
constexpr uint32_t StatusIndex = 92;
constexpr uint32_t VendorRequestTypeReservedBits = 88;
constexpr uint32_t VendorRequest = 89;
constexpr uint32_t VendorValue = 90;
constexpr uint32_t VendorIndex = 92;
constexpr uint32_t IsochStartFrame = 88;
constexpr uint32_t IsochNumberOfPackets = 92;
constexpr uint32_t IsochErrorCount = 96;
constexpr uint32_t IsochPackets = 100;
constexpr uint32_t GetInterfaceInterface = 92;

constexpr uint32_t SelectConfigurationUrbSize = 24;
constexpr uint32_t SelectInterfaceUrbSize = 36;
constexpr uint32_t PipeRequestUrbSize = 24;
constexpr uint32_t FrameLengthControlUrbSize = 16;
constexpr uint32_t GetFrameLengthUrbSize = 24;
constexpr uint32_t SetFrameLengthUrbSize = 20;
constexpr uint32_t GetCurrentFrameNumberUrbSize = 20;
constexpr uint32_t BulkOrInterruptTransferUrbSize = 72;
constexpr uint32_t IsochTransferUrbSize = 84;
constexpr uint32_t ControlRequestUrbSize = 80;
}  // namespace urb32

constexpr uint32_t ISOCH_PACKET_DESCRIPTOR_SIZE = 12;

// ---- URB function codes -----------------------------------------------------
enum : uint16_t {
    URB_FUNCTION_SELECT_CONFIGURATION = 0x0000,
    URB_FUNCTION_SELECT_INTERFACE = 0x0001,
    URB_FUNCTION_ABORT_PIPE = 0x0002,
    URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003,
    URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004,
    URB_FUNCTION_GET_FRAME_LENGTH = 0x0005,
    URB_FUNCTION_SET_FRAME_LENGTH = 0x0006,
    URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007,
    URB_FUNCTION_CONTROL_TRANSFER = 0x0008,
    URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009,
    URB_FUNCTION_ISOCH_TRANSFER = 0x000A,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B,
    URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C,
    URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D,
    URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E,
    URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F,
    URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010,
    URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011,
    URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012,
    URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013,
    URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014,
    URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015,
    URB_FUNCTION_RESERVED_0X0016 = 0x0016,
    URB_FUNCTION_VENDOR_DEVICE = 0x0017,
    URB_FUNCTION_VENDOR_INTERFACE = 0x0018,
    URB_FUNCTION_VENDOR_ENDPOINT = 0x0019,
    URB_FUNCTION_CLASS_DEVICE = 0x001A,
    URB_FUNCTION_CLASS_INTERFACE = 0x001B,
    URB_FUNCTION_CLASS_ENDPOINT = 0x001C,
    URB_FUNCTION_RESERVE_0X001D = 0x001D,
    URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E,  // "RESET_PIPE"
    URB_FUNCTION_CLASS_OTHER = 0x001F,
    URB_FUNCTION_VENDOR_OTHER = 0x0020,
    URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021,
    URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022,
    URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024,
    URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 0x0025,
    URB_FUNCTION_GET_CONFIGURATION = 0x0026,
    URB_FUNCTION_GET_INTERFACE = 0x0027,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028,
    URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 0x0029,
    URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 0x002A,
    URB_FUNCTION_SYNC_RESET_PIPE = 0x0030,
    URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031,
    URB_FUNCTION_CONTROL_TRANSFER_EX = 0x0032,
    URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
};

// TransferFlags
constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 0x00000001;
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 0x00000002;
constexpr uint32_t USBD_START_ISO_TRANSFER_ASAP = 0x00000004;
constexpr uint32_t USBD_DEFAULT_PIPE_TRANSFER = 0x00000008;

// PipeType (USBD_PIPE_TYPE)
constexpr uint32_t UsbdPipeTypeControl = 0;
constexpr uint32_t UsbdPipeTypeIsochronous = 1;
constexpr uint32_t UsbdPipeTypeBulk = 2;
constexpr uint32_t UsbdPipeTypeInterrupt = 3;

// USBD_STATUS values
constexpr uint32_t USBD_STATUS_SUCCESS = 0x00000000;
constexpr uint32_t USBD_STATUS_PENDING = 0x40000000;
constexpr uint32_t USBD_STATUS_CRC = 0xC0000001;
constexpr uint32_t USBD_STATUS_STALL_PID = 0xC0000004;
constexpr uint32_t USBD_STATUS_DEV_NOT_RESPONDING = 0xC0000005;
constexpr uint32_t USBD_STATUS_DATA_OVERRUN = 0xC0000008;
constexpr uint32_t USBD_STATUS_BUFFER_OVERRUN = 0xC000000C;
constexpr uint32_t USBD_STATUS_BABBLE_DETECTED = 0xC0000012;
constexpr uint32_t USBD_STATUS_ENDPOINT_HALTED = 0xC0000030;
constexpr uint32_t USBD_STATUS_INVALID_URB_FUNCTION = 0x80000200;
constexpr uint32_t USBD_STATUS_INVALID_PARAMETER = 0x80000300;
constexpr uint32_t USBD_STATUS_REQUEST_FAILED = 0x80000500;
constexpr uint32_t USBD_STATUS_INVALID_PIPE_HANDLE = 0x80000600;
constexpr uint32_t USBD_STATUS_ERROR_SHORT_TRANSFER = 0x80000900;
constexpr uint32_t USBD_STATUS_NOT_SUPPORTED = 0xC0000E00;
constexpr uint32_t USBD_STATUS_DEVICE_GONE = 0xC0007000;
constexpr uint32_t USBD_STATUS_CANCELED = 0xC0010000;

}  // namespace orvex
