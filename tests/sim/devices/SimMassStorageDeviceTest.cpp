/*
 * Drives the simulated USB disk with SCSI commands over the bulk-only transport. A command goes
 * out as a wrapper on the OUT pipe, an optional data phase follows, and a status wrapper is read
 * from the IN pipe. Command runs that whole exchange and checks signature and tag. Tests that need
 * an unusual exchange, such as split data, an extra empty transfer or a damaged wrapper, send the
 * single transfers themselves. These steps must keep their order, because the device decides from
 * its current phase what a transfer means.
 */
#include "sim/devices/SimMassStorageDevice.h"

#include "tests/sim/devices/UrbTestPackets.h"

namespace orvex::sim::test {
namespace {

// Builds a command block wrapper: signature, tag, the data length the host expects, direction
// flag, command length and the command itself. Byte 13, the logical unit, stays 0. The command
// starts at byte 15 of a 31-byte wrapper, so vecCb may hold at most 16 bytes.
std::vector<uint8_t> Cbw(uint32_t ulTag, uint32_t ulLength, bool bIn, const std::vector<uint8_t>& vecCb) {
    std::vector<uint8_t> cbw(BOT_CBW_SIZE, 0);
    PutU32(&cbw[0], BOT_CBW_SIGNATURE);
    PutU32(&cbw[4], ulTag);
    PutU32(&cbw[8], ulLength);
    cbw[12] = bIn ? 0x80 : 0x00;
    cbw[14] = static_cast<uint8_t>(vecCb.size());
    std::copy(vecCb.begin(), vecCb.end(), cbw.begin() + 15);
    return cbw;
}

// Builds a 10-byte read or write command. SCSI puts the high byte first, unlike the USB wrapper
// around it. Block 2047 with a count of 2 gives 0, 0, 0x07, 0xFF in bytes 2 to 5 and 0, 2 in bytes
// 7 and 8.
std::vector<uint8_t> Rw10(uint8_t uchOp, uint32_t ulLba, uint16_t usBlocks) {
    return {uchOp, 0, static_cast<uint8_t>(ulLba >> 24), static_cast<uint8_t>(ulLba >> 16), static_cast<uint8_t>(ulLba >> 8),
            static_cast<uint8_t>(ulLba), 0, static_cast<uint8_t>(usBlocks >> 8), static_cast<uint8_t>(usBlocks), 0};
}

// The status starts at 0xFF, which the transport does not define, so a result that was never
// filled in cannot pass for a real outcome.
struct Csw {
    uint32_t ulSignature = 0, ulTag = 0, ulResidue = 0;
    uint8_t uchStatus = 0xFF;
};

class SimMassStorageDeviceTest : public ::testing::Test {
protected:
    SimMassStorageDeviceTest() : m_device(std::make_shared<CSimMassStorageDevice>(Options())), m_stub(m_device) {
        const auto pipes = m_stub.Configure(m_device->ConfigurationDescriptor());
        m_ullIn = pipes.at(SIM_STORAGE_EP_IN);
        m_ullOut = pipes.at(SIM_STORAGE_EP_OUT);
    }
    static SimDeviceOptions Options() {
        SimDeviceOptions options;
        // 1 MiB makes 2048 blocks of 512 bytes, numbered 0 to 2047. The capacity and out-of-range
        // tests depend on this size.
        options.ullDiskBytes = 1 << 20;
        return options;
    }

    // One bulk-only command: CBW, the data phase the host asks for, CSW.
    Csw Command(const std::vector<uint8_t>& vecCb, uint32_t ulLength, bool bIn, std::vector<uint8_t>* pIn = nullptr,
                const std::vector<uint8_t>& vecOut = {}) {
        // A new tag for each command lets the check below tell this command's status from one left
        // over from an earlier command.
        const uint32_t ulTag = ++m_ulTag;
        EXPECT_EQ(m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, Cbw(ulTag, ulLength, bIn, vecCb))).ulStatus, USBD_STATUS_SUCCESS);
        // The data phase follows ulLength, not the SCSI command. A length of 0 skips it, and a
        // refused command that announced IN data still gets its data read, which then returns
        // nothing.
        if (ulLength != 0 && bIn) {
            const CCompletion data = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, ulLength));
            EXPECT_EQ(data.ulStatus, USBD_STATUS_SUCCESS);
            if (pIn != nullptr) *pIn = data.vecData;
        } else if (ulLength != 0) {
            EXPECT_EQ(m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, vecOut)).ulStatus, USBD_STATUS_SUCCESS);
        }
        const CCompletion status = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, BOT_CSW_SIZE));
        EXPECT_EQ(status.vecData.size(), BOT_CSW_SIZE);
        Csw csw;
        // Returning early avoids reading past a short packet. The caller sees the default status
        // 0xFF.
        if (status.vecData.size() != BOT_CSW_SIZE) return csw;
        csw.ulSignature = GetU32(&status.vecData[0]);
        csw.ulTag = GetU32(&status.vecData[4]);
        csw.ulResidue = GetU32(&status.vecData[8]);
        csw.uchStatus = status.vecData[12];
        EXPECT_EQ(csw.ulSignature, BOT_CSW_SIGNATURE);
        EXPECT_EQ(csw.ulTag, ulTag);
        return csw;
    }

    // Fetches the 18 bytes of sense data that explain the last failure. This is a command in its
    // own right and has to pass even after one that failed.
    std::vector<uint8_t> Sense() {
        std::vector<uint8_t> sense;
        EXPECT_EQ(Command({SCSI_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, true, &sense).uchStatus, BOT_CSW_PASSED);
        return sense;
    }

    std::vector<uint8_t> ClassRequest(bool bIn, uint8_t uchRequest, uint32_t ulLength) {
        auto p = UrbRequest(m_ullNextId++, URB_FUNCTION_CLASS_INTERFACE, kUrbControl);
        PutU32(&p[urb64::TransferFlags], bIn ? USBD_TRANSFER_DIRECTION_IN : 0);
        PutU32(&p[urb64::TransferBufferLength], ulLength);
        p[urb64::VendorRequest] = uchRequest;
        return p;
    }

    std::shared_ptr<CSimMassStorageDevice> m_device;
    CStubHarness m_stub;
    uint64_t m_ullIn = 0, m_ullOut = 0;
    // Request ids and command tags are counted separately: one command uses two or three requests
    // but a single tag.
    uint64_t m_ullNextId = 1;
    uint32_t m_ulTag = 0x1000;
};

TEST_F(SimMassStorageDeviceTest, InquiryDescribesADiskOfTheMaker) {
    std::vector<uint8_t> data;
    const Csw csw = Command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, 36, true, &data);
    EXPECT_EQ(csw.uchStatus, BOT_CSW_PASSED);
    EXPECT_EQ(csw.ulResidue, 0u);
    ASSERT_EQ(data.size(), 36u);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[1], 0x80) << "removable";
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "Elmfield");
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "Elmfield Flash D");
}

TEST_F(SimMassStorageDeviceTest, TestUnitReadyAndCapacity) {
    EXPECT_EQ(Command({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, false).uchStatus, BOT_CSW_PASSED);
    std::vector<uint8_t> data;
    ASSERT_EQ(Command({SCSI_READ_CAPACITY_10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &data).uchStatus, BOT_CSW_PASSED);
    ASSERT_EQ(data.size(), 8u);
    // The answer holds the number of the last block, not the block count: 0x07FF is 2047. The
    // block size 0x0200 follows.
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0x07, 0xFF, 0, 0, 0x02, 0x00})) << "2048 blocks of 512";
}

TEST_F(SimMassStorageDeviceTest, WriteThenReadBack) {
    std::vector<uint8_t> block(4 * SIM_STORAGE_BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 7);
    EXPECT_EQ(Command(Rw10(SCSI_WRITE_10, 100, 4), static_cast<uint32_t>(block.size()), false, nullptr, block).uchStatus,
              BOT_CSW_PASSED);
    std::vector<uint8_t> back;
    const Csw csw = Command(Rw10(SCSI_READ_10, 100, 4), static_cast<uint32_t>(block.size()), true, &back);
    EXPECT_EQ(csw.uchStatus, BOT_CSW_PASSED);
    EXPECT_EQ(back, block);
    std::vector<uint8_t> direct(block.size());
    // ReadDisk takes a byte offset, so block 100 is at 51200. Reading around the transport proves
    // that the data reached the right place, which a write and a read with the same wrong offset
    // would not.
    ASSERT_TRUE(m_device->ReadDisk(100 * SIM_STORAGE_BLOCK_SIZE, direct.data(), direct.size()));
    EXPECT_EQ(direct, block);

    // The data lives as long as the device, across a port reset and a new configuration.
    m_device->ResetPort();
    const auto pipes = m_stub.Configure(m_device->ConfigurationDescriptor());
    m_ullIn = pipes.at(SIM_STORAGE_EP_IN);
    m_ullOut = pipes.at(SIM_STORAGE_EP_OUT);
    EXPECT_EQ(Command(Rw10(SCSI_READ_10, 100, 4), static_cast<uint32_t>(block.size()), true, &back).uchStatus, BOT_CSW_PASSED);
    EXPECT_EQ(back, block);
}

TEST_F(SimMassStorageDeviceTest, WriteDataSplitOverSeveralTransfers) {
    std::vector<uint8_t> data(2 * SIM_STORAGE_BLOCK_SIZE, 0x5A);
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, Cbw(1, 1024, false, Rw10(SCSI_WRITE_10, 0, 2))));
    // The data arrives as 300 and then 724 bytes. Neither is a whole number of blocks, so the
    // device has to gather them until the announced 1024 bytes are complete.
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, std::vector<uint8_t>(data.begin(), data.begin() + 300)));
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, std::vector<uint8_t>(data.begin() + 300, data.end())));
    const CCompletion csw = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 13));
    EXPECT_EQ(csw.vecData[12], BOT_CSW_PASSED);
    std::vector<uint8_t> direct(data.size());
    ASSERT_TRUE(m_device->ReadDisk(0, direct.data(), direct.size()));
    EXPECT_EQ(direct, data);
}

TEST_F(SimMassStorageDeviceTest, ZeroLengthTransferInTheDataPhaseMovesNothing) {
    std::vector<uint8_t> data(SIM_STORAGE_BLOCK_SIZE, 0x3C);
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, Cbw(1, SIM_STORAGE_BLOCK_SIZE, false, Rw10(SCSI_WRITE_10, 3, 1))));
    // An empty transfer must succeed without ending the data phase. If it were counted as the
    // data, the block sent next would be taken for a command wrapper.
    const CCompletion empty = m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, {}));
    EXPECT_EQ(empty.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(empty.ulLength, 0u);
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, data));
    const CCompletion csw = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 13));
    ASSERT_EQ(csw.vecData.size(), BOT_CSW_SIZE);
    EXPECT_EQ(csw.vecData[12], BOT_CSW_PASSED);
    EXPECT_EQ(GetU32(&csw.vecData[8]), 0u) << "residue";
    std::vector<uint8_t> direct(data.size());
    ASSERT_TRUE(m_device->ReadDisk(3 * SIM_STORAGE_BLOCK_SIZE, direct.data(), direct.size()));
    EXPECT_EQ(direct, data);
}

// One refused command: its bytes, the data length the host announces and the additional sense code
// expected afterwards.
struct FailCase {
    const char* pszName;
    std::vector<uint8_t> vecCb;
    uint32_t ulLength;
    uint8_t uchAsc;
};

class SimMassStorageFailTest : public SimMassStorageDeviceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SimMassStorageFailTest, CheckConditionWithIllegalRequestSense) {
    const FailCase& t = GetParam();
    std::vector<uint8_t> data;
    const Csw csw = Command(t.vecCb, t.ulLength, true, &data);
    EXPECT_EQ(csw.uchStatus, BOT_CSW_FAILED);
    // Nothing was transferred, so the residue equals the full announced length.
    EXPECT_EQ(csw.ulResidue, t.ulLength);
    EXPECT_TRUE(data.empty());
    const std::vector<uint8_t> sense = Sense();
    ASSERT_EQ(sense.size(), 18u);
    // 0x70 marks fixed-format sense data for a current error. In that format the sense key is in
    // byte 2 and the additional code in byte 12.
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(sense[12], t.uchAsc);
    EXPECT_EQ(Sense()[2], SCSI_SENSE_NO_SENSE) << "reading the sense clears it";
}

// The read past the end starts on the last valid block, 2047, and asks for two. Although its first
// block exists, the whole command is refused and no data is sent.
const FailCase kFailCases[] = {
    {"UnknownCommand", {0x1E, 0, 0, 0, 1, 0}, 0, SCSI_ASC_INVALID_OPCODE},
    {"UnknownCommandWithData", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64, SCSI_ASC_INVALID_OPCODE},
    {"ReadPastTheEnd", Rw10(SCSI_READ_10, 2047, 2), 1024, SCSI_ASC_LBA_OUT_OF_RANGE},
    {"InquiryUnknownPage", {SCSI_INQUIRY, 1, 0x83, 0, 64, 0}, 64, SCSI_ASC_INVALID_FIELD_IN_CDB},
    {"ModeSenseUnknownPage", {SCSI_MODE_SENSE_6, 0, 0x1C, 0, 64, 0}, 64, SCSI_ASC_INVALID_FIELD_IN_CDB},
};

// The case name becomes part of the test name, so pszName may hold just letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Commands, SimMassStorageFailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SimMassStorageDeviceTest, HostExpectingMoreGetsShortDataAndResidue) {
    std::vector<uint8_t> data;
    // The command itself asks for 36 bytes while the wrapper announces 255. The device sends 36,
    // the short transfer ends the data phase, and the residue is 219.
    const Csw csw = Command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, 255, true, &data);
    EXPECT_EQ(csw.uchStatus, BOT_CSW_PASSED);
    EXPECT_EQ(data.size(), 36u);
    EXPECT_EQ(csw.ulResidue, 255u - 36u);
    EXPECT_EQ(Command({SCSI_MODE_SENSE_6, 0, 0x3F, 0, 192, 0}, 192, true, &data).uchStatus, BOT_CSW_PASSED);
    EXPECT_EQ(data.size(), 24u);
    // The length byte does not count itself, so 24 bytes of mode data report 23.
    EXPECT_EQ(data[0], 23) << "mode data length";
}

TEST_F(SimMassStorageDeviceTest, DataEndingOnAFullTransferIsTerminatedByAZeroLengthPacket) {
    // The host announces 16 bytes but the command yields 8. The first 8-byte read is filled
    // exactly, so it does not show that the data has ended. An empty transfer has to say so before
    // the status can follow, with 16 - 8 = 8 as residue.
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, Cbw(5, 16, true, {SCSI_READ_CAPACITY_10, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 8)).vecData.size(), 8u);
    const CCompletion terminator = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 8));
    EXPECT_EQ(terminator.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(terminator.ulLength, 0u);
    const CCompletion csw = m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 13));
    ASSERT_EQ(csw.vecData.size(), BOT_CSW_SIZE);
    EXPECT_EQ(GetU32(&csw.vecData[8]), 8u) << "residue";
}

TEST_F(SimMassStorageDeviceTest, DirectionMismatchIsAPhaseError) {
    // READ(10) while the host means to send data.
    const Csw csw = Command(Rw10(SCSI_READ_10, 0, 1), 512, false, nullptr, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(csw.uchStatus, BOT_CSW_PHASE_ERROR);
}

TEST_F(SimMassStorageDeviceTest, BadCbwHaltsUntilResetRecovery) {
    std::vector<uint8_t> cbw = Cbw(1, 36, true, {SCSI_INQUIRY, 0, 0, 0, 36, 0});
    // A wrong signature makes the wrapper invalid. The device cannot answer it with a status, so
    // it halts both pipes.
    PutU32(&cbw[0], 0x12345678);
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, cbw));
    EXPECT_TRUE(m_device->IsHalted(SIM_STORAGE_EP_IN));
    EXPECT_TRUE(m_device->IsHalted(SIM_STORAGE_EP_OUT));
    EXPECT_EQ(m_stub.Run(BulkIn(m_ullNextId++, m_ullIn, 13)).ulStatus, USBD_STATUS_STALL_PID);

    auto clearHalt = [&](uint64_t ullPipe) {
        auto reset = UrbRequest(m_ullNextId++, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 32);
        PutU64(&reset[urb64::PipeRequestHandle], ullPipe);
        EXPECT_EQ(m_stub.Run(reset).ulStatus, USBD_STATUS_SUCCESS);
    };
    clearHalt(m_ullIn);
    EXPECT_TRUE(m_device->IsHalted(SIM_STORAGE_EP_IN)) << "clearing the halt alone is not the recovery";

    // Recovery has a fixed order: first the class reset on the interface, then clearing the halt
    // on both pipes. After that a normal command must work again.
    EXPECT_EQ(m_stub.Run(ClassRequest(false, BOT_REQ_RESET, 0)).ulStatus, USBD_STATUS_SUCCESS);
    clearHalt(m_ullIn);
    clearHalt(m_ullOut);
    EXPECT_FALSE(m_device->IsHalted(SIM_STORAGE_EP_IN));
    EXPECT_EQ(Command({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, false).uchStatus, BOT_CSW_PASSED);
}

TEST_F(SimMassStorageDeviceTest, ShortCbwIsInvalidToo) {
    // 30 bytes is one short of a full wrapper.
    m_stub.Run(BulkOut(m_ullNextId++, m_ullOut, std::vector<uint8_t>(30, 0x55)));
    EXPECT_TRUE(m_device->IsHalted(SIM_STORAGE_EP_IN));
}

TEST_F(SimMassStorageDeviceTest, GetMaxLunAnswersZero) {
    const CCompletion c = m_stub.Run(ClassRequest(true, BOT_REQ_GET_MAX_LUN, 1));
    EXPECT_EQ(c.ulStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.vecData, std::vector<uint8_t>{0});
}

TEST_F(SimMassStorageDeviceTest, StatusReadBeforeTheCommandWaits) {
    // The status read is posted before there is a command to report on, so it must stay pending.
    // The command has no data phase, which means its status can go straight to this waiting read.
    ASSERT_EQ(m_stub.Write(BulkIn(50, m_ullIn, 13)), ERROR_SUCCESS);
    EXPECT_EQ(m_stub.PacketSize(), 0u);
    ASSERT_EQ(m_stub.Write(BulkOut(51, m_ullOut, Cbw(77, 0, false, {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}))), ERROR_SUCCESS);
    std::map<uint64_t, CCompletion> mapDone;
    for (CCompletion c; m_stub.TryRead(c);) mapDone[c.ullId] = c;
    ASSERT_EQ(mapDone.size(), 2u);
    ASSERT_EQ(mapDone[50].vecData.size(), BOT_CSW_SIZE);
    // Bytes 4 to 7 of the status repeat the command's tag, which ties the early read to this
    // command.
    EXPECT_EQ(GetU32(&mapDone[50].vecData[4]), 77u);
}

}  // namespace
}  // namespace orvex::sim::test
