#pragma once
// One remote device on the kernel's vhci-hcd, as the virtual bus sees it.
//
// After plug-in the bus fetches the device's descriptors and asks the
// server for its speed, with URB packets of its own that it queues for the
// engine's reader and consumes when their completions are written back.
// Then its thread attaches the device to a free vhci port of that speed and
// turns every USB/IP command the kernel sends into a URB request packet;
// completions written back go to the kernel as RET_SUBMIT/RET_UNLINK.
//
// Threads: the device's own thread (attach, then reading the socket); the
// engine's reader (packet size, read) and receive thread (completions), any
// number at once; Eject from any thread but the device's own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/platform/VirtualBusDispatch.h"
#include "client/platform/linux/UsbIpDeviceModel.h"
#include "client/platform/linux/UsbIpUrbMapping.h"
#include "client/platform/linux/UsbIpWire.h"
#include "client/platform/linux/VhciPorts.h"

namespace orvex {

struct CVhciBusOptions {
    // How long a speed query may go unanswered (an old server drops it)
    // before the device descriptor decides.
    uint32_t ulSpeedWaitMs = 3000;
};

class CVhciBusDevice final : public IVirtualBusDevice {
public:
    enum class EPhase { Fetching, Attached, Failed, Gone };

    CVhciBusDevice(uint32_t ulSerialNo, uint32_t ulDevId, CVhciPorts& ports, const CVhciBusOptions& options);
    ~CVhciBusDevice() override;
    CVhciBusDevice(const CVhciBusDevice&) = delete;
    CVhciBusDevice& operator=(const CVhciBusDevice&) = delete;

    // Queues the descriptor fetch and the speed query, starts the thread.
    void Start();

    // ---- The bus's control codes (contract of IVirtualBusHandle) -----------
    void RegisterEvent(uint64_t ullEventHandle) override;
    bool NextPacketSize(uint32_t* pulSize, uint32_t* pulError) override;
    bool ReadPacket(uint8_t* pOut, uint32_t ulOutLen, uint32_t* pulReturned, uint32_t* pulError) override;
    // A completion packet whose header and URB length the bus checked.
    bool WriteCompletion(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError) override;
    bool TakePacket(uint32_t ulMaxSize, std::vector<uint8_t>& vecPacket, uint32_t* pulError, uint32_t* pulSize) override;
    // Detaches the port, ends the thread, drops what is pending (the
    // kernel's requests die with the port; the bus's own are cancelled).
    // Signals the event once. Idempotent.
    void Eject();

    // ---- Inspection ---------------------------------------------------------
    uint32_t SerialNo() const { return m_ulSerialNo; }
    uint32_t DevId() const { return m_ulDevId; }
    EPhase Phase() const;
    // Waits until the device leaves Fetching; false on time-out.
    bool WaitSettled(std::chrono::milliseconds timeout) const;
    // Why it is Failed: the attach write's errno (ENOSPC: no free port of its speed), or
    // EPROTONOSUPPORT for a UAS-only storage device at SuperSpeed, refused before any port.
    int AttachError() const;
    UsbDeviceSpeed Speed() const;
    uint32_t Port() const;
    size_t PendingCount() const;
    size_t QueuedCount() const;

private:
    enum class EOrigin { Kernel, DeviceDescriptor, ConfigHeader, ConfigWhole, Speed };
    enum class EState { Queued, AtReader, CancelSent };
    struct CPending {
        EOrigin eOrigin = EOrigin::Kernel;
        EState eState = EState::Queued;
        uint8_t uchIndex = 0;
        usbip::CCommand command;
        uint16_t usFunction = 0;
        uint8_t uchConfigValue = 0;
        bool bUnlinked = false;
        usbip::CCommand unlink;
    };
    struct CQueued {
        uint64_t ullRequestId = 0;
        bool bCancel = false;
        std::vector<uint8_t> aPacket;
    };
    using PendingMap = std::map<uint64_t, CPending>;

    void Run();
    bool AttachWhenKnown();
    void ReadCommands();
    bool HandleSubmit(const usbip::CCommand& command);
    void HandleUnlink(const usbip::CCommand& unlink);
    void AnswerUnlink(const usbip::CCommand& unlink);
    bool CompleteRequest(const uint8_t* pPacket, uint32_t ulLength, uint32_t* pulError);

    // Under m_mutex.
    uint64_t QueueLocked(std::vector<uint8_t> aPacket, CPending pending);
    std::vector<uint8_t> TakeBufferLocked();
    void ReturnBufferLocked(std::vector<uint8_t>&& aBuffer);
    void ErasePendingLocked(PendingMap::iterator it);
    // The engine's event is set outside m_mutex: SignalLocked marks it due,
    // FlushSignal (m_mutex not held) sets it.
    void SignalLocked();
    void FlushSignal();
    // The oldest packet, when it fits ulMaxSize, goes to fnDeliver and off the
    // queue (its buffer back to the spares); its request is then at the
    // reader. m_mutex held.
    bool HandOverLocked(uint32_t ulMaxSize, uint32_t* pulError, uint32_t* pulSize,
                        const std::function<void(std::vector<uint8_t>&)>& fnDeliver);
    void QueueFetchLocked(EOrigin eOrigin, uint8_t uchIndex, uint16_t usLength);
    void CompleteInternalLocked(const CPending& pending, const uint8_t* pPacket, uint32_t ulLength);
    void SnoopLocked(const CPending& pending, const uint8_t* pPacket, uint32_t ulLength);

    // Under m_sendMutex.
    bool SendLocked(const usbip::Header& header, const std::vector<std::pair<const uint8_t*, uint32_t>>* pSegments,
                    const std::vector<uint8_t>* pIso);
    bool SendAnswerLocked(const usbip::CCommand& command, int32_t lStatus);

    const uint32_t m_ulSerialNo;
    const uint32_t m_ulDevId;
    CVhciPorts& m_ports;
    const CVhciBusOptions m_options;

    // Order: m_sendMutex before m_mutex, so answers reach the socket in the
    // order their requests changed state.
    std::mutex m_sendMutex;
    CRetSubmitParts m_parts;               // guarded by m_sendMutex
    std::vector<uint8_t> m_aGather;        // guarded by m_sendMutex

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    EPhase m_ePhase = EPhase::Fetching;
    bool m_bStop = false;
    bool m_bEjected = false;
    int m_nAttachError = 0;
    uint64_t m_ullEventHandle = 0;
    bool m_bSignalDue = false;
    uint64_t m_ullNextRequestId = 1;
    // Entries, nodes and buffers are reused, so a warm device allocates nothing per request.
    PendingMap m_mapPending;
    std::vector<PendingMap::node_type> m_aSpareNodes;
    std::vector<CQueued> m_aQueue;  // oldest first; a few entries at most
    std::vector<std::vector<uint8_t>> m_aSpare;
    CUsbIpDeviceModel m_model;
    bool m_bDescriptorsDone = false;
    bool m_bSpeedAnswered = false;
    int m_nConfigsLeft = 0;
    UsbDeviceSpeed m_eSpeed = UsbDeviceSpeed::Unknown;
    CVhciAttachment m_attachment;
    int m_fdSocket = -1;  // m_attachment.fdOurs, for the reads of the device thread

    // The device thread's own buffers.
    std::vector<uint8_t> m_aIso;
    std::vector<uint8_t> m_aDiscard;

    std::thread m_thread;
};

}  // namespace orvex
