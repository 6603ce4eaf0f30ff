#pragma once
// URB request packets as the host stack issues them (64-bit layout, header
// filled in by the bus), and the checked reading of their completions.
// Completions come from outside the process in the real system, so every
// length in them is checked before it is used.

#include <cstdint>
#include <vector>

namespace orvex::simhost {

// URB lengths of the 64-bit structures.
constexpr uint16_t kUrbDescriptorRequestLength = 136;
constexpr uint16_t kUrbControlTransferLength = 136;
constexpr uint16_t kUrbVendorClassLength = 136;
constexpr uint16_t kUrbBulkTransferLength = 128;
constexpr uint16_t kUrbPipeRequestLength = 40;
constexpr uint16_t kUrbSelectConfigurationBase = 40;  // header, descriptor pointer, handle
constexpr uint32_t kUrbInterfaceEntryBase = 24;
constexpr uint32_t kUrbPipeEntryLength = 24;

// Drivers ask for this much per pipe; the stack reports what it grants.
constexpr uint32_t kRequestedMaximumTransferSize = 4 * 1024 * 1024;

// Stand-ins for the kernel addresses of the buffers: never dereferenced by
// anyone, but a transfer with data names a buffer, and a configuration
// request that names none would unconfigure the device.
constexpr uint64_t kTransferBufferToken = 0xFFFFA00000001000ull;
constexpr uint64_t kConfigurationDescriptorToken = 0xFFFFA00000002000ull;

std::vector<uint8_t> BuildGetDescriptor(uint16_t usFunction, uint8_t uchType, uint8_t uchIndex, uint16_t usLanguageId,
                                        uint32_t ulLength);
// Standard or class/vendor request on the default pipe through CONTROL_TRANSFER.
std::vector<uint8_t> BuildControlTransfer(const uint8_t auchSetup[8], bool bIn, uint32_t ulLength,
                                          const uint8_t* pOutData);
// CLASS_/VENDOR_ DEVICE/INTERFACE/ENDPOINT/OTHER requests.
std::vector<uint8_t> BuildClassVendorRequest(uint16_t usFunction, bool bIn, uint8_t uchRequest, uint16_t usValue,
                                             uint16_t usIndex, uint32_t ulLength, const uint8_t* pOutData);
std::vector<uint8_t> BuildBulkOrInterrupt(uint64_t ullPipeHandle, bool bIn, uint32_t ulLength, const uint8_t* pOutData);
// ABORT_PIPE or SYNC_RESET_PIPE_AND_CLEAR_STALL.
std::vector<uint8_t> BuildPipeRequest(uint16_t usFunction, uint64_t ullPipeHandle);

struct CSelectInterfaceRequest {
    uint8_t uchInterfaceNumber;
    uint8_t uchAlternateSetting;
    uint32_t ulNumberOfPipes;
};
// The configuration descriptor travels after the URB.
std::vector<uint8_t> BuildSelectConfiguration(const std::vector<CSelectInterfaceRequest>& aInterfaces,
                                              const uint8_t* pConfigDescriptor, uint32_t ulConfigLength);

// One completed URB as a driver sees it.
struct CUrbResult {
    bool bWellFormed = false;     // the completion could be read at all
    uint32_t ulStatus = 0;        // USBD status (meaningful when well formed)
    uint32_t ulActualLength = 0;  // transfers: bytes moved
    std::vector<uint8_t> aData;   // IN transfers: the bytes received
    bool bCompletedByBus = false;
    bool Ok() const { return bWellFormed && ulStatus == 0; }
};

// Checks a completion of a transfer-family request (descriptor, control,
// class/vendor, bulk/interrupt, pipe requests): kind, lengths, function,
// status, actual length not above what was asked, IN data present whole.
CUrbResult ParseTransferCompletion(const std::vector<uint8_t>& aPacket, uint16_t usFunction, bool bIn,
                                   uint32_t ulRequestedLength, bool bCompletedByBus);

struct CSelectedPipe {
    uint16_t usMaximumPacketSize;
    uint8_t uchEndpointAddress;
    uint8_t uchInterval;
    uint32_t ulPipeType;
    uint64_t ullPipeHandle;
    uint32_t ulMaximumTransferSize;
};
struct CSelectedInterface {
    uint8_t uchInterfaceNumber;
    uint8_t uchAlternateSetting;
    uint8_t uchClass, uchSubClass, uchProtocol;
    uint64_t ullInterfaceHandle;
    std::vector<CSelectedPipe> aPipes;
};
struct CSelectConfigurationResult {
    CUrbResult urb;
    uint64_t ullConfigurationHandle = 0;
    std::vector<CSelectedInterface> aInterfaces;
};
// Reads the handles and pipe fields back; the interface and pipe counts
// must be the ones asked for.
CSelectConfigurationResult ParseSelectConfigurationCompletion(const std::vector<uint8_t>& aPacket,
                                                              const std::vector<CSelectInterfaceRequest>& aAsked,
                                                              bool bCompletedByBus);

}  // namespace orvex::simhost
