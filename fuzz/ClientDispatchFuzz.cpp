// What one server sends to the client framework over one connection: device
// lists, connect responses, URB completions for an attached device, state
// changes, disconnects, rejections, malformed sizes. The bytes are cut into
// packets by the engine's own framing and handed to the framework's callback
// for the connection, one after another. An answer (device list, connect,
// disconnect, authentication) goes to a request that the fuzzer makes first
// on a helper thread when the request can be answered at all (a connect for
// the device the answer names, a disconnect for an attached one); the answer
// is handed over once the request is on the wire, and the next packet only
// after the request has finished, so a run is a function of its input.
//
// The virtual bus is the simulated one, with a host side of the fuzzer's own
// instead of the simulated host stack: it queues a fixed set of requests
// when a device is plugged in (request ids 1 to 6: device and configuration
// descriptors, SELECT_CONFIGURATION, bulk IN, bulk OUT, a control transfer),
// so that URB completions from the input meet requests the reader has taken;
// once the reader has them, the bulk IN (4) is cancelled, which sends a
// cancel after it and leaves it waiting for the server's completion.
//
// One framework serves every input; each input gets a new connection, which
// the stream's end closes as a broken connection does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "client/platform/BusErrors.h"
#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "common/protocol/PacketFraming.h"
#include "common/protocol/UrbLayout.h"
#include "sim/client/SimVirtualBus.h"

namespace {

using namespace orvex;

void Check(bool bCondition) {
    if (!bCondition) __builtin_trap();
}

// ---- The host side: a fixed set of requests per plugged-in device ---------------------

std::vector<uint8_t> Request(uint16_t usFunction, uint32_t ulUrbSize, uint32_t ulFlags, uint32_t ulLength,
                             const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> packet(URB_PACKET_HEADER64_SIZE + ulUrbSize);
    PutU16(&packet[urb64::UrbLength], static_cast<uint16_t>(ulUrbSize));
    PutU16(&packet[urb64::UrbFunction], usFunction);
    if (ulUrbSize >= urb64::TransferBufferLength + 4 - urb64::Urb) {
        PutU32(&packet[urb64::TransferFlags], ulFlags);
        PutU32(&packet[urb64::TransferBufferLength], ulLength);
    }
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

std::vector<std::vector<uint8_t>> HostRequests() {
    std::vector<std::vector<uint8_t>> requests;
    auto descriptor = Request(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, urb64::ControlRequestUrbSize,
                              USBD_TRANSFER_DIRECTION_IN, 18);
    descriptor[urb64::DescriptorType] = 1;
    requests.push_back(descriptor);
    descriptor[urb64::DescriptorType] = 2;
    PutU32(&descriptor[urb64::TransferBufferLength], 255);
    requests.push_back(descriptor);
    const uint32_t ulEntry = urb64::InterfaceHeaderSize + 2 * urb64::PipeInfoSize;
    auto select = Request(URB_FUNCTION_SELECT_CONFIGURATION, urb64::SelectConfigurationUrbSize + ulEntry, 0, 0,
                          {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
    PutU64(&select[urb64::ConfigurationDescriptor], 0x1000);
    PutU16(&select[urb64::FirstInterface + urb64::InterfaceLength], static_cast<uint16_t>(ulEntry));
    PutU32(&select[urb64::FirstInterface + urb64::InterfaceNumberOfPipes], 2);
    requests.push_back(select);
    requests.push_back(Request(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, urb64::BulkOrInterruptTransferUrbSize,
                               USBD_TRANSFER_DIRECTION_IN, 512));
    requests.push_back(Request(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, urb64::BulkOrInterruptTransferUrbSize, 0, 64,
                               std::vector<uint8_t>(64, 0x5A)));
    requests.push_back(
        Request(URB_FUNCTION_CONTROL_TRANSFER, urb64::ControlRequestUrbSize, USBD_TRANSFER_DIRECTION_IN, 64));
    return requests;
}

class CFuzzHost final : public ISimBusListener {
public:
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        for (std::vector<uint8_t>& request : HostRequests()) {
            uint64_t ullId = 0;
            Check(pDevice->Submit(std::move(request), [](CHostCompletion&& c) { CheckCompletion(c); }, &ullId));
        }
    }
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>&) override {}

private:
    // What reaches the host is a completion of the request it names.
    static void CheckCompletion(const CHostCompletion& c) {
        Check(c.aPacket.size() >= urb64::Body);
        Check(GetU64(c.aPacket.data() + urb64::RequestId) == c.ullRequestId);
        Check(GetU32(c.aPacket.data() + urb64::WordA) == URB_PACKET_KIND_COMPLETION);
        Check(urb64::Urb + GetU16(c.aPacket.data() + urb64::UrbLength) <= c.aPacket.size());
    }
};

class CFuzzClientPlatform final : public IClientPlatform {
public:
    CFuzzClientPlatform() : m_pBus(CSimVirtualBus::Create(std::make_shared<CFuzzHost>())) {}
    ~CFuzzClientPlatform() override { m_pBus->Shutdown(); }
    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS& interfaceClass, uint32_t ulIndex, std::string* pstrPath,
                                uint32_t* pulError) override {
        if (!(interfaceClass == GUID_DEVINTERFACE_VIRTUAL_BUS) || ulIndex != 0) {
            *pulError = buserr::ERROR_NO_MORE_ITEMS;
            return false;
        }
        *pstrPath = m_pBus->DevicePath();
        *pulError = 0;
        return true;
    }
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string& strPath, uint32_t* pulError) override {
        if (strPath != m_pBus->DevicePath()) {
            *pulError = buserr::ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return m_pBus->Open(pulError);
    }
    CSimVirtualBus& Bus() { return *m_pBus; }

private:
    std::shared_ptr<CSimVirtualBus> m_pBus;
};

// ---- A thread for the requests, which block until answered ----------------------------

class CRequester {
public:
    CRequester() : m_thread([this] { Run(); }) { m_thread.detach(); }

    void Start(std::function<void()> fnJob) {
        std::lock_guard lock(m_mutex);
        m_fnJob = std::move(fnJob);
        m_bDone = false;
        m_cv.notify_all();
    }
    bool IsDone() {
        std::lock_guard lock(m_mutex);
        return m_bDone;
    }
    void Wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bDone; });
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> fnJob;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return static_cast<bool>(m_fnJob); });
                fnJob = std::move(m_fnJob);
                m_fnJob = nullptr;
            }
            fnJob();
            std::lock_guard lock(m_mutex);
            m_bDone = true;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_fnJob;
    bool m_bDone = true;
    std::thread m_thread;
};

// ---- The server's end of the connection ----------------------------------------------

// Reads what the client sent and counts its requests by answer type.
class CServerEnd {
public:
    explicit CServerEnd(int fd) : m_fd(fd) {}
    // Waits up to ulMs for more bytes (0: only what is there).
    void Read(int nWaitMs) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (nWaitMs > 0 && poll(&pfd, 1, nWaitMs) <= 0) return;
        uint8_t auchBuffer[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, auchBuffer, sizeof auchBuffer, MSG_DONTWAIT);
            if (n <= 0) break;
            m_aBytes.insert(m_aBytes.end(), auchBuffer, auchBuffer + n);
        }
        size_t nPos = 0;
        while (m_aBytes.size() - nPos >= PACKET_HEADER_SIZE) {
            const uint32_t ulSize = GetU32(m_aBytes.data() + nPos + PACKET_OFS_SIZE);
            Check(IsValidPacketSize(ulSize));  // the client frames what it sends
            if (m_aBytes.size() - nPos < ulSize) break;
            if (const int i = RequestIndex(GetU32(m_aBytes.data() + nPos + PACKET_OFS_TYPE)); i >= 0) ++m_anRequests[i];
            nPos += ulSize;
        }
        m_aBytes.erase(m_aBytes.begin(), m_aBytes.begin() + static_cast<long>(nPos));
    }
    uint64_t Requests(int i) const { return m_anRequests[i]; }

    // The answer types in the order of the counters.
    static int AnswerIndex(uint32_t ulType) {
        switch (ulType) {
        case PType_DevListResp: return 0;
        case PType_ConnectResp: return 1;
        case PType_DisconnectResp: return 2;
        case PType_AuthResp: return 3;
        default: return -1;
        }
    }

private:
    static int RequestIndex(uint32_t ulType) {
        switch (ulType) {
        case PType_GetDevList: return 0;
        case PType_Connect: return 1;
        case PType_Disconnect: return 2;
        case PType_AuthRequest: return 3;
        default: return -1;
        }
    }

    const int m_fd;
    std::vector<uint8_t> m_aBytes;
    uint64_t m_anRequests[4] = {};
};

class CClientRig {
public:
    CClientRig() {
        CLIENT_FRAMEWORK_OPTIONS options;
        options.pPlatform = &m_platform;
        options.ulResponseWaitMs = 2000;  // never reached: answers come, or the request is not made
        options.keepAlive.ulIntervalMs = 0x7FFFFFFF;
        options.bOpenLog = false;
        m_pFramework = std::make_unique<CClientFramework>(options);

        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        Check(bind(m_fdListen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(m_fdListen, 4) == 0 &&
              getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&address), &nLength) == 0);
        m_nPort = ntohs(address.sin_port);
    }

    static CClientRig& Instance() {
        static CClientRig* pRig = new CClientRig;  // lives to the process's end, as its threads do
        return *pRig;
    }

    CClientFramework& Framework() { return *m_pFramework; }
    CSimVirtualBus& Bus() { return m_platform.Bus(); }
    CRequester& Requester() { return m_requester; }

    // A new server connection: the client's slot and the server's end.
    SERVER_INFO* Connect(int& fdServer) {
        SERVER_INFO* pServer = m_pFramework->ConnectWithServer(u"127.0.0.1", static_cast<uint32_t>(m_nPort));
        Check(pServer != nullptr);
        fdServer = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        Check(fdServer >= 0);
        const int nBytes = 4 << 20;
        setsockopt(fdServer, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes);
        return pServer;
    }

private:
    CFuzzClientPlatform m_platform;
    std::unique_ptr<CClientFramework> m_pFramework;
    CRequester m_requester;
    int m_fdListen = -1;
    int m_nPort = 0;
};

class CInputSource final : public IPacketSource {
public:
    CInputSource(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    size_t ReadSome(uint8_t* pBuffer, size_t nMax) override {
        const size_t n = std::min(nMax, m_nSize - m_nPos);
        std::memcpy(pBuffer, m_pData + m_nPos, n);
        m_nPos += n;
        return n;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

// Waits until the bus's reader has taken every request of the device.
void WaitUntilTaken(CSimVirtualBus& bus, uint32_t ulSerialNo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bus.QueuedCount(ulSerialNo) > 0) {
        Check(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
    }
}

// The host's requests are on their way to the server; the bulk IN is then cancelled.
void AfterAttach(CSimVirtualBus& bus, uint32_t ulSerialNo) {
    WaitUntilTaken(bus, ulSerialNo);
    const std::shared_ptr<CSimBusDevice> pDevice = bus.FindDevice(ulSerialNo);
    if (!pDevice) return;
    constexpr uint64_t kBulkIn = 4;
    Check(pDevice->Cancel(kBulkIn));
    WaitUntilTaken(bus, ulSerialNo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CClientRig& rig = CClientRig::Instance();
    CClientFramework& framework = rig.Framework();
    int fdServer = -1;
    SERVER_INFO* pServer = rig.Connect(fdServer);
    const SOCKET hConnection = framework.ServerConnection(pServer);
    CServerEnd server(fdServer);
    uint64_t anAnswers[4] = {};

    // The request an answer of this type can go to, or none.
    auto requestFor = [&](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) -> std::function<void()> {
        const int i = CServerEnd::AnswerIndex(ulType);
        if (i < 0 || !pPayload || framework.IsConnectionClosed(pServer)) return nullptr;
        // Answers are paired with requests by count: with an unpaired one
        // before it, no request of this type would ever be answered.
        server.Read(0);
        if (anAnswers[i] != server.Requests(i)) return nullptr;
        const int nIndex = ulLength >= 1 ? framework.FindDeviceIndex(pServer, pPayload[0]) : -1;
        switch (ulType) {
        case PType_DevListResp:
            return [&framework, pServer] {
                auto pBuffer = std::make_unique<DEVICE_LIST_BUFFER>();
                framework.GetSharedDeviceList(pServer, *pBuffer);
            };
        case PType_ConnectResp: {
            bool bValid = false, bConnected = false;
            if (nIndex < 0 || !framework.GetDeviceSlot(pServer, static_cast<uint32_t>(nIndex), &bValid, &bConnected) ||
                !bValid || bConnected)
                return nullptr;
            return [&framework, &rig, pServer, nIndex] {
                uint8_t uchStatus = 0;
                if (framework.ConnectToDevice(pServer, static_cast<uint32_t>(nIndex), &uchStatus))
                    AfterAttach(rig.Bus(), framework.AttachedSerialNo(pServer, static_cast<uint32_t>(nIndex)));
            };
        }
        case PType_DisconnectResp: {
            bool bValid = false, bConnected = false;
            if (nIndex < 0 || !framework.GetDeviceSlot(pServer, static_cast<uint32_t>(nIndex), &bValid, &bConnected) ||
                !bConnected)
                return nullptr;
            return [&framework, pServer, nIndex] { framework.DisconnectDevice(pServer, static_cast<uint32_t>(nIndex), 1); };
        }
        default:
            return [&framework, pServer] { framework.AuthenticateWithServer(pServer, u"secret"); };
        }
    };

    CInputSource source(pData, nSize);
    RunPacketLoop(source, [&](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
        std::function<void()> fnRequest = requestFor(ulType, ulLength, pPayload);
        const int i = CServerEnd::AnswerIndex(ulType);
        if (fnRequest) {
            rig.Requester().Start(std::move(fnRequest));
            // On the wire means awaited; a request that could not be sent just ends.
            while (server.Requests(i) == anAnswers[i] && !rig.Requester().IsDone()) server.Read(1);
        }
        if (i >= 0 && pPayload && !framework.IsConnectionClosed(pServer)) ++anAnswers[i];
        CClientFramework::Protocol_Callback(hConnection, ulType, ulLength, pPayload);
        rig.Requester().Wait();
    });
    // The stream's end closed the connection; the owner then removes the server.
    Check(framework.IsConnectionClosed(pServer));
    framework.Disconnect(pServer);
    close(fdServer);
    Check(rig.Bus().PluggedSerials().empty());
    return 0;
}
