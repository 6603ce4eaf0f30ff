/*
 * Serves transfer buffers by size class: Get reuses an idle buffer of exactly that class or
 * allocates one, and Put keeps it for the next Get or frees it. One mutex guards the idle map, its
 * byte count and the refusal flag; it is released before memory is allocated or freed.
 */
#include "server/platform/linux/UsbBufferPool.h"

#include <cstdlib>

namespace orvex {

namespace {
constexpr size_t kMinClass = 4096;
}

CUsbBufferPool::CUsbBufferPool(libusb_device_handle* pHandle, size_t nMaxIdleBytes)
    : m_pHandle(pHandle), m_nMaxIdleBytes(nMaxIdleBytes) {}

CUsbBufferPool::~CUsbBufferPool() { Clear(); }

// Doubles from the smallest class until the request fits: 0 and 4096 give 4096, 5000 gives 8192.
size_t CUsbBufferPool::SizeClassOf(size_t nBytes) {
    size_t nClass = kMinClass;
    while (nClass < nBytes) nClass <<= 1;
    return nClass;
}

CUsbBufferPool::CBuffer CUsbBufferPool::Get(size_t nBytes) {
    const size_t nClass = SizeClassOf(nBytes);
    bool bTryDevice = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_mapIdle.find(nClass);
        if (it != m_mapIdle.end()) {
            CBuffer buffer = it->second;
            m_mapIdle.erase(it);
            m_nIdleBytes -= buffer.nCapacity;
            return buffer;
        }
        bTryDevice = m_pHandle != nullptr && !m_bDeviceMemoryFailed;
    }
    if (bTryDevice) {
        if (uint8_t* p = libusb_dev_mem_alloc(m_pHandle, nClass)) return CBuffer{p, nClass, true};
        // Mostly the machine-wide bound: malloc serves until usbfs memory of
        // this pool is freed again.
        std::lock_guard lock(m_mutex);
        m_bDeviceMemoryFailed = true;
    }
    return CBuffer{static_cast<uint8_t*>(std::malloc(nClass)), nClass, false};
}

void CUsbBufferPool::Put(CBuffer buffer) {
    if (buffer.pData == nullptr) return;
    {
        std::lock_guard lock(m_mutex);
        // A buffer that exactly fills the bound is still kept: with a bound of 16384 and 12288
        // idle, one of 4096 stays and the next is freed.
        if (m_nIdleBytes + buffer.nCapacity <= m_nMaxIdleBytes) {
            m_mapIdle.emplace(buffer.nCapacity, buffer);
            m_nIdleBytes += buffer.nCapacity;
            return;
        }
    }
    Free(buffer);
}

void CUsbBufferPool::Clear() {
    std::multimap<size_t, CBuffer> idle;
    {
        std::lock_guard lock(m_mutex);
        idle.swap(m_mapIdle);
        m_nIdleBytes = 0;
    }
    for (const auto& [nClass, buffer] : idle) Free(buffer);
}

size_t CUsbBufferPool::IdleBytes() const {
    std::lock_guard lock(m_mutex);
    return m_nIdleBytes;
}

// Takes m_mutex itself for usbfs memory, so it must be called without the lock; Clear swaps the
// map out first for that reason.
void CUsbBufferPool::Free(const CBuffer& buffer) {
    if (!buffer.bDeviceMemory) {
        std::free(buffer.pData);
        return;
    }
    libusb_dev_mem_free(m_pHandle, buffer.pData, buffer.nCapacity);
    std::lock_guard lock(m_mutex);
    m_bDeviceMemoryFailed = false;
}

}  // namespace orvex
