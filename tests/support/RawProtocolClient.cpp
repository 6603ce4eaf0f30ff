#include "tests/support/RawProtocolClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"
#include "tests/support/Loopback.h"

namespace orvex::test {

CRawProtocolClient::CRawProtocolClient() = default;

CRawProtocolClient::~CRawProtocolClient() {
    Close();
    // The listening socket outlives Close and goes only here, also when Listen failed after
    // creating it.
    if (m_fdListen >= 0) close(m_fdListen);
}

namespace {

int PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

bool CRawProtocolClient::Connect(int nPort, int nFamily) {
    m_fd = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_storage address{};
    const socklen_t nLength = LoopbackAddress(nFamily, nPort, address);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    const int nOne = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    StartReader();
    return true;
}

int CRawProtocolClient::Listen(int nFamily) {
    m_fdListen = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fdListen < 0) return 0;
    sockaddr_storage address{};
    socklen_t nLength = LoopbackAddress(nFamily, 0, address);
    if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&address), nLength) != 0 || listen(m_fdListen, 4) != 0 ||
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return 0;
    return PortOf(address);
}

bool CRawProtocolClient::AcceptOne(std::chrono::milliseconds timeout) {
    pollfd pfd{m_fdListen, POLLIN, 0};
    // Waiting in poll first gives accept4 a time limit; a time-out and a poll error both end as
    // false.
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
    m_fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_fd < 0) return false;
    StartReader();
    return true;
}

void CRawProtocolClient::StartReader() {
    // Assigning to a std::thread that is still joinable terminates the process, so Close must come
    // before a second Connect or AcceptOne.
    m_reader = std::thread([this] { ReaderThread(); });
}

void CRawProtocolClient::ReaderThread() {
    for (;;) {
        Packet packet;
        if (!ReadPacket(m_fd, packet)) break;
        const uint32_t ulType = TypeOf(packet);
        // Answers go out before the packet is filed, so a test that sees a PING or DISCONNECT_REQ
        // in the queue knows that the reply has already been attempted.
        if (ulType == PType_Ping && m_bAnswerPings) Send(PType_PingResp);
        if (ulType == PType_Disconnect && m_bAnswerDisconnects && packet.size() > DISCONNECT_REQ_OFS_DEVICE_ID) {
            // DISCONNECT_RESP: the device id and status 0.
            Send(PType_DisconnectResp, {packet[DISCONNECT_REQ_OFS_DEVICE_ID], 0});
        }
        std::lock_guard lock(m_mutex);
        m_aHistory.push_back(ulType);
        m_dqReceived.push_back(std::move(packet));
        m_cv.notify_all();
    }
    std::lock_guard lock(m_mutex);
    // The reader also gets here after a size word below 8 or after our own Close, so m_bClosed
    // means that reading has ended, not only that the server hung up.
    m_bClosed = true;
    m_cv.notify_all();
}

bool CRawProtocolClient::SendRaw(const std::vector<uint8_t>& bytes) {
    // The reader sends replies while a test sends its own packets; the lock keeps the bytes of two
    // packets from mixing.
    std::lock_guard lock(m_writeMutex);
    return m_fd >= 0 && WriteAll(m_fd, bytes.data(), bytes.size());
}

bool CRawProtocolClient::Send(uint32_t ulType, const std::vector<uint8_t>& payload) {
    // The size word counts the header too: a 5-byte payload makes a packet of 8 + 5 = 13 bytes
    // with 13 in its size word.
    std::vector<uint8_t> bytes(PACKET_HEADER_SIZE + payload.size());
    PutU32(bytes.data() + PACKET_OFS_SIZE, static_cast<uint32_t>(bytes.size()));
    PutU32(bytes.data() + PACKET_OFS_TYPE, ulType);
    std::copy(payload.begin(), payload.end(), bytes.begin() + PACKET_HEADER_SIZE);
    return SendRaw(bytes);
}

bool CRawProtocolClient::SendGetDeviceList() { return Send(PType_GetDevList); }

bool CRawProtocolClient::SendConnect(uint8_t uchDeviceId, uint32_t ulClientPlatform) {
    std::vector<uint8_t> payload(5);
    payload[0] = uchDeviceId;
    PutU32(payload.data() + 1, ulClientPlatform);
    return Send(PType_Connect, payload);
}

bool CRawProtocolClient::SendDisconnect(uint8_t uchDeviceId) { return Send(PType_Disconnect, {uchDeviceId, 0, 0, 0, 0}); }

bool CRawProtocolClient::SendUrb(uint8_t uchDeviceId, const std::vector<uint8_t>& urbPacket) {
    // Device id, 4-byte length, then the URB packet: 20 URB bytes give a 25-byte payload.
    std::vector<uint8_t> payload(5 + urbPacket.size());
    payload[0] = uchDeviceId;
    PutU32(payload.data() + 1, static_cast<uint32_t>(urbPacket.size()));
    std::copy(urbPacket.begin(), urbPacket.end(), payload.begin() + 5);
    return Send(PType_Urb, payload);
}

bool CRawProtocolClient::SendDeviceReset(uint8_t uchDeviceId) { return Send(PType_DeviceReset, {uchDeviceId}); }

bool CRawProtocolClient::SendAuth(const std::u16string& strPassword) {
    std::vector<uint8_t> payload(AUTH_PASSWORD_BYTES, 0);
    // The field has a fixed size and starts zeroed. Stopping one unit early keeps a terminating
    // zero, so a longer password is cut.
    for (size_t i = 0; i < strPassword.size() && i + 1 < AUTH_PASSWORD_UNITS; ++i)
        PutU16(payload.data() + 2 * i, strPassword[i]);
    return Send(PType_AuthRequest, payload);
}

bool CRawProtocolClient::WaitFor(uint32_t ulType, Packet& packet, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Packet&)>& pred) {
    std::unique_lock lock(m_mutex);
    // pred is called under m_mutex and must not call back into the methods that lock it.
    const auto matches = [&](const Packet& p) { return TypeOf(p) == ulType && (!pred || pred(p)); };
    const bool bFound = m_cv.wait_for(lock, timeout, [&] {
        return std::any_of(m_dqReceived.begin(), m_dqReceived.end(), matches);
    });
    if (!bFound) return false;
    const auto it = std::find_if(m_dqReceived.begin(), m_dqReceived.end(), matches);
    packet = std::move(*it);
    // Only the match leaves the queue. With types A, B, A waiting, a wait for B leaves both A
    // packets in their order.
    m_dqReceived.erase(it);
    return true;
}

bool CRawProtocolClient::WaitForState(uint8_t uchDeviceId, uint32_t eDevState, std::chrono::milliseconds timeout) {
    Packet packet;
    return WaitFor(PType_DeviceStateChange, packet, timeout, [&](const Packet& p) {
        // The size test comes first, so a short packet is a mismatch and is not read past its end.
        return p.size() >= DEVICE_STATE_CHANGE_SIZE && p[STATE_CHANGE_OFS_DEVICE_ID] == uchDeviceId &&
               U32At(p, STATE_CHANGE_OFS_STATE) == eDevState;
    });
}

bool CRawProtocolClient::Next(Packet& packet, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [&] { return !m_dqReceived.empty(); })) return false;
    packet = std::move(m_dqReceived.front());
    m_dqReceived.pop_front();
    return true;
}

bool CRawProtocolClient::NoneFor(uint32_t ulType, std::chrono::milliseconds duration) {
    Packet packet;
    std::unique_lock lock(m_mutex);
    // Packets still in the queue count as well: one that came earlier and was not taken gives
    // false at once. Nothing is removed.
    return !m_cv.wait_for(lock, duration, [&] {
        return std::any_of(m_dqReceived.begin(), m_dqReceived.end(),
                           [&](const Packet& p) { return TypeOf(p) == ulType; });
    });
}

std::vector<Packet> CRawProtocolClient::Pending() {
    std::lock_guard lock(m_mutex);
    return {m_dqReceived.begin(), m_dqReceived.end()};
}

std::vector<uint32_t> CRawProtocolClient::History() {
    std::lock_guard lock(m_mutex);
    return m_aHistory;
}

bool CRawProtocolClient::WaitForClose(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_bClosed; });
}

bool CRawProtocolClient::IsClosed() {
    std::lock_guard lock(m_mutex);
    return m_bClosed;
}

void CRawProtocolClient::Close() {
    // shutdown wakes a reader blocked in a read. The descriptor is closed only after the join, so
    // the reader cannot touch a number the system has given to another file.
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

uint32_t CRawProtocolClient::TypeOf(const Packet& packet) {
    // A packet too short for a header gets a marker value instead of a read past its end.
    return packet.size() >= PACKET_HEADER_SIZE ? GetU32(packet.data() + PACKET_OFS_TYPE) : 0xFFFFFFFF;
}

uint32_t CRawProtocolClient::U32At(const Packet& packet, size_t nOffset) {
    // Gives 0 when the four bytes do not all fit: offset 8 needs a packet of at least 12 bytes.
    return packet.size() >= nOffset + 4 ? GetU32(packet.data() + nOffset) : 0;
}

}  // namespace orvex::test
