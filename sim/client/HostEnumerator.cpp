/*
 * Brings a device up by reading its descriptors and then selecting its first configuration. Each
 * answer feeds the next request: the configuration header gives the length of the full read, the
 * language list gives the ID used for the strings, and the parsed interfaces give the selection
 * request. Results build up in a local CHostEnumeration, which reaches the caller only after every
 * required step has passed. A failed required step is recorded and ends the work, while missing
 * strings just stay empty.
 */
#include "sim/client/HostEnumerator.h"

#include "common/protocol/UrbLayout.h"
#include "sim/client/HostClassDriver.h"

namespace orvex {

using namespace simhost;

namespace {
constexpr uint32_t kStringRequestLength = 255;

// Index 0 in a descriptor means the device has no such string, so no request is sent. A failed
// request also gives an empty text, so callers need no error path.
std::string ReadString(CHostUsbDevice& device, uint8_t uchIndex, uint16_t usLanguage) {
    if (uchIndex == 0) return {};
    const CUrbResult r = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DESCRIPTOR_STRING, uchIndex,
                                              usLanguage, kStringRequestLength);
    std::string text;
    if (r.Ok()) ParseStringDescriptor(r.aData, &text);
    return text;
}
}  // namespace

// Matches on interface number and alternate setting, not on position, because the configuration
// may list other settings too: with interface 0 at settings 0 and 1 followed by interface 1,
// aInterfaces[1] can belong to the third descriptor. Null means a bad index or no match.
const CUsbInterfaceInfo* CHostEnumeration::Descriptor(size_t i) const {
    if (i >= aInterfaces.size()) return nullptr;
    for (const auto& intf : configuration.aInterfaces)
        if (intf.uchNumber == aInterfaces[i].uchInterfaceNumber &&
            intf.uchAlternateSetting == aInterfaces[i].uchAlternateSetting)
            return &intf;
    return nullptr;
}

bool EnumerateHostDevice(CHostUsbDevice& device, IHostResultRecorder& recorder, CHostEnumeration* pEnumeration) {
    CHostEnumeration e;
    CUrbResult r = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DESCRIPTOR_DEVICE, 0, 0,
                                        USB_DEVICE_DESCRIPTOR_LENGTH);
    if (!r.Ok() || !ParseDeviceDescriptor(r.aData, &e.device)) {
        RecordError(recorder, r.ulStatus, "device descriptor request failed");
        return false;
    }

    uint16_t usTotal = 0;
    // The full length is known only from the header, so the configuration is read twice: first the
    // fixed-size header for usTotal, then usTotal bytes with the interfaces and endpoints.
    r = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DESCRIPTOR_CONFIGURATION, 0, 0,
                             USB_CONFIGURATION_DESCRIPTOR_LENGTH);
    if (!r.Ok() || !ParseConfigurationHeader(r.aData, &usTotal)) {
        RecordError(recorder, r.ulStatus, "configuration descriptor header request failed");
        return false;
    }
    r = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DESCRIPTOR_CONFIGURATION, 0, 0, usTotal);
    if (!r.Ok() || !ParseConfigurationDescriptor(r.aData, &e.configuration)) {
        RecordError(recorder, r.ulStatus, "configuration descriptor request failed or malformed");
        return false;
    }
    e.aConfigurationBytes.assign(r.aData.begin(), r.aData.begin() + usTotal);

    std::string strManufacturer, strProduct, strSerial;
    // String index 0 returns the list of supported language IDs rather than a text. The first one
    // listed serves for all three strings.
    r = device.GetDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DESCRIPTOR_STRING, 0, 0,
                             kStringRequestLength);
    std::vector<uint16_t> aLanguages;
    if (r.Ok() && ParseLanguageIds(r.aData, &aLanguages) && !aLanguages.empty()) {
        strManufacturer = ReadString(device, e.device.uchManufacturerIndex, aLanguages[0]);
        strProduct = ReadString(device, e.device.uchProductIndex, aLanguages[0]);
        strSerial = ReadString(device, e.device.uchSerialNumberIndex, aLanguages[0]);
    }

    // Other alternate settings are left out, since an interface can have just one setting active
    // at a time.
    std::vector<CSelectInterfaceRequest> aAsk;
    for (const auto& intf : e.configuration.aInterfaces)
        if (intf.uchAlternateSetting == 0)
            aAsk.push_back(CSelectInterfaceRequest{intf.uchNumber, 0, static_cast<uint32_t>(intf.aEndpoints.size())});
    const CSelectConfigurationResult selected = device.SelectConfiguration(aAsk, e.aConfigurationBytes);
    if (!selected.urb.Ok() || selected.aInterfaces.size() != aAsk.size()) {
        RecordError(recorder, selected.urb.ulStatus, "SELECT_CONFIGURATION failed");
        return false;
    }
    e.ullConfigurationHandle = selected.ullConfigurationHandle;
    e.aInterfaces = selected.aInterfaces;
    // Class codes come from the descriptors, whatever the completion says.
    for (size_t i = 0; i < e.aInterfaces.size(); ++i) {
        if (const CUsbInterfaceInfo* pDescriptor = e.Descriptor(i)) {
            e.aInterfaces[i].uchClass = pDescriptor->uchClass;
            e.aInterfaces[i].uchSubClass = pDescriptor->uchSubClass;
            e.aInterfaces[i].uchProtocol = pDescriptor->uchProtocol;
        }
    }

    uint32_t ulPipes = 0;
    for (const auto& intf : e.aInterfaces) ulPipes += static_cast<uint32_t>(intf.aPipes.size());
    recorder.Update([&](CHostDeviceResult& res) {
        res.bConfigured = true;
        res.device = e.device;
        res.strManufacturer = strManufacturer;
        res.strProduct = strProduct;
        res.strSerialNumber = strSerial;
        res.uchConfigurationValue = e.configuration.uchConfigurationValue;
        res.ulInterfaceCount = static_cast<uint32_t>(e.aInterfaces.size());
        res.ulPipeCount = ulPipes;
    });
    *pEnumeration = std::move(e);
    return true;
}

}  // namespace orvex
