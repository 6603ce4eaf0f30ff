#pragma once
// A mass-storage device: interface class 8, subclass 6 (SCSI transparent),
// protocol 0x50 (bulk-only transport) on bulk OUT 0x02 and bulk IN 0x81, over
// a RAM disk of 512-byte blocks that lives as long as the device object.
// SCSI: INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY(10), READ(10),
// WRITE(10), MODE SENSE(6); any other command fails with CHECK CONDITION and
// sense ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE. Class requests:
// GET MAX LUN (answers 0) and BULK-ONLY MASS STORAGE RESET. A CBW that is not
// valid (wrong length or signature, LUN above 0, CB length 0 or above 16)
// halts both bulk endpoints until the reset recovery (class reset, then
// CLEAR_FEATURE(ENDPOINT_HALT) on each).
// Transfers that come in the wrong phase wait, as a device that NAKs them.

#include "sim/devices/SimDeviceFactory.h"

namespace orvex::sim {

constexpr uint8_t SIM_STORAGE_EP_OUT = 0x02;
constexpr uint8_t SIM_STORAGE_EP_IN = 0x81;
constexpr uint32_t SIM_STORAGE_BLOCK_SIZE = 512;

constexpr uint32_t BOT_CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t BOT_CSW_SIGNATURE = 0x53425355;  // "USBS"
constexpr uint32_t BOT_CBW_SIZE = 31;
constexpr uint32_t BOT_CSW_SIZE = 13;
constexpr uint8_t BOT_REQ_GET_MAX_LUN = 0xFE;
constexpr uint8_t BOT_REQ_RESET = 0xFF;
constexpr uint8_t BOT_CSW_PASSED = 0;
constexpr uint8_t BOT_CSW_FAILED = 1;
constexpr uint8_t BOT_CSW_PHASE_ERROR = 2;

constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
constexpr uint8_t SCSI_INQUIRY = 0x12;
constexpr uint8_t SCSI_MODE_SENSE_6 = 0x1A;
constexpr uint8_t SCSI_READ_CAPACITY_10 = 0x25;
constexpr uint8_t SCSI_READ_10 = 0x28;
constexpr uint8_t SCSI_WRITE_10 = 0x2A;

constexpr uint8_t SCSI_SENSE_NO_SENSE = 0x00;
constexpr uint8_t SCSI_SENSE_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t SCSI_ASC_INVALID_OPCODE = 0x20;
constexpr uint8_t SCSI_ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr uint8_t SCSI_ASC_INVALID_FIELD_IN_CDB = 0x24;

class CSimMassStorageDevice : public CUsbDeviceModel {
public:
    explicit CSimMassStorageDevice(const SimDeviceOptions& options = {});

    uint64_t DiskBytes() const { return m_ullBlocks * SIM_STORAGE_BLOCK_SIZE; }
    // Direct access to the RAM disk for tests; false outside the disk.
    bool ReadDisk(uint64_t ullOffset, void* pData, size_t nBytes) const;
    bool WriteDisk(uint64_t ullOffset, const void* pData, size_t nBytes);
    // Current sense: key, ASC.
    uint8_t SenseKey() const;
    uint8_t SenseCode() const;

protected:
    bool OnControlRequestLocked(const UsbSetup& setup, const std::vector<uint8_t>& vecOut,
                                UsbTransferResult& r) override;
    void ServiceLocked() override;
    void OnConfigurationChangedLocked() override;
    void OnHaltClearedLocked(uint8_t uchEndpoint) override;

private:
    enum class Phase { Command, DataIn, DataOut, Status };

    bool ServiceOnceLocked();
    void TakeCommandLocked(CPending pending);
    void ExecuteLocked();
    void FailCommandLocked(uint8_t uchKey, uint8_t uchAsc);
    void BeginStatusLocked();
    void ResetTransportLocked();

    const uint64_t m_ullBlocks;
    std::vector<uint8_t> m_vecDisk;

    Phase m_ePhase = Phase::Command;
    bool m_bNeedResetRecovery = false;
    // Current command
    uint32_t m_ulTag = 0;
    uint32_t m_ulHostLength = 0;  // dCBWDataTransferLength
    bool m_bHostIn = false;
    uint8_t m_auchCb[16] = {};
    uint8_t m_uchStatus = BOT_CSW_PASSED;
    // Data phase
    std::vector<uint8_t> m_vecDataIn;  // what the device sends
    uint32_t m_ulDataDone = 0;         // bytes moved in the data phase
    uint32_t m_ulDataUsed = 0;         // of those, bytes the command used (for the residue)
    uint32_t m_ulDeviceLength = 0;     // OUT: bytes of the data phase the command writes
    bool m_bNeedTerminator = false;    // data ended early on a full transfer: a zero-length IN ends the phase
    uint64_t m_ullWriteOffset = 0;     // WRITE(10): disk byte offset of the data
    // Sense
    uint8_t m_uchSenseKey = SCSI_SENSE_NO_SENSE;
    uint8_t m_uchSenseAsc = 0;
};

}  // namespace orvex::sim
