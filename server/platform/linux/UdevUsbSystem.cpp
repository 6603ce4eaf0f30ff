// The seam's real side: libudev for the device list, the hardware database
// and hot-plug; sysfs for the interfaces and drivers_probe.

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/platform/FileIo.h"
#include "common/platform/Thread.h"
#include "common/platform/UniqueFd.h"
#include "server/platform/PlatformErrors.h"
#include "server/platform/linux/LinuxUsbSystem.h"

namespace orvex {
namespace {

// One overload per libudev type lets a single deleter serve every UdevPtr, and each handle gets
// the unref that belongs to it.
struct UdevDeleter {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
    void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
    void operator()(udev_hwdb* p) const { udev_hwdb_unref(p); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

constexpr const char* kDriversProbe = "/sys/bus/usb/drivers_probe";
constexpr const char* kUdevControl = "/run/udev/control";

// A missing attribute and an empty one both come back as an empty string. Sysfs ends its values
// with a newline, which would otherwise stay in names and serial numbers, so newlines and spaces
// at the end are cut.
std::string Attr(udev_device* pDevice, const char* pszName) {
    const char* psz = udev_device_get_sysattr_value(pDevice, pszName);
    if (psz == nullptr) return {};
    std::string str(psz);
    while (!str.empty() && (str.back() == '\n' || str.back() == ' ')) str.pop_back();
    return str;
}

// The base must fit the attribute: "0210" read with base 16 is 0x0210, with base 10 it is 210. A
// missing attribute gives 0, which callers cannot tell from a real 0.
unsigned long AttrNumber(udev_device* pDevice, const char* pszName, int nBase) {
    const std::string str = Attr(pDevice, pszName);
    return str.empty() ? 0 : std::strtoul(str.c_str(), nullptr, nBase);
}

// Only the first line is read, without its newline. A file that cannot be opened gives an empty
// string, which strtoul in ReadInterfaces turns into 0.
std::string ReadSysFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string str;
    std::getline(file, str);
    return str;
}

// Finds the interfaces as subfolders of the device's own sysfs folder. A folder that cannot be
// opened, as when the device has just left, gives an empty list and no error.
std::vector<SysUsbInterface> ReadInterfaces(const std::string& strSysPath, const std::string& strBusId) {
    std::vector<SysUsbInterface> vecInterfaces;
    std::error_code ec;
    // The colon keeps child devices out: for "2-1" the prefix "2-1:" matches "2-1:1.0" but not
    // "2-1.4", a device behind this hub whose folder lies in the same place.
    const std::string strPrefix = strBusId + ":";
    for (const auto& entry : std::filesystem::directory_iterator(strSysPath, ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.compare(0, strPrefix.size(), strPrefix) != 0) continue;
        SysUsbInterface iface;
        iface.strName = strName;
        iface.uchNumber = static_cast<uint8_t>(std::strtoul(ReadSysFile(entry.path() / "bInterfaceNumber").c_str(), nullptr, 16));
        iface.uchClass = static_cast<uint8_t>(std::strtoul(ReadSysFile(entry.path() / "bInterfaceClass").c_str(), nullptr, 16));
        iface.uchSubClass = static_cast<uint8_t>(std::strtoul(ReadSysFile(entry.path() / "bInterfaceSubClass").c_str(), nullptr, 16));
        iface.uchProtocol = static_cast<uint8_t>(std::strtoul(ReadSysFile(entry.path() / "bInterfaceProtocol").c_str(), nullptr, 16));
        std::error_code ecLink;
        // The link's target ends in the driver's name, so ".../drivers/usbhid" gives "usbhid". An
        // unbound interface has no such link; the error is then expected and strDriver stays
        // empty.
        const auto driver = std::filesystem::read_symlink(entry.path() / "driver", ecLink);
        if (!ecLink) iface.strDriver = driver.filename().string();
        vecInterfaces.push_back(std::move(iface));
    }
    // Directory order is unspecified. Sorting puts the lowest interface number first, and
    // CompatibleIdsOf lets that first entry speak for the whole device.
    std::sort(vecInterfaces.begin(), vecInterfaces.end(),
              [](const SysUsbInterface& a, const SysUsbInterface& b) { return a.uchNumber < b.uchNumber; });
    return vecInterfaces;
}

// Runs one thread that sleeps in poll on two descriptors: the udev socket for events and an
// eventfd that the destructor uses to end it.
class CUdevMonitor final : public IUsbHotplugMonitor {
public:
    CUdevMonitor(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, CUniqueFd stopFd, std::function<void()> onChange)
        : m_context(std::move(context)), m_monitor(std::move(monitor)), m_stopFd(std::move(stopFd)),
          m_onChange(std::move(onChange)) {}
    ~CUdevMonitor() override {
        // An eventfd takes exactly eight bytes per write. Run never reads the value back, so the
        // descriptor stays readable and the stop is seen even if the thread is busy in onChange at
        // this moment.
        const uint64_t ullOne = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stopFd.Get(), &ullOne, sizeof(ullOne));
        m_thread.Join();
    }
    // Apart from the constructor, so that the members are all set before Run uses them and a
    // thread that does not start can be reported to StartMonitor.
    bool Start() { return m_thread.Start([this] { Run(); }); }

private:
    void Run() {
        pollfd aFds[2] = {{udev_monitor_get_fd(m_monitor.get()), POLLIN, 0}, {m_stopFd.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(aFds, 2, -1) < 0) {
                // A signal merely interrupts the wait. Any other poll error ends the thread, after
                // which no further change is reported.
                if (errno == EINTR) continue;
                return;
            }
            // Stop is looked at before the events, so when both are ready at once the thread
            // leaves without another onChange.
            if (aFds[1].revents != 0) return;
            bool bAny = false;
            // Empties the socket before reporting, so that a burst becomes one call: a hub and
            // three devices already queued give one onChange, not four. Other actions, such as
            // "bind" or "change", do not alter which devices are present and are dropped.
            while (UdevPtr<udev_device> device{udev_monitor_receive_device(m_monitor.get())}) {
                const char* pszAction = udev_device_get_action(device.get());
                if (pszAction != nullptr && (std::string_view(pszAction) == "add" || std::string_view(pszAction) == "remove"))
                    bAny = true;
            }
            if (bAny) m_onChange();
        }
    }

    UdevPtr<udev> m_context;
    UdevPtr<udev_monitor> m_monitor;
    CUniqueFd m_stopFd;
    std::function<void()> m_onChange;
    // Declared last and so destroyed first, ahead of the callback, the descriptors and the monitor
    // that Run works with.
    CThread m_thread;
};

class CUdevUsbSystem final : public ILinuxUsbSystem {
public:
    // The hardware database is opened from the member, not from the parameter, which has been
    // moved from by then; m_context must therefore stay declared before m_hwdb. A database that
    // cannot be opened leaves m_hwdb null, and only the model names are lost.
    explicit CUdevUsbSystem(UdevPtr<udev> context) : m_context(std::move(context)), m_hwdb(udev_hwdb_new(m_context.get())) {}

    bool EnumerateUsbDevices(std::vector<SysUsbDevice>& vecDevices) override {
        std::lock_guard lock(m_mutex);  // one udev context, one user at a time
        // Cleared before anything can fail, so a false result leaves an empty list and never a
        // stale one.
        vecDevices.clear();
        UdevPtr<udev_enumerate> enumerate{udev_enumerate_new(m_context.get())};
        // Subsystem "usb" also holds the interfaces; the DEVTYPE match leaves only whole devices.
        if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
            udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device") < 0 ||
            udev_enumerate_scan_devices(enumerate.get()) < 0)
            return false;
        udev_list_entry* pEntry = nullptr;
        udev_list_entry_foreach(pEntry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevPtr<udev_device> device{udev_device_new_from_syspath(m_context.get(), udev_list_entry_get_name(pEntry))};
            if (!device) continue;  // left meanwhile
            SysUsbDevice dev;
            dev.strBusId = udev_device_get_sysname(device.get());
            dev.strSysPath = udev_device_get_syspath(device.get());
            // Sysfs prints the bus number, address and configuration value in decimal, but the
            // IDs, release and class codes in hexadecimal without a prefix, hence the differing
            // bases.
            dev.uchBusNumber = static_cast<uint8_t>(AttrNumber(device.get(), "busnum", 10));
            dev.uchDeviceAddress = static_cast<uint8_t>(AttrNumber(device.get(), "devnum", 10));
            dev.usVendorId = static_cast<uint16_t>(AttrNumber(device.get(), "idVendor", 16));
            dev.usProductId = static_cast<uint16_t>(AttrNumber(device.get(), "idProduct", 16));
            dev.usBcdDevice = static_cast<uint16_t>(AttrNumber(device.get(), "bcdDevice", 16));
            dev.uchClass = static_cast<uint8_t>(AttrNumber(device.get(), "bDeviceClass", 16));
            dev.uchSubClass = static_cast<uint8_t>(AttrNumber(device.get(), "bDeviceSubClass", 16));
            dev.uchProtocol = static_cast<uint8_t>(AttrNumber(device.get(), "bDeviceProtocol", 16));
            dev.uchConfiguration = static_cast<uint8_t>(AttrNumber(device.get(), "bConfigurationValue", 10));
            dev.strProduct = Attr(device.get(), "product");
            dev.strManufacturer = Attr(device.get(), "manufacturer");
            dev.strSerial = Attr(device.get(), "serial");
            dev.strModelFromDatabase = ModelFromDatabase(device.get(), dev.usVendorId, dev.usProductId);
            dev.vecInterfaces = ReadInterfaces(dev.strSysPath, dev.strBusId);
            // Attributes of a leaving device can vanish between the reads and then count as 0.
            // Real bus numbers and addresses start at 1, so a 0 in either marks an entry that must
            // not be listed.
            if (dev.uchBusNumber == 0 || dev.uchDeviceAddress == 0) continue;  // half gone
            vecDevices.push_back(std::move(dev));
        }
        return true;
    }

    // The kernel looks for a matching driver during the write itself. Success says that it took
    // the name, not that a driver was bound; that shows in strDriver at the next enumeration.
    uint32_t WriteDriversProbe(const std::string& strInterface) override {
        CUniqueFd fd(::open(kDriversProbe, O_WRONLY | O_CLOEXEC));
        // errno is read at once, before another call can change it. Missing rights are told apart
        // from every other failure.
        if (!fd) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
        if (!WriteAllFd(fd.Get(), strInterface.data(), strInterface.size()))
            return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
        return ERROR_SUCCESS;
    }

    std::string RuntimeDirectory() const override {
        const char* pszDir = std::getenv("ORVEX_RUNTIME_DIR");
        // A variable that is set but empty counts as unset, so the folder is never an empty path.
        return pszDir != nullptr && *pszDir != 0 ? pszDir : "/run/orvex";
    }

    std::unique_ptr<IUsbHotplugMonitor> StartMonitor(std::function<void()> onChange) override {
        // A context of its own: the monitor thread never shares one with enumeration.
        UdevPtr<udev> context{udev_new()};
        if (!context) return nullptr;
        // Without udevd (a minimal system) its events never come; the kernel's do.
        const char* pszSource = ::access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
        // The source is chosen once, here; a udevd that starts later does not change it for this
        // monitor.
        UdevPtr<udev_monitor> monitor{udev_monitor_new_from_netlink(context.get(), pszSource)};
        // The filter is set before receiving is enabled, so that no event of another subsystem
        // gets queued.
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0)
            return nullptr;
        CUniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stopFd) return nullptr;
        auto result = std::make_unique<CUdevMonitor>(std::move(context), std::move(monitor), std::move(stopFd),
                                                     std::move(onChange));
        // If the thread does not start, dropping result releases the socket, the eventfd and the
        // context together.
        if (!result->Start()) return nullptr;
        return result;
    }

private:
    // Called by EnumerateUsbDevices with m_mutex held, which also guards m_hwdb. The IDs must have
    // been read before.
    std::string ModelFromDatabase(udev_device* pDevice, uint16_t usVendorId, uint16_t usProductId) {
        // udevd puts it on the device; without udevd the database is asked directly.
        const char* pszModel = udev_device_get_property_value(pDevice, "ID_MODEL_FROM_DATABASE");
        if (pszModel != nullptr) return pszModel;
        if (!m_hwdb) return {};
        char szModalias[32];
        // Builds a lookup key in the database's own spelling, with upper-case hex digits: 0x1234
        // and 0xABCD give "usb:v1234pABCD*", 15 characters.
        std::snprintf(szModalias, sizeof(szModalias), "usb:v%04Xp%04X*", usVendorId, usProductId);
        udev_list_entry* pEntry = nullptr;
        udev_list_entry_foreach(pEntry, udev_hwdb_get_properties_list_entry(m_hwdb.get(), szModalias, 0)) {
            if (std::string_view(udev_list_entry_get_name(pEntry)) == "ID_MODEL_FROM_DATABASE")
                return udev_list_entry_get_value(pEntry);
        }
        return {};
    }

    std::mutex m_mutex;
    UdevPtr<udev> m_context;
    UdevPtr<udev_hwdb> m_hwdb;
};

}  // namespace

std::unique_ptr<ILinuxUsbSystem> CreateUdevUsbSystem() {
    UdevPtr<udev> context{udev_new()};
    if (!context) return nullptr;
    return std::make_unique<CUdevUsbSystem>(std::move(context));
}

}  // namespace orvex
