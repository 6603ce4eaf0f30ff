/*
 * Moves packets with one loop per direction: ask one side for the next size, read that many bytes,
 * write them to the other side. Start registers both events before either thread runs, and Stop
 * sets the flag, wakes both threads and joins them. The threads share the stop flag, atomic
 * counters and a mutex-guarded first error, so a test can read progress while packets flow. A
 * refused packet is counted as dropped and the loop goes on with the next.
 */
#include "tests/support/UrbPump.h"

#include <vector>

#include "client/platform/VirtualBusLayout.h"
#include "common/protocol/ByteOrder.h"

namespace orvex::test {

CUrbPump::CUrbPump(IVirtualBusHandle& bus, uint32_t ulSerialNo, IDeviceObjectHandle& stub)
    : m_bus(bus), m_ulSerialNo(ulSerialNo), m_stub(stub) {}

CUrbPump::~CUrbPump() { Stop(); }

uint32_t CUrbPump::FirstError() const {
    std::lock_guard lock(m_mutex);
    return m_ulFirstError;
}

void CUrbPump::NoteError(uint32_t ulError) {
    std::lock_guard lock(m_mutex);
    // Zero stands for no error yet, so later failures cannot hide the first one.
    if (m_ulFirstError == 0) m_ulFirstError = ulError;
}

bool CUrbPump::Start() {
    m_bStop = false;
    m_pBusEvent = CEvent::Create(EventReset::Auto);
    m_pStubEvent = CEvent::Create(EventReset::Auto);

    uint8_t auchBusRegistration[BUS_REGISTER_EVENTS_SIZE];
    PutU32(auchBusRegistration + busevents::SerialNo, m_ulSerialNo);
    PutU64(auchBusRegistration + busevents::EventHandle, m_pBusEvent->HandleValue());
    uint32_t ulReturned = 0, ulError = 0;
    if (!m_bus.Control(IOCTL_BUSPDO_REGISTER_EVENTS, auchBusRegistration, sizeof(auchBusRegistration), nullptr, 0,
                       &ulReturned, &ulError)) {
        NoteError(ulError);
        return false;
    }
    uint8_t auchStubRegistration[STUB_REGISTER_EVENTS_INPUT_BYTES];
    PutU64(auchStubRegistration, m_pStubEvent->HandleValue());
    // The stub returns its error code directly, while the bus returns a bool and hands the code
    // back through ulError.
    ulError = m_stub.Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchStubRegistration, sizeof(auchStubRegistration), nullptr,
                             0, &ulReturned);
    if (ulError != 0) {
        NoteError(ulError);
        return false;
    }
    if (!m_busThread.Start([this] { BusToStub(); })) return false;
    if (!m_stubThread.Start([this] { StubToBus(); })) {
        // The bus thread is already running here and has to be ended before Start reports failure.
        Stop();
        return false;
    }
    return true;
}

void CUrbPump::Stop() {
    // The flag goes first, so a thread woken by its event finds it set. The events are null if
    // Start was never called.
    m_bStop = true;
    if (m_pBusEvent) m_pBusEvent->Set();
    if (m_pStubEvent) m_pStubEvent->Set();
    m_busThread.Join();
    m_stubThread.Join();
}

void CUrbPump::BusToStub() {
    uint8_t auchSerial[BUS_SERIAL_INPUT_SIZE];
    PutU32(auchSerial, m_ulSerialNo);
    std::vector<uint8_t> aPacket;
    while (!m_bStop) {
        m_pBusEvent->Wait();
        // One wake-up may cover several packets, hence the inner loop. Testing the flag here lets
        // Stop cut a long queue short, leaving the rest unread.
        while (!m_bStop) {
            uint8_t auchSize[4] = {};
            uint32_t ulReturned = 0, ulError = 0;
            // A failed query (the device was ejected) is an empty queue, as for the client's reader.
            if (!m_bus.Control(IOCTL_BUSPDO_GET_PACKET_SIZE, auchSerial, sizeof(auchSerial), auchSize, sizeof(auchSize),
                               &ulReturned, &ulError) ||
                GetU32(auchSize) == 0)
                break;
            aPacket.resize(GetU32(auchSize));
            if (!m_bus.Control(IOCTL_BUSPDO_READ_PACKET, auchSerial, sizeof(auchSerial), aPacket.data(),
                               static_cast<uint32_t>(aPacket.size()), &ulReturned, &ulError) ||
                ulReturned != aPacket.size()) {
                NoteError(ulError);
                break;
            }
            // The filter may resize the packet, so the write below takes the size afterwards.
            if (m_fnRequestFilter) m_fnRequestFilter(aPacket);
            ulError = m_stub.Control(IOCTL_USBFUNC_WRITE_PACKET, aPacket.data(), static_cast<uint32_t>(aPacket.size()),
                                     nullptr, 0, &ulReturned);
            if (ulError != 0) {
                NoteError(ulError);
                ++m_ullDropped;
            } else {
                ++m_ullToStub;
            }
        }
    }
}

void CUrbPump::StubToBus() {
    std::vector<uint8_t> aWrite;
    while (!m_bStop) {
        m_pStubEvent->Wait();
        while (!m_bStop) {
            uint8_t auchSize[4] = {};
            uint32_t ulReturned = 0;
            if (m_stub.Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, sizeof(auchSize), &ulReturned) !=
                    0 ||
                GetU32(auchSize) == 0)
                break;
            const uint32_t ulSize = GetU32(auchSize);
            // The bus expects its own header with the serial number ahead of the packet, so the
            // completion is read straight in behind it and needs no second copy. A 40-byte
            // completion makes a write of BUS_WRITE_HEADER_SIZE + 40 bytes.
            aWrite.resize(BUS_WRITE_HEADER_SIZE + ulSize);
            PutU32(aWrite.data() + buswrite::SerialNo, m_ulSerialNo);
            uint32_t ulError = m_stub.Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, aWrite.data() + buswrite::Packet,
                                              ulSize, &ulReturned);
            // A read that fails or returns another size than announced ends this drain, and the
            // thread waits for the next event.
            if (ulError != 0 || ulReturned != ulSize) {
                NoteError(ulError);
                break;
            }
            if (!m_bus.Control(IOCTL_BUSPDO_WRITE_PACKET, aWrite.data(), static_cast<uint32_t>(aWrite.size()), nullptr,
                               0, &ulReturned, &ulError)) {
                NoteError(ulError);
                ++m_ullDropped;
            } else {
                ++m_ullToBus;
            }
        }
    }
}

}  // namespace orvex::test
