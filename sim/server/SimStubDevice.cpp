/*
 * Lets scripted faults reach the stub's control requests: four control codes are translated to
 * fault steps, and the fault taken for a step supplies the error returned.
 */
#include "sim/server/SimStubDevice.h"

namespace orvex::sim {

std::shared_ptr<CSimStubDevice> CSimStubDevice::Create(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber,
                                                       std::shared_ptr<CSimFaults> faults) {
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<CSimStubDevice>(new CSimStubDevice(std::move(device), ulNumber, std::move(faults)));
}

// The base is initialised first and gets a copy; moving there would leave m_device null.
CSimStubDevice::CSimStubDevice(std::shared_ptr<IUsbDevice> device, uint32_t ulNumber, std::shared_ptr<CSimFaults> faults)
    : CStubDeviceObject(device, ulNumber), m_device(std::move(device)), m_faults(std::move(faults)) {}

uint32_t CSimStubDevice::BeforeControl(uint32_t ulCode) {
    if (!m_faults) return ERROR_SUCCESS;
    SimStep eStep;
    switch (ulCode) {
    case IOCTL_USBFUNC_REGISTER_EVENTS: eStep = SimStep::RegisterEvents; break;
    case IOCTL_USBFUNC_WRITE_PACKET: eStep = SimStep::WritePacket; break;
    case IOCTL_USBFUNC_GET_PACKET_SIZE: eStep = SimStep::GetPacketSize; break;
    case IOCTL_USBFUNC_READ_PACKET: eStep = SimStep::ReadPacket; break;
    default: return ERROR_SUCCESS;
    }
    uint32_t ulError = ERROR_SUCCESS;
    // ulError counts only when Take returns true.
    return m_faults->Take(eStep, Number(), u"", ulError) ? ulError : ERROR_SUCCESS;
}

}  // namespace orvex::sim
