/*
 * Polls the simulated host stack from its own thread and prints a line once a watched keyboard has
 * typed it. Run copies each device's result, feeds the reports not yet seen to that device's own
 * decoder, and so keeps half-typed lines apart. Watch, Forget and Run share the map under one
 * mutex.
 */
#include "client/cli/KeyboardEcho.h"

#include <chrono>
#include <vector>

#include "client/cli/CliClient.h"

namespace orvex::cli {

namespace {
constexpr uint8_t kKeyA = 0x04, kKeyZ = 0x1D, kKey1 = 0x1E, kKey0 = 0x27, kKeyEnter = 0x28, kKeySpace = 0x2C;
constexpr uint8_t kShiftMask = 0x22;  // left or right shift
constexpr size_t kMaxLine = 64;
constexpr int kPollMs = 100;
}  // namespace

bool CKeyDecoder::Feed(const uint8_t* pReport, size_t nLength, std::string& strLine) {
    if (nLength < 3) return false;
    const uint8_t uchKey = pReport[2];
    // A key held down repeats its report; only the press counts.
    const bool bPress = uchKey != 0 && uchKey != m_uchLastKey;
    // Stored on release too, so the reports 0x04, 0x00, 0x04 give "aa" while 0x04, 0x04 gives a
    // single "a".
    m_uchLastKey = uchKey;
    if (!bPress) return false;
    if (uchKey == kKeyEnter || m_strPending.size() >= kMaxLine) {
        strLine.swap(m_strPending);
        m_strPending.clear();
        return true;
    }
    const bool bShift = (pReport[0] & kShiftMask) != 0;
    // Usage codes run in alphabet order: 0x05 with shift gives 'A' + 1, which is 'B'.
    if (uchKey >= kKeyA && uchKey <= kKeyZ)
        m_strPending += static_cast<char>((bShift ? 'A' : 'a') + (uchKey - kKeyA));
    else if (uchKey >= kKey1 && uchKey < kKey0)
        m_strPending += static_cast<char>('1' + (uchKey - kKey1));
    else if (uchKey == kKey0)
        m_strPending += '0';
    else if (uchKey == kKeySpace)
        m_strPending += ' ';
    else
        m_strPending += '?';
    return false;
}

CKeyboardEcho::CKeyboardEcho(CSimHostStack& host) : m_host(host) {
    // Started last, since Run uses the mutex and the map at once.
    m_thread.Start([this] { Run(); });
}

CKeyboardEcho::~CKeyboardEcho() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_all();
    m_thread.Join();
}

void CKeyboardEcho::Watch(uint32_t ulSerialNo, std::string strPrefix) {
    std::lock_guard lock(m_mutex);
    // Watching a serial number again replaces its entry: the count restarts at 0 and any pending
    // text is dropped.
    m_mapWatched[ulSerialNo] = CWatched{std::move(strPrefix), 0, {}};
}

void CKeyboardEcho::Forget(uint32_t ulSerialNo) {
    std::lock_guard lock(m_mutex);
    m_mapWatched.erase(ulSerialNo);
}

void CKeyboardEcho::Run() {
    std::unique_lock lock(m_mutex);
    // A timeout returns false and starts another round; the mutex is free only during this wait.
    while (!m_cv.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return m_bStop; })) {
        for (auto& [ulSerialNo, watched] : m_mapWatched) {
            CHostDeviceResult result;
            if (!m_host.GetResult(ulSerialNo, &result) || result.eDriver != EHostDriver::Keyboard) continue;
            // The stack keeps the first reports only; what it drops is not echoed.
            for (; watched.nReportsSeen < result.aReports.size(); ++watched.nReportsSeen) {
                const std::vector<uint8_t>& report = result.aReports[watched.nReportsSeen];
                std::string strLine;
                if (watched.decoder.Feed(report.data(), report.size(), strLine))
                    PrintLine(watched.strPrefix + " typed: " + strLine);
            }
        }
    }
}

}  // namespace orvex::cli
