#pragma once
// A client that speaks the wire format by hand over a real loopback socket,
// for tests of a server engine: it sends packets built byte by byte and
// collects every packet the server sends, in order, on its own reader thread.
// It answers PING by itself and, unless told not to, DISCONNECT_REQ too.
//
// It uses plain POSIX sockets and the wire format's constants only, so that
// it checks the engine instead of sharing its code.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::test {

using Packet = std::vector<uint8_t>;

class CRawProtocolClient {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    CRawProtocolClient();
    ~CRawProtocolClient();
    CRawProtocolClient(const CRawProtocolClient&) = delete;
    CRawProtocolClient& operator=(const CRawProtocolClient&) = delete;

    // Connects to 127.0.0.1:nPort (or [::1]:nPort with AF_INET6) and starts reading.
    bool Connect(int nPort, int nFamily = AF_INET);
    // Listens on a loopback port the system picks (a client waiting for the
    // server's call), on the family's loopback address only; AcceptOne then
    // takes one connection and starts reading.
    int Listen(int nFamily = AF_INET);
    bool AcceptOne(std::chrono::milliseconds timeout = kDefaultWait);

    // Whether PING and DISCONNECT_REQ are answered by the client itself (both on by default).
    void SetAnswerPings(bool bAnswer) { m_bAnswerPings = bAnswer; }
    void SetAnswerDisconnects(bool bAnswer) { m_bAnswerDisconnects = bAnswer; }

    // A packet of this type around the payload (size word computed).
    bool Send(uint32_t ulType, const std::vector<uint8_t>& payload = {});
    // Bytes exactly as given.
    bool SendRaw(const std::vector<uint8_t>& bytes);
    bool SendGetDeviceList();
    bool SendConnect(uint8_t uchDeviceId, uint32_t ulClientPlatform = 1);
    bool SendDisconnect(uint8_t uchDeviceId);
    bool SendUrb(uint8_t uchDeviceId, const std::vector<uint8_t>& urbPacket);
    bool SendDeviceReset(uint8_t uchDeviceId);
    bool SendAuth(const std::u16string& strPassword);

    // Takes the first received packet (whole, header included) of this type
    // and, if given, matching pred; false when none came within the time-out.
    bool WaitFor(uint32_t ulType, Packet& packet, std::chrono::milliseconds timeout = kDefaultWait,
                 const std::function<bool(const Packet&)>& pred = {});
    // The same, for a DEVICE_STATE_CHANGE of this device and state.
    bool WaitForState(uint8_t uchDeviceId, uint32_t eDevState, std::chrono::milliseconds timeout = kDefaultWait);
    // The next received packet of any type, removing it.
    bool Next(Packet& packet, std::chrono::milliseconds timeout = kDefaultWait);
    // True when nothing of this type arrives within the time (a short look
    // for what must not come).
    bool NoneFor(uint32_t ulType, std::chrono::milliseconds duration);
    // Packets received and not taken yet.
    std::vector<Packet> Pending();
    // Types of every packet received so far, taken or not, in order.
    std::vector<uint32_t> History();

    // True once the server closed the connection.
    bool WaitForClose(std::chrono::milliseconds timeout = kDefaultWait);
    bool IsClosed();
    void Close();

    // Helpers for reading packets.
    static uint32_t TypeOf(const Packet& packet);
    static uint32_t U32At(const Packet& packet, size_t nOffset);

private:
    void StartReader();
    void ReaderThread();

    int m_fd = -1;
    int m_fdListen = -1;
    std::atomic<bool> m_bAnswerPings{true};
    std::atomic<bool> m_bAnswerDisconnects{true};
    std::mutex m_writeMutex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Packet> m_dqReceived;  // under m_mutex
    std::vector<uint32_t> m_aHistory;  // under m_mutex
    bool m_bClosed = false;            // under m_mutex
    std::thread m_reader;
};

}  // namespace orvex::test
