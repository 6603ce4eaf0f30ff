/*
 * Describes the simulated USB devices in one constant table and builds them from it.
 * SimDeviceIdentity merges a table row with the caller's options. CreateSimDevice passes the
 * options on untouched, because device constructors such as the hub's call SimDeviceIdentity
 * themselves to fill their descriptors and strings. The names used for printing and parsing come
 * from the same rows.
 */
#include "sim/devices/SimDeviceFactory.h"

#include "sim/devices/SimGenericDevice.h"
#include "sim/devices/SimHubDevice.h"
#include "sim/devices/SimKeyboardDevice.h"
#include "sim/devices/SimLoopbackDevice.h"
#include "sim/devices/SimMassStorageDevice.h"

namespace orvex::sim {

namespace {
struct KindEntry {
    SimDeviceKind eKind;
    const char* pszName;
    uint16_t usVendorId;
    uint16_t usProductId;
    uint16_t usBcdDevice;
    const char16_t* pszManufacturer;
    const char16_t* pszProduct;
    const char16_t* pszSerial;
    uint8_t uchPort;
};

// The first row doubles as the fallback of EntryOf, so its position matters. A new kind needs a
// row here and a case in CreateSimDevice. The default ports differ, so one device of each kind can
// be attached without setting uchPort.
constexpr KindEntry kKinds[] = {
    {SimDeviceKind::Generic, "generic", 0x0A5E, 0x1001, 0x0100, u"Arden Microsystems", u"Arden Control Interface",
     u"ARD10010001", 1},
    {SimDeviceKind::Hub, "hub", 0x0B1C, 0x2002, 0x0210, u"Brightline Electronics", u"Brightline USB 2.0 Hub",
     u"BL20020001", 2},
    {SimDeviceKind::Loopback, "loopback", 0x0C7D, 0x3003, 0x0102, u"Corvid Test Labs", u"Corvid Loopback Device",
     u"CTL3003A0001", 3},
    {SimDeviceKind::Keyboard, "keyboard", 0x0D42, 0x4004, 0x0111, u"Dunmore Peripherals", u"Dunmore Compact Keyboard",
     u"DP4004K0001", 4},
    {SimDeviceKind::MassStorage, "storage", 0x0E91, 0x5005, 0x0100, u"Elmfield Storage", u"Elmfield Flash Disk",
     u"EF5005S0001", 5},
};

// A value outside the table yields the generic row, so callers can use the reference without a
// check. CreateSimDevice returns null for such a value instead.
const KindEntry& EntryOf(SimDeviceKind eKind) {
    for (const auto& entry : kKinds)
        if (entry.eKind == eKind) return entry;
    return kKinds[0];
}
}  // namespace

UsbDeviceIdentity SimDeviceIdentity(SimDeviceKind eKind, const SimDeviceOptions& options) {
    const KindEntry& e = EntryOf(eKind);
    UsbDeviceIdentity id;
    id.eKind = eKind;
    id.usVendorId = e.usVendorId;
    id.usProductId = e.usProductId;
    id.usBcdDevice = e.usBcdDevice;
    id.strManufacturer = e.pszManufacturer;
    id.strProduct = e.pszProduct;
    // An empty serial and a zero port mean "not set": a hub with uchPort 0 gets port 2, with
    // uchPort 7 it gets 7.
    id.strSerialNumber = options.strSerialNumber.empty() ? std::u16string(e.pszSerial) : options.strSerialNumber;
    id.uchDefaultPort = options.uchPort != 0 ? options.uchPort : e.uchPort;
    return id;
}

std::shared_ptr<CUsbDeviceModel> CreateSimDevice(SimDeviceKind eKind, const SimDeviceOptions& options) {
    switch (eKind) {
    case SimDeviceKind::Generic: return std::make_shared<CSimGenericDevice>(options);
    case SimDeviceKind::Hub: return std::make_shared<CSimHubDevice>(options);
    case SimDeviceKind::Loopback: return std::make_shared<CSimLoopbackDevice>(options);
    case SimDeviceKind::Keyboard: return std::make_shared<CSimKeyboardDevice>(options);
    case SimDeviceKind::MassStorage: return std::make_shared<CSimMassStorageDevice>(options);
    }
    // Reached only for a value that no case names. With no default label, a compiler can warn
    // about an enumerator that lacks a case.
    return nullptr;
}

const char* SimDeviceKindName(SimDeviceKind eKind) { return EntryOf(eKind).pszName; }

// The match is exact and case-sensitive: "storage" gives MassStorage, "Storage" fails. On failure
// eKind keeps its old value.
bool ParseSimDeviceKind(std::string_view name, SimDeviceKind& eKind) {
    for (const auto& entry : kKinds) {
        if (name == entry.pszName) {
            eKind = entry.eKind;
            return true;
        }
    }
    return false;
}

}  // namespace orvex::sim
