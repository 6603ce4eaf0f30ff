/*
 * Checks the Windows-style strings built from a sysfs description of a USB device: description,
 * hardware and compatible IDs, location, instance ID and interface path. Small builders make
 * devices that differ in one respect, such as a missing name, several interfaces or the hub class,
 * and one loop compares the results with a row per device. Further tests pin the ID's last part,
 * which comes from the serial or else from the bus ID, and the parsing of port paths.
 */
#include "server/platform/linux/UsbNodeProperties.h"

#include <gtest/gtest.h>

#include "common/platform/Text.h"
#include "tests/server/platform/linux/FakeLinuxUsb.h"

namespace orvex::test {
namespace {

// Multi-strings read back as a list.
std::vector<std::string> Split(const std::u16string& strMulti) {
    // Steps from one terminator to the next and stops at an empty item. For "A", 0, "BC", 0, 0 the
    // position goes 0, 2, 5 and finds a zero at 5, giving two items. The closing checks then
    // demand both zeros at the end, which the loop alone would not notice.
    std::vector<std::string> vecItems;
    size_t nPos = 0;
    while (nPos < strMulti.size() && strMulti[nPos] != 0) {
        const size_t nEnd = strMulti.find(char16_t(0), nPos);
        vecItems.push_back(Utf16ToUtf8(strMulti.substr(nPos, nEnd - nPos)));
        nPos = nEnd + 1;
    }
    EXPECT_GE(strMulti.size(), 2u);
    EXPECT_EQ(strMulti.substr(strMulti.size() - 2), std::u16string(2, u'\0')) << "a multi-string ends with an empty string";
    return vecItems;
}

// Three interfaces and no serial, two levels deep. The several interfaces are why the expected
// compatible IDs gain USB\COMPOSITE, while the class IDs still follow interface 0 (03, 01, 01).
SysUsbDevice Composite() {
    SysUsbDevice sys = FakeKeyboard("3-4.2", 9).sys;
    sys.uchBusNumber = 3;
    sys.usVendorId = 0x046d;
    sys.usProductId = 0xc52b;
    sys.usBcdDevice = 0x1211;
    sys.strProduct = "USB Receiver";
    sys.strSerial = "";
    sys.vecInterfaces = {FakeInterface("3-4.2", 0, 0x03, 0x01, 0x01, "usbhid"), FakeInterface("3-4.2", 1, 0x03, 0x01, 0x02, "usbhid"),
                         FakeInterface("3-4.2", 2, 0x03, 0x00, 0x00, "usbhid")};
    return sys;
}

// The device itself carries class 09 with protocol 01, while its interface says protocol 00. The
// expected Prot_01 shows that the device's own class codes win over the interface's when they are
// set.
SysUsbDevice Hub(const std::string& strBusId, const std::string& strProduct) {
    SysUsbDevice sys;
    sys.strBusId = strBusId;
    sys.uchBusNumber = 1;
    sys.uchDeviceAddress = 1;
    sys.usVendorId = 0x1d6b;
    sys.usProductId = 0x0002;
    sys.usBcdDevice = 0x0601;
    sys.uchClass = 0x09;
    sys.uchProtocol = 0x01;
    sys.strProduct = strProduct;
    sys.strSerial = "0000:00:04.0";
    sys.vecInterfaces = {FakeInterface(strBusId, 0, 0x09, 0x00, 0x00, "hub")};
    return sys;
}

// Without a product string the description has to come from the database model, and with that
// empty too from the fixed text "USB Device". The serial is empty as well, so the instance ID
// falls back to the bus ID 2-3.
SysUsbDevice Nameless(const std::string& strModel) {
    SysUsbDevice sys = FakeStick("2-3", 4, "").sys;
    sys.strProduct.clear();
    sys.strModelFromDatabase = strModel;
    return sys;
}

// One input device and the values expected for it; pszName only labels a failure.
struct Kind {
    const char* pszName;
    SysUsbDevice device;
    std::string strDescription;
    bool bHub;
    std::vector<std::string> vecHardwareIds;
    std::vector<std::string> vecCompatibleIds;
    std::string strLocation;
    std::string strInstanceId;
};

// In the location, the port is the last number of the port path and the hub is the port before it,
// or the bus number when there is none: 3-4.2 gives port 2 on hub 4, 2-3 gives port 3 on hub 2. A
// root hub has no port and gets 0.
TEST(UsbNodePropertiesTest, EachKindOfDevice) {
    const Kind kinds[] = {
        {"storage with serial", FakeStick().sys, "QEMU USB HARDDRIVE", false,
         {"USB\\VID_46F4&PID_0001&REV_0000", "USB\\VID_46F4&PID_0001"},
         {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"},
         "Port_#0001.Hub_#0002", "USB\\VID_46F4&PID_0001\\STICK-0001"},
        {"keyboard without serial", FakeKeyboard().sys, "QEMU USB Keyboard", false,
         {"USB\\VID_0627&PID_0001&REV_0000", "USB\\VID_0627&PID_0001"},
         {"USB\\Class_03&SubClass_01&Prot_01", "USB\\Class_03&SubClass_01", "USB\\Class_03"},
         "Port_#0002.Hub_#0001", "USB\\VID_0627&PID_0001\\1-2"},
        {"composite behind a hub", Composite(), "USB Receiver", false,
         {"USB\\VID_046D&PID_C52B&REV_1211", "USB\\VID_046D&PID_C52B"},
         {"USB\\Class_03&SubClass_01&Prot_01", "USB\\Class_03&SubClass_01", "USB\\Class_03", "USB\\COMPOSITE"},
         "Port_#0002.Hub_#0004", "USB\\VID_046D&PID_C52B\\3-4.2"},
        {"hub without hub in its name", Hub("1-1", "USB2.0 Controller"), "Generic USB Hub", true,
         {"USB\\VID_1D6B&PID_0002&REV_0601", "USB\\VID_1D6B&PID_0002"},
         {"USB\\Class_09&SubClass_00&Prot_01", "USB\\Class_09&SubClass_00", "USB\\Class_09"},
         "Port_#0001.Hub_#0001", "USB\\VID_1D6B&PID_0002\\0000:00:04.0"},
        {"root hub", Hub("usb1", "xHCI Host Controller"), "USB Root Hub", true,
         {"USB\\VID_1D6B&PID_0002&REV_0601", "USB\\VID_1D6B&PID_0002"},
         {"USB\\Class_09&SubClass_00&Prot_01", "USB\\Class_09&SubClass_00", "USB\\Class_09"},
         "Port_#0000.Hub_#0001", "USB\\VID_1D6B&PID_0002\\0000:00:04.0"},
        {"no product string: the hardware database", Nameless("Flash Drive 2000"), "Flash Drive 2000", false,
         {"USB\\VID_46F4&PID_0001&REV_0000", "USB\\VID_46F4&PID_0001"},
         {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"},
         "Port_#0003.Hub_#0002", "USB\\VID_46F4&PID_0001\\2-3"},
        {"no name anywhere", Nameless(""), "USB Device", false,
         {"USB\\VID_46F4&PID_0001&REV_0000", "USB\\VID_46F4&PID_0001"},
         {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"},
         "Port_#0003.Hub_#0002", "USB\\VID_46F4&PID_0001\\2-3"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.pszName);
        EXPECT_EQ(Utf16ToUtf8(DeviceDescriptionOf(kind.device)), kind.strDescription);
        EXPECT_EQ(IsHubDevice(kind.device), kind.bHub);
        // The engine leaves out exactly what has "hub" in its description.
        std::string strLower = kind.strDescription;
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        for (char& ch : strLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The hub flag and the word in the text have to agree. This is why a hub named "USB2.0
        // Controller" is expected as "Generic USB Hub": under its own name the engine would list
        // it.
        EXPECT_EQ(strLower.find("hub") != std::string::npos, kind.bHub);
        EXPECT_EQ(Split(HardwareIdsOf(kind.device)), kind.vecHardwareIds);
        EXPECT_EQ(Split(CompatibleIdsOf(kind.device)), kind.vecCompatibleIds);
        EXPECT_EQ(Utf16ToUtf8(LocationOf(kind.device)), kind.strLocation);
        EXPECT_EQ(Utf16ToUtf8(InstanceIdOf(kind.device)), kind.strInstanceId);
    }
}

// Replacement works byte by byte: the serial x, 01, y, C3, A9 becomes x_y__, so one two-byte UTF-8
// character yields two underscores. An empty serial is replaced by the bus ID.
TEST(UsbNodePropertiesTest, InstanceIdAndInterfacePathShareTheirLastPart) {
    struct Case {
        std::string strSerial;
        std::string strSuffix;
    };
    // Characters that would split the ID or the path become '_'.
    const Case cases[] = {{"ABC123", "ABC123"}, {"", "2-1"}, {"a\\b#c", "a_b_c"}, {"x\x01y\xC3\xA9", "x_y__"}};
    for (const Case& c : cases) {
        SysUsbDevice sys = FakeStick("2-1", 2, c.strSerial).sys;
        EXPECT_EQ(Utf16ToUtf8(InstanceIdOf(sys)), "USB\\VID_46F4&PID_0001\\" + c.strSuffix);
        // The path joins its parts with '#' where the ID uses a backslash, so neither character
        // may survive in the serial.
        EXPECT_EQ(Utf16ToUtf8(InterfacePathOf(sys)),
                  "\\\\?\\USB#VID_46F4&PID_0001#" + c.strSuffix + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    }
}

// A device address changes with every plug-in, so an ID built on it would make a replugged device
// look new. Without a serial the port path identifies the device: addresses 3 and 7 on 1-2 give
// one ID, and 1-3 gives another.
TEST(UsbNodePropertiesTest, InstanceIdIsTheSameAtAnotherAddressAndDiffersAtAnotherPort) {
    const SysUsbDevice first = FakeKeyboard("1-2", 3).sys;
    const SysUsbDevice replugged = FakeKeyboard("1-2", 7).sys;
    const SysUsbDevice moved = FakeKeyboard("1-3", 8).sys;
    EXPECT_EQ(InstanceIdOf(first), InstanceIdOf(replugged));
    EXPECT_NE(InstanceIdOf(first), InstanceIdOf(moved));
    // With a serial the port does not matter.
    EXPECT_EQ(InstanceIdOf(FakeStick("2-1", 2).sys), InstanceIdOf(FakeStick("2-4", 5).sys));
}

// The part before the dash is the bus and is dropped; the rest splits at dots into whole numbers,
// so 12 stays one port. A root hub such as usb3 has no ports and gives an empty list.
TEST(UsbNodePropertiesTest, PortPaths) {
    EXPECT_EQ(PortPathOf("usb3"), std::vector<unsigned>{});
    EXPECT_EQ(PortPathOf("2-1"), std::vector<unsigned>{1});
    EXPECT_EQ(PortPathOf("1-4.3.12"), (std::vector<unsigned>{4, 3, 12}));
}

}  // namespace
}  // namespace orvex::test
