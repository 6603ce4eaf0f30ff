/*
 * Turns packet type codes into log names and reads and writes the fixed-width text fields of
 * DEVICE_DETAILS. Both name lookups index one table after a range check. The setters clear a whole
 * field before copying code units into it, so terminators and padding come from the clearing and
 * no old text remains to be sent.
 */
#include "common/protocol/Packet.h"

#include <cstring>

#include "common/platform/Text.h"

namespace orvex {

namespace {

struct PACKET_TYPE_NAMES {
    const char* pszName;
    const char* pszAlsoLoggedAs;
};

// Indexed directly by type code, so the rows must stay in PacketType order; a row left out would
// shift the later names and leave a null pointer at the end.
constexpr PACKET_TYPE_NAMES kTypeNames[PType_Last + 1] = {
    {"PING", "PING"},
    {"PING_RESP", "PING RESP"},
    {"GET_DEVLIST_REQ", "GET_DEV_LIST"},
    {"GET_DEVLIST_RESP", "DEV_LIST_RESP"},
    {"CONNECT_REQ", "CONNECT"},
    {"CONNECT_RESP", "CONNECT_RESP"},
    {"DISCONNECT_REQ", "DISCONNECT"},
    {"DISCONNECT_RESP", "DISCONNECT_RESP"},
    {"URB_REQ", "URB_REQ"},
    {"DEVICE_RESET", "DEVICE_RESET"},
    {"DEVICE_RESET_RESP", "DEVICE_RESET_RESP"},
    {"NETWORK_ERROR", "NETWORK_ERROR"},
    {"DEVICE_STATE_CHANGE", "DEVICE_RESET_RESP"},
    {"CONNECTION_CLOSE", "CONNECTION_CLOSE"},
    {"CONNECT_REJECT_IND", "CONN_REJECT"},
    {"AUTH_REQUEST", "AUTH_REQUEST"},
    {"AUTH_RESP", "AUTH_RESP"},
    {"START_TLS", "START_TLS"},
    {"START_TLS_RESP", "START_TLS_RESP"},
    {"RESUME_HELLO", "RESUME_HELLO"},
    {"RESUME_HELLO_RESP", "RESUME_HELLO_RESP"},
    {"SESSION_TOKEN", "SESSION_TOKEN"},
    {"RESUME_REQ", "RESUME_REQ"},
    {"RESUME_RESP", "RESUME_RESP"},
    {"SESSION_ACK", "SESSION_ACK"},
};

// 520 bytes; one width serves every text field because all are declared with the same number of
// units.
constexpr size_t kFieldBytes = DEVICE_DETAILS_STRING_UNITS * sizeof(char16_t);

bool IsMultiText(DetailsText field) {
    return field == DetailsText::HardwareId || field == DetailsText::CompatibleId;
}

uint8_t* FieldBytes(DEVICE_DETAILS& record, DetailsText field) {
    // The enumerator's value is the field's byte offset in the record, such as 19 for HardwareId.
    return reinterpret_cast<uint8_t*>(&record) + static_cast<uint32_t>(field);
}

// Stores code units byte by byte: the field is not aligned for char16_t.
void PutUnits(uint8_t* pField, size_t nAtUnit, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Low byte first, as on the wire: 0x20AC is stored as AC 20.
        pField[(nAtUnit + i) * 2] = static_cast<uint8_t>(text[i]);
        pField[(nAtUnit + i) * 2 + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

}  // namespace

const char* PacketTypeName(uint32_t ulType) {
    return ulType <= PType_Last ? kTypeNames[ulType].pszName : UNKNOWN_PACKET_TYPE_NAME;
}

const char* PacketTypeAlsoLoggedAs(uint32_t ulType) {
    return ulType <= PType_Last ? kTypeNames[ulType].pszAlsoLoggedAs : UNKNOWN_PACKET_TYPE_NAME;
}

std::u16string GetDetailsText(const DEVICE_DETAILS& record, DetailsText field) {
    const auto* pField = reinterpret_cast<const uint8_t*>(&record) + static_cast<uint32_t>(field);
    return ReadFixedUtf16Bytes(pField, kFieldBytes);
}

void SetDetailsText(DEVICE_DETAILS& record, DetailsText field, std::u16string_view text) {
    // A multi-string keeps room for its closing empty string.
    const size_t nMaxUnits = DEVICE_DETAILS_STRING_UNITS - (IsMultiText(field) ? 2 : 1);
    uint8_t* pField = FieldBytes(record, field);
    std::memset(pField, 0, kFieldBytes);
    // A 300-unit text is cut to 259 units, or to 258 in a multi-string field.
    PutUnits(pField, 0, text.substr(0, nMaxUnits));
}

void SetDetailsMultiText(DEVICE_DETAILS& record, DetailsText field, const std::u16string_view* pEntries,
                         size_t nEntries) {
    uint8_t* pField = FieldBytes(record, field);
    std::memset(pField, 0, kFieldBytes);
    size_t nUsed = 0;
    // Stops at the first entry that is empty or does not fit, so later, shorter ones are dropped
    // too. With entries of 200 and 58 units, the second needs 201 + 58 + 2 = 261 units and is left
    // out.
    for (size_t i = 0; i < nEntries; ++i) {
        const std::u16string_view entry = pEntries[i];
        // The entry, its terminator and the closing empty string must fit.
        if (entry.empty() || nUsed + entry.size() + 2 > DEVICE_DETAILS_STRING_UNITS) break;
        PutUnits(pField, nUsed, entry);
        // The extra unit skips over a zero left by the memset, which terminates the entry.
        nUsed += entry.size() + 1;
    }
}

}  // namespace orvex
