#pragma once
// The virtual bus driver's external interface: its device interface class,
// its control codes and the byte layout of every buffer exchanged with it.
// All buffers are little-endian and packed; offsets are in bytes.

#include <cstdint>

namespace orvex {

// A device interface class, in the field order of its printed form
// {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.
struct BUS_INTERFACE_CLASS {
    uint32_t ulData1;
    uint16_t usData2;
    uint16_t usData3;
    uint8_t auchData4[8];

    friend bool operator==(const BUS_INTERFACE_CLASS&, const BUS_INTERFACE_CLASS&) = default;
};

// {D35F7840-6A0C-11D2-B841-00C04FAD5171}
inline constexpr BUS_INTERFACE_CLASS GUID_DEVINTERFACE_VIRTUAL_BUS = {
    0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

// ---- Control codes (method buffered) ---------------------------------------
// Bus extender device type 0x2A, read access.
constexpr uint32_t IOCTL_BUSENUM_PLUGIN_HARDWARE = 0x002A4000;
constexpr uint32_t IOCTL_BUSENUM_EJECT_HARDWARE = 0x002A4004;
// Generic device type 0x22, any access.
constexpr uint32_t IOCTL_BUSPDO_REGISTER_EVENTS = 0x00222004;
constexpr uint32_t IOCTL_BUSPDO_GET_PACKET_SIZE = 0x00222008;
constexpr uint32_t IOCTL_BUSPDO_READ_PACKET = 0x0022200C;
constexpr uint32_t IOCTL_BUSPDO_WRITE_PACKET = 0x00222010;

// ---- Plug-in request, 1048 bytes --------------------------------------------
constexpr uint32_t BUS_PLUGIN_REQUEST_SIZE = 1048;
constexpr uint32_t BUS_ID_FIELD_BYTES = 520;  // 260 UTF-16 code units, a multi-string
constexpr uint32_t BUS_ID_FIELD_UNITS = BUS_ID_FIELD_BYTES / 2;
namespace busplugin {
constexpr uint32_t Size = 0;             // 4: 1048
constexpr uint32_t SerialNo = 4;         // 4
constexpr uint32_t HardwareIds = 8;      // 520
constexpr uint32_t CompatibleIds = 528;  // 520
}  // namespace busplugin

// ---- Eject request, 16 bytes ------------------------------------------------
constexpr uint32_t BUS_EJECT_REQUEST_SIZE = 16;
namespace buseject {
constexpr uint32_t Size = 0;      // 4: 16
constexpr uint32_t SerialNo = 4;  // 4
constexpr uint32_t Reserved = 8;  // 8, zero
}  // namespace buseject

// ---- Event registration, 12 bytes -------------------------------------------
constexpr uint32_t BUS_REGISTER_EVENTS_SIZE = 12;
namespace busevents {
constexpr uint32_t SerialNo = 0;     // 4
constexpr uint32_t EventHandle = 4;  // 8, unaligned
}  // namespace busevents

// ---- Packet size query and packet read --------------------------------------
// Input of both: the serial number, 4 bytes. Output of the size query: u32.
constexpr uint32_t BUS_SERIAL_INPUT_SIZE = 4;
constexpr uint32_t BUS_PACKET_SIZE_OUTPUT_SIZE = 4;

// ---- Write request: serial number, then one URB packet ----------------------
constexpr uint32_t BUS_WRITE_HEADER_SIZE = 4;
namespace buswrite {
constexpr uint32_t SerialNo = 0;  // 4
constexpr uint32_t Packet = 4;
}  // namespace buswrite

}  // namespace orvex
