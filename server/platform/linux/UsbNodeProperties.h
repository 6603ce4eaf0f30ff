#pragma once
// The registry properties and identities of a device node, derived from what
// udev and sysfs say of the device, in the forms the engine and its peers
// expect of the platform.

#include <string>
#include <vector>

#include "server/platform/linux/LinuxUsbSystem.h"

namespace orvex {

// The port numbers from the root hub down ("2-1.4" -> 1, 4); none for a root hub.
std::vector<unsigned> PortPathOf(const std::string& strBusId);

// Class 09: hubs and root hubs, which the engine leaves out by the "Hub" in
// their description.
bool IsHubDevice(const SysUsbDevice& device);
// Product string, else the hardware database's model name, else "USB Device";
// hubs carry "Hub" in the name.
std::u16string DeviceDescriptionOf(const SysUsbDevice& device);
// Multi-strings, each string terminated, the list ended by an empty string.
std::u16string HardwareIdsOf(const SysUsbDevice& device);
std::u16string CompatibleIdsOf(const SysUsbDevice& device);
// "Port_#NNNN.Hub_#NNNN": the device's port on its hub, and that hub's own
// port on its parent (the bus number for a port of a root hub).
std::u16string LocationOf(const SysUsbDevice& device);
// The last part of the instance ID: the serial number, else the port path,
// so that it stays the same when the device is plugged again.
std::u16string InstanceSuffixOf(const SysUsbDevice& device);
// "USB\VID_xxxx&PID_xxxx\<suffix>".
std::u16string InstanceIdOf(const SysUsbDevice& device);
// "\\?\USB#VID_xxxx&PID_xxxx#<suffix>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
std::u16string InterfacePathOf(const SysUsbDevice& device);

}  // namespace orvex
