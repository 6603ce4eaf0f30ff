/*
 * A device that works through control requests alone: a vendor write replaces one stored buffer
 * and a vendor read returns it. Descriptors and strings are fixed at construction, and a false
 * return tells the base class that the request was not handled.
 */
#include "sim/devices/SimGenericDevice.h"

#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
constexpr size_t kVendorDataMax = 64;

std::vector<uint8_t> DeviceDescriptorOf(const UsbDeviceIdentity& id) {
    UsbDeviceDescriptorFields f;
    f.usVendorId = id.usVendorId;
    f.usProductId = id.usProductId;
    f.usBcdDevice = id.usBcdDevice;
    return BuildDeviceDescriptor(f);
}

std::vector<uint8_t> ConfigurationSet() {
    return CConfigurationBuilder(1, 0x80, 50).Interface(0, 0, 0, 0xFF, 0x00, 0x00).Build();
}
}  // namespace

CSimGenericDevice::CSimGenericDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(SimDeviceIdentity(SimDeviceKind::Generic, options),
                      DeviceDescriptorOf(SimDeviceIdentity(SimDeviceKind::Generic, options)), ConfigurationSet(),
                      StandardStrings(SimDeviceIdentity(SimDeviceKind::Generic, options))) {}

bool CSimGenericDevice::OnControlRequestLocked(const UsbSetup& s, const std::vector<uint8_t>& vecOut,
                                               UsbTransferResult& r) {
    if (s.Type() != USB_TYPE_VENDOR || s.Recipient() != USB_RECIP_DEVICE) return false;
    if (s.bRequest == SIM_GENERIC_VENDOR_READ && s.IsIn()) {
        // Before the first write the buffer is empty, so the read succeeds with no data.
        r.vecIn = m_vecVendorData;
        return true;
    }
    // A wLength of 64 is accepted and 65 refused. The check on vecOut keeps the copy below inside
    // the received data: with wLength 4 and six bytes received, the first four are stored. A
    // wLength of 0 empties the buffer.
    if (s.bRequest == SIM_GENERIC_VENDOR_WRITE && !s.IsIn() && s.wLength <= kVendorDataMax &&
        vecOut.size() >= s.wLength) {
        m_vecVendorData.assign(vecOut.begin(), vecOut.begin() + s.wLength);
        return true;
    }
    return false;
}

}  // namespace orvex::sim
