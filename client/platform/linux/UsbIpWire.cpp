/*
 * Converts between 48-byte USB/IP headers and plain structs, in both directions. ParseCommand
 * validates an incoming header, and its result supplies the payload length and, later, the
 * sequence number that BuildRetSubmit or BuildRetUnlink echoes. Everything goes through GetBe32
 * and PutBe32, so host byte order and alignment do not matter. Callers must supply buffers of full
 * size, as no function here takes a length.
 */
#include "client/platform/linux/UsbIpWire.h"

#include <cstring>

namespace orvex::usbip {

namespace {
// Offsets within the header.
constexpr uint32_t kCommand = 0;
constexpr uint32_t kSeqNum = 4;
constexpr uint32_t kDevId = 8;
constexpr uint32_t kDirection = 12;
constexpr uint32_t kEndpoint = 16;
// The unlink messages put their single field here, at the same offset where submits have flags or
// status.
constexpr uint32_t kBody = 20;
// CMD_SUBMIT / RET_SUBMIT bodies.
constexpr uint32_t kFlagsOrStatus = 20;
constexpr uint32_t kLength = 24;
constexpr uint32_t kStartFrame = 28;
constexpr uint32_t kIsoPackets = 32;
constexpr uint32_t kIntervalOrErrors = 36;
constexpr uint32_t kSetup = 40;
}  // namespace

// The casts come before the shifts because a byte promotes to signed int, and 0x80 shifted by 24
// would not fit. Bytes 00 00 02 00 give 512.
uint32_t GetBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The output is written only on Ok, so a refused header leaves the caller's command as it was.
EParse ParseCommand(const uint8_t* p, CCommand* pCommand) {
    CCommand c;
    c.ulCommand = GetBe32(p + kCommand);
    c.ulSeqNum = GetBe32(p + kSeqNum);
    c.ulDevId = GetBe32(p + kDevId);
    c.ulDirection = GetBe32(p + kDirection);
    c.ulEndpoint = GetBe32(p + kEndpoint);
    // An unlink has no payload and its direction and endpoint are not used, so it returns before
    // the submit checks.
    if (c.ulCommand == CMD_UNLINK) {
        c.ulUnlinkSeqNum = GetBe32(p + kBody);
        *pCommand = c;
        return EParse::Ok;
    }
    if (c.ulCommand != CMD_SUBMIT) return EParse::UnknownCommand;
    if (c.ulDirection != DIR_OUT && c.ulDirection != DIR_IN) return EParse::BadDirection;
    if (c.ulEndpoint > 15) return EParse::BadEndpoint;
    c.ulTransferFlags = GetBe32(p + kFlagsOrStatus) & ~URB_KERNEL_INTERNAL;
    c.ulTransferLength = GetBe32(p + kLength);
    c.ulStartFrame = GetBe32(p + kStartFrame);
    c.ulIsoPackets = GetBe32(p + kIsoPackets);
    // Must come before the limit check, which would otherwise refuse 0xFFFFFFFF as too many
    // packets.
    if (c.ulIsoPackets == kNoIsoPackets) c.ulIsoPackets = 0;
    c.ulInterval = GetBe32(p + kIntervalOrErrors);
    std::memcpy(c.auchSetup.data(), p + kSetup, 8);
    // These limits also keep PayloadLength() well inside 32 bits: at most 16777216 + 1024 * 16 =
    // 16793600 bytes.
    if (c.ulTransferLength > kMaxTransferLength) return EParse::TooLong;
    if (c.ulIsoPackets > kMaxIsoPackets) return EParse::TooManyPackets;
    *pCommand = c;
    return EParse::Ok;
}

const char* DescribeParse(EParse eResult) {
    switch (eResult) {
        case EParse::Ok: return "ok";
        case EParse::UnknownCommand: return "unknown command";
        case EParse::BadDirection: return "bad direction";
        case EParse::BadEndpoint: return "bad endpoint";
        case EParse::TooLong: return "transfer too long";
        case EParse::TooManyPackets: return "too many isochronous packets";
    }
    return "?";
}

CIsoDescriptor ReadIsoDescriptor(const uint8_t* p) {
    CIsoDescriptor d;
    d.ulOffset = GetBe32(p);
    d.ulLength = GetBe32(p + 4);
    d.ulActualLength = GetBe32(p + 8);
    // A negative errno travels as two's complement, so 0xFFFFFFE0 reads back as -32.
    d.lStatus = static_cast<int32_t>(GetBe32(p + 12));
    return d;
}

void WriteIsoDescriptor(uint8_t* p, const CIsoDescriptor& d) {
    PutBe32(p, d.ulOffset);
    PutBe32(p + 4, d.ulLength);
    PutBe32(p + 8, d.ulActualLength);
    PutBe32(p + 12, static_cast<uint32_t>(d.lStatus));
}

// Zeroing the header first also covers its last 8 bytes, where a submit command has its setup
// packet.
Header BuildRetSubmit(const CCommand& command, const CSubmitResult& r) {
    Header h{};
    PutBe32(&h[kCommand], RET_SUBMIT);
    PutBe32(&h[kSeqNum], command.ulSeqNum);
    PutBe32(&h[kDevId], command.ulDevId);
    PutBe32(&h[kFlagsOrStatus], static_cast<uint32_t>(r.lStatus));
    PutBe32(&h[kLength], r.ulActualLength);
    PutBe32(&h[kStartFrame], r.ulStartFrame);
    PutBe32(&h[kIsoPackets], r.ulIsoPackets);
    PutBe32(&h[kIntervalOrErrors], r.ulErrorCount);
    return h;
}

// Echoes the unlink's own sequence number, not that of the submit it wanted to cancel.
Header BuildRetUnlink(const CCommand& unlink, int32_t lStatus) {
    Header h{};
    PutBe32(&h[kCommand], RET_UNLINK);
    PutBe32(&h[kSeqNum], unlink.ulSeqNum);
    PutBe32(&h[kDevId], unlink.ulDevId);
    PutBe32(&h[kBody], static_cast<uint32_t>(lStatus));
    return h;
}

// Applies none of ParseCommand's limits, so it can also produce headers that ParseCommand refuses.
Header BuildCmdSubmit(const CCommand& c) {
    Header h{};
    PutBe32(&h[kCommand], CMD_SUBMIT);
    PutBe32(&h[kSeqNum], c.ulSeqNum);
    PutBe32(&h[kDevId], c.ulDevId);
    PutBe32(&h[kDirection], c.ulDirection);
    PutBe32(&h[kEndpoint], c.ulEndpoint);
    PutBe32(&h[kFlagsOrStatus], c.ulTransferFlags);
    PutBe32(&h[kLength], c.ulTransferLength);
    PutBe32(&h[kStartFrame], c.ulStartFrame);
    PutBe32(&h[kIsoPackets], c.ulIsoPackets);
    PutBe32(&h[kIntervalOrErrors], c.ulInterval);
    std::memcpy(&h[kSetup], c.auchSetup.data(), 8);
    return h;
}

// ulSeqNum numbers this message itself; ulUnlinkSeqNum names the earlier submit to cancel.
Header BuildCmdUnlink(uint32_t ulSeqNum, uint32_t ulDevId, uint32_t ulUnlinkSeqNum) {
    Header h{};
    PutBe32(&h[kCommand], CMD_UNLINK);
    PutBe32(&h[kSeqNum], ulSeqNum);
    PutBe32(&h[kDevId], ulDevId);
    PutBe32(&h[kBody], ulUnlinkSeqNum);
    return h;
}

}  // namespace orvex::usbip
