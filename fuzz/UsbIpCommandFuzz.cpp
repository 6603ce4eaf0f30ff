// Arbitrary bytes as what vhci-hcd and the server hand the client's bus:
// a command header, a configuration descriptor and a completion packet.
// Every command the parser accepts must plan a URB that fits the size it
// announces, and every completion must map to an answer that stays within
// the command's buffer and the completion's bytes.
//
// Input: [48-byte command header][u16 length N][N bytes configuration][completion]

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/platform/linux/UsbIpDeviceModel.h"
#include "client/platform/linux/UsbIpUrbMapping.h"
#include "client/platform/linux/UsbIpWire.h"
#include "common/protocol/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    using namespace orvex;
    if (nSize < usbip::kHeaderSize + 2) return 0;
    usbip::CCommand command;
    if (usbip::ParseCommand(pData, &command) != usbip::EParse::Ok) return 0;
    if (command.PayloadLength() != command.OutDataLength() + command.ulIsoPackets * usbip::kIsoDescriptorSize)
        std::abort();
    const uint8_t* p = pData + usbip::kHeaderSize;
    size_t nLeft = nSize - usbip::kHeaderSize;
    const size_t nConfig = std::min<size_t>(GetU16(p), nLeft - 2);
    CUsbIpDeviceModel model;
    model.StoreConfiguration(p + 2, static_cast<uint32_t>(nConfig));
    const uint8_t* pCompletion = p + 2 + nConfig;
    const uint32_t ulCompletion = static_cast<uint32_t>(nLeft - 2 - nConfig);
    // The completion doubles as the server's answer to a SELECT_CONFIGURATION.
    if (ulCompletion >= urb64::MinPacketSize) model.ApplySelectConfiguration(pCompletion, ulCompletion, 1);

    const CSubmitPlan plan = PlanSubmit(command, model);
    if (command.ulCommand == usbip::CMD_SUBMIT && !plan.bAnswerNow) {
        if (plan.ulUrbLength > 0xFFFF || (plan.bTrailerIsOutData && plan.ulTrailerLength != command.OutDataLength()))
            std::abort();
        // Room for the head and a configuration trailer; OUT data is never written by the mapping.
        std::vector<uint8_t> aPacket(plan.DataOffset() + (plan.bTrailerIsOutData ? 0 : plan.ulTrailerLength));
        std::vector<uint8_t> aIso(command.ulIsoPackets * usbip::kIsoDescriptorSize);
        WriteSubmitUrb(command, plan, model, aIso.data(), aPacket.data());
        if (GetU32(aPacket.data()) != plan.PacketSize()) std::abort();
    }
    CRetSubmitParts parts;
    MapCompletion(command, pCompletion, ulCompletion, &parts);
    uint64_t ullSent = 0;
    for (const auto& [pSegment, nBytes] : parts.aSegments) {
        if (pSegment < pCompletion || pSegment + nBytes > pCompletion + ulCompletion) std::abort();
        ullSent += nBytes;
    }
    if (command.IsIn() && ullSent != parts.result.ulActualLength) std::abort();
    if (parts.result.ulActualLength > command.ulTransferLength) std::abort();
    return 0;
}
