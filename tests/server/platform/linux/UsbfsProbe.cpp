// The usbfs side on real kernel drivers, in the test machine (root): takes the
// stick and the keyboard through CreateLibusbDevices, runs URB packets on them
// through a stub device object (the real runner), and gives them back.
//
// usbfs-probe --stick VID:PID --kbd VID:PID --data-mib N --verify-at-mib M --out FILE
//
// Reads the first N MiB of the stick with 1 MiB bulk-only-transport reads
// into FILE (the scenario checks its md5), reads them again as 16 MiB
// transfers and compares, writes 8 MiB at M MiB and reads them back. Reports
// checks and figures as the machine's marker lines; exit status 0 when every
// check passed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/Event.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"
#include "server/platform/DeviceObjects.h"
#include "server/platform/linux/UsbfsDevices.h"
#include "server/platform/stub/StubDeviceObject.h"
#include "tests/support/UrbPacketBuilder.h"

using namespace orvex;
using orvex::test::Bytes;
using orvex::test::CUrbPacketBuilder;
using orvex::test::SInterfaceInfo;
using orvex::test::SPipeInfo;
using Clock = std::chrono::steady_clock;

namespace {

// Set by a failed Check and never cleared, so one failure anywhere decides the exit status.
bool g_bFailed = false;

// Records a failure but does not stop the run; a caller whose next steps need the result has to
// return by itself. The flush gets the line out before a later step can hang or crash the process.
void Check(const std::string& strName, bool bOk, const std::string& strDetail = "") {
    std::printf("@@VM@@ check usbfs-%s %s %s\n", strName.c_str(), bOk ? "ok" : "fail", strDetail.c_str());
    std::fflush(stdout);
    if (!bOk) g_bFailed = true;
}
// For information alone: it leaves the exit status as it is.
void Log(const std::string& strText) {
    std::printf("@@VM@@ log usbfs %s\n", strText.c_str());
    std::fflush(stdout);
}
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
std::string Hex(uint32_t v) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08X", v);
    return sz;
}

// A file that is missing or unreadable gives an empty string, so callers compare without a
// separate error path.
std::string ReadLine(const std::string& strPath) {
    std::ifstream file(strPath);
    std::string s;
    std::getline(file, s);
    return s;
}

// The sysfs folder of the device VID:PID on the emulated controller.
bool FindDevice(const std::string& strId, UsbfsAddress& address) {
    // Splits "46f4:0001" into "46f4" and "0001" by fixed positions, which relies on main having
    // checked the length of 9. The comparison below is by text and sysfs prints lower-case hex, so
    // the argument has to be lower case as well.
    const std::string strVid = strId.substr(0, 4), strPid = strId.substr(5, 4);
    DIR* pDir = opendir("/sys/bus/usb/devices");
    if (pDir == nullptr) return false;
    bool bFound = false;
    while (dirent* p = readdir(pDir)) {
        const std::string strName = p->d_name;
        // Leaves plain devices such as 2-1: names with a colon are interfaces (2-1:1.0), and names
        // starting with usb are root hubs.
        if (strName[0] == '.' || strName.find(':') != std::string::npos || strName.rfind("usb", 0) == 0) continue;
        const std::string strPath = "/sys/bus/usb/devices/" + strName;
        if (ReadLine(strPath + "/idVendor") != strVid || ReadLine(strPath + "/idProduct") != strPid) continue;
        address.strSysPath = strPath;
        address.uchBusNumber = static_cast<uint8_t>(std::atoi(ReadLine(strPath + "/busnum").c_str()));
        address.uchDeviceAddress = static_cast<uint8_t>(std::atoi(ReadLine(strPath + "/devnum").c_str()));
        bFound = true;
        // The first match is taken. Leaving by break and not by return lets closedir run on both
        // paths.
        break;
    }
    closedir(pDir);
    return bFound;
}

// The driver bound to interface 0 of the device's current configuration.
std::string InterfaceDriver(const UsbfsAddress& address) {
    // For a device 2-1 in configuration 1 this builds .../2-1/2-1:1.0/driver, a link that exists
    // while a driver is bound.
    const std::string strName = address.strSysPath.substr(address.strSysPath.rfind('/') + 1);
    const std::string strInterface = address.strSysPath + "/" + strName + ":" +
                                     ReadLine(address.strSysPath + "/bConfigurationValue") + ".0/driver";
    char sz[512] = {};
    // readlink adds no terminator, so the returned length builds the string below. A missing link
    // means no driver and is reported as "none".
    const ssize_t n = readlink(strInterface.c_str(), sz, sizeof sz - 1);
    if (n <= 0) return "none";
    const std::string strLink(sz, static_cast<size_t>(n));
    return strLink.substr(strLink.rfind('/') + 1);
}

// One opened stub device object, driven as the client's bus would.
class CBus {
public:
    // The stub object is created from the target, then opened, then given the event to signal.
    // IsOpen is true only when both the open and the registration succeeded; the registration is
    // skipped after a failed open because there is no handle to use.
    explicit CBus(std::shared_ptr<IUsbTarget> target) : m_stub(CStubDeviceObject::Create(std::move(target), 1)) {
        m_bOpen = m_stub->Open(m_handle) == ERROR_SUCCESS;
        uint8_t auchEvent[8];
        PutU64(auchEvent, m_event->HandleValue());
        if (m_bOpen) m_bOpen = m_handle->Control(IOCTL_USBFUNC_REGISTER_EVENTS, auchEvent, 8, nullptr, 0, nullptr) == 0;
    }
    bool IsOpen() const { return m_bOpen; }

    // Returns the ID under which the completion will arrive, or 0 when the stub refused the
    // packet. IDs start at 1, so 0 cannot be a real request.
    uint64_t Write(CUrbPacketBuilder builder) {
        const uint64_t ullId = m_ullNextId++;
        Bytes packet = builder.RequestId(ullId).Build();
        if (m_handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0,
                              nullptr) != 0)
            return 0;
        return ullId;
    }
    // Carries the ID of the request to be cancelled and uses up no ID of its own. True means just
    // that the stub took the packet; the cancelled request still ends with its own completion,
    // which the caller has to wait for.
    bool Cancel(uint64_t ullId) {
        Bytes packet = CUrbPacketBuilder::X64(0, urb64::UrbHeaderSize).RequestId(ullId).WordA(URB_PACKET_KIND_CANCEL).Build();
        return m_handle->Control(IOCTL_USBFUNC_WRITE_PACKET, packet.data(), static_cast<uint32_t>(packet.size()), nullptr,
                                 0, nullptr) == 0;
    }
    // The completion of request ullId, waiting up to ulMs.
    bool Wait(uint64_t ullId, Bytes& completion, uint32_t ulMs = 10000) {
        // Fixed once, so wake-ups for other requests do not lengthen the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ulMs);
        for (;;) {
            // Draining comes before the deadline check, so a completion that arrives during the
            // last sleep is still found.
            Drain();
            const auto it = m_mapDone.find(ullId);
            if (it != m_mapDone.end()) {
                // Moves the packet out and forgets it: a second Wait for the same ID would time
                // out. The count in m_mapCount stays.
                completion = std::move(it->second);
                m_mapDone.erase(it);
                return true;
            }
            const auto now = Clock::now();
            if (now >= deadline) return false;
            // Sleeps at most 100 ms at a time, so a signal already used up by an earlier wait
            // delays the next look at the queue only briefly. The type is spelled out because
            // std::min needs both durations to be of one type.
            m_event->WaitFor(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
        }
    }
    // Counts completions seen since the bus was made, including those Wait has handed out, which
    // is how a duplicate can be detected. An unknown ID gives 0.
    size_t Completions(uint64_t ullId) {
        Drain();
        return m_mapCount[ullId];
    }
    // An empty result stands for a refused packet or a timeout. StatusOf turns it into 0xFFFFFFFF,
    // so callers can test the status directly.
    Bytes Call(CUrbPacketBuilder builder, uint32_t ulMs = 10000) {
        Bytes completion;
        const uint64_t ullId = Write(std::move(builder));
        if (ullId == 0 || !Wait(ullId, completion, ulMs)) return {};
        return completion;
    }

private:
    // Empties the stub's queue: ask for the next packet's size, read exactly that many bytes,
    // repeat until the size is 0 or a call fails. Packets for other requests are kept by ID, so
    // completions may arrive in any order.
    void Drain() {
        for (;;) {
            uint8_t auchSize[4] = {};
            uint32_t ulReturned = 0;
            if (m_handle->Control(IOCTL_USBFUNC_GET_PACKET_SIZE, nullptr, 0, auchSize, 4, &ulReturned) != 0) return;
            const uint32_t ulSize = GetU32(auchSize);
            if (ulSize == 0) return;
            Bytes packet(ulSize);
            if (m_handle->Control(IOCTL_USBFUNC_READ_PACKET, nullptr, 0, packet.data(), ulSize, &ulReturned) != 0) return;
            const uint64_t ullId = GetU64(packet.data() + urb64::RequestId);
            ++m_mapCount[ullId];
            // A second completion for an ID replaces the stored packet, but the counter above
            // still shows both.
            m_mapDone[ullId] = std::move(packet);
        }
    }

    std::shared_ptr<CStubDeviceObject> m_stub;
    std::unique_ptr<IDeviceObjectHandle> m_handle;
    std::shared_ptr<CEvent> m_event = CEvent::Create(EventReset::Auto);
    bool m_bOpen = false;
    uint64_t m_ullNextId = 1;
    std::map<uint64_t, Bytes> m_mapDone;
    std::map<uint64_t, size_t> m_mapCount;
};

// A packet too short to hold the header gives 0xFFFFFFFF, so a missing answer can never pass for
// status 0.
uint32_t StatusOf(const Bytes& completion) {
    return completion.size() >= urb64::Body ? GetU32(completion.data() + urb64::UrbStatus) : 0xFFFFFFFFu;
}

CUrbPacketBuilder GetDescriptor(uint8_t uchType, uint16_t usLength) {
    return CUrbPacketBuilder::X64(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 136)
        .U32(urb64::TransferFlags, USBD_TRANSFER_DIRECTION_IN)
        .U32(urb64::TransferBufferLength, usLength)
        .U8(urb64::DescriptorType, uchType);
}

// Serves the interrupt pipe as well, since both transfer types share one URB function. An IN
// request accepts a short answer, so callers have to check the length; an OUT request carries its
// data in the packet. The URB is 128 bytes, which is why returned data starts at urb64::Urb + 128.
CUrbPacketBuilder Bulk(uint64_t ullPipe, bool bIn, uint32_t ulLength, const Bytes& out = {}) {
    auto b = CUrbPacketBuilder::X64(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128)
                 .U64(urb64::TransferPipeHandle, ullPipe)
                 .U32(urb64::TransferFlags, bIn ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0)
                 .U32(urb64::TransferBufferLength, ulLength);
    if (!bIn) b.Data(out);
    return b;
}

CUrbPacketBuilder PipeRequest(uint16_t usFunction, uint64_t ullPipe) {
    return CUrbPacketBuilder::X64(usFunction, urb64::PipeRequestUrbSize).U64(urb64::PipeRequestHandle, ullPipe);
}

// Keyed by endpoint address, where bit 7 set means IN; the value is the handle that later requests
// must name.
struct CPipes {
    std::map<uint8_t, uint64_t> mapByEndpoint;
};

// SELECT_CONFIGURATION of the device's first configuration, interface 0 alt 0.
bool SelectConfiguration(CBus& bus, CPipes& pipes, const std::string& strWhat) {
    // Reads the 9-byte header first, because the full length of a configuration descriptor is
    // known only from a field inside it.
    const Bytes head = bus.Call(GetDescriptor(USB_DT_CONFIGURATION, 9));
    if (StatusOf(head) != 0 || head.size() < urb64::Urb + 128 + 9) {
        Check(strWhat + "-config-descriptor", false, Hex(StatusOf(head)));
        return false;
    }
    // The header is the last 9 bytes of the packet, and the total length sits 2 bytes into it.
    const uint16_t usTotal = GetU16(head.data() + head.size() - 9 + 2);
    const Bytes full = bus.Call(GetDescriptor(USB_DT_CONFIGURATION, usTotal));
    if (StatusOf(full) != 0 || full.size() < usTotal) {
        Check(strWhat + "-config-descriptor", false, Hex(StatusOf(full)));
        return false;
    }
    const Bytes descriptor(full.end() - usTotal, full.end());
    SInterfaceInfo interface;
    // Room for four pipes in the request; the loop over the answer has the same limit.
    interface.vecPipes.resize(4);
    const Bytes done = bus.Call(CUrbPacketBuilder::X64(URB_FUNCTION_SELECT_CONFIGURATION, urb64::SelectConfigurationUrbSize)
                                    .U64(urb64::ConfigurationDescriptor, 0xFFFF800000001000ull)
                                    .Interface(interface)
                                    .Data(descriptor));
    const bool bOk = StatusOf(done) == 0;
    Check(strWhat + "-select-configuration", bOk, Hex(StatusOf(done)));
    if (!bOk) return false;
    const uint8_t* pEntry = done.data() + urb64::FirstInterface;
    const uint32_t ulPipes = GetU32(pEntry + urb64::InterfaceNumberOfPipes);
    // Handles from an earlier selection are dropped, so a caller that selects again has to fetch
    // its pipes anew.
    pipes.mapByEndpoint.clear();
    for (uint32_t i = 0; i < ulPipes && i < 4; ++i) {
        const uint8_t* pPipe = pEntry + urb64::InterfacePipes + i * urb64::PipeInfoSize;
        pipes.mapByEndpoint[pPipe[urb64::PipeEndpointAddress]] = GetU64(pPipe + urb64::PipeHandle);
    }
    return true;
}

// Asks the stub, not sysfs, so it shows what a client would be told. The answer follows the query
// in the completion; 0 means that no usable answer came.
uint32_t Speed(CBus& bus) {
    const uint64_t ullId =
        bus.Write(CUrbPacketBuilder::X64(0, urb64::UrbHeaderSize).WordA(URB_PACKET_KIND_SPEED_QUERY));
    Bytes completion;
    if (!bus.Wait(ullId, completion) || completion.size() < URB_SPEED_COMPLETION_SIZE) return 0;
    return GetU32(completion.data() + URB_SPEED_QUERY_SIZE);
}

// Bulk-only transport over the stick's two bulk pipes.
class CBulkOnly {
public:
    // The pipe handles are fixed for the object's life, so a new configuration needs a new object.
    CBulkOnly(CBus& bus, uint64_t ullIn, uint64_t ullOut) : m_bus(bus), m_ullIn(ullIn), m_ullOut(ullOut) {}

    // One command: CBW, data stage (IN into `in`, or OUT from `out`), CSW.
    // The CSW's status (0 good), or -1 for a transport failure.
    int Command(const Bytes& cdb, bool bIn, uint32_t ulLength, Bytes* pIn, const Bytes& out = {}) {
        // A command block wrapper has 31 bytes: signature, tag, data length, direction, unit,
        // command length, then up to 16 command bytes from offset 15. Byte 13, the unit, stays 0.
        Bytes cbw(31, 0);
        PutU32(&cbw[0], 0x43425355);
        // A new tag per command; the device repeats it in its status, which ties the answer to
        // this command.
        PutU32(&cbw[4], ++m_ulTag);
        PutU32(&cbw[8], ulLength);
        cbw[12] = bIn ? 0x80 : 0x00;
        cbw[14] = static_cast<uint8_t>(cdb.size());
        std::memcpy(&cbw[15], cdb.data(), cdb.size());
        const Bytes c1 = m_bus.Call(Bulk(m_ullOut, false, 31, cbw));
        if (StatusOf(c1) != 0) return Fail("cbw", c1);
        // A command without data has no data stage and goes straight to the status.
        if (ulLength != 0) {
            const Bytes c2 = m_bus.Call(Bulk(bIn ? m_ullIn : m_ullOut, bIn, ulLength, out));
            if (StatusOf(c2) != 0) return Fail("data", c2);
            // Cuts off the header and URB, leaving the data alone. It can be shorter than asked
            // for, so callers compare its size.
            if (bIn && pIn) pIn->assign(c2.begin() + urb64::Urb + 128, c2.end());
        }
        const Bytes c3 = m_bus.Call(Bulk(m_ullIn, true, 13));
        if (StatusOf(c3) != 0 || c3.size() != urb64::Urb + 128 + 13) return Fail("csw", c3);
        const uint8_t* pCsw = c3.data() + urb64::Urb + 128;
        // A wrong signature or tag means the stream is out of step, for example when leftover data
        // is read as a status, so it counts as a transport failure and not as a command failure.
        if (GetU32(pCsw) != 0x53425355 || GetU32(pCsw + 4) != m_ulTag) return Fail("csw-signature", c3);
        // 1 means the device rejected the command and holds sense data to explain it.
        return pCsw[12];
    }
    // A read with its three stages queued at once, as a client's bus queues
    // URBs: the stub runs them in order on each endpoint.
    bool ReadQueued(const Bytes& cdb, uint32_t ulLength, Bytes& in) {
        Bytes cbw(31, 0);
        PutU32(&cbw[0], 0x43425355);
        PutU32(&cbw[4], ++m_ulTag);
        PutU32(&cbw[8], ulLength);
        cbw[12] = 0x80;
        cbw[14] = static_cast<uint8_t>(cdb.size());
        std::memcpy(&cbw[15], cdb.data(), cdb.size());
        // Nothing is waited for between the three writes. Data and status go to the same IN pipe
        // in this order, so the status request cannot take the data.
        const uint64_t ullCbw = m_bus.Write(Bulk(m_ullOut, false, 31, cbw));
        const uint64_t ullData = m_bus.Write(Bulk(m_ullIn, true, ulLength));
        const uint64_t ullCsw = m_bus.Write(Bulk(m_ullIn, true, 13));
        Bytes c1, c2, c3;
        // Fail returns -1, so comparing it with 0 gives false while the error text is still
        // recorded.
        if (!m_bus.Wait(ullCbw, c1) || !m_bus.Wait(ullData, c2) || !m_bus.Wait(ullCsw, c3)) return Fail("queued", c3) == 0;
        if (StatusOf(c1) != 0 || StatusOf(c2) != 0 || StatusOf(c3) != 0 || c3.size() != urb64::Urb + 128 + 13)
            return Fail("queued-status", StatusOf(c2) != 0 ? c2 : c3) == 0;
        const uint8_t* pCsw = c3.data() + urb64::Urb + 128;
        // Unlike Command, this treats a non-zero device status as a plain failure, so the caller
        // gets no chance to ask for sense data.
        if (GetU32(pCsw + 4) != m_ulTag || pCsw[12] != 0) return Fail("queued-csw", c3) == 0;
        in.assign(c2.begin() + urb64::Urb + 128, c2.end());
        return true;
    }
    // Holds the last failure and is not cleared by a later success, so it matters only beside a
    // failed check.
    std::string strLastError;

private:
    int Fail(const char* pszStage, const Bytes& c) {
        strLastError = std::string(pszStage) + " " + Hex(StatusOf(c));
        return -1;
    }
    CBus& m_bus;
    const uint64_t m_ullIn, m_ullOut;
    uint32_t m_ulTag = 0;
};

// SCSI fields are big-endian: block 2048 (0x800) becomes 00 00 08 00, and a count of 2048 becomes
// 08 00. The count has 16 bits; 16 MiB in 512-byte blocks is 32768 and fits.
Bytes Read10(uint32_t ulLba, uint16_t usBlocks) {
    return {0x28, 0, uint8_t(ulLba >> 24), uint8_t(ulLba >> 16), uint8_t(ulLba >> 8), uint8_t(ulLba), 0,
            uint8_t(usBlocks >> 8), uint8_t(usBlocks), 0};
}
// Same layout as the read, with just the operation code replaced.
Bytes Write10(uint32_t ulLba, uint16_t usBlocks) {
    Bytes cdb = Read10(ulLba, usBlocks);
    cdb[0] = 0x2A;
    return cdb;
}

struct CArgs {
    std::string strStick, strKbd, strOut;
    // By default the writes start at 128 MiB, beyond the 64 MiB that are read and compared.
    uint32_t ulDataMib = 64, ulVerifyAtMib = 128;
};

// The steps build on one another: find, take, open, select a configuration, read the capacity,
// then move data. It returns early where the next step would lack its input, and otherwise goes on
// so that one run reports as many results as possible.
void ProbeStick(IUsbfsDevices& devices, const CArgs& args) {
    UsbfsAddress address;
    if (!FindDevice(args.strStick, address)) {
        Check("stick-found", false, args.strStick);
        return;
    }
    Log("stick driver before take: " + InterfaceDriver(address));
    std::unique_ptr<IHeldUsbDevice> held;
    auto t0 = Clock::now();
    const uint32_t ulTake = devices.Take(address, held);
    const double dTake = Seconds(t0);
    Check("stick-take", ulTake == ERROR_SUCCESS && held, Hex(ulTake));
    if (!held) return;
    Log("take_s " + std::to_string(dTake));
    const std::string strHeldDriver = InterfaceDriver(address);
    Check("stick-held-by-usbfs", strHeldDriver == "usbfs", strHeldDriver);
    std::unique_ptr<IHeldUsbDevice> again;
    // A refused take has to leave the pointer empty as well as return the sharing error, or two
    // owners would hold the stick.
    Check("stick-second-take-refused", devices.Take(address, again) == ERROR_SHARING_VIOLATION && !again);

    CBus bus(held->Target());
    Check("stick-open", bus.IsOpen());
    const uint32_t ulSpeed = Speed(bus);
    Check("stick-speed", ulSpeed == static_cast<uint32_t>(UsbDeviceSpeed::Super), std::to_string(ulSpeed));
    CPipes pipes;
    if (!SelectConfiguration(bus, pipes, "stick")) return;
    uint64_t ullIn = 0, ullOut = 0;
    // Bit 7 of the endpoint address sorts the handles into IN and OUT. With several pipes in one
    // direction, the highest address wins, since the map is ordered.
    for (const auto& [ep, handle] : pipes.mapByEndpoint) (ep & 0x80 ? ullIn : ullOut) = handle;
    Check("stick-bulk-pipes", ullIn != 0 && ullOut != 0);
    CBulkOnly bot(bus, ullIn, ullOut);

    // READ CAPACITY (10); the first command after a reset may report a unit attention.
    Bytes capacity;
    int iCsw = -1;
    // Up to four tries. Status 1 is followed by REQUEST SENSE, which collects the pending
    // condition so that the next try can succeed.
    for (int i = 0; i < 4 && iCsw != 0; ++i) {
        iCsw = bot.Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8, &capacity);
        if (iCsw == 1) {
            Bytes sense;
            bot.Command({0x03, 0, 0, 0, 18, 0}, true, 18, &sense);
        }
    }
    Check("stick-read-capacity", iCsw == 0 && capacity.size() == 8, bot.strLastError);
    if (iCsw != 0 || capacity.size() != 8) return;
    // The answer holds the last block number in bytes 0 to 3 and the block size in bytes 4 to 7,
    // both big-endian.
    const uint32_t ulBlock = (uint32_t(capacity[4]) << 24) | (uint32_t(capacity[5]) << 16) | (uint32_t(capacity[6]) << 8) |
                             capacity[7];
    Log("block size " + std::to_string(ulBlock));
    const uint32_t ulMib = 1u << 20;
    // 2048 blocks for a block size of 512, or 256 for 4096.
    const auto usBlocksPerMib = static_cast<uint16_t>(ulMib / ulBlock);

    // The known content in 1 MiB reads, timed.
    std::vector<uint8_t> content;
    // The cast comes before the multiplication, which would otherwise wrap in 32 bits from 4096
    // MiB on.
    content.reserve(size_t(args.ulDataMib) * ulMib);
    bool bReadOk = true;
    t0 = Clock::now();
    for (uint32_t i = 0; i < args.ulDataMib && bReadOk; ++i) {
        Bytes data;
        bReadOk = bot.Command(Read10(i * usBlocksPerMib, usBlocksPerMib), true, ulMib, &data) == 0 && data.size() == ulMib;
        // These bytes are the reference for the later comparisons, so a failed read ends the
        // stick's probe below.
        content.insert(content.end(), data.begin(), data.end());
    }
    const double dRead = Seconds(t0);
    Check("stick-read-1MiB", bReadOk, bot.strLastError);
    if (!bReadOk) return;
    char szRate[64];
    // Decimal megabytes: 64 MiB are 67.1 million bytes, so half a second gives 134.2.
    std::snprintf(szRate, sizeof szRate, "%.1f", double(content.size()) / 1e6 / dRead);
    Log(std::string("read_1MiB_MBps ") + szRate + " (" + std::to_string(args.ulDataMib) + " MiB in " +
        std::to_string(dRead) + " s)");
    std::printf("@@VM@@ measure usbfs-probe read_1MiB_bot %s\n", szRate);
    {
        std::ofstream file(args.strOut, std::ios::binary);
        file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        Check("stick-content-saved", file.good(), args.strOut);
    }

    // The same bytes again as 16 MiB transfers (the stub's largest), in 1 MiB pieces underneath.
    bool bLargeOk = true;
    const uint32_t ulLarge = STUB_MAX_TRANSFER_SIZE;
    // Covers whole large transfers: with 40 MiB read, offsets 0 and 16 MiB are compared and the
    // last 8 MiB are left out. The minimum of 16 MiB in main ensures at least one pass.
    for (uint32_t ulAt = 0; ulAt + ulLarge <= content.size() && bLargeOk; ulAt += ulLarge) {
        Bytes data;
        bLargeOk = bot.Command(Read10(ulAt / ulBlock, static_cast<uint16_t>(ulLarge / ulBlock)), true, ulLarge, &data) == 0 &&
                   data.size() == ulLarge && std::memcmp(data.data(), content.data() + ulAt, ulLarge) == 0;
    }
    Check("stick-read-16MiB-same", bLargeOk, bot.strLastError);

    bool bQueuedOk = true;
    t0 = Clock::now();
    for (uint32_t i = 0; i < args.ulDataMib && bQueuedOk; ++i) {
        Bytes data;
        // Compares as it reads, so the time measured for the queued run includes the comparison.
        bQueuedOk = bot.ReadQueued(Read10(i * usBlocksPerMib, usBlocksPerMib), ulMib, data) && data.size() == ulMib &&
                    std::memcmp(data.data(), content.data() + size_t(i) * ulMib, ulMib) == 0;
    }
    const double dQueued = Seconds(t0);
    Check("stick-read-1MiB-queued-same", bQueuedOk, bot.strLastError);
    std::snprintf(szRate, sizeof szRate, "%.1f", double(content.size()) / 1e6 / dQueued);
    Log(std::string("read_1MiB_queued_MBps ") + szRate);
    std::printf("@@VM@@ measure usbfs-probe read_1MiB_bot_queued %s\n", szRate);

    // Pipe reset with clear-stall on both bulk pipes, then reads still line up.
    const Bytes r1 = bus.Call(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ullIn));
    const Bytes r2 = bus.Call(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ullOut));
    Check("stick-clear-halt", StatusOf(r1) == 0 && StatusOf(r2) == 0, Hex(StatusOf(r1)) + " " + Hex(StatusOf(r2)));
    Bytes first;
    // Clearing a halt also resets the endpoint's sequence state. If host and device then
    // disagreed, data would be lost or shifted, and comparing a whole MiB would show it.
    Check("stick-read-after-clear-halt",
          bot.Command(Read10(0, usBlocksPerMib), true, ulMib, &first) == 0 && first.size() == ulMib &&
              std::memcmp(first.data(), content.data(), ulMib) == 0,
          bot.strLastError);

    // The same configuration again is a reset of the device's state; the
    // transport must still line up afterwards.
    if (SelectConfiguration(bus, pipes, "stick-again")) {
        // The new selection filled the map again, so the handles are fetched once more and a new
        // transport object is made from them. The bulk request after the give-back uses the new IN
        // handle too.
        for (const auto& [ep, handle] : pipes.mapByEndpoint) (ep & 0x80 ? ullIn : ullOut) = handle;
        CBulkOnly bot2(bus, ullIn, ullOut);
        Bytes data;
        int iStatus = -1;
        // The reset can leave a unit attention pending, so the read may need a sense request and
        // another try.
        for (int i = 0; i < 3 && iStatus != 0; ++i) {
            iStatus = bot2.Command(Read10(0, usBlocksPerMib), true, ulMib, &data);
            if (iStatus == 1) {
                Bytes sense;
                bot2.Command({0x03, 0, 0, 0, 18, 0}, true, 18, &sense);
            }
        }
        Check("stick-read-after-reconfigure", iStatus == 0 && data.size() == ulMib &&
                                                  std::memcmp(data.data(), content.data(), ulMib) == 0,
              bot2.strLastError);

        // 8 MiB of the known content written to the verify area and read back.
        const uint32_t ulLba = args.ulVerifyAtMib * usBlocksPerMib;
        bool bWriteOk = true;
        for (uint32_t i = 0; i < 8 && bWriteOk; ++i) {
            // Eight pieces always exist, because main refuses fewer than 16 MiB.
            const Bytes out(content.begin() + size_t(i) * ulMib, content.begin() + size_t(i + 1) * ulMib);
            bWriteOk = bot2.Command(Write10(ulLba + i * usBlocksPerMib, usBlocksPerMib), false, ulMib, nullptr, out) == 0;
        }
        Check("stick-write-8MiB", bWriteOk, bot2.strLastError);
        // Starts from the write's result: after a failed write nothing is read back and this check
        // fails too.
        bool bBackOk = bWriteOk;
        for (uint32_t i = 0; i < 8 && bBackOk; ++i) {
            Bytes back;
            bBackOk = bot2.Command(Read10(ulLba + i * usBlocksPerMib, usBlocksPerMib), true, ulMib, &back) == 0 &&
                      back.size() == ulMib && std::memcmp(back.data(), content.data() + size_t(i) * ulMib, ulMib) == 0;
        }
        Check("stick-write-read-back", bBackOk, bot2.strLastError);
        // SYNCHRONIZE CACHE, so the give-back finds the data on the disk.
        bot2.Command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, nullptr);
    }

    t0 = Clock::now();
    // The bus is still open at this point, so the device is taken away from under a live client.
    const uint32_t ulGiveBack = held->GiveBack();
    const double dGiveBack = Seconds(t0);
    Check("stick-give-back", ulGiveBack == ERROR_SUCCESS, Hex(ulGiveBack));
    Log("give_back_s " + std::to_string(dGiveBack));
    Check("stick-driver-back", InterfaceDriver(address) == "usb-storage", InterfaceDriver(address));
    // A request on the old pipe has to end with a status and not hang: the stub object outlives
    // the device, and the client must learn that it has gone.
    const Bytes late = bus.Call(Bulk(ullIn, true, 13));
    Check("stick-after-give-back-gone", StatusOf(late) == USBD_STATUS_DEVICE_GONE, Hex(StatusOf(late)));
    // A second call must return the first result.
    Check("stick-give-back-idempotent", held->GiveBack() == ulGiveBack);
}

// Uses the keyboard because its interrupt pipe stays silent, which gives requests that remain
// pending until they are cancelled or aborted.
void ProbeKeyboard(IUsbfsDevices& devices, const CArgs& args) {
    UsbfsAddress address;
    if (!FindDevice(args.strKbd, address)) {
        Check("kbd-found", false, args.strKbd);
        return;
    }
    std::unique_ptr<IHeldUsbDevice> held;
    auto t0 = Clock::now();
    const uint32_t ulTake = devices.Take(address, held);
    Check("kbd-take", ulTake == ERROR_SUCCESS && held, Hex(ulTake));
    if (!held) return;
    Log("kbd take_s " + std::to_string(Seconds(t0)) + ", driver while held: " + InterfaceDriver(address));
    CBus bus(held->Target());
    const uint32_t ulSpeed = Speed(bus);
    Check("kbd-speed", ulSpeed != 0, std::to_string(ulSpeed));
    Log("kbd speed " + std::to_string(ulSpeed));
    CPipes pipes;
    if (!SelectConfiguration(bus, pipes, "kbd")) return;
    uint64_t ullInt = 0;
    for (const auto& [ep, handle] : pipes.mapByEndpoint)
        if (ep & 0x80) ullInt = handle;
    Check("kbd-interrupt-pipe", ullInt != 0);

    // A pending interrupt IN (nobody types), cancelled: exactly one completion.
    const uint64_t ullPending = bus.Write(Bulk(ullInt, true, 8));
    Bytes completion;
    // Timing out is the expected result here: the request has to be pending still when the cancel
    // is sent.
    Check("kbd-interrupt-pending", ullPending != 0 && !bus.Wait(ullPending, completion, 300));
    Check("kbd-cancel-written", bus.Cancel(ullPending));
    const bool bCompleted = bus.Wait(ullPending, completion, 5000);
    Check("kbd-cancelled", bCompleted && StatusOf(completion) == USBD_STATUS_CANCELED, Hex(StatusOf(completion)));
    // Leaves time for a wrong second completion to arrive; Completions drains the queue again
    // before it counts.
    usleep(300 * 1000);
    Check("kbd-cancelled-once", bus.Completions(ullPending) == 1, std::to_string(bus.Completions(ullPending)));

    // ABORT_PIPE completes what is pending on the pipe as cancelled, before itself.
    const uint64_t ullSecond = bus.Write(Bulk(ullInt, true, 8));
    // Written without waiting for the transfer, so the abort finds it pending on the same pipe.
    const uint64_t ullAbort = bus.Write(PipeRequest(URB_FUNCTION_ABORT_PIPE, ullInt));
    Bytes abort, second;
    const bool bAbortDone = bus.Wait(ullAbort, abort, 5000);
    // The cancelled transfer's completion was queued before the abort's.
    const bool bSecondFirst = bus.Completions(ullSecond) == 1;
    // The packet is normally stored already, so this returns at once; the second of waiting is
    // used only when the completion is missing.
    const bool bSecondDone = bus.Wait(ullSecond, second, 1000);
    Check("kbd-abort-pipe", bAbortDone && StatusOf(abort) == 0 && bSecondFirst && bSecondDone &&
                                StatusOf(second) == USBD_STATUS_CANCELED,
          Hex(StatusOf(abort)) + " " + Hex(StatusOf(second)));

    // A class request on the default pipe: HID GET_REPORT (input report), or a stall.
    const Bytes report = bus.Call(CUrbPacketBuilder::X64(URB_FUNCTION_CLASS_INTERFACE, 136)
                                      .U32(urb64::TransferFlags, USBD_TRANSFER_DIRECTION_IN)
                                      .U32(urb64::TransferBufferLength, 8)
                                      .U8(urb64::VendorRequest, 0x01)
                                      .U16(urb64::VendorValue, 0x0100));
    // A keyboard may refuse this request, so a stall passes too: it still proves that the request
    // reached the device and that its answer came back.
    Check("kbd-class-request", StatusOf(report) == 0 || StatusOf(report) == USBD_STATUS_STALL_PID, Hex(StatusOf(report)));

    t0 = Clock::now();
    const uint32_t ulGiveBack = held->GiveBack();
    Check("kbd-give-back", ulGiveBack == ERROR_SUCCESS, Hex(ulGiveBack));
    Log("kbd give_back_s " + std::to_string(Seconds(t0)));
    // The kernel's keyboard driver has to be bound again, since a device left without one would be
    // dead to the machine.
    Check("kbd-driver-back", InterfaceDriver(address) == "usbhid", InterfaceDriver(address));
}

}  // namespace

int main(int argc, char** argv) {
    CArgs args;
    // Reads keys and values in pairs. An unknown key is skipped together with its value, and a
    // last argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strKey = argv[i], strValue = argv[i + 1];
        if (strKey == "--stick") args.strStick = strValue;
        else if (strKey == "--kbd") args.strKbd = strValue;
        else if (strKey == "--out") args.strOut = strValue;
        else if (strKey == "--data-mib") args.ulDataMib = static_cast<uint32_t>(std::atoi(strValue.c_str()));
        else if (strKey == "--verify-at-mib") args.ulVerifyAtMib = static_cast<uint32_t>(std::atoi(strValue.c_str()));
    }
    // 9 is the length of "VVVV:PPPP", which FindDevice splits by position. A data size that is not
    // a number becomes 0 through atoi and is refused here as well.
    if (args.strStick.size() != 9 || args.strKbd.size() != 9 || args.strOut.empty() || args.ulDataMib < 16) {
        std::fprintf(stderr, "usage: usbfs-probe --stick VID:PID --kbd VID:PID --out FILE [--data-mib N] [--verify-at-mib M]\n");
        return 2;
    }
    std::unique_ptr<IUsbfsDevices> devices = CreateLibusbDevices();
    Check("libusb", devices != nullptr);
    if (!devices) return 1;
    // Names no device at all: 255 is above the highest USB address, 127, and the sysfs path is
    // empty. Take has to report it as absent and leave the pointer empty.
    UsbfsAddress nowhere{255, 255, ""};
    std::unique_ptr<IHeldUsbDevice> none;
    Check("take-absent", devices->Take(nowhere, none) == ERROR_NO_SUCH_DEVINST && !none);
    ProbeStick(*devices, args);
    // Runs even after failures on the stick, so one run reports on both devices.
    ProbeKeyboard(*devices, args);
    return g_bFailed ? 1 : 0;
}
