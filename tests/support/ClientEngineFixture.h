#pragma once
// A client framework on the simulated client machine, for engine tests: a
// temporary XDG home (so the profile is the test's own), the log in a
// temporary folder, short protocol timings, and the posted notifications
// collected in a queue the test can wait on. Header-only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/engine/ClientFramework.h"
#include "common/platform/Text.h"
#include "common/protocol/Log.h"
#include "sim/client/SimClientPlatform.h"
#include "tests/support/TempDir.h"

namespace orvex::test {

// One posted notification.
struct CPosted {
    SERVER_INFO* pServerInfo = nullptr;
    bool bServerConnected = false;        // VORANEL_SERVER_CONNECTED
    std::unique_ptr<DEV_STATUS> pStatus;  // VORANEL_DEVSTATUS_MSG
};

class CPostQueue {
public:
    void Push(CPosted posted) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(posted));
        }
        m_cv.notify_all();
    }
    std::optional<CPosted> Pop(int nTimeoutMs = 5000) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return !m_queue.empty(); }))
            return std::nullopt;
        CPosted posted = std::move(m_queue.front());
        m_queue.pop_front();
        return posted;
    }
    // The next device status (skipping server-connected notices), or none.
    std::unique_ptr<DEV_STATUS> PopStatus(int nTimeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::optional<CPosted> posted = Pop(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (!posted) return nullptr;
            if (posted->pStatus) return std::move(posted->pStatus);
        }
    }
    size_t Size() const {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<CPosted> m_queue;
};

class CClientEngineTest : public ::testing::Test {
protected:
    // Short enough that no test waits long, long enough for a loaded sanitizer run.
    static constexpr uint32_t kResponseWaitMs = 1500;

    void TearDown() override { Destroy(); }

    CLIENT_FRAMEWORK_OPTIONS DefaultOptions() {
        CLIENT_FRAMEWORK_OPTIONS options;
        options.pPlatform = m_pPlatform.get();
        options.ulResponseWaitMs = kResponseWaitMs;
        options.keepAlive = {200, 200, 3};
        options.strLogDirectory = m_logDir.Path();
        options.pfnPostServerConnected = [this](SERVER_INFO* p) { m_posts.Push({p, true, nullptr}); };
        options.pfnPostDeviceStatus = [this](SERVER_INFO* p, std::unique_ptr<DEV_STATUS> s) {
            m_posts.Push({p, false, std::move(s)});
        };
        options.pfnListening = [this](int32_t nPort) {
            {
                std::lock_guard lock(m_listenMutex);
                m_nListeningPort = nPort;
            }
            m_listenCv.notify_all();
        };
        return options;
    }

    // Builds the platform (unless the test made its own) and the framework.
    void Build(const CHostStackOptions& host = {}) {
        if (!m_pPlatform) m_pPlatform = CreateSimClientPlatform(host);
        BuildWith(DefaultOptions());
    }
    void BuildWith(CLIENT_FRAMEWORK_OPTIONS options) { m_pFramework = std::make_unique<CClientFramework>(std::move(options)); }

    void Destroy() {
        m_pFramework.reset();
        m_pPlatform.reset();
    }

    CClientFramework& Fw() { return *m_pFramework; }

    // Connects to the raw server on loopback and returns the slot and the server's side.
    SERVER_INFO* Connect(uint16_t nPort) { return Fw().ConnectWithServer(u"127.0.0.1", nPort); }

    int32_t WaitListening(int nTimeoutMs = 5000) {
        std::unique_lock lock(m_listenMutex);
        m_listenCv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nListeningPort != 0; });
        return m_nListeningPort;
    }

    std::string LogText() const { return ReadWholeFile(m_logDir.File(LOG_FILE_NAME)); }
    bool LogHas(const std::string& strLine) const { return LogText().find(strLine) != std::string::npos; }
    size_t LogCount(const std::string& strLine) const {
        const std::string text = LogText();
        size_t n = 0;
        for (size_t pos = text.find(strLine); pos != std::string::npos; pos = text.find(strLine, pos + 1)) ++n;
        return n;
    }

    CTempXdgHome m_home;
    CTempDir m_logDir;
    // Declared before the framework, which posts into them until it is gone.
    CPostQueue m_posts;
    std::mutex m_listenMutex;
    std::condition_variable m_listenCv;
    int32_t m_nListeningPort = 0;
    std::unique_ptr<CSimClientPlatform> m_pPlatform;
    std::unique_ptr<CClientFramework> m_pFramework;
};

}  // namespace orvex::test
