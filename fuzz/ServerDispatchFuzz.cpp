// The bytes of one client connection, cut into packets by the engine's own
// framing and handed to the server framework's callback for one connection,
// on a simulated machine whose four devices (loopback, storage, keyboard,
// generic: ids 0 to 3) are shared, so that a CONNECT attaches one and its
// URBs reach the stub. The connection is a real loopback socket; what the
// server answers is read back after every packet, which keeps a run a
// function of its input (the simulated devices complete on the writing
// thread), and the pipe handles in the answers are put into later URBs that
// name a pipe by number (fuzz/UrbHandleTable.h), in the layout the device's
// CONNECT asked for (a 32-bit client's URBs are converted by the server).
// The stream's end detaches whatever the connection holds, as a closed
// connection does.
//
// The connection does not come through the accept thread, so the framework
// has no entry for it: no password is set (the gate is open), and the close
// at the stream's end is that of a socket it does not list. One framework
// serves every input; a watching client stays connected through the accept
// thread, so that state changes are broadcast to someone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "common/protocol/PacketFraming.h"
#include "fuzz/UrbHandleTable.h"
#include "server/engine/LocalDevice.h"
#include "server/engine/ServerFramework.h"
#include "sim/devices/SimDeviceFactory.h"
#include "sim/server/SimServerPlatform.h"

namespace {

using namespace orvex;

void Check(bool bCondition) {
    if (!bCondition) __builtin_trap();
}

int Connect(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    return fd;
}

// Everything that lives across inputs.
class CServerRig {
public:
    CServerRig() {
        char szTemplate[] = "/tmp/orvex-fuzz-server-XXXXXX";
        Check(mkdtemp(szTemplate) != nullptr);
        m_strDir = szTemplate;
        for (const char* pszVar : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            const std::string strDir = m_strDir + "/" + pszVar;
            std::filesystem::create_directories(strDir);
            setenv(pszVar, strDir.c_str(), 1);
        }
        std::filesystem::create_directories(m_strDir + "/bin/drivers");
        std::ofstream(m_strDir + "/bin/drivers/mirelo-stub.inf") << "; Orvex USB Device Stub\n";

        m_machine = std::make_shared<sim::CSimServerMachine>();
        sim::SimDeviceOptions options;
        options.ullDiskBytes = 64 * 1024;  // small, so that no answer outgrows the socket's buffers
        options.ullLoopbackBufferBytes = 64 * 1024;
        uint8_t uchPort = 1;
        for (sim::SimDeviceKind eKind : {sim::SimDeviceKind::Loopback, sim::SimDeviceKind::MassStorage,
                                         sim::SimDeviceKind::Keyboard, sim::SimDeviceKind::Generic}) {
            options.uchPort = uchPort++;
            Check(m_machine->Plug(sim::CreateSimDevice(eKind, options), options.uchPort));
        }
        m_machine->WaitForNotifications();
        m_platform = sim::CreateSimServerPlatform(m_machine, m_strDir + "/bin/Orvex-Server");

        SERVER_FRAMEWORK_OPTIONS frameworkOptions;
        frameworkOptions.nPort = 0;
        frameworkOptions.bOpenLog = false;
        frameworkOptions.timings.ulDisconnectWaitMs = 100;
        frameworkOptions.timings.ulListLockWaitMs = 1000;
        frameworkOptions.timings.keepAlive.ulIntervalMs = 0x7FFFFFFF;  // no keep-alive traffic
        m_framework = std::make_unique<CServerFramework>(*m_platform, frameworkOptions);
        Check(m_framework->Init());
        const int nPort = m_framework->WaitUntilListening(10000);
        Check(nPort != 0);
        for (int32_t i = 0; i < m_framework->GetDeviceCount(); ++i) {
            uint8_t uchDeviceId = 0;
            Check(m_framework->ShareDevice(i, uchDeviceId));
        }
        m_fdWatcher = Connect(nPort);
        std::thread([fd = m_fdWatcher] {
            uint8_t auchBuffer[65536];
            while (recv(fd, auchBuffer, sizeof auchBuffer, 0) > 0) {
            }
        }).detach();

        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof address;
        Check(bind(m_fdListen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(m_fdListen, 4) == 0 &&
              getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&address), &nLength) == 0);
        m_nListenPort = ntohs(address.sin_port);
    }

    // Left running to the process's end: the watcher's threads and the
    // framework outlive every input.
    static CServerRig& Instance() {
        static CServerRig* pRig = new CServerRig;
        return *pRig;
    }

    // A connected pair: the server's end and the fuzzer's.
    void NewConnection(int& fdServer, int& fdClient) {
        fdClient = Connect(m_nListenPort);
        fdServer = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        Check(fdServer >= 0);
        const int nBytes = 4 << 20;
        setsockopt(fdServer, SOL_SOCKET, SO_SNDBUF, &nBytes, sizeof nBytes);
        setsockopt(fdClient, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes);
        Check(fcntl(fdClient, F_SETFL, O_NONBLOCK) == 0);
    }

    CServerFramework& Framework() { return *m_framework; }

private:
    std::string m_strDir;
    std::shared_ptr<sim::CSimServerMachine> m_machine;
    std::unique_ptr<IServerPlatform> m_platform;
    std::unique_ptr<CServerFramework> m_framework;
    int m_fdWatcher = -1;
    int m_fdListen = -1;
    int m_nListenPort = 0;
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

// The URB layout of each attached device: the one its CONNECT asked for.
struct CDeviceLayouts {
    const fuzz::URB_HANDLE_LAYOUT& Of(uint8_t uchDeviceId) const {
        return aulPlatform[uchDeviceId] == CLIENT_PLATFORM_32 ? fuzz::kLayout32 : fuzz::kLayout64;
    }
    CDeviceLayouts() {
        std::fill(std::begin(aulPlatform), std::end(aulPlatform), CLIENT_PLATFORM_64);
        std::fill(std::begin(aulAsked), std::end(aulAsked), CLIENT_PLATFORM_64);
    }
    uint32_t aulPlatform[256];  // while attached
    uint32_t aulAsked[256];     // by the latest CONNECT
};

// Reads what the server sent so far and checks that it is well framed.
class CAnswerReader {
public:
    CAnswerReader(int fd, fuzz::CUrbHandleTable& handles, CDeviceLayouts& layouts)
        : m_fd(fd), m_handles(handles), m_layouts(layouts) {}

    // bToEnd: until the server closed its end.
    void Read(bool bToEnd) {
        uint8_t auchBuffer[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, auchBuffer, sizeof auchBuffer, bToEnd ? 0 : MSG_DONTWAIT);
            if (n <= 0) break;
            m_aBytes.insert(m_aBytes.end(), auchBuffer, auchBuffer + n);
            TakePackets();
        }
        if (bToEnd) Check(m_aBytes.empty());  // the last packet came whole
    }

private:
    void TakePackets() {
        size_t nPos = 0;
        while (m_aBytes.size() - nPos >= PACKET_HEADER_SIZE) {
            const uint32_t ulSize = GetU32(m_aBytes.data() + nPos + PACKET_OFS_SIZE);
            Check(IsValidPacketSize(ulSize));
            if (m_aBytes.size() - nPos < ulSize) break;
            const uint8_t* p = m_aBytes.data() + nPos;
            Check(GetU32(p + PACKET_OFS_TYPE) <= PType_Last);
            const uint32_t ulType = GetU32(p + PACKET_OFS_TYPE);
            if (ulType == PType_Urb) {
                Check(ulSize >= URB_REQ_OFS_URB && GetU32(p + URB_REQ_OFS_URB_SIZE) == ulSize - URB_REQ_OFS_URB);
                const uint8_t uchDeviceId = p[URB_REQ_OFS_DEVICE_ID];
                m_handles.Learn(p + URB_REQ_OFS_URB, ulSize - URB_REQ_OFS_URB, m_layouts.Of(uchDeviceId));
            } else if (ulType == PType_ConnectResp) {
                Check(ulSize == CONNECT_RESP_SIZE);
                const uint8_t uchDeviceId = p[CONNECT_RESP_OFS_DEVICE_ID];
                if (p[CONNECT_RESP_OFS_STATUS] == ConnectStatus_Attached)
                    m_layouts.aulPlatform[uchDeviceId] = m_layouts.aulAsked[uchDeviceId];
            }
            nPos += ulSize;
        }
        m_aBytes.erase(m_aBytes.begin(), m_aBytes.begin() + static_cast<long>(nPos));
    }

    const int m_fd;
    fuzz::CUrbHandleTable& m_handles;
    CDeviceLayouts& m_layouts;
    std::vector<uint8_t> m_aBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CServerRig& rig = CServerRig::Instance();
    int fdServer = -1;
    int fdClient = -1;
    rig.NewConnection(fdServer, fdClient);
    fuzz::CUrbHandleTable handles;
    CDeviceLayouts layouts;
    CAnswerReader answers(fdClient, handles, layouts);
    std::vector<uint8_t> urb;

    CInputSource source(pData, nSize);
    RunPacketLoop(source, [&](uint32_t ulType, uint32_t ulLength, const uint8_t* pPayload) {
        constexpr uint32_t kUrb = URB_REQ_OFS_URB - PACKET_OFS_PAYLOAD;
        if (ulType == PType_Urb && pPayload && ulLength > kUrb) {
            urb.assign(pPayload, pPayload + ulLength);
            handles.Apply(urb.data() + kUrb, urb.size() - kUrb, layouts.Of(pPayload[0]));
            pPayload = urb.data();
        } else if (ulType == PType_Connect && pPayload && ulLength >= 5) {
            layouts.aulAsked[pPayload[0]] = GetU32(pPayload + 1);
        }
        // The server's end is closed by the framework at CONNECTION_CLOSE.
        CServerFramework::Protocol_Callback(fdServer, ulType, ulLength, pPayload);
        answers.Read(false);
    });
    Check(fcntl(fdClient, F_SETFL, 0) == 0);
    answers.Read(true);
    close(fdClient);
    // Nothing outlives the connection: every device is free again.
    for (uint8_t uchDeviceId = 0; uchDeviceId < 4; ++uchDeviceId)
        Check(!rig.Framework().IsDeviceConnected(uchDeviceId));
    return 0;
}
