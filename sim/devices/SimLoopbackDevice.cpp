/*
 * Returns bulk OUT data on the bulk IN endpoint, in order and with each OUT transfer kept as a
 * separate message. ServiceLocked moves waiting OUT transfers into m_dqMessages and then fills IN
 * transfers from its front. m_ullHeld counts the bytes not yet read back and holds OUT transfers
 * in their queue once the capacity is reached, so a host that stops reading eventually stalls its
 * own writes.
 */
#include "sim/devices/SimLoopbackDevice.h"

#include <algorithm>

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
UsbDeviceIdentity IdentityOf(const SimDeviceOptions& options) {
    return SimDeviceIdentity(SimDeviceKind::Loopback, options);
}

std::vector<uint8_t> DeviceDescriptorOf(const UsbDeviceIdentity& id) {
    UsbDeviceDescriptorFields f;
    f.uchClass = 0xFF;
    f.usVendorId = id.usVendorId;
    f.usProductId = id.usProductId;
    f.usBcdDevice = id.usBcdDevice;
    return BuildDeviceDescriptor(f);
}

std::vector<uint8_t> ConfigurationSet() {
    return CConfigurationBuilder(1, 0x80, 100)
        .Interface(0, 0, 2, 0xFF, 0x00, 0x00)
        .Endpoint(SIM_LOOPBACK_EP_OUT, USB_ENDPOINT_BULK, 512, 0)
        .Endpoint(SIM_LOOPBACK_EP_IN, USB_ENDPOINT_BULK, 512, 0)
        .Build();
}
}  // namespace

CSimLoopbackDevice::CSimLoopbackDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(IdentityOf(options), DeviceDescriptorOf(IdentityOf(options)), ConfigurationSet(),
                      StandardStrings(IdentityOf(options))),
      m_ullCapacity(options.ullLoopbackBufferBytes) {}

uint64_t CSimLoopbackDevice::HeldBytes() const {
    std::lock_guard lock(m_mutex);
    return m_ullHeld;
}

// The three are reset together: the offset belongs to the front message and the count to the whole
// queue.
void CSimLoopbackDevice::OnConfigurationChangedLocked() {
    m_dqMessages.clear();
    m_nFrontOffset = 0;
    m_ullHeld = 0;
}

void CSimLoopbackDevice::ServiceLocked() {
    // Each direction can release the other, as reading frees room for a waiting OUT, which in turn
    // feeds a waiting IN. The loop ends after a pass that completes nothing.
    bool bProgress = true;
    while (bProgress) {
        bProgress = false;
        auto& outQueue = QueueLocked(SIM_LOOPBACK_EP_OUT);
        while (!outQueue.empty()) {
            // Taken before the move below, which empties the vector. With a capacity of 1000 and
            // 600 bytes held, an OUT of 400 is accepted and one of 401 waits.
            const uint64_t ullSize = outQueue.front().transfer.vecOut.size();
            // Like a device that NAKs while its buffer is full; an empty buffer
            // takes any size so a large transfer cannot wait for ever.
            if (m_ullHeld != 0 && m_ullHeld + ullSize > m_ullCapacity) break;
            m_dqMessages.push_back(std::move(outQueue.front().transfer.vecOut));
            m_ullHeld += ullSize;
            CompleteFrontLocked(SIM_LOOPBACK_EP_OUT, UsbTransferResult::OutTaken(static_cast<uint32_t>(ullSize)));
            bProgress = true;
        }
        auto& inQueue = QueueLocked(SIM_LOOPBACK_EP_IN);
        while (!inQueue.empty() && !m_dqMessages.empty()) {
            std::vector<uint8_t>& message = m_dqMessages.front();
            // One IN takes data from one message only. A 1000-byte message read with 512-byte
            // transfers gives 512, then 488; messages of 100 and 50 bytes need two transfers
            // however large these are.
            const size_t nTake = std::min<size_t>(inQueue.front().transfer.ulInLength, message.size() - m_nFrontOffset);
            // Decided before the move, after which message.size() no longer tells the length; the
            // pop test below relies on this flag for the same reason. An empty message also counts
            // as whole, so a zero-length OUT comes back as a zero-length IN.
            const bool bWhole = m_nFrontOffset == 0 && nTake == message.size();
            std::vector<uint8_t> data;
            if (bWhole)
                data = std::move(message);  // the usual case: the message goes as it is, uncopied
            else
                data.assign(message.begin() + static_cast<std::ptrdiff_t>(m_nFrontOffset),
                            message.begin() + static_cast<std::ptrdiff_t>(m_nFrontOffset + nTake));
            m_nFrontOffset += nTake;
            m_ullHeld -= nTake;
            if (bWhole || m_nFrontOffset == message.size()) {
                m_dqMessages.pop_front();
                m_nFrontOffset = 0;
            }
            CompleteFrontLocked(SIM_LOOPBACK_EP_IN, UsbTransferResult::InData(std::move(data)));
            bProgress = true;
        }
    }
}

}  // namespace orvex::sim
