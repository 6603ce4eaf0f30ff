// Bulk-only transport mass storage with the SCSI commands a host needs to
// bring a disk up, then a write / read-back / verify run over it.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "sim/client/HostClassDriver.h"
#include "sim/client/HostPattern.h"

namespace orvex {

using namespace simhost;

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint32_t kCbwLength = 31;
constexpr uint32_t kCswLength = 13;
constexpr uint8_t kCswPassed = 0, kCswFailed = 1, kCswPhaseError = 2;
constexpr uint8_t kRequestBotReset = 0xFF, kRequestGetMaxLun = 0xFE;
constexpr uint8_t kScsiTestUnitReady = 0x00, kScsiRequestSense = 0x03, kScsiInquiry = 0x12, kScsiReadCapacity10 = 0x25,
                  kScsiRead10 = 0x28, kScsiWrite10 = 0x2A;
constexpr int kTestUnitReadyAttempts = 5;

// Keeps two outcomes apart: whether the exchange itself worked, and what status the device gave.
// Passed() needs both. A command that the device reports as failed still has bTransportOk set,
// which tells the caller that sense data can be read.
struct CCommandResult {
    bool bTransportOk = false;  // CBW, data and CSW went through
    uint8_t uchStatus = kCswFailed;
    uint32_t ulResidue = 0;
    uint32_t ulUsbdStatus = 0;
    std::vector<uint8_t> aData;  // IN data
    bool Passed() const { return bTransportOk && uchStatus == kCswPassed; }
};

// Runs one command at a time, and each phase must finish before the next begins, since the device
// expects command, data and status strictly in that order.
class CBulkOnlyTransport {
public:
    CBulkOnlyTransport(const CHostDriverContext& context, const CSelectedPipe& in, const CSelectedPipe& out)
        : m_context(context), m_device(context.device), m_in(in), m_out(out) {}

    // Returns the highest LUN number, not a count, so 0 stands for a single unit. A stall, a wrong
    // length or a value above 15 also gives 0.
    uint8_t MaxLun() {
        const CUrbResult r = m_device.ClassVendorRequest(URB_FUNCTION_CLASS_INTERFACE, true, kRequestGetMaxLun, 0,
                                                         m_context.intf.uchInterfaceNumber, 1, nullptr);
        // Devices with one LUN may stall this request.
        return r.Ok() && r.aData.size() == 1 && r.aData[0] <= 15 ? r.aData[0] : 0;
    }

    // The CDB may be at most 16 bytes, the room left after the first 15 bytes of the 31-byte
    // wrapper. For OUT data, pOutData must hold ulDataLength bytes; with a length of 0 the data
    // phase is skipped. bTransportOk is set at the very end, so each early return reports a
    // transport failure.
    CCommandResult Command(const uint8_t* pCdb, uint8_t uchCdbLength, bool bIn, uint32_t ulDataLength,
                           const uint8_t* pOutData) {
        CCommandResult result;
        const uint32_t ulTag = ++m_ulTag;
        uint8_t auchCbw[kCbwLength] = {};
        PutU32(auchCbw + 0, kCbwSignature);
        PutU32(auchCbw + 4, ulTag);
        PutU32(auchCbw + 8, ulDataLength);
        auchCbw[12] = bIn ? 0x80 : 0x00;
        auchCbw[13] = 0;  // LUN
        auchCbw[14] = uchCdbLength;
        std::memcpy(auchCbw + 15, pCdb, uchCdbLength);

        CUrbResult r = m_device.Transfer(m_out.ullPipeHandle, false, kCbwLength, auchCbw);
        Count();
        if (!r.Ok() || r.ulActualLength != kCbwLength) {
            result.ulUsbdStatus = r.ulStatus;
            if (IsStallStatus(r.ulStatus)) ResetRecovery();
            return result;
        }
        if (ulDataLength) {
            const CSelectedPipe& pipe = bIn ? m_in : m_out;
            r = m_device.Transfer(pipe.ullPipeHandle, bIn, ulDataLength, bIn ? nullptr : pOutData);
            Count();
            if (!r.Ok()) {
                result.ulUsbdStatus = r.ulStatus;
                // A stalled data phase still ends with a status wrapper.
                if (!IsStallStatus(r.ulStatus) || !m_device.ResetPipe(pipe.ullPipeHandle).Ok()) return result;
            } else if (bIn) {
                result.aData = std::move(r.aData);
            }
        }
        r = m_device.Transfer(m_in.ullPipeHandle, true, kCswLength, nullptr);
        Count();
        // A stall here is cleared and the status read is tried once more; a second failure ends
        // the command.
        if (!r.Ok() && IsStallStatus(r.ulStatus) && m_device.ResetPipe(m_in.ullPipeHandle).Ok()) {
            r = m_device.Transfer(m_in.ullPipeHandle, true, kCswLength, nullptr);
            Count();
        }
        if (!r.Ok()) {
            result.ulUsbdStatus = r.ulStatus;
            return result;
        }
        // The size test must come first, because the other tests read up to byte 12. A wrong
        // signature, or a tag other than the one sent with this command, means host and device are
        // out of step, so the answer is discarded and the transport reset.
        if (r.aData.size() != kCswLength || GetU32(r.aData.data()) != kCswSignature ||
            GetU32(r.aData.data() + 4) != ulTag || r.aData[12] > kCswPhaseError) {
            ResetRecovery();
            return result;
        }
        result.uchStatus = r.aData[12];
        result.ulResidue = GetU32(r.aData.data() + 8);
        if (result.uchStatus == kCswPhaseError) {
            ResetRecovery();
            return result;
        }
        result.bTransportOk = true;
        return result;
    }

private:
    void Count() {
        m_context.recorder.Update([](CHostDeviceResult& res) { ++res.ullTransfers; });
    }
    // The order matters: the class reset readies the device for a new command wrapper, and then
    // the halts on both bulk pipes are cleared. The results are ignored, so a device that is still
    // broken shows up at the next command.
    void ResetRecovery() {
        m_device.ClassVendorRequest(URB_FUNCTION_CLASS_INTERFACE, false, kRequestBotReset, 0,
                                    m_context.intf.uchInterfaceNumber, 0, nullptr);
        m_device.ResetPipe(m_in.ullPipeHandle);
        m_device.ResetPipe(m_out.ullPipeHandle);
    }

    const CHostDriverContext& m_context;
    CHostUsbDevice& m_device;
    const CSelectedPipe m_in, m_out;
    uint32_t m_ulTag = 0;
};

// Fixed-width fields are padded with spaces, which are cut from the end. Bytes outside printable
// ASCII, zeros included, turn into question marks and so are not trimmed.
std::string TrimmedAscii(const uint8_t* p, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Brings the disk up and tests it through m_bot. ReadCapacity() must succeed before
// WriteReadVerify(), which divides by the block size and uses the block count stored there.
class CMassStorageRun {
public:
    CMassStorageRun(const CHostDriverContext& context, const CSelectedPipe& in, const CSelectedPipe& out)
        : m_context(context), m_bot(context, in, out), m_in(in), m_out(out) {}

    EHostDeviceState Run() {
        m_bot.MaxLun();
        if (!Inquiry() || !WaitUnitReady() || !ReadCapacity()) return EHostDeviceState::Failed;
        return WriteReadVerify() ? EHostDeviceState::Completed : EHostDeviceState::Failed;
    }

private:
    // Records the failure and, when the device answered with a failed
    // status, what its sense data says.
    void Fail(const CCommandResult& result, const char* pszWhat) {
        RecordError(m_context.recorder, result.ulUsbdStatus, pszWhat);
        // Sense data is worth reading only after the device itself reported a failed status. The
        // request goes straight to m_bot, so a failing sense read cannot lead back into Fail().
        if (!result.bTransportOk || result.uchStatus != kCswFailed || m_context.device.IsStopping()) return;
        const uint8_t auchCdb[6] = {kScsiRequestSense, 0, 0, 0, 18, 0};
        const CCommandResult sense = m_bot.Command(auchCdb, 6, true, 18, nullptr);
        // In fixed-format sense data the key is the low half of byte 2 and the two additional
        // codes are bytes 12 and 13, hence the minimum of 14 bytes.
        if (sense.Passed() && sense.aData.size() >= 14) {
            m_context.recorder.Update([&](CHostDeviceResult& res) {
                res.uchLastSenseKey = sense.aData[2] & 0x0F;
                res.uchLastAsc = sense.aData[12];
                res.uchLastAscq = sense.aData[13];
            });
        }
    }

    bool Inquiry() {
        const uint8_t auchCdb[6] = {kScsiInquiry, 0, 0, 0, 36, 0};
        const CCommandResult r = m_bot.Command(auchCdb, 6, true, 36, nullptr);
        if (!r.Passed() || r.aData.size() < 36) {
            Fail(r, "INQUIRY failed");
            return false;
        }
        m_context.recorder.Update([&](CHostDeviceResult& res) {
            res.strInquiryVendor = TrimmedAscii(r.aData.data() + 8, 8);
            res.strInquiryProduct = TrimmedAscii(r.aData.data() + 16, 16);
        });
        return true;
    }

    bool WaitUnitReady() {
        // A unit attention after power-on is normal: the sense read clears it.
        CCommandResult r;
        // Tries up to five times, with a sense read after each failed status and no pause in
        // between. A transport failure or a stop ends the loop at once.
        for (int i = 0; i < kTestUnitReadyAttempts; ++i) {
            const uint8_t auchCdb[6] = {kScsiTestUnitReady, 0, 0, 0, 0, 0};
            r = m_bot.Command(auchCdb, 6, false, 0, nullptr);
            if (r.Passed()) return true;
            if (!r.bTransportOk || m_context.device.IsStopping()) break;
            const uint8_t auchSense[6] = {kScsiRequestSense, 0, 0, 0, 18, 0};
            m_bot.Command(auchSense, 6, true, 18, nullptr);
        }
        Fail(r, "TEST UNIT READY failed");
        return false;
    }

    bool ReadCapacity() {
        const uint8_t auchCdb[10] = {kScsiReadCapacity10};
        const CCommandResult r = m_bot.Command(auchCdb, 10, true, 8, nullptr);
        if (!r.Passed() || r.aData.size() < 8) {
            Fail(r, "READ CAPACITY(10) failed");
            return false;
        }
        // SCSI numbers are big-endian. The top byte is made unsigned first, as shifting it by 24
        // as a signed int could reach the sign bit.
        const uint32_t ulLastLba =
            static_cast<uint32_t>(r.aData[0]) << 24 | r.aData[1] << 16 | r.aData[2] << 8 | r.aData[3];
        m_ulBlockSize = static_cast<uint32_t>(r.aData[4]) << 24 | r.aData[5] << 16 | r.aData[6] << 8 | r.aData[7];
        // The device reports its last block, not the count. Widening before the addition keeps
        // 0xFFFFFFFF from wrapping to 0. With last block 131071 and 512-byte blocks, the capacity
        // is 131072 * 512 = 67108864 bytes.
        m_ullBlocks = static_cast<uint64_t>(ulLastLba) + 1;
        // Zero would break the divisions in WriteReadVerify(), and the upper bound keeps a full
        // 65535-block transfer, 65535 * 65536 = 4294901760 bytes, within 32 bits.
        if (m_ulBlockSize == 0 || m_ulBlockSize > 64 * 1024) {
            RecordError(m_context.recorder, 0, "READ CAPACITY(10) reported an unusable block size");
            return false;
        }
        m_context.recorder.Update([&](CHostDeviceResult& res) {
            res.ulBlockSize = m_ulBlockSize;
            res.ullCapacityBytes = m_ullBlocks * m_ulBlockSize;
        });
        return true;
    }

    // Address and count are big-endian: LBA 0x00012345 with 128 blocks gives 00 01 23 45 in bytes
    // 2 to 5 and 00 80 in bytes 7 and 8. The caller's buffer must hold 10 bytes.
    static void PutReadWrite10(uint8_t* pCdb, uint8_t uchOp, uint32_t ulLba, uint16_t usBlocks) {
        std::memset(pCdb, 0, 10);
        pCdb[0] = uchOp;
        pCdb[2] = static_cast<uint8_t>(ulLba >> 24);
        pCdb[3] = static_cast<uint8_t>(ulLba >> 16);
        pCdb[4] = static_cast<uint8_t>(ulLba >> 8);
        pCdb[5] = static_cast<uint8_t>(ulLba);
        pCdb[7] = static_cast<uint8_t>(usBlocks >> 8);
        pCdb[8] = static_cast<uint8_t>(usBlocks);
    }

    // Covers the test size in passes over one region, which is limited by the disk, the 32-bit
    // addresses and the test size itself. With 100 MiB to test and 40 MiB available, the passes
    // handle 40, 40 and 20 MiB.
    bool WriteReadVerify() {
        const uint64_t ullBlockSize = m_ulBlockSize;
        m_ullFirstBlock = m_context.options.ullMassStorageOffsetBytes / ullBlockSize;
        const uint64_t ullBlocksAfter = m_ullFirstBlock < m_ullBlocks ? m_ullBlocks - m_ullFirstBlock : 0;
        // READ(10)/WRITE(10) address 32-bit LBAs.
        const uint64_t ullRegionBlocks = std::min<uint64_t>(
            {ullBlocksAfter, 0x100000000ull - std::min<uint64_t>(m_ullFirstBlock, 0x100000000ull),
             m_context.options.ullMassStorageTestBytes / ullBlockSize});
        const uint64_t ullTotalBlocks = m_context.options.ullMassStorageTestBytes / ullBlockSize;
        uint64_t ullChunk = m_context.options.ulMassStorageChunkBytes;
        if (m_in.ulMaximumTransferSize) ullChunk = std::min<uint64_t>(ullChunk, m_in.ulMaximumTransferSize);
        if (m_out.ulMaximumTransferSize) ullChunk = std::min<uint64_t>(ullChunk, m_out.ulMaximumTransferSize);
        // The block count field of READ(10) and WRITE(10) has 16 bits, and a step of 0 would keep
        // Pass() from advancing, hence the range. A 65536-byte chunk of 512-byte blocks gives 128.
        const uint64_t ullChunkBlocks = std::clamp<uint64_t>(ullChunk / ullBlockSize, 1, 0xFFFF);
        if (ullRegionBlocks == 0) {
            RecordError(m_context.recorder, 0, "nothing to test: the disk or the test size is below one block");
            return false;
        }

        std::vector<uint8_t> aBuffer(ullChunkBlocks * ullBlockSize);
        const auto start = std::chrono::steady_clock::now();
        bool bOk = true;
        for (uint64_t ullDone = 0, ullPass = 0; bOk && ullDone < ullTotalBlocks; ++ullPass) {
            const uint64_t ullPassBlocks = std::min(ullRegionBlocks, ullTotalBlocks - ullDone);
            // Each pass has its own seed, so data left over from the pass before shows up as
            // mismatches instead of passing as freshly written.
            const uint64_t ullSeed = m_context.ullSeed + ullPass * 0x100000001B3ull;
            // The whole region is written before any of it is read, and both halves use the same
            // seed so that the read can rebuild the expected bytes.
            bOk = Pass(true, ullPassBlocks, ullChunkBlocks, ullSeed, aBuffer) &&
                  Pass(false, ullPassBlocks, ullChunkBlocks, ullSeed, aBuffer);
            ullDone += ullPassBlocks;
            const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            m_context.recorder.Update([&](CHostDeviceResult& res) { res.dElapsedSeconds = dElapsed; });
        }
        return bOk;
    }

    // Walks the region in chunks, either writing the pattern or reading and comparing it. Returns
    // false on a failed command or a stop; mismatches are counted but do not end the pass.
    bool Pass(bool bWrite, uint64_t ullBlocks, uint64_t ullChunkBlocks, uint64_t ullSeed,
              std::vector<uint8_t>& aBuffer) {
        const uint64_t ullBlockSize = m_ulBlockSize;
        for (uint64_t ullLba = 0; ullLba < ullBlocks; ullLba += ullChunkBlocks) {
            if (m_context.device.IsStopping()) return false;
            const uint16_t usCount = static_cast<uint16_t>(std::min(ullChunkBlocks, ullBlocks - ullLba));
            const uint32_t ulBytes = static_cast<uint32_t>(usCount * ullBlockSize);
            const uint64_t ullPosition = ullLba * ullBlockSize;
            uint8_t auchCdb[10];
            PutReadWrite10(auchCdb, bWrite ? kScsiWrite10 : kScsiRead10, static_cast<uint32_t>(m_ullFirstBlock + ullLba),
                           usCount);
            if (bWrite) {
                FillTestPattern(aBuffer.data(), ulBytes, ullSeed, ullPosition);
                const CCommandResult r = m_bot.Command(auchCdb, 10, false, ulBytes, aBuffer.data());
                // A residue means the device did not process all the bytes, even if it reported
                // success.
                if (!r.Passed() || r.ulResidue != 0) {
                    Fail(r, "WRITE(10) failed");
                    return false;
                }
                m_context.recorder.Update([&](CHostDeviceResult& res) { res.ullBytesWritten += ulBytes; });
            } else {
                const CCommandResult r = m_bot.Command(auchCdb, 10, true, ulBytes, nullptr);
                if (!r.Passed() || r.ulResidue != 0 || r.aData.size() != ulBytes) {
                    Fail(r, "READ(10) failed");
                    return false;
                }
                const uint64_t ullBad = CountPatternMismatches(r.aData.data(), ulBytes, ullSeed, ullPosition);
                m_context.recorder.Update([&](CHostDeviceResult& res) {
                    res.ullBytesRead += ulBytes;
                    res.ullBytesVerified += ulBytes;
                    res.ullMismatches += ullBad;
                });
            }
        }
        return true;
    }

    const CHostDriverContext& m_context;
    CBulkOnlyTransport m_bot;
    const CSelectedPipe m_in, m_out;
    uint32_t m_ulBlockSize = 0;
    uint64_t m_ullFirstBlock = 0;
    uint64_t m_ullBlocks = 0;
};

}  // namespace

EHostDeviceState RunMassStorageDriver(const CHostDriverContext& context) {
    const CSelectedPipe* pIn = FindPipe(context.intf, UsbdPipeTypeBulk, true);
    const CSelectedPipe* pOut = FindPipe(context.intf, UsbdPipeTypeBulk, false);
    if (!pIn || !pOut) {
        RecordError(context.recorder, 0, "mass storage interface without bulk pipes");
        return EHostDeviceState::Failed;
    }
    CMassStorageRun run(context, *pIn, *pOut);
    return run.Run();
}

}  // namespace orvex
