// Arbitrary URB packets written to the stub's device object over a simulated
// device, and its completions read back. The simulated devices complete on
// the writing thread, so a run is a pure function of its input.
//
// Input: the first byte picks the device kind; then steps of
//   [op] [length, 2 bytes little-endian] [length bytes]
// op % 4: 0 writes the bytes as a packet with its length word set to the
// packet's size and a handle put in (fuzz/UrbHandleTable.h), 1 writes them
// exactly as given, 2 reads every queued completion, 3 resets the device's
// port or, with bit 2 set, makes the device leave (later writes fail; what
// is queued can still be read). Whatever is still queued at the end is
// read, then the handle is closed with requests pending.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "server/platform/DeviceObjects.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimStubDevice.h"
#include "fuzz/UrbHandleTable.h"

namespace {

using namespace orvex;

void Check(bool bCondition) {
    if (!bCondition) __builtin_trap();
}

constexpr sim::SimDeviceKind kKinds[] = {sim::SimDeviceKind::Generic, sim::SimDeviceKind::Hub,
                                         sim::SimDeviceKind::Loopback, sim::SimDeviceKind::Keyboard,
                                         sim::SimDeviceKind::MassStorage};

// Every completion must be a whole packet of the stub's contract.
void CheckCompletion(const std::vector<uint8_t>& packet) {
    Check(packet.size() >= URB_PACKET_HEADER64_SIZE + urb64::UrbHeaderSize);
    Check(GetU32(packet.data() + urb64::PacketLength) == packet.size());
    Check(GetU32(packet.data() + urb64::WordA) == URB_PACKET_KIND_COMPLETION);
    const uint32_t ulUrbLength = GetU16(packet.data() + urb64::UrbLength);
    Check(ulUrbLength >= urb64::UrbHeaderSize && URB_PACKET_HEADER64_SIZE + ulUrbLength <= packet.size());
}

// Every request the stub accepts completes exactly once: these are the ones
// whose completion has not been read yet, by ulRequestId.
using Outstanding = std::map<uint64_t, int>;

void ReadAll(IDeviceObjectHandle& handle, const std::shared_ptr<CEvent>& event, fuzz::CUrbHandleTable& handles,
             Outstanding& outstanding) {
    for (int nGuard = 0; nGuard < 100000; ++nGuard) {
        uint8_t auchSize[STUB_GET_PACKET_SIZE_OUTPUT_BYTES] = {};
        uint32_t ulReturned = 0;
        if (handle.Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, sizeof auchSize, &ulReturned) != 0)
            return;
        const uint32_t ulSize = GetU32(auchSize);
        if (ulSize == 0) {
            event->Reset();
            return;
        }
        Check(event->IsSet());  // something queued was announced
        std::vector<uint8_t> packet(ulSize + 1);
        // One byte too many and one too few are refused and leave the packet queued.
        Check(handle.Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), ulSize + 1, &ulReturned) != 0);
        Check(handle.Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), ulSize - 1, &ulReturned) != 0);
        Check(handle.Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), ulSize, &ulReturned) == 0);
        Check(ulReturned == ulSize);
        packet.resize(ulSize);
        CheckCompletion(packet);
        const auto it = outstanding.find(GetU64(packet.data() + urb64::RequestId));
        Check(it != outstanding.end());
        if (--it->second == 0) outstanding.erase(it);
        handles.Learn(packet.data(), packet.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) return 0;
    sim::SimDeviceOptions options;
    options.ullDiskBytes = 64 * 1024;           // small, so that a run stays fast
    options.ullLoopbackBufferBytes = 64 * 1024;
    auto device = sim::CreateSimDevice(kKinds[pData[0] % std::size(kKinds)], options);
    auto stub = sim::CSimStubDevice::Create(device, 0);
    std::unique_ptr<IDeviceObjectHandle> handle;
    Check(stub->Open(handle) == 0 && handle);
    const std::shared_ptr<CEvent> event = CEvent::Create(EventReset::Manual);
    uint8_t auchEvent[STUB_REGISTER_EVENTS_INPUT_BYTES];
    PutU64(auchEvent, event->HandleValue());
    Check(handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchEvent, sizeof auchEvent, nullptr, 0, nullptr) == 0);

    std::vector<uint8_t> packet;
    fuzz::CUrbHandleTable handles;
    Outstanding outstanding;
    size_t nPos = 1;
    while (nPos + 3 <= nSize) {
        const uint8_t uchOp = pData[nPos];
        const size_t nLength = std::min<size_t>(GetU16(pData + nPos + 1), nSize - nPos - 3);
        const uint8_t* pBytes = pData + nPos + 3;
        nPos += 3 + nLength;
        switch (uchOp % 4) {
        case 0:
        case 1:
            packet.assign(pBytes, pBytes + nLength);
            if (uchOp % 4 == 0 && packet.size() >= 4) {
                PutU32(packet.data(), static_cast<uint32_t>(packet.size()));
                handles.Apply(packet.data(), packet.size());
            }
            if (handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()),
                                nullptr, 0, nullptr) == 0 &&
                packet.size() >= URB_PACKET_HEADER64_SIZE) {
                const uint32_t ulKind = GetU32(packet.data() + urb64::WordA);
                if (ulKind == URB_PACKET_KIND_REQUEST || ulKind == URB_PACKET_KIND_SPEED_QUERY)
                    ++outstanding[GetU64(packet.data() + urb64::RequestId)];
            }
            break;
        case 2:
            ReadAll(*handle, event, handles, outstanding);
            break;
        default:
            if (uchOp & 4) {
                stub->MarkGone();
                device->Disconnect();
            } else {
                device->ResetPort();
            }
            break;
        }
    }
    ReadAll(*handle, event, handles, outstanding);
    // What has not completed yet is still pending at the stub.
    size_t nOutstanding = 0;
    for (const auto& [ullId, nCount] : outstanding) nOutstanding += static_cast<size_t>(nCount);
    Check(nOutstanding == stub->PendingRequests());
    handle.reset();
    Check(stub->PendingRequests() == 0 && device->PendingCount() == 0);
    return 0;
}
