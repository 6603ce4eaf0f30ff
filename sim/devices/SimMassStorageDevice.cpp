/*
 * Simulates a USB disk that speaks SCSI over the bulk-only transport, with a byte vector as its
 * medium. One command goes through the phases held in m_ePhase: a command wrapper on bulk OUT, an
 * optional data phase, then a status wrapper on bulk IN. The base class calls ServiceLocked when
 * transfers or endpoint state change, and the state machine consumes queued transfers until the
 * current phase has none to work on. TakeCommandLocked unpacks the wrapper, and ExecuteLocked
 * decides the reply, the status and the next phase. Methods ending in Locked rely on the caller
 * holding m_mutex, which also guards the direct disk access.
 */
#include "sim/devices/SimMassStorageDevice.h"

#include <algorithm>
#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "sim/devices/UsbDescriptors.h"

namespace orvex::sim {

namespace {
UsbDeviceIdentity IdentityOf(const SimDeviceOptions& options) {
    return SimDeviceIdentity(SimDeviceKind::MassStorage, options);
}

std::vector<uint8_t> DeviceDescriptorOf(const UsbDeviceIdentity& id) {
    UsbDeviceDescriptorFields f;
    f.usVendorId = id.usVendorId;
    f.usProductId = id.usProductId;
    f.usBcdDevice = id.usBcdDevice;
    return BuildDeviceDescriptor(f);
}

// The power argument counts units of 2 mA, so 250 declares 500 mA. The attribute byte 0x80 means
// bus-powered without remote wakeup.
std::vector<uint8_t> ConfigurationSet() {
    return CConfigurationBuilder(1, 0x80, 250)
        .Interface(0, 0, 2, 0x08, 0x06, 0x50)
        .Endpoint(SIM_STORAGE_EP_IN, USB_ENDPOINT_BULK, 512, 0)
        .Endpoint(SIM_STORAGE_EP_OUT, USB_ENDPOINT_BULK, 512, 0)
        .Build();
}

// SCSI command blocks and replies are big-endian, unlike the little-endian fields of the command
// and status wrappers, so the two sets of helpers must not be swapped.
uint32_t GetBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes a fixed-width SCSI text field: longer text is cut, shorter text is filled with spaces,
// and no terminator is added.
void PutPadded(uint8_t* p, size_t nWidth, const std::u16string& text) {
    std::memset(p, ' ', nWidth);
    for (size_t i = 0; i < nWidth && i < text.size(); ++i)
        p[i] = text[i] < 0x80 ? static_cast<uint8_t>(text[i]) : '?';
}
}  // namespace

// The capacity is rounded down to whole blocks but is at least one: 1000 bytes give one block, and
// so do 100. READ CAPACITY relies on that minimum when it subtracts 1. The disk vector is sized
// from m_ullBlocks, so that member has to stay declared before it.
CSimMassStorageDevice::CSimMassStorageDevice(const SimDeviceOptions& options)
    : CUsbDeviceModel(IdentityOf(options), DeviceDescriptorOf(IdentityOf(options)), ConfigurationSet(),
                      StandardStrings(IdentityOf(options))),
      m_ullBlocks(std::max<uint64_t>(1, options.ullDiskBytes / SIM_STORAGE_BLOCK_SIZE)),
      m_vecDisk(m_ullBlocks * SIM_STORAGE_BLOCK_SIZE, 0) {}

bool CSimMassStorageDevice::ReadDisk(uint64_t ullOffset, void* pData, size_t nBytes) const {
    std::lock_guard lock(m_mutex);
    // Comparing against the remaining space avoids the sum of offset and length, which could wrap.
    // An offset equal to the disk size passes only with zero bytes.
    if (ullOffset > m_vecDisk.size() || nBytes > m_vecDisk.size() - ullOffset) return false;
    std::memcpy(pData, m_vecDisk.data() + ullOffset, nBytes);
    return true;
}

bool CSimMassStorageDevice::WriteDisk(uint64_t ullOffset, const void* pData, size_t nBytes) {
    std::lock_guard lock(m_mutex);
    if (ullOffset > m_vecDisk.size() || nBytes > m_vecDisk.size() - ullOffset) return false;
    std::memcpy(m_vecDisk.data() + ullOffset, pData, nBytes);
    return true;
}

uint8_t CSimMassStorageDevice::SenseKey() const {
    std::lock_guard lock(m_mutex);
    return m_uchSenseKey;
}

uint8_t CSimMassStorageDevice::SenseCode() const {
    std::lock_guard lock(m_mutex);
    return m_uchSenseAsc;
}

// Handles the two class requests of interface 0. Returning false makes the base class stall the
// control transfer.
bool CSimMassStorageDevice::OnControlRequestLocked(const UsbSetup& s, const std::vector<uint8_t>&, UsbTransferResult& r) {
    if (s.Type() != USB_TYPE_CLASS || s.Recipient() != USB_RECIP_INTERFACE || s.wIndex != 0 || !IsConfiguredLocked())
        return false;
    if (s.bRequest == BOT_REQ_GET_MAX_LUN && s.IsIn() && s.wValue == 0 && s.wLength >= 1) {
        // The answer is the highest unit number, not a count, so 0 means a single unit.
        r.vecIn = {0};
        return true;
    }
    if (s.bRequest == BOT_REQ_RESET && !s.IsIn() && s.wValue == 0 && s.wLength == 0) {
        ResetTransportLocked();
        // The endpoints stay halted here. Dropping the flag only lets the CLEAR_FEATURE requests
        // that follow take effect, because OnHaltClearedLocked then stops restoring the halt.
        m_bNeedResetRecovery = false;
        return true;
    }
    return false;
}

void CSimMassStorageDevice::OnConfigurationChangedLocked() {
    ResetTransportLocked();
    m_bNeedResetRecovery = false;
}

// The base class has already removed the halt when this runs, so refusing means setting it again.
// The host's clear request itself still reports success.
void CSimMassStorageDevice::OnHaltClearedLocked(uint8_t uchEndpoint) {
    // After a bad CBW only the full reset recovery brings the pipes back.
    if (m_bNeedResetRecovery && (uchEndpoint == SIM_STORAGE_EP_IN || uchEndpoint == SIM_STORAGE_EP_OUT))
        SetHaltLocked(uchEndpoint, true);
}

// Forgets the data phase but keeps the tag, host length, command block, status and sense.
// ExecuteLocked depends on this, since it calls here after TakeCommandLocked has stored the new
// command.
void CSimMassStorageDevice::ResetTransportLocked() {
    m_ePhase = Phase::Command;
    m_vecDataIn.clear();
    m_ulDataDone = 0;
    m_ulDataUsed = 0;
    m_ulDeviceLength = 0;
    m_bNeedTerminator = false;
}

void CSimMassStorageDevice::ServiceLocked() {
    // Every successful step takes one transfer off a queue, so the loop ends. Repeating lets an IN
    // that was queued early receive its status as soon as the data phase finishes.
    while (ServiceOnceLocked()) {
    }
}

bool CSimMassStorageDevice::ServiceOnceLocked() {
    auto& outQueue = QueueLocked(SIM_STORAGE_EP_OUT);
    auto& inQueue = QueueLocked(SIM_STORAGE_EP_IN);
    switch (m_ePhase) {
    case Phase::Command: {
        if (outQueue.empty()) return false;
        // The command leaves the queue before it is examined, so a halt set by TakeCommandLocked
        // stalls only the transfers behind it.
        CPending pending = std::move(outQueue.front());
        outQueue.pop_front();
        TakeCommandLocked(std::move(pending));
        return true;
    }
    case Phase::DataIn: {
        if (inQueue.empty()) return false;
        // Read now, because completing the transfer removes it from the queue.
        const uint32_t ulRoom = inQueue.front().transfer.ulInLength;
        if (m_bNeedTerminator) {
            // The host still expects data: a zero-length packet ends the phase.
            m_bNeedTerminator = false;
            CompleteFrontLocked(SIM_STORAGE_EP_IN, UsbTransferResult::InData({}));
            BeginStatusLocked();
            return true;
        }
        const uint32_t ulLeft = static_cast<uint32_t>(m_vecDataIn.size()) - m_ulDataDone;
        const uint32_t ulTake = std::min(ulRoom, ulLeft);
        std::vector<uint8_t> data(m_vecDataIn.begin() + m_ulDataDone, m_vecDataIn.begin() + m_ulDataDone + ulTake);
        m_ulDataDone += ulTake;
        m_ulDataUsed = m_ulDataDone;
        CompleteFrontLocked(SIM_STORAGE_EP_IN, UsbTransferResult::InData(std::move(data)));
        if (m_ulDataDone == m_vecDataIn.size()) {
            // A short transfer already tells the host that the data is over. With 1024 bytes
            // expected and 512 available, a 512-byte IN is filled exactly, so the next IN must
            // return zero bytes before the status can follow. A 36-byte reply into the same IN is
            // short and goes straight to status.
            if (m_ulDataDone == m_ulHostLength || ulTake < ulRoom) BeginStatusLocked();
            else m_bNeedTerminator = true;
        }
        return true;
    }
    case Phase::DataOut: {
        if (outQueue.empty()) return false;
        const std::vector<uint8_t>& data = outQueue.front().transfer.vecOut;
        const uint32_t ulTake = std::min<uint32_t>(static_cast<uint32_t>(data.size()), m_ulHostLength - m_ulDataDone);
        // Bytes beyond what the command moves are taken and dropped.
        if (m_ulDataDone < m_ulDeviceLength && ulTake != 0) {  // a zero-length packet has no buffer to copy from
            // If the host announces 1024 bytes for a one-block write, the first 512 are stored and
            // the other 512 only counted as done, which leaves a residue of 512. ExecuteLocked has
            // checked the block range, so the copy stays inside the disk.
            const uint32_t ulUse = std::min(ulTake, m_ulDeviceLength - m_ulDataDone);
            std::memcpy(m_vecDisk.data() + m_ullWriteOffset + m_ulDataDone, data.data(), ulUse);
            m_ulDataUsed += ulUse;
        }
        m_ulDataDone += ulTake;
        CompleteFrontLocked(SIM_STORAGE_EP_OUT, UsbTransferResult::OutTaken(ulTake));
        // Only the byte count ends this phase; a zero-length OUT completes and leaves the phase as
        // it is.
        if (m_ulDataDone == m_ulHostLength) BeginStatusLocked();
        return true;
    }
    case Phase::Status: {
        if (inQueue.empty()) return false;
        std::vector<uint8_t> csw(BOT_CSW_SIZE);
        PutU32(&csw[0], BOT_CSW_SIGNATURE);
        PutU32(&csw[4], m_ulTag);
        // The residue is what the host announced minus what the command used: 1024 announced and
        // 36 sent gives 988.
        PutU32(&csw[8], m_ulHostLength - m_ulDataUsed);
        csw[12] = m_uchStatus;
        if (inQueue.front().transfer.ulInLength < BOT_CSW_SIZE) csw.resize(inQueue.front().transfer.ulInLength);
        CompleteFrontLocked(SIM_STORAGE_EP_IN, UsbTransferResult::InData(std::move(csw)));
        // This must follow the building of the status, since it zeroes the count behind the
        // residue.
        ResetTransportLocked();
        return true;
    }
    }
    return false;
}

void CSimMassStorageDevice::BeginStatusLocked() { m_ePhase = Phase::Status; }

void CSimMassStorageDevice::TakeCommandLocked(CPending pending) {
    const std::vector<uint8_t> cbw = pending.transfer.vecOut;
    // The OUT transfer succeeds even when its content is invalid; the halts below carry the error.
    // The bytes were copied out first because the pending transfer is moved away here.
    CompleteLocked(std::move(pending), UsbTransferResult::OutTaken(static_cast<uint32_t>(cbw.size())));
    // The size test comes first, so the short-circuit keeps the later indexes in range.
    const bool bValid = cbw.size() == BOT_CBW_SIZE && GetU32(&cbw[0]) == BOT_CBW_SIGNATURE && (cbw[13] & 0x0F) == 0 &&
                        cbw[14] >= 1 && cbw[14] <= 16;
    if (!bValid) {
        m_bNeedResetRecovery = true;
        SetHaltLocked(SIM_STORAGE_EP_IN, true);
        SetHaltLocked(SIM_STORAGE_EP_OUT, true);
        return;
    }
    m_ulTag = GetU32(&cbw[4]);
    m_ulHostLength = GetU32(&cbw[8]);
    m_bHostIn = (cbw[12] & 0x80) != 0;
    // Zeroing first makes the bytes past a short command block read as 0, whatever length the
    // wrapper gave. The length check above keeps the copy within the 16-byte array.
    std::memset(m_auchCb, 0, sizeof(m_auchCb));
    std::memcpy(m_auchCb, &cbw[15], cbw[14]);
    ExecuteLocked();
}

void CSimMassStorageDevice::FailCommandLocked(uint8_t uchKey, uint8_t uchAsc) {
    m_uchSenseKey = uchKey;
    m_uchSenseAsc = uchAsc;
    m_uchStatus = BOT_CSW_FAILED;
}

// Turns the stored command into reply data or an expected write length, then chooses the phase.
// READ data is copied from the disk here, whereas WRITE data reaches the disk only as the OUT
// transfers arrive.
void CSimMassStorageDevice::ExecuteLocked() {
    ResetTransportLocked();
    m_uchStatus = BOT_CSW_PASSED;
    const uint8_t uchOp = m_auchCb[0];
    const uint8_t uchLastSenseKey = m_uchSenseKey;
    const uint8_t uchLastSenseAsc = m_uchSenseAsc;
    // The sense of a failed command lasts until the next command, and only REQUEST SENSE gets to
    // report it before it is cleared.
    if (uchOp != SCSI_REQUEST_SENSE) {
        m_uchSenseKey = SCSI_SENSE_NO_SENSE;
        m_uchSenseAsc = 0;
    }

    // What the device means to move: data to send (IN) or the length to take (OUT).
    bool bDeviceIn = true;
    std::vector<uint8_t> data;
    uint32_t ulOutLength = 0;

    switch (uchOp) {
    case SCSI_TEST_UNIT_READY:
        break;
    case SCSI_REQUEST_SENSE: {
        data.assign(18, 0);
        data[0] = 0x70;
        data[2] = uchLastSenseKey;
        // Counts the bytes after this field: 18 - 8 = 10.
        data[7] = 10;
        data[12] = uchLastSenseAsc;
        data.resize(std::min<size_t>(data.size(), m_auchCb[4]));
        m_uchSenseKey = SCSI_SENSE_NO_SENSE;
        m_uchSenseAsc = 0;
        break;
    }
    case SCSI_INQUIRY: {
        const bool bEvpd = (m_auchCb[1] & 1) != 0;
        const uint8_t uchPage = m_auchCb[2];
        const uint16_t usAlloc = GetBe16(&m_auchCb[3]);
        const UsbDeviceIdentity& id = Identity();
        if (!bEvpd && uchPage == 0) {
            data.assign(36, 0);
            data[0] = 0x00;  // direct-access block device
            data[1] = 0x80;  // removable
            data[2] = 0x04;  // SPC-2
            data[3] = 0x02;
            // Counts the bytes after this one: 36 - 5 = 31.
            data[4] = 31;
            PutPadded(&data[8], 8, id.strManufacturer);
            PutPadded(&data[16], 16, id.strProduct);
            PutPadded(&data[32], 4, u"1.00");
        } else if (bEvpd && uchPage == 0x00) {
            data = {0x00, 0x00, 0x00, 2, 0x00, 0x80};
        } else if (bEvpd && uchPage == 0x80) {
            data = {0x00, 0x80, 0x00, static_cast<uint8_t>(id.strSerialNumber.size())};
            for (char16_t c : id.strSerialNumber) data.push_back(c < 0x80 ? static_cast<uint8_t>(c) : '?');
        } else {
            FailCommandLocked(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_CDB);
            break;
        }
        data.resize(std::min<size_t>(data.size(), usAlloc));
        break;
    }
    case SCSI_MODE_SENSE_6: {
        const uint8_t uchPage = m_auchCb[2] & 0x3F;
        if (uchPage != 0x3F && uchPage != 0x08) {
            FailCommandLocked(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_CDB);
            break;
        }
        // Header without block descriptors, then the caching page (write cache off).
        data.assign(4 + 20, 0);
        // The length leaves itself out: 24 - 1 = 23. It is set before the cut below, so a host
        // that asked for less still learns the full size.
        data[0] = static_cast<uint8_t>(data.size() - 1);
        data[4] = 0x08;
        data[5] = 0x12;
        data.resize(std::min<size_t>(data.size(), m_auchCb[4]));
        break;
    }
    case SCSI_READ_CAPACITY_10: {
        data.assign(8, 0);
        // The reply carries the last block address rather than the count: 2048 blocks report 2047.
        const uint64_t ullLast = m_ullBlocks - 1;
        PutBe32(&data[0], ullLast > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(ullLast));
        PutBe32(&data[4], SIM_STORAGE_BLOCK_SIZE);
        break;
    }
    case SCSI_READ_10:
    case SCSI_WRITE_10: {
        const uint64_t ullLba = GetBe32(&m_auchCb[2]);
        const uint64_t ullBlocks = GetBe16(&m_auchCb[7]);
        // Both operands are 64-bit, so even the highest address plus the largest count cannot
        // wrap. The byte count below fits 32 bits, as 65535 * 512 is 33553920.
        if (ullLba + ullBlocks > m_ullBlocks) {
            FailCommandLocked(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE);
            break;
        }
        const uint64_t ullOffset = ullLba * SIM_STORAGE_BLOCK_SIZE;
        const uint32_t ulBytes = static_cast<uint32_t>(ullBlocks * SIM_STORAGE_BLOCK_SIZE);
        if (uchOp == SCSI_READ_10) {
            data.assign(m_vecDisk.begin() + static_cast<std::ptrdiff_t>(ullOffset),
                        m_vecDisk.begin() + static_cast<std::ptrdiff_t>(ullOffset + ulBytes));
        } else {
            bDeviceIn = false;
            m_ullWriteOffset = ullOffset;
            ulOutLength = ulBytes;
        }
        break;
    }
    default:
        FailCommandLocked(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE);
        break;
    }

    // The thirteen host/device cases of the bulk-only transport, reduced to:
    // matching direction with the host expecting at least as much moves the
    // command's data; anything else is a phase error, where an IN host still
    // gets what fits. A data phase the command does not fill is padded by a
    // short or zero-length packet (IN) or taken and dropped (OUT).
    if (m_uchStatus != BOT_CSW_PASSED) {
        // With nothing to move, the comparison below is skipped and the failed status is not
        // replaced by a phase error.
        data.clear();
        ulOutLength = 0;
    }
    const uint32_t ulDevice = bDeviceIn ? static_cast<uint32_t>(data.size()) : ulOutLength;
    m_ulDeviceLength = 0;
    if (ulDevice != 0) {
        if (m_ulHostLength == 0 || m_bHostIn != bDeviceIn || m_ulHostLength < ulDevice) {
            m_uchStatus = BOT_CSW_PHASE_ERROR;
            // An IN host that announced 512 bytes for a two-block read gets the first 512 with a
            // phase error; with 0 announced this leaves nothing.
            if (m_bHostIn && bDeviceIn) data.resize(m_ulHostLength);
            else data.clear();
        } else if (!bDeviceIn) {
            m_ulDeviceLength = ulDevice;
        }
    }
    if (!m_bHostIn) data.clear();

    if (m_ulHostLength == 0) {
        BeginStatusLocked();
    } else if (m_bHostIn) {
        // The data may be empty, for instance after a failed command. The host's first IN then
        // completes with zero bytes and the status comes after it.
        m_vecDataIn = std::move(data);
        m_ePhase = Phase::DataIn;
    } else {
        m_ePhase = Phase::DataOut;
    }
}

}  // namespace orvex::sim
