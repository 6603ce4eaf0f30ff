#pragma once
// Prints what the simulated host stack's keyboard drivers read from attached
// keyboards, one line per Enter: shows that key presses of the server's
// keyboard arrive at this machine's host stack.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/platform/Thread.h"
#include "sim/client/SimHostStack.h"

namespace orvex::cli {

// The text of HID boot keyboard reports (letters, digits, space, Enter).
class CKeyDecoder {
public:
    // Feeds one report; true with the line when it completed one (Enter, or a full line).
    bool Feed(const uint8_t* pReport, size_t nLength, std::string& strLine);

private:
    uint8_t m_uchLastKey = 0;
    std::string m_strPending;
};

class CKeyboardEcho {
public:
    explicit CKeyboardEcho(CSimHostStack& host);
    ~CKeyboardEcho();
    CKeyboardEcho(const CKeyboardEcho&) = delete;
    CKeyboardEcho& operator=(const CKeyboardEcho&) = delete;

    // strPrefix starts every line printed for that device ("device SERVER ID").
    void Watch(uint32_t ulSerialNo, std::string strPrefix);
    void Forget(uint32_t ulSerialNo);

private:
    struct CWatched {
        std::string strPrefix;
        size_t nReportsSeen = 0;
        CKeyDecoder decoder;
    };
    void Run();

    CSimHostStack& m_host;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::map<uint32_t, CWatched> m_mapWatched;
    CThread m_thread;
};

}  // namespace orvex::cli
