#pragma once
// Transfer buffers of one open device, reused across transfers. They come
// from usbfs's own memory (libusb_dev_mem_alloc: mapped into the process, so
// the kernel moves data without a copy) and from malloc when usbfs refuses
// (its memory is bounded machine-wide, usbcore's usbfs_memory_mb). Buffers
// are kept by size class, up to a bound of idle bytes, since mapped memory
// counts against that machine-wide limit even while idle.

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace orvex {

class CUsbBufferPool {
public:
    struct CBuffer {
        uint8_t* pData = nullptr;
        size_t nCapacity = 0;
        bool bDeviceMemory = false;
    };

    // pHandle null: malloc only.
    CUsbBufferPool(libusb_device_handle* pHandle, size_t nMaxIdleBytes);
    ~CUsbBufferPool();
    CUsbBufferPool(const CUsbBufferPool&) = delete;
    CUsbBufferPool& operator=(const CUsbBufferPool&) = delete;

    // At least nBytes (a size class: a power of two, at least a page). pData
    // is null only when memory is exhausted.
    CBuffer Get(size_t nBytes);
    // Takes a buffer Get gave back; kept when the idle bound allows.
    void Put(CBuffer buffer);
    // Frees every idle buffer (before the device handle closes).
    void Clear();

    size_t IdleBytes() const;
    static size_t SizeClassOf(size_t nBytes);

private:
    void Free(const CBuffer& buffer);

    libusb_device_handle* const m_pHandle;
    const size_t m_nMaxIdleBytes;
    mutable std::mutex m_mutex;
    std::multimap<size_t, CBuffer> m_mapIdle;  // by capacity
    size_t m_nIdleBytes = 0;
    bool m_bDeviceMemoryFailed = false;  // usbfs refused once: do not ask it per transfer
};

}  // namespace orvex
