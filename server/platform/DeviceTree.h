#pragma once
// The machine's device tree as the server engine uses it: device sets of the
// USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}, the
// registry properties of a node, the driver store, stub installation, node
// removal, re-enumeration and arrival/removal notifications.
//
// Each method is one step of the engine's algorithms and fails where that
// step fails, so the engine keeps one log line per failure point. Results are
// error codes of PlatformErrors.h (ERROR_SUCCESS, or CR_* where noted).
//
// Threads: an IDeviceTree may be called from any thread, concurrently. An
// IDeviceInfoSet belongs to the thread that opened it (one user at a time).
// No method blocks on anything but the tree's own short-lived work, except
// the installs, removal and re-enumeration, which return once the tree has
// settled (their notifications may still be on their way).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/platform/PlatformErrors.h"

namespace orvex {

constexpr const char* USB_DEVICE_INTERFACE_CLASS = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Buffer sizes the engine's records use: 520-byte property fields, 260-unit
// instance IDs (terminator included).
constexpr uint32_t DEVICE_PROPERTY_FIELD_BYTES = 520;
constexpr uint32_t DEVICE_INSTANCE_ID_UNITS = 260;

enum class DeviceSetScope {
    PresentOnly,  // devices attached now
    All,          // also nodes of devices that were attached once and are not now
};

// Registry properties of a device node; values are the system's property numbers.
enum class DeviceProperty : uint32_t {
    DeviceDesc = 0x00,                // UTF-16 string
    HardwareId = 0x01,                // UTF-16 multi-string
    CompatibleIds = 0x02,             // UTF-16 multi-string
    LocationInformation = 0x0D,       // UTF-16 string
    PhysicalDeviceObjectName = 0x0E,  // UTF-16 string; absent for a node not present
};

// A member of a device set, as EnumDeviceInfo gives it; valid only with the set.
struct DeviceInfoEntry {
    uint32_t ulMemberIndex = 0;
    uint64_t ullDevNode = 0;  // the backend's node identity
};

// DIF_REMOVE with global scope is two calls with their own failures.
enum class RemoveStage { None, SetClassInstallParams, CallClassInstaller };
struct RemoveResult {
    uint32_t ulError = ERROR_SUCCESS;
    RemoveStage eFailedStage = RemoveStage::None;
    bool Ok() const { return eFailedStage == RemoveStage::None; }
};

// Re-enumeration from the root: connect to the configuration manager, locate
// the root node, re-enumerate it synchronously. ulError is a CR_* value.
enum class RescanStage { None, ConnectMachine, LocateRoot, Reenumerate };
struct RescanResult {
    uint32_t ulError = CR_SUCCESS;
    RescanStage eFailedStage = RescanStage::None;
    bool Ok() const { return eFailedStage == RescanStage::None; }
};

// A snapshot of the tree's nodes of the USB device class, taken when the set
// is opened; destroying it releases it. Nodes that changed since are still
// members; reading a node that left the tree fails with ERROR_NO_SUCH_DEVINST.
class IDeviceInfoSet {
public:
    virtual ~IDeviceInfoSet() = default;

    // Member ulMemberIndex, from 0 in the set's order (the tree's order:
    // root-hub port, then age). Past the last member: ERROR_NO_MORE_ITEMS,
    // the normal end of a walk.
    virtual uint32_t EnumDeviceInfo(uint32_t ulMemberIndex, DeviceInfoEntry& entry) = 0;

    // Reads one property into pBuffer (ulBufferBytes bytes; the engine gives
    // 520). Strings are UTF-16LE with their terminator, multi-strings end with
    // an extra empty string. *pulRequiredBytes (when given) receives the
    // value's size in bytes. Failures: ERROR_INSUFFICIENT_BUFFER (value larger
    // than the buffer; nothing is written), ERROR_INVALID_DATA (the node has
    // no such property), ERROR_NO_SUCH_DEVINST, ERROR_INVALID_PARAMETER (no
    // buffer).
    virtual uint32_t GetDeviceRegistryProperty(const DeviceInfoEntry& entry, DeviceProperty eProperty,
                                               void* pBuffer, uint32_t ulBufferBytes,
                                               uint32_t* pulRequiredBytes = nullptr) = 0;

    // The node's device instance ID ("USB\VID_xxxx&PID_xxxx\<serial>", stable
    // across runs), terminated, into ulBufferUnits UTF-16 units. Returns a
    // CR_* value: CR_BUFFER_SMALL when ID and terminator do not fit,
    // CR_NO_SUCH_DEVNODE for a node that left the tree.
    virtual uint32_t GetDeviceInstanceId(const DeviceInfoEntry& entry, char16_t* pBuffer,
                                         uint32_t ulBufferUnits) = 0;

    // Removes the node from the tree for all hardware profiles (DIF_REMOVE,
    // global). A present device stops: its stub device object, if any, goes
    // away (open handles see ERROR_DEVICE_NOT_CONNECTED) and a removal is
    // notified; the device stays attached and comes back as a new node with a
    // new physical device object at the next re-enumeration. A node of an
    // absent device is forgotten.
    virtual RemoveResult RemoveDevice(const DeviceInfoEntry& entry) = 0;
};

enum class DeviceChange : uint32_t {
    Arrival = 0x8000,         // a device interface appeared (DBT_DEVICEARRIVAL)
    RemoveComplete = 0x8004,  // a device interface went away (DBT_DEVICEREMOVECOMPLETE)
};

struct DeviceChangeEvent {
    DeviceChange eChange = DeviceChange::Arrival;
    std::u16string strInstanceId;
    std::u16string strInterfacePath;  // "\\?\USB#VID_xxxx&PID_xxxx#<serial>#{a5dcbf10-...}"
};

using DeviceChangeCallback = std::function<void(const DeviceChangeEvent&)>;

// A notification registration; destroying it unregisters. The destructor
// waits for a callback in flight, unless it runs on that callback's thread.
class IDeviceNotification {
public:
    virtual ~IDeviceNotification() = default;
};

// What every backend's IDeviceInfoSet does with a value once it has read it:
// a property's UTF-16LE bytes (terminators included in strValue) into the
// caller's buffer, with GetDeviceRegistryProperty's results; an instance ID
// and its terminator, with GetDeviceInstanceId's.
uint32_t CopyPropertyValue(const std::u16string& strValue, void* pBuffer, uint32_t ulBufferBytes,
                           uint32_t* pulRequiredBytes);
uint32_t CopyInstanceId(const std::u16string& strId, char16_t* pBuffer, uint32_t ulBufferUnits);

class IDeviceTree {
public:
    virtual ~IDeviceTree() = default;

    // Opens a device set of the USB device interface class (SetupDiGetClassDevs
    // with DIGCF_DEVICEINTERFACE, plus DIGCF_PRESENT for PresentOnly). On
    // failure `set` stays empty.
    virtual uint32_t OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) = 0;

    // Copies the INF at strInfPath into the driver store without overwriting
    // (SPOST_PATH, SP_COPY_NOOVERWRITE) and gives the name of the copy
    // ("oem<N>.inf"). Failures: ERROR_FILE_NOT_FOUND (no readable file at the
    // path), ERROR_FILE_EXISTS (the same INF is already in the store:
    // strStoredName then names that copy), ERROR_INVALID_PARAMETER.
    virtual uint32_t CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) = 0;
    // Deletes a copy from the store; devices already bound stay bound. A copy
    // left in the store offers its driver to every device installed later,
    // and wins over the device's own driver. Failure: ERROR_FILE_NOT_FOUND.
    virtual uint32_t DeleteInfFromStore(const std::string& strStoredName) = 0;

    // Installs the stub driver from the INF at strInfPath on exactly the
    // present device with this instance ID, as the selected best compatible
    // driver of that single INF (backup on, reboot flag ignored). The device
    // restarts on the stub: its description becomes "Orvex USB Device Stub"
    // and the stub creates its next device object (a stub object it had
    // before is deleted first). The restart is notified as a removal and an
    // arrival; the physical device object name stays. Result 0 or: ERROR_INVALID_PARAMETER (path of
    // 260 characters or more), ERROR_FILE_NOT_FOUND (no INF at the path),
    // ERROR_NO_SUCH_DEVINST (no present device with the ID),
    // ERROR_NO_COMPATIBLE_DRIVERS (the INF offers nothing for the device).
    virtual uint32_t InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) = 0;

    // The fallback route (UpdateDriverForPlugAndPlayDevices, INSTALLFLAG_FORCE,
    // no window): installs the stub from the INF on every present device one
    // of whose hardware IDs equals strHardwareId (case-insensitive), each as
    // InstallStubForInstance does, in the tree's order. Result 0 or
    // ERROR_FILE_NOT_FOUND, ERROR_NO_SUCH_DEVINST (no such device),
    // ERROR_INVALID_PARAMETER.
    virtual uint32_t UpdateDriverForHardwareId(std::u16string_view strHardwareId, const std::string& strInfPath) = 0;

    // Re-enumerates the whole tree synchronously: attached devices without a
    // node get one (a fresh install: the best driver in the store, so a stub
    // INF left there captures them) with a new physical device object, and
    // each is notified as an arrival.
    virtual RescanResult ReenumerateTree() = 0;

    // Arrival and removal notifications for the USB device interface class,
    // from now until the registration is destroyed. Callbacks come on the
    // backend's notification thread (never on the thread whose call caused
    // the change, never with the tree's locks held), one at a time, in the
    // order of the changes; a callback may call any method of the platform.
    // Returns null when the backend cannot notify.
    virtual std::unique_ptr<IDeviceNotification> RegisterDeviceNotification(DeviceChangeCallback callback) = 0;
};

}  // namespace orvex
