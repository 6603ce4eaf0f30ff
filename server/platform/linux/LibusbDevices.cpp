#include "server/platform/linux/LibusbDevices.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "common/platform/UniqueFd.h"
#include "server/platform/PlatformErrors.h"
#include "server/platform/linux/LibusbContext.h"
#include "server/platform/linux/LibusbTarget.h"
#include "server/platform/linux/UsbStatusMap.h"

namespace orvex {

namespace {

// Ties the claim to the holder's lifetime. Others may keep the target they got from Target(), but
// once the holder is destroyed the target has been given back and completes new transfers as
// device gone.
class CHeldLibusbDevice : public IHeldUsbDevice {
public:
    explicit CHeldLibusbDevice(std::shared_ptr<CLibusbTarget> target) : m_target(std::move(target)) {}
    ~CHeldLibusbDevice() override { m_target->GiveBack(); }

    std::shared_ptr<IUsbTarget> Target() const override { return m_target; }
    uint32_t GiveBack() override { return m_target->GiveBack(); }
    void MarkGone() override { m_target->MarkGone(); }

private:
    const std::shared_ptr<CLibusbTarget> m_target;
};

class CLibusbDevices : public IUsbfsDevices {
public:
    explicit CLibusbDevices(std::string strRoot) : m_strRoot(std::move(strRoot)) {}

    uint32_t Take(const UsbfsAddress& address, std::unique_ptr<IHeldUsbDevice>& held) override {
        held.reset();
        const std::string strNode = UsbfsNodePath(m_strRoot, address.uchBusNumber, address.uchDeviceAddress);
        CUniqueFd fd(::open(strNode.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) return PlatformErrorOf(UsbfsOperation::Take, UsbfsResultKind::Errno, errno);
        std::shared_ptr<CLibusbContext> context = CLibusbContext::Create();
        if (!context) return PlatformErrorOf(UsbfsOperation::Take, UsbfsResultKind::LibusbError, LIBUSB_ERROR_OTHER);
        std::shared_ptr<CLibusbTarget> target;
        const uint32_t ulResult = CLibusbTarget::Take(std::move(context), std::move(fd), address.strSysPath, target);
        if (ulResult != ERROR_SUCCESS) return ulResult;
        held = std::make_unique<CHeldLibusbDevice>(std::move(target));
        return ERROR_SUCCESS;
    }

private:
    const std::string m_strRoot;
};

}  // namespace

// Bus 1, address 12 under /dev/bus/usb gives /dev/bus/usb/001/012. A byte has at most three
// digits, so the tail needs nine bytes with its terminator.
std::string UsbfsNodePath(const std::string& strUsbfsRoot, uint8_t uchBus, uint8_t uchAddress) {
    char szTail[16];
    std::snprintf(szTail, sizeof szTail, "/%03u/%03u", unsigned{uchBus}, unsigned{uchAddress});
    return strUsbfsRoot + szTail;
}

std::unique_ptr<IUsbfsDevices> CreateLibusbDevices(const std::string& strUsbfsRoot) {
    // Each device gets a context of its own when it is taken; this one only
    // tells whether libusb works here at all.
    if (!CLibusbContext::Create()) return nullptr;
    return std::make_unique<CLibusbDevices>(strUsbfsRoot);
}

std::unique_ptr<IUsbfsDevices> CreateLibusbDevices() { return CreateLibusbDevices("/dev/bus/usb"); }

}  // namespace orvex
