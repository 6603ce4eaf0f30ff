/*
 * Turns one SysUsbDevice into the Windows-style strings for its node: description, hardware and
 * compatible IDs, location, instance ID and interface path. The functions keep no state and ask
 * the system nothing, so equal input gives equal strings. InstanceIdOf and InterfacePathOf share
 * InstanceSuffixOf, which keeps the two names of a device in step.
 */
#include "server/platform/linux/UsbNodeProperties.h"

#include <cstdio>
#include <cstdlib>

#include "common/platform/Text.h"

namespace orvex {
namespace {

constexpr uint8_t kHubClass = 0x09;
constexpr uint8_t kMiscClass = 0xEF;

// The buffer holds 64 bytes and longer text would be cut; the longest format used here gives 30
// characters. Arguments that the format does not use are ignored.
std::u16string Format(const char* pszFormat, unsigned a, unsigned b = 0, unsigned c = 0) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), pszFormat, a, b, c);
    return Utf8ToUtf16(sz);
}

void AppendMulti(std::u16string& strMulti, const std::u16string& strOne) {
    strMulti += strOne;
    strMulti.push_back(0);
}

// Lowers only ASCII letters, so the result does not depend on the locale: "USB2.0 HUB" matches.
bool ContainsHub(const std::string& str) {
    std::string strLower = str;
    for (char& ch : strLower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return strLower.find("hub") != std::string::npos;
}

bool IsRootHub(const SysUsbDevice& device) { return device.strBusId.find('-') == std::string::npos; }

}  // namespace

// Root hubs are "usbN"; devices "B-P.P.P".
std::vector<unsigned> PortPathOf(const std::string& strBusId) {
    std::vector<unsigned> vecPorts;
    const size_t nDash = strBusId.find('-');
    if (nDash == std::string::npos) return vecPorts;
    size_t nPos = nDash + 1;
    while (nPos < strBusId.size()) {
        const size_t nDot = strBusId.find('.', nPos);
        // For "2-1.4" this reads 1 up to the dot, then 4. At the last part nDot is npos and the
        // length becomes huge, which substr limits to the end of the string.
        vecPorts.push_back(static_cast<unsigned>(std::strtoul(strBusId.substr(nPos, nDot - nPos).c_str(), nullptr, 10)));
        if (nDot == std::string::npos) break;
        nPos = nDot + 1;
    }
    return vecPorts;
}

namespace {

// A composite device defines its function per interface; the first interface speaks for it.
bool DefinedPerInterface(const SysUsbDevice& device) {
    // Class 0 defers to the interfaces; EF/02/01 is the USB code for a device that groups
    // interfaces by association descriptors.
    return device.uchClass == 0 || (device.uchClass == kMiscClass && device.uchSubClass == 0x02 && device.uchProtocol == 0x01);
}

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores and the result is
// plain ASCII.
std::u16string IdPart(const std::string& str) {
    std::string strClean;
    for (const char ch : str) {
        const auto uch = static_cast<unsigned char>(ch);
        // A backslash would split the instance ID, a '#' the interface path.
        strClean.push_back(uch < 0x20 || uch > 0x7E || ch == '\\' || ch == '#' ? '_' : ch);
    }
    return Utf8ToUtf16(strClean);
}

}  // namespace

bool IsHubDevice(const SysUsbDevice& device) { return device.uchClass == kHubClass; }

std::u16string DeviceDescriptionOf(const SysUsbDevice& device) {
    if (IsHubDevice(device)) {
        if (IsRootHub(device)) return u"USB Root Hub";
        // A hub's product string is used only if it contains "hub"; otherwise the generic name
        // makes sure that the word is there.
        if (ContainsHub(device.strProduct)) return Utf8ToUtf16(device.strProduct);
        return u"Generic USB Hub";
    }
    if (!device.strProduct.empty()) return Utf8ToUtf16(device.strProduct);
    if (!device.strModelFromDatabase.empty()) return Utf8ToUtf16(device.strModelFromDatabase);
    return u"USB Device";
}

std::u16string HardwareIdsOf(const SysUsbDevice& device) {
    std::u16string str;
    // The more specific ID comes first, the usual order of such lists.
    AppendMulti(str, Format("USB\\VID_%04X&PID_%04X&REV_%04X", device.usVendorId, device.usProductId, device.usBcdDevice));
    AppendMulti(str, Format("USB\\VID_%04X&PID_%04X", device.usVendorId, device.usProductId));
    str.push_back(0);
    return str;
}

std::u16string CompatibleIdsOf(const SysUsbDevice& device) {
    unsigned uClass = device.uchClass, uSub = device.uchSubClass, uProt = device.uchProtocol;
    // Without interfaces, as on an unconfigured device, the device's own codes are used. With
    // class 0 and a first interface of 03/01/01, the list starts with
    // "USB\Class_03&SubClass_01&Prot_01".
    const bool bPerInterface = DefinedPerInterface(device) && !device.vecInterfaces.empty();
    if (bPerInterface) {
        uClass = device.vecInterfaces.front().uchClass;
        uSub = device.vecInterfaces.front().uchSubClass;
        uProt = device.vecInterfaces.front().uchProtocol;
    }
    std::u16string str;
    AppendMulti(str, Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", uClass, uSub, uProt));
    AppendMulti(str, Format("USB\\Class_%02X&SubClass_%02X", uClass, uSub));
    AppendMulti(str, Format("USB\\Class_%02X", uClass));
    if (bPerInterface && device.vecInterfaces.size() > 1) AppendMulti(str, u"USB\\COMPOSITE");
    str.push_back(0);
    return str;
}

// "2-1.4" gives Port_#0004.Hub_#0001; "2-3" on bus 2 gives Port_#0003.Hub_#0002. A root hub has no
// port and gets 0.
std::u16string LocationOf(const SysUsbDevice& device) {
    const std::vector<unsigned> vecPorts = PortPathOf(device.strBusId);
    const unsigned uPort = vecPorts.empty() ? 0 : vecPorts.back();
    const unsigned uHub = vecPorts.size() >= 2 ? vecPorts[vecPorts.size() - 2] : device.uchBusNumber;
    // The remainder holds each number to four digits, so the text keeps its fixed width.
    return Format("Port_#%04u.Hub_#%04u", uPort % 10000, uHub % 10000);
}

std::u16string InstanceSuffixOf(const SysUsbDevice& device) {
    return IdPart(device.strSerial.empty() ? device.strBusId : device.strSerial);
}

std::u16string InstanceIdOf(const SysUsbDevice& device) {
    return Format("USB\\VID_%04X&PID_%04X\\", device.usVendorId, device.usProductId) + InstanceSuffixOf(device);
}

std::u16string InterfacePathOf(const SysUsbDevice& device) {
    return Format("\\\\?\\USB#VID_%04X&PID_%04X#", device.usVendorId, device.usProductId) + InstanceSuffixOf(device) +
           u"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

}  // namespace orvex
