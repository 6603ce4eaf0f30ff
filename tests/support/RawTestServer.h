#pragma once
// A server that speaks the wire format by hand, for testing a client engine
// on real loopback sockets: it listens (or calls a waiting client), records
// every packet it receives, answers what it is told to answer, and lets a
// test send any bytes at any moment. Header-only, so test binaries link it
// without caring about library order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Packet.h"

namespace orvex::test {

struct CRawPacket {
    uint32_t ulType = 0;
    std::vector<uint8_t> payload;  // the bytes after the 8-byte header
};

// What a connection answers by itself; everything else is only recorded.
// May be changed while the connection runs (under the connection's lock).
struct CRawBehaviour {
    bool bAnswerPing = true;
    // AUTH_RESP status, or no answer when empty.
    std::optional<uint8_t> authStatus = AuthStatus_Accepted;
    // GET_DEVLIST_RESP with these records; no answer when bAnswerDevList is false.
    bool bAnswerDevList = true;
    // Also decides the default CONNECT_RESP status, even when devListPayload replaces the list
    // that is sent.
    std::vector<DEVICE_DETAILS> aDevices;
    // Sent instead of the list built from aDevices, when set.
    std::optional<std::vector<uint8_t>> devListPayload;
    // CONNECT_RESP: status per device id (default 0, or 3 for an id not in
    // aDevices); no answer while bAnswerConnect is false.
    bool bAnswerConnect = true;
    // Overrides the status found from aDevices, for known and unknown ids alike; it runs on the
    // reader thread.
    std::function<uint8_t(uint8_t uchDeviceId)> fnConnectStatus;
    // The whole CONNECT_RESP payload instead, when set.
    std::function<std::vector<uint8_t>(uint8_t uchDeviceId)> fnConnectPayload;
    bool bAnswerDisconnect = true;
    // Called for each URB_REQ (device id, URB packet) on the reader thread.
    std::function<void(uint8_t uchDeviceId, std::vector<uint8_t> urb)> fnOnUrb;
};

// The size word covers header and payload, so an empty payload still gives a packet of 8 bytes
// with size 8.
inline std::vector<uint8_t> BuildRawPacket(uint32_t ulType, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(PACKET_HEADER_SIZE + payload.size());
    PutU32(packet.data(), static_cast<uint32_t>(packet.size()));
    PutU32(packet.data() + PACKET_OFS_TYPE, ulType);
    if (!payload.empty()) std::memcpy(packet.data() + PACKET_HEADER_SIZE, payload.data(), payload.size());
    return packet;
}

// A device record as a server lists it.
inline DEVICE_DETAILS MakeDeviceRecord(uint8_t uchDeviceId, std::u16string_view strDescription,
                                       std::u16string_view strHardwareId = u"USB\\VID_1209&PID_0001&REV_0100",
                                       std::u16string_view strCompatibleId = u"USB\\Class_FF&SubClass_00&Prot_00",
                                       std::u16string_view strInstanceId = {}) {
    DEVICE_DETAILS record{};
    record.bAvailable = 1;
    record.uchDeviceId = uchDeviceId;
    // The caller's hardware id comes first, followed by a fixed one without the revision part.
    const std::u16string_view aHardware[] = {strHardwareId, u"USB\\VID_1209&PID_0001"};
    SetDetailsMultiText(record, DetailsText::HardwareId, aHardware, 2);
    SetDetailsMultiText(record, DetailsText::CompatibleId, &strCompatibleId, 1);
    SetDetailsText(record, DetailsText::DeviceDesc, strDescription);
    std::u16string strInstance(strInstanceId);
    // Without an instance id, one letter derived from the device id ends the text: id 1 gives B.
    // The letters repeat after 26 ids, so id 27 gives B again; pass an instance id where such
    // records must differ.
    if (strInstance.empty()) strInstance = u"USB\\VID_1209&PID_0001\\" + std::u16string(1, u'A' + uchDeviceId % 26);
    SetDetailsText(record, DetailsText::InstanceId, strInstance);
    return record;
}

// One connection to the client under test.
class CRawConnection {
public:
    // Takes ownership of fd. The reader starts in the body, when the members it uses are already
    // constructed.
    explicit CRawConnection(int fd, CRawBehaviour behaviour) : m_fd(fd), m_behaviour(std::move(behaviour)) {
        m_reader = std::thread([this] { ReadLoop(); });
    }
    ~CRawConnection() { Close(); }
    CRawConnection(const CRawConnection&) = delete;
    CRawConnection& operator=(const CRawConnection&) = delete;

    int Fd() const { return m_fd; }

    void ChangeBehaviour(const std::function<void(CRawBehaviour&)>& fn) {
        // fn runs under m_mutex, so it must not call methods that lock it, such as Received. A
        // packet whose answer is already being made still uses the old settings.
        std::lock_guard lock(m_mutex);
        fn(m_behaviour);
    }

    bool SendBytes(const std::vector<uint8_t>& bytes) {
        // Tests and the reader both send; holding the lock for the whole loop keeps one packet's
        // bytes together.
        std::lock_guard lock(m_writeMutex);
        size_t nDone = 0;
        while (nDone < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error result instead of a SIGPIPE that would end the
            // test process.
            const ssize_t n = ::send(m_fd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
            if (n <= 0) return false;
            nDone += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(uint32_t ulType, const std::vector<uint8_t>& payload = {}) {
        return SendBytes(BuildRawPacket(ulType, payload));
    }
    bool SendConnectResp(uint8_t uchDeviceId, uint8_t uchStatus) { return Send(PType_ConnectResp, {uchDeviceId, uchStatus}); }
    bool SendDisconnectReq(uint8_t uchDeviceId) { return Send(PType_Disconnect, {uchDeviceId, 0, 0, 0, 0}); }
    bool SendDisconnectResp(uint8_t uchDeviceId) { return Send(PType_DisconnectResp, {uchDeviceId, 0}); }
    // The payload is the device id and a 4-byte state, 5 bytes in all, followed by a whole device
    // record only when pRecord is given.
    bool SendStateChange(uint8_t uchDeviceId, uint32_t eDevState, const DEVICE_DETAILS* pRecord = nullptr) {
        std::vector<uint8_t> payload(5);
        payload[0] = uchDeviceId;
        PutU32(payload.data() + 1, eDevState);
        if (pRecord) {
            payload.resize(5 + DEVICE_DETAILS_SIZE);
            std::memcpy(payload.data() + 5, pRecord, DEVICE_DETAILS_SIZE);
        }
        return Send(PType_DeviceStateChange, payload);
    }
    bool SendUrb(uint8_t uchDeviceId, const std::vector<uint8_t>& urb) {
        // A 16-byte URB gives a payload of 1 + 4 + 16 = 21 bytes and a packet of 29.
        std::vector<uint8_t> payload(5 + urb.size());
        payload[0] = uchDeviceId;
        PutU32(payload.data() + 1, static_cast<uint32_t>(urb.size()));
        if (!urb.empty()) std::memcpy(payload.data() + 5, urb.data(), urb.size());
        return Send(PType_Urb, payload);
    }
    bool SendDevList(const std::vector<DEVICE_DETAILS>& aDevices) {
        std::vector<uint8_t> payload(1 + DEVICE_DETAILS_SIZE * aDevices.size());
        // The count is a single byte, so a list must stay within 255 records.
        payload[0] = static_cast<uint8_t>(aDevices.size());
        for (size_t i = 0; i < aDevices.size(); ++i)
            std::memcpy(payload.data() + 1 + DEVICE_DETAILS_SIZE * i, &aDevices[i], DEVICE_DETAILS_SIZE);
        return Send(PType_DevListResp, payload);
    }

    // Every packet received so far, in order.
    std::vector<CRawPacket> Received() const {
        std::lock_guard lock(m_mutex);
        return m_aReceived;
    }
    size_t CountReceived(uint32_t ulType) const {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const CRawPacket& packet : m_aReceived) n += packet.ulType == ulType;
        return n;
    }
    // Waits until at least nCount packets of the type have arrived; the last of them.
    std::optional<CRawPacket> WaitFor(uint32_t ulType, size_t nCount = 1, int nTimeoutMs = 5000) const {
        std::unique_lock lock(m_mutex);
        std::optional<CRawPacket> found;
        m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
            size_t n = 0;
            for (const CRawPacket& packet : m_aReceived) {
                if (packet.ulType != ulType) continue;
                // Picks the packet that is number nCount of its type, not the newest. Packets stay
                // in the record, so waiting for a further one needs a higher nCount: with types P,
                // U, P, a count of 2 gives the third packet. After a time-out, or for a count of
                // 0, the result is empty.
                if (++n == nCount) {
                    found = packet;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // True once the client closed (or shut down) its side.
    bool WaitForClose(int nTimeoutMs = 5000) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_bPeerClosed; });
    }
    bool PeerClosed() const {
        std::lock_guard lock(m_mutex);
        return m_bPeerClosed;
    }

    // Closes our side; the reader ends.
    void Close() {
        // The exchange lets one caller only obtain the descriptor, so a repeated Close does not
        // close it twice. shutdown ends a recv in progress, and the join before close keeps the
        // reader off a reused descriptor number. As it joins the reader, Close must not be called
        // from a behaviour callback, which runs on that thread.
        int fd = m_fd.exchange(-1);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        if (fd >= 0) ::close(fd);
    }

private:
    bool ReadExact(uint8_t* p, size_t n) {
        size_t nDone = 0;
        while (nDone < n) {
            const int fd = m_fd.load();
            if (fd < 0) return false;
            // recv may return less than asked for: 8 header bytes can come as 3 and then 5. An end
            // of stream or an error in the middle gives false, and the partial bytes are dropped.
            const ssize_t r = ::recv(fd, p + nDone, n - nDone, 0);
            if (r <= 0) return false;
            nDone += static_cast<size_t>(r);
        }
        return true;
    }

    void ReadLoop() {
        for (;;) {
            uint8_t header[PACKET_HEADER_SIZE];
            if (!ReadExact(header, sizeof header)) break;
            const uint32_t ulSize = GetU32(header);
            // Checked before the subtraction below, where a size of 7 would wrap to a huge
            // unsigned value. The upper limit bounds the allocation. Either failure ends the
            // reading, since the start of the next packet is then unknown.
            if (ulSize < PACKET_HEADER_SIZE || ulSize > MAX_PACKET_SIZE) break;
            CRawPacket packet;
            packet.ulType = GetU32(header + PACKET_OFS_TYPE);
            packet.payload.resize(ulSize - PACKET_HEADER_SIZE);
            if (!packet.payload.empty() && !ReadExact(packet.payload.data(), packet.payload.size())) break;
            // Answer locks m_mutex itself, so it is called without it. Recording comes afterwards:
            // once WaitFor finds a packet, the automatic answer has been attempted and fnOnUrb has
            // returned.
            Answer(packet);
            {
                std::lock_guard lock(m_mutex);
                m_aReceived.push_back(std::move(packet));
            }
            m_cv.notify_all();
        }
        {
            std::lock_guard lock(m_mutex);
            // Set whenever the loop ends, thus also after a size out of range or our own Close.
            m_bPeerClosed = true;
        }
        m_cv.notify_all();
    }

    void Answer(const CRawPacket& packet) {
        CRawBehaviour behaviour;
        {
            std::lock_guard lock(m_mutex);
            // Working on a copy frees the lock while sending and during callbacks, so a callback
            // may itself call ChangeBehaviour or Received. The packet being answered is not in the
            // record yet.
            behaviour = m_behaviour;
        }
        // An empty payload counts as device id 0.
        const uint8_t uchId = packet.payload.empty() ? 0 : packet.payload[0];
        switch (packet.ulType) {
            case PType_Ping:
                if (behaviour.bAnswerPing) Send(PType_PingResp);
                break;
            case PType_AuthRequest:
                // Tests whether a status is present, not its value, so a status of 0 is sent as
                // well.
                if (behaviour.authStatus) Send(PType_AuthResp, {*behaviour.authStatus});
                break;
            case PType_GetDevList:
                // An empty vector in devListPayload still counts as set and sends a response
                // without payload.
                if (behaviour.bAnswerDevList && behaviour.devListPayload)
                    Send(PType_DevListResp, *behaviour.devListPayload);
                else if (behaviour.bAnswerDevList)
                    SendDevList(behaviour.aDevices);
                break;
            case PType_Connect:
                if (behaviour.bAnswerConnect && behaviour.fnConnectPayload) {
                    Send(PType_ConnectResp, behaviour.fnConnectPayload(uchId));
                } else if (behaviour.bAnswerConnect) {
                    // With ids 1 and 2 in aDevices, a request for 2 gets Attached and one for 5
                    // gets NoDevice, unless fnConnectStatus then replaces the result.
                    uint8_t uchStatus = ConnectStatus_NoDevice;
                    for (const DEVICE_DETAILS& record : behaviour.aDevices)
                        if (record.uchDeviceId == uchId) uchStatus = ConnectStatus_Attached;
                    if (behaviour.fnConnectStatus) uchStatus = behaviour.fnConnectStatus(uchId);
                    SendConnectResp(uchId, uchStatus);
                }
                break;
            case PType_Disconnect:
                if (behaviour.bAnswerDisconnect) SendDisconnectResp(uchId);
                break;
            case PType_Urb:
                if (behaviour.fnOnUrb && packet.payload.size() >= 5) {
                    const uint32_t ulUrbSize = GetU32(packet.payload.data() + 1);
                    // Comparing with the size minus 5, which the test above keeps from going
                    // negative, avoids an overflow in ulUrbSize + 5. In a 25-byte payload a length
                    // of 20 is passed on, 21 is ignored without a callback, and for a smaller
                    // length the bytes beyond it are left out.
                    if (ulUrbSize <= packet.payload.size() - 5)
                        behaviour.fnOnUrb(uchId, std::vector<uint8_t>(packet.payload.begin() + 5,
                                                                      packet.payload.begin() + 5 + ulUrbSize));
                }
                break;
            default:
                break;
        }
    }

    // Atomic because Close replaces it with -1 while the reader and senders may be loading it.
    std::atomic<int> m_fd;
    // Guards m_behaviour, m_aReceived and m_bPeerClosed.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    CRawBehaviour m_behaviour;
    std::vector<CRawPacket> m_aReceived;
    bool m_bPeerClosed = false;
    // Separate from m_mutex, so that a send blocked on a full socket does not hold up tests
    // reading the record.
    std::mutex m_writeMutex;
    std::thread m_reader;
};

// Listens on 127.0.0.1 (a free port) and accepts every client.
class CRawTestServer {
public:
    explicit CRawTestServer(CRawBehaviour behaviour = {}) : m_behaviour(std::move(behaviour)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        // On failure no acceptor starts and Port stays 0, which is how a test can tell; Stop still
        // closes the socket.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0)
            return;
        socklen_t nLength = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nLength);
        // Port 0 asked the system for a free port, and getsockname has filled in the one it chose.
        m_nPort = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~CRawTestServer() { Stop(); }
    CRawTestServer(const CRawTestServer&) = delete;
    CRawTestServer& operator=(const CRawTestServer&) = delete;

    uint16_t Port() const { return m_nPort; }

    // Applies to connections accepted afterwards.
    void SetBehaviour(CRawBehaviour behaviour) {
        std::lock_guard lock(m_mutex);
        m_behaviour = std::move(behaviour);
    }

    // The nIndex-th connection accepted (0-based), waiting for it.
    CRawConnection* WaitForClient(size_t nIndex = 0, int nTimeoutMs = 5000) {
        std::unique_lock lock(m_mutex);
        // nIndex 1 needs two accepted connections.
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_aConnections.size() > nIndex; }))
            return nullptr;
        auto it = m_aConnections.begin();
        std::advance(it, nIndex);
        // The server keeps ownership. The pointer survives later connections, but not Stop or the
        // server's destruction.
        return it->get();
    }
    size_t ClientCount() const {
        std::lock_guard lock(m_mutex);
        return m_aConnections.size();
    }

    void Stop() {
        // Makes the blocked accept4 fail, which ends AcceptLoop. Joining it next ensures that no
        // connection is added after the list is emptied.
        if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        if (m_listener >= 0) ::close(m_listener);
        m_listener = -1;
        std::list<std::unique_ptr<CRawConnection>> aConnections;
        {
            std::lock_guard lock(m_mutex);
            // The connections are moved out under the lock but destroyed after it is released,
            // because each destructor joins its reader, and a callback there may be waiting for
            // this mutex, for example in ClientCount. A second Stop finds nothing left to do.
            aConnections.swap(m_aConnections);
        }
        aConnections.clear();
    }

    // Connects out to a client that waits for a call-back, over IPv4 loopback
    // (or IPv6 with AF_INET6).
    static std::unique_ptr<CRawConnection> Call(uint16_t nPort, CRawBehaviour behaviour = {}, int nFamily = AF_INET) {
        const int fd = ::socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(nPort);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        address6.sin6_port = htons(nPort);
        const bool bConnected =
            fd >= 0 && (nFamily == AF_INET6
                            ? ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0
                            : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        if (!bConnected) {
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        return std::make_unique<CRawConnection>(fd, std::move(behaviour));
    }

private:
    void AcceptLoop() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal only interrupts the wait; any other error, including the one Stop
                // provokes, ends the thread.
                if (errno == EINTR) continue;
                return;
            }
            const int nOne = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
            std::lock_guard lock(m_mutex);
            // The connection gets its own copy of the behaviour, so a later SetBehaviour does not
            // reach it; ChangeBehaviour on the connection does. Its reader runs from this point,
            // perhaps before a test has called WaitForClient.
            m_aConnections.push_back(std::make_unique<CRawConnection>(fd, m_behaviour));
            m_cv.notify_all();
        }
    }

    int m_listener = -1;
    uint16_t m_nPort = 0;
    // Guards m_behaviour and m_aConnections, which the acceptor shares with test threads.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    CRawBehaviour m_behaviour;
    std::list<std::unique_ptr<CRawConnection>> m_aConnections;
    std::thread m_acceptor;
};

}  // namespace orvex::test
