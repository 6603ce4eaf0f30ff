#pragma once
// Fixtures for the server engine's tests: a temporary profile and program
// folder with the stub INF, the simulated machine, short engine timings, and a
// small hand-made device tree (CFakeServerPlatform) for cases the simulated
// machine cannot hold (more than 127 devices, arbitrary descriptions and
// locations, failing property reads).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/platform/Text.h"
#include "common/protocol/ByteOrder.h"
#include "server/engine/ServerFramework.h"
#include "server/platform/ServerPlatform.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerPlatform.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawProtocolClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/UrbPacketBuilder.h"

namespace orvex::test {

// Engine timings short enough that no test waits for protocol time.
inline SERVER_FRAMEWORK_OPTIONS FastServerOptions() {
    SERVER_FRAMEWORK_OPTIONS options;
    // Port 0 lets the system pick a free one, so tests can run side by side. The real number comes
    // from WaitUntilListening.
    options.nPort = 0;
    // A test that checks log text opens a log file of its own.
    options.bOpenLog = false;
    options.timings.ulDisconnectWaitMs = 300;
    options.timings.ulListLockWaitMs = 1000;
    // Shortens the engine's minute to a tenth of a second, so that limits counted in minutes can
    // be tested.
    options.timings.ulMinuteMs = 100;
    options.timings.keepAlive.ulIntervalMs = 60000;  // no keep-alive traffic unless a test asks
    options.timings.keepAlive.ulResponseWaitMs = 200;
    // Successive wrong passwords wait 20, 40, 80 and then again 80 ms.
    options.timings.ulAuthDelayMs = 20;  // a wrong password's delay, doubling up to the cap
    options.timings.ulAuthDelayMaxMs = 80;
    return options;
}

// A program folder "…/bin/Orvex-Server" with "drivers/mirelo-stub.inf" beside it.
class CProgramFolder {
public:
    // Creates "bin" and "drivers" in one call. The stream is a temporary, so the INF is written
    // and closed when the statement ends.
    explicit CProgramFolder(bool bWithInf = true) {
        std::filesystem::create_directories(m_dir.Path() + "/bin/drivers");
        if (bWithInf) std::ofstream(m_dir.Path() + "/bin/drivers/mirelo-stub.inf") << "; Orvex USB Device Stub\n";
    }
    // Just a path: no program file is created there. It serves to locate the drivers folder next
    // to it.
    std::string ProgramPath() const { return m_dir.Path() + "/bin/Orvex-Server"; }
    // For tests in which the INF disappears after the server has been set up. Removing it twice
    // does no harm.
    void RemoveInf() { std::filesystem::remove(m_dir.Path() + "/bin/drivers/mirelo-stub.inf"); }

private:
    CTempDir m_dir;
};

// A temporary profile, a program folder and a simulated machine.
class CSimServer {
public:
    // The platform is built from the machine and the program path, so both must exist before it.
    // The declaration order of the members ensures that, not the order of this list.
    explicit CSimServer(bool bWithInf = true)
        : m_program(bWithInf),
          m_machine(std::make_shared<sim::CSimServerMachine>()),
          m_platform(sim::CreateSimServerPlatform(m_machine, m_program.ProgramPath())) {}

    // Plugs in a new simulated device and returns once the machine has delivered its
    // notifications, so the caller does not race with them. The returned pointer shares ownership
    // with the machine and lets a test act on the device later.
    std::shared_ptr<sim::CUsbDeviceModel> Plug(sim::SimDeviceKind eKind, const std::u16string& strSerial = {},
                                               uint8_t uchPort = 0) {
        sim::SimDeviceOptions options;
        options.strSerialNumber = strSerial;
        // The port goes both to the device's options and to the machine, so the two agree.
        options.uchPort = uchPort;
        auto device = sim::CreateSimDevice(eKind, options);
        EXPECT_TRUE(m_machine->Plug(device, uchPort));
        m_machine->WaitForNotifications();
        return device;
    }

    sim::CSimServerMachine& Machine() { return *m_machine; }
    IServerPlatform& Platform() { return *m_platform; }
    CProgramFolder& Program() { return m_program; }

private:
    // Declared first, so the temporary profile is in place before anything below could look for it
    // and is removed last.
    CTempXdgHome m_xdg;
    CProgramFolder m_program;
    // Shared with the platform, which was created from the same pointer.
    std::shared_ptr<sim::CSimServerMachine> m_machine;
    std::unique_ptr<IServerPlatform> m_platform;
};

// ---- A hand-made device tree ---------------------------------------------------------

struct FAKE_DEVICE {
    std::u16string strDescription = u"Fake Device";
    std::u16string strLocation = u"Port_#0001.Hub_#0001";
    // Changes when the node comes back after a removal; see ReenumerateTree.
    std::u16string strPdoName;
    std::u16string strInstanceId;
    std::vector<std::u16string> aHardwareIds;
    std::vector<std::u16string> aCompatibleIds = {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF"};
    // Checked before the value is looked up, so an entry here overrides whatever the field holds.
    std::map<DeviceProperty, uint32_t> mapFailures;  // property reads that fail, with their error
    // Returned by GetDeviceInstanceId, which reports CR_ codes and not the ERROR_ codes used for
    // properties.
    uint32_t ulInstanceIdError = CR_SUCCESS;
    // An absent device is left out of a set of present devices but still appears in one opened
    // with scope All.
    bool bPresent = true;
    // Kept by the fake:
    bool bNodeRemoved = false;
    bool bStub = false;
    // The number of the stub object bound to the device, or -1 while there is none.
    int nStubObject = -1;
};

// Builds a device that differs from its siblings in description, object name and instance id. For
// n = 7 these end in "7", as in "SERIAL7". Hardware ids and location are the same for every n, so
// code that tells devices apart by those will mix them up.
inline FAKE_DEVICE MakeFakeDevice(int n) {
    FAKE_DEVICE device;
    const std::u16string strNumber = Utf8ToUtf16(std::to_string(n));
    device.strDescription = u"Fake Device " + strNumber;
    device.strPdoName = u"\\Device\\USBPDO-" + strNumber;
    device.strInstanceId = u"USB\\VID_1234&PID_5678\\SERIAL" + strNumber;
    device.aHardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
    return device;
}

// One object plays all three interfaces, so they share one state. A device is identified by its
// index in m_aDevices, which stays valid because records are appended and not erased; a removed
// device is merely flagged.
class CFakeServerPlatform final : public IServerPlatform, public IDeviceTree, public IDeviceObjects {
public:
    explicit CFakeServerPlatform(std::string strProgramPath) : m_strProgramPath(std::move(strProgramPath)) {}

    // ---- The test's side ----
    size_t Add(const FAKE_DEVICE& device) {
        std::lock_guard lock(m_mutex);
        m_aDevices.push_back(device);
        return m_aDevices.size() - 1;
    }
    void SetPresent(size_t i, bool bPresent) {
        std::lock_guard lock(m_mutex);
        m_aDevices[i].bPresent = bPresent;
    }
    // Returns a copy taken under the lock, so the engine can go on changing the device while the
    // test inspects it.
    FAKE_DEVICE Device(size_t i) {
        std::lock_guard lock(m_mutex);
        return m_aDevices[i];
    }
    // Every later attempt to open a set fails with this code, until the method is called again
    // with ERROR_SUCCESS.
    void FailOpenSet(uint32_t ulError) {
        std::lock_guard lock(m_mutex);
        m_ulOpenSetError = ulError;
    }
    std::set<uint32_t> StubObjects() {
        std::lock_guard lock(m_mutex);
        return m_setObjects;
    }
    // Makes the handles of opened stub objects (default: a stub with nothing to say).
    void SetHandleFactory(std::function<std::unique_ptr<IDeviceObjectHandle>(uint32_t)> fnFactory) {
        std::lock_guard lock(m_mutex);
        m_fnHandleFactory = std::move(fnFactory);
    }

    // ---- IServerPlatform ----
    IDeviceTree& DeviceTree() override { return *this; }
    IDeviceObjects& DeviceObjects() override { return *this; }
    bool GetProgramFilePath(std::string& strPath) override {
        strPath = m_strProgramPath;
        return true;
    }
    const char* BackendName() const override { return "fake"; }

    // ---- IDeviceTree ----
    uint32_t OpenUsbDeviceSet(DeviceSetScope eScope, std::unique_ptr<IDeviceInfoSet>& set) override {
        std::lock_guard lock(m_mutex);
        if (m_ulOpenSetError != ERROR_SUCCESS) return m_ulOpenSetError;
        std::vector<size_t> aMembers;
        for (size_t i = 0; i < m_aDevices.size(); ++i)
            if (!m_aDevices[i].bNodeRemoved && (m_aDevices[i].bPresent || eScope == DeviceSetScope::All))
                aMembers.push_back(i);
        set = std::make_unique<CSet>(*this, std::move(aMembers));
        return ERROR_SUCCESS;
    }
    // Reports the same stored name each time and keeps no record of it. Its one way to fail is an
    // INF that does not exist.
    uint32_t CopyInfToStore(const std::string& strInfPath, std::string& strStoredName) override {
        if (!std::filesystem::exists(strInfPath)) return ERROR_FILE_NOT_FOUND;
        strStoredName = "oem1.inf";
        return ERROR_SUCCESS;
    }
    uint32_t DeleteInfFromStore(const std::string&) override { return ERROR_SUCCESS; }
    // Runs at the start of every stub installation (a test makes one slow).
    std::function<void()> m_fnBeforeInstall;

    // Binds the stub to the device with this instance id, provided it is present and its node was
    // not removed, and gives it a new object number.
    uint32_t InstallStubForInstance(std::u16string_view strInstanceId, const std::string& strInfPath) override {
        // Called before the mutex is taken, so a slow hook does not hold up other threads and may
        // itself use this class.
        if (m_fnBeforeInstall) m_fnBeforeInstall();
        if (!std::filesystem::exists(strInfPath)) return ERROR_FILE_NOT_FOUND;
        std::lock_guard lock(m_mutex);
        for (FAKE_DEVICE& device : m_aDevices) {
            if (device.strInstanceId != strInstanceId || !device.bPresent || device.bNodeRemoved) continue;
            // Installing again on a bound device gives up its old object first, so a device has at
            // most one.
            if (device.nStubObject >= 0) m_setObjects.erase(static_cast<uint32_t>(device.nStubObject));
            // Numbers start again at 0 only when no object is left. With 0 and 1 in use,
            // reinstalling the device that had 0 leaves {1} and yields 2; had 0 been the sole
            // object, it would yield 0 again.
            if (m_setObjects.empty()) m_ulNextObject = 0;
            device.bStub = true;
            device.nStubObject = static_cast<int>(m_ulNextObject++);
            m_setObjects.insert(static_cast<uint32_t>(device.nStubObject));
            return ERROR_SUCCESS;
        }
        return ERROR_NO_SUCH_DEVINST;
    }
    // Finds no device whatever the id, so a caller that tries this way always gets the error.
    uint32_t UpdateDriverForHardwareId(std::u16string_view, const std::string&) override {
        return ERROR_NO_SUCH_DEVINST;
    }
    // Brings back removed nodes whose device is still present; an absent device stays removed. The
    // node returns without a stub, because RemoveDevice cleared that.
    RescanResult ReenumerateTree() override {
        std::lock_guard lock(m_mutex);
        for (FAKE_DEVICE& device : m_aDevices) {
            if (!device.bNodeRemoved || !device.bPresent) continue;
            device.bNodeRemoved = false;
            // Gives the returning node a new object name, "USBPDO-7" becoming "USBPDO-7'", so a
            // test notices code that holds on to the old one.
            device.strPdoName += u"'";
        }
        return {};
    }
    // The fake sends no device change events. Callers get null and have to ask for changes
    // themselves.
    std::unique_ptr<IDeviceNotification> RegisterDeviceNotification(DeviceChangeCallback) override { return nullptr; }

    // ---- IDeviceObjects ----
    uint32_t OpenDeviceObject(std::string_view strName, std::unique_ptr<IDeviceObjectHandle>& handle) override {
        // Succeeds only for a stub name whose number is bound at the moment. After a removal or a
        // reinstallation the old name no longer opens.
        uint32_t ulNumber = 0;
        if (!ParseStubDeviceName(strName, ulNumber)) return ERROR_FILE_NOT_FOUND;
        std::lock_guard lock(m_mutex);
        if (!m_setObjects.count(ulNumber)) return ERROR_FILE_NOT_FOUND;
        if (m_fnHandleFactory)
            handle = m_fnHandleFactory(ulNumber);
        else
            handle = std::make_unique<CHandle>();
        return ERROR_SUCCESS;
    }

private:
    // A stub object with nothing to say.
    class CHandle final : public IDeviceObjectHandle {
    public:
        // Acts as an idle stub: it reports a packet size of 0, has no packet to read and accepts
        // every other control code without doing anything.
        uint32_t Control(uint32_t ulCode, const void*, uint32_t, void* pOut, uint32_t ulOutBytes,
                         uint32_t* pulReturned) override {
            // Cleared first, so the error returns below report zero bytes.
            if (pulReturned) *pulReturned = 0;
            if (ulCode == IOCTL_USBFUNC_GET_PACKET_SIZE) {
                if (ulOutBytes < 4) return ERROR_INSUFFICIENT_BUFFER;
                PutU32(static_cast<uint8_t*>(pOut), 0);
                if (pulReturned) *pulReturned = 4;
                return ERROR_SUCCESS;
            }
            if (ulCode == IOCTL_USBFUNC_READ_PACKET) return ERROR_NO_MORE_ITEMS;
            return ERROR_SUCCESS;
        }
    };

    class CSet final : public IDeviceInfoSet {
    public:
        // Keeps a reference to the platform, so a set must not outlive it.
        CSet(CFakeServerPlatform& platform, std::vector<size_t> aMembers)
            : m_platform(platform), m_aMembers(std::move(aMembers)) {}
        uint32_t EnumDeviceInfo(uint32_t ulMemberIndex, DeviceInfoEntry& entry) override {
            // Marks the end of the enumeration, which callers reach by counting up from 0.
            if (ulMemberIndex >= m_aMembers.size()) return ERROR_NO_MORE_ITEMS;
            entry.ulMemberIndex = ulMemberIndex;
            // The index in the platform's vector, not the position in this set. In a set of {0,
            // 2}, member 1 gets node 2, and the other methods look the device up by that node.
            entry.ullDevNode = m_aMembers[ulMemberIndex];
            return ERROR_SUCCESS;
        }
        // Supports the usual two calls: the first, with a buffer that is too small, reports the
        // size needed and fails, and the second gets the data. The value is copied under the lock
        // and written out after its release.
        uint32_t GetDeviceRegistryProperty(const DeviceInfoEntry& entry, DeviceProperty eProperty, void* pBuffer,
                                           uint32_t ulBufferBytes, uint32_t* pulRequiredBytes) override {
            std::u16string strValue;
            {
                std::lock_guard lock(m_platform.m_mutex);
                const FAKE_DEVICE& device = m_platform.m_aDevices[entry.ullDevNode];
                const auto it = device.mapFailures.find(eProperty);
                // An injected failure returns before the required size is set.
                if (it != device.mapFailures.end()) return it->second;
                switch (eProperty) {
                    case DeviceProperty::DeviceDesc:
                        // A bound device describes itself as the stub, so its own description is
                        // hidden until the stub is removed.
                        strValue = (device.bStub ? std::u16string(STUB_DEVICE_DESCRIPTION) : device.strDescription) +
                                   u'\0';
                        break;
                    case DeviceProperty::HardwareId:
                        strValue = Multi(device.aHardwareIds);
                        break;
                    case DeviceProperty::CompatibleIds:
                        strValue = Multi(device.aCompatibleIds);
                        break;
                    case DeviceProperty::LocationInformation:
                        strValue = device.strLocation + u'\0';
                        break;
                    case DeviceProperty::PhysicalDeviceObjectName:
                        // An absent device has no object name to report, although its other
                        // properties can still be read.
                        if (!device.bPresent) return ERROR_INVALID_DATA;
                        strValue = device.strPdoName + u'\0';
                        break;
                }
            }
            // Counts bytes, terminator included. The default location has 20 characters, so with
            // the terminator it needs 21 units or 42 bytes.
            const auto ulBytes = static_cast<uint32_t>(strValue.size() * 2);
            if (pulRequiredBytes) *pulRequiredBytes = ulBytes;
            if (ulBytes > ulBufferBytes) return ERROR_INSUFFICIENT_BUFFER;
            for (size_t i = 0; i < strValue.size(); ++i) PutU16(static_cast<uint8_t*>(pBuffer) + 2 * i, strValue[i]);
            return ERROR_SUCCESS;
        }
        // The size here is in UTF-16 units, unlike the byte count above.
        // "USB\VID_1234&PID_5678\SERIAL7" has 29 characters and needs room for 30.
        uint32_t GetDeviceInstanceId(const DeviceInfoEntry& entry, char16_t* pBuffer, uint32_t ulBufferUnits) override {
            std::lock_guard lock(m_platform.m_mutex);
            const FAKE_DEVICE& device = m_platform.m_aDevices[entry.ullDevNode];
            if (device.ulInstanceIdError != CR_SUCCESS) return device.ulInstanceIdError;
            if (device.strInstanceId.size() + 1 > ulBufferUnits) return CR_BUFFER_SMALL;
            std::copy(device.strInstanceId.begin(), device.strInstanceId.end(), pBuffer);
            pBuffer[device.strInstanceId.size()] = 0;
            return CR_SUCCESS;
        }
        // Drops the stub object and flags the node, but keeps the record, so indexes held by other
        // sets stay valid. The device is missing from new sets until ReenumerateTree restores it.
        RemoveResult RemoveDevice(const DeviceInfoEntry& entry) override {
            std::lock_guard lock(m_platform.m_mutex);
            FAKE_DEVICE& device = m_platform.m_aDevices[entry.ullDevNode];
            if (device.nStubObject >= 0) m_platform.m_setObjects.erase(static_cast<uint32_t>(device.nStubObject));
            device.nStubObject = -1;
            device.bStub = false;
            device.bNodeRemoved = true;
            return {};
        }

    private:
        // Joins the entries in multi-string form: each ends in a null and one more null ends the
        // list. "AB" and "C" give AB, null, C, null, null, which is 6 units. An empty list gives a
        // single null.
        static std::u16string Multi(const std::vector<std::u16string>& aEntries) {
            std::u16string strValue;
            for (const std::u16string& strEntry : aEntries) strValue += strEntry + u'\0';
            return strValue + u'\0';
        }
        CFakeServerPlatform& m_platform;
        std::vector<size_t> m_aMembers;
    };

    const std::string m_strProgramPath;
    // Guards the devices, the injected error, the object numbers and the handle factory.
    // m_fnBeforeInstall is read without it, so set that hook before another thread can install.
    std::mutex m_mutex;
    std::vector<FAKE_DEVICE> m_aDevices;
    uint32_t m_ulOpenSetError = ERROR_SUCCESS;
    // The numbers of the stub objects that exist now. This set decides what OpenDeviceObject can
    // open.
    std::set<uint32_t> m_setObjects;
    uint32_t m_ulNextObject = 0;
    std::function<std::unique_ptr<IDeviceObjectHandle>(uint32_t)> m_fnHandleFactory;
};



// ---- A running framework on the simulated machine -------------------------------------------

// The framework over a simulated machine with the given devices, listening on a
// free port; unshares what the test shared before it goes.
class CServerUnderTest {
public:
    explicit CServerUnderTest(const std::vector<sim::SimDeviceKind>& aKinds,
                              const SERVER_FRAMEWORK_OPTIONS& options = FastServerOptions()) {
        for (sim::SimDeviceKind eKind : aKinds) m_server.Plug(eKind);
        m_framework = std::make_unique<CServerFramework>(m_server.Platform(), options);
        // Registered before Init, so changes during the start are counted too. The callback holds
        // this object's address, so the object has to stay where it was built.
        m_framework->SetDevStatusNotify([this] { ++m_nNotifications; });
        EXPECT_TRUE(m_framework->Init());
        // Waits up to ten seconds for the listener; a result of 0 counts as failure.
        m_nPort = m_framework->WaitUntilListening(10000);
        EXPECT_NE(m_nPort, 0);
    }
    // Unshares first, while the framework is still there to do it. Ids are tried one by one, and a
    // negative index means that the id is not shared.
    ~CServerUnderTest() {
        for (uint32_t i = 0; i < MAX_DEVICES; ++i)
            if (m_framework->GetDeviceIndex(static_cast<uint8_t>(i)) >= 0) m_framework->UnShareDevice(static_cast<uint8_t>(i));
        // Destroyed explicitly, so that no callback can reach the counter after it is gone, and so
        // that the check below sees the final number of bindings.
        m_framework.reset();
        EXPECT_EQ(CLocalDevice::GetLiveStubBindings(), 0);
    }

    CServerFramework& Framework() { return *m_framework; }
    CSimServer& Server() { return m_server; }
    int Port() const { return m_nPort; }
    int Notifications() const { return m_nNotifications.load(); }

    uint8_t Share(int32_t nDevIndex) {
        uint8_t uchDeviceId = 0xFF;
        EXPECT_TRUE(m_framework->ShareDevice(nDevIndex, uchDeviceId));
        m_server.Machine().WaitForNotifications();
        return uchDeviceId;
    }
    // A raw client connected (over IPv4 loopback, or IPv6 with AF_INET6) and listed by the server.
    std::unique_ptr<CRawProtocolClient> Client(int nFamily = AF_INET) {
        const size_t nBefore = m_framework->GetConnectionCount();
        auto client = std::make_unique<CRawProtocolClient>();
        EXPECT_TRUE(client->Connect(m_nPort, nFamily));
        EXPECT_TRUE(WaitUntil([&] { return m_framework->GetConnectionCount() > nBefore; }));
        return client;
    }
    // Attaches the device for the client; the CONNECT_RESP status.
    static int Attach(CRawProtocolClient& client, uint8_t uchDeviceId, uint32_t ulClientPlatform = CLIENT_PLATFORM_64) {
        EXPECT_TRUE(client.SendConnect(uchDeviceId, ulClientPlatform));
        Packet response;
        if (!client.WaitFor(PType_ConnectResp, response)) return -1;
        EXPECT_EQ(response.size(), CONNECT_RESP_SIZE);
        EXPECT_EQ(response[CONNECT_RESP_OFS_DEVICE_ID], uchDeviceId);
        return response[CONNECT_RESP_OFS_STATUS];
    }

private:
    // Declared before the framework, which works on this server's platform, so the platform
    // outlives it.
    CSimServer m_server;
    std::unique_ptr<CServerFramework> m_framework;
    int m_nPort = 0;
    // Atomic because the framework's callback can run on another thread than the test reading it.
    std::atomic<int> m_nNotifications{0};
};

// ---- URB packets a client would send, and what their completions hold ------------------

// Offsets of one layout, so a test reads the same way in both.
struct URB_OFFSETS {
    // Filled by position in UrbOffsets, so a field added or moved here needs the same change in
    // both lists there.
    uint32_t ulHeader, ulUrbLength, ulStatus, ulTransferFlags, ulTransferBufferLength, ulTransferPipeHandle,
        ulDescriptorType, ulControlUrbSize, ulBulkUrbSize, ulFirstInterface, ulInterfaceHeader, ulPipeSize,
        ulInterfaceNumberOfPipes, ulPipeHandle, ulHandleBytes, ulSelectConfigurationUrbSize;
};
// Returns the offsets for one layout. Pipe handles take 8 bytes in the 64-bit layout and 4 in the
// other, which also shifts the fields behind them.
inline URB_OFFSETS UrbOffsets(bool b64) {
    if (b64)
        return {URB_PACKET_HEADER64_SIZE, urb64::UrbLength, urb64::UrbStatus, urb64::TransferFlags,
                urb64::TransferBufferLength, urb64::TransferPipeHandle, urb64::DescriptorType,
                urb64::ControlRequestUrbSize, urb64::BulkOrInterruptTransferUrbSize, urb64::FirstInterface,
                urb64::InterfaceHeaderSize, urb64::PipeInfoSize, urb64::InterfaceNumberOfPipes, urb64::PipeHandle, 8,
                urb64::SelectConfigurationUrbSize};
    return {URB_PACKET_HEADER32_SIZE, urb32::UrbLength, urb32::UrbStatus, urb32::TransferFlags,
            urb32::TransferBufferLength, urb32::TransferPipeHandle, urb32::DescriptorType,
            urb32::ControlRequestUrbSize, urb32::BulkOrInterruptTransferUrbSize, urb32::FirstInterface,
            urb32::InterfaceHeaderSize, urb32::PipeInfoSize, urb32::InterfaceNumberOfPipes, urb32::PipeHandle, 4,
            urb32::SelectConfigurationUrbSize};
}

inline CUrbPacketBuilder Builder(bool b64, uint16_t usFunction, uint32_t ulUrbSize) {
    return b64 ? CUrbPacketBuilder::X64(usFunction, ulUrbSize) : CUrbPacketBuilder::X32(usFunction, ulUrbSize);
}

// GET_DESCRIPTOR_FROM_DEVICE of a descriptor type (1: device, 2: configuration).
inline Bytes DescriptorRequest(bool b64, uint32_t ulRequestId, uint8_t uchType, uint16_t usLength) {
    // usLength is the most the client will accept. A larger value than the descriptor's size is
    // fine: a test asks for 255 bytes and gets the real length.
    const URB_OFFSETS o = UrbOffsets(b64);
    return Builder(b64, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, o.ulControlUrbSize)
        .RequestId(ulRequestId)
        .WordA(URB_PACKET_KIND_REQUEST)
        .U32(o.ulTransferFlags, USBD_TRANSFER_DIRECTION_IN)
        .U32(o.ulTransferBufferLength, usLength)
        .U8(o.ulDescriptorType, uchType)
        .Build();
}

// SELECT_CONFIGURATION of a configuration with one interface of ulPipes pipes.
inline Bytes SelectConfigurationRequest(bool b64, uint32_t ulRequestId, const Bytes& configDescriptor,
                                        uint32_t ulPipes) {
    const URB_OFFSETS o = UrbOffsets(b64);
    SInterfaceInfo entry;
    entry.vecPipes.resize(ulPipes);
    // The handles go out as 0, because the device assigns them. The completion has them filled in
    // at the same places, where PipeHandleOf reads them.
    for (SPipeInfo& pipe : entry.vecPipes) pipe.ullPipeHandle = 0;
    return Builder(b64, URB_FUNCTION_SELECT_CONFIGURATION, o.ulSelectConfigurationUrbSize)
        .RequestId(ulRequestId)
        .WordA(URB_PACKET_KIND_REQUEST)
        .Ptr(b64 ? urb64::ConfigurationDescriptor : urb32::ConfigurationDescriptor, 0x1000)  // not null
        .Interface(entry)
        .Data(configDescriptor)
        .Build();
}

inline Bytes BulkRequest(bool b64, uint32_t ulRequestId, uint64_t ullPipeHandle, bool bIn, const Bytes& data,
                         uint32_t ulInLength = 0) {
    // For an OUT transfer the length comes from the data and ulInLength is ignored. For an IN
    // transfer it is the other way round, and no data is attached: reading up to 64 bytes takes
    // empty data and ulInLength 64.
    const URB_OFFSETS o = UrbOffsets(b64);
    CUrbPacketBuilder builder = Builder(b64, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, o.ulBulkUrbSize);
    builder.RequestId(ulRequestId)
        .WordA(URB_PACKET_KIND_REQUEST)
        .Ptr(o.ulTransferPipeHandle, ullPipeHandle)
        .U32(o.ulTransferFlags, bIn ? USBD_TRANSFER_DIRECTION_IN : 0)
        .U32(o.ulTransferBufferLength, bIn ? ulInLength : static_cast<uint32_t>(data.size()));
    if (!bIn) builder.Data(data);
    return builder.Build();
}

inline uint32_t UrbStatusOf(bool b64, const Bytes& packet) {
    // A packet too short to hold a status gives 0xFFFFFFFF, so a comparison with success fails
    // without reading past the end.
    const URB_OFFSETS o = UrbOffsets(b64);
    return packet.size() >= o.ulStatus + 4 ? GetU32(packet.data() + o.ulStatus) : 0xFFFFFFFF;
}
// The bytes after the URB (a completion's IN data).
inline Bytes UrbDataOf(bool b64, const Bytes& packet) {
    const URB_OFFSETS o = UrbOffsets(b64);
    if (packet.size() < o.ulUrbLength + 2) return {};
    // The URB states its own length, so the data starts at header plus that length. If the two add
    // up to 82 in a packet of 100 bytes, the last 18 are returned. A length pointing beyond the
    // packet gives an empty result.
    const size_t nEnd = o.ulHeader + GetU16(packet.data() + o.ulUrbLength);
    return nEnd <= packet.size() ? Bytes(packet.begin() + static_cast<long>(nEnd), packet.end()) : Bytes();
}
// A pipe handle of the first interface of a SELECT_CONFIGURATION completion.
inline uint64_t PipeHandleOf(bool b64, const Bytes& completion, uint32_t ulPipe) {
    const URB_OFFSETS o = UrbOffsets(b64);
    // Pipe records lie one after another behind the interface header, so each further pipe adds
    // one ulPipeSize. Returns 0 if the completion is too short, and tests treat 0 as no handle.
    const size_t nOffset = o.ulFirstInterface + o.ulInterfaceHeader + ulPipe * o.ulPipeSize + o.ulPipeHandle;
    if (completion.size() < nOffset + o.ulHandleBytes) return 0;
    // A 32-bit handle is widened with zeros, so a caller can cast it back without loss.
    return b64 ? GetU64(completion.data() + nOffset) : GetU32(completion.data() + nOffset);
}

// Text of a record's field, as UTF-8 for readable failures.
inline std::string Text(const DEVICE_DETAILS& record, DetailsText field) {
    return Utf16ToUtf8(GetDetailsText(record, field));
}

}  // namespace orvex::test
