// A vendor-specific bulk interface that echoes what it is sent: the driver
// streams patterns of several sizes out and reads the echo back, with
// several requests pending at a time, and checks the echoed stream byte for
// byte. The echo may come back in other pieces than it was sent (short
// packets), so the IN side is read as one stream in request order.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "common/protocol/UrbLayout.h"
#include "sim/client/HostClassDriver.h"
#include "sim/client/HostPattern.h"

namespace orvex {

using namespace simhost;

namespace {

// Up to 64 empty IN completions in a row are accepted; the 65th fails the run.
constexpr uint32_t kMaxEmptyInRow = 64;

// Runs the echo test as a loop: Fill() tops up the pending requests, Complete() books one finished
// request, and the byte counters they share decide what Fill() asks for next. The context is held
// by reference and must outlive the object.
class CLoopbackRun {
public:
    CLoopbackRun(const CHostDriverContext& context, const CSelectedPipe& in, const CSelectedPipe& out)
        : m_context(context), m_device(context.device), m_in(in), m_out(out) {
        // The sizes repeat in order for each round, and zero sizes are dropped: two rounds of 512,
        // 0, 1000 queue 512, 1000, 512, 1000.
        for (uint32_t r = 0; r < context.options.ulLoopbackRounds; ++r)
            for (uint32_t ulSize : context.options.aLoopbackSizes)
                if (ulSize) m_aMessages.push_back(ulSize);
        m_ulInFlight = std::max<uint32_t>(1, context.options.ulLoopbackInFlight);
        m_ulMaxOut = PieceLimit(out);
        m_ulMaxIn = PieceLimit(in);
    }

    EHostDeviceState Run() {
        const auto start = std::chrono::steady_clock::now();
        bool bOk = true;
        while (bOk) {
            if (!m_bFailed && !m_device.IsStopping()) Fill();
            // Nothing pending after Fill() means that all messages are out and their echo is in,
            // or that a stop or failure kept Fill() from submitting.
            if (m_device.OutstandingTransfers() == 0) break;
            uint64_t ullId = 0;
            CUrbResult result;
            if (!m_device.WaitAnyTransfer(&ullId, &result)) break;
            bOk = Complete(ullId, result);
        }
        // Failed or stopped with requests pending: take them back first.
        if (m_device.OutstandingTransfers()) {
            // Cancelled requests still have to be collected, so the loop below waits until none is
            // left. Their results bypass Complete() and change no counters.
            for (const auto& entry : m_mapRequests) m_device.Cancel(entry.first);
            uint64_t ullId = 0;
            CUrbResult result;
            while (m_device.WaitAnyTransfer(&ullId, &result)) {
            }
        }
        const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m_context.recorder.Update([&](CHostDeviceResult& res) { res.dElapsedSeconds = dElapsed; });
        // A stop while bytes or messages are missing also ends as Failed. Pattern mismatches do
        // not affect this verdict; they show only in ullMismatches.
        const bool bAllBack = m_ullReceived == m_ullSent && m_nextMessage == m_aMessages.size();
        return bOk && !m_bFailed && bAllBack ? EHostDeviceState::Completed : EHostDeviceState::Failed;
    }

private:
    struct CRequest {
        bool bIn;
        uint32_t ulLength;
        uint64_t ullSequence;  // IN requests: their place in the echo stream
    };

    static uint32_t PieceLimit(const CSelectedPipe& pipe) {
        return pipe.ulMaximumTransferSize ? pipe.ulMaximumTransferSize : kRequestedMaximumTransferSize;
    }

    // Submits until the in-flight limit is reached or there is nothing to ask for or send. Echo
    // reads come before new writes, so bytes already sent get a matching read before more are
    // sent.
    void Fill() {
        while (m_device.OutstandingTransfers() < m_ulInFlight) {
            // Ask for the echo only of bytes already on their way out, so a
            // pending IN always has data coming.
            const uint64_t ullUnrequested = m_ullSent - m_ullReceived - m_ullInRequested;
            uint64_t ullId = 0;
            if (ullUnrequested > 0) {
                // For example, with 1000 bytes sent, 300 received and 512 requested, 188 are left
                // to ask for.
                const uint32_t ulLength = static_cast<uint32_t>(std::min<uint64_t>(ullUnrequested, m_ulMaxIn));
                if (!m_device.SubmitTransfer(m_in.ullPipeHandle, true, ulLength, nullptr, &ullId))
                    return Fail(USBD_STATUS_DEVICE_GONE, "loopback IN refused");
                m_mapRequests[ullId] = CRequest{true, ulLength, m_ullNextInSequence++};
                m_ullInRequested += ulLength;
            } else if (m_nextMessage < m_aMessages.size()) {
                const uint32_t ulMessage = m_aMessages[m_nextMessage];
                // Splits a message to fit the pipe: 1000 bytes with a limit of 400 go out as 400,
                // 400 and 200. m_nextMessage moves on only after the last piece.
                const uint32_t ulLength = std::min(ulMessage - m_ulMessageSent, m_ulMaxOut);
                m_aBuffer.resize(ulLength);
                // The pattern is positioned by the offset in the whole stream, not in the message,
                // so the check in Complete() works however the echo is cut up.
                FillTestPattern(m_aBuffer.data(), ulLength, m_context.ullSeed, m_ullSent);
                if (!m_device.SubmitTransfer(m_out.ullPipeHandle, false, ulLength, m_aBuffer.data(), &ullId))
                    return Fail(USBD_STATUS_DEVICE_GONE, "loopback OUT refused");
                m_mapRequests[ullId] = CRequest{false, ulLength, 0};
                m_ullSent += ulLength;
                ++m_ulOutPending;
                m_ulMessageSent += ulLength;
                if (m_ulMessageSent == ulMessage) {
                    ++m_nextMessage;
                    m_ulMessageSent = 0;
                }
            } else {
                return;
            }
            const uint32_t ulNow = static_cast<uint32_t>(m_device.OutstandingTransfers());
            m_context.recorder.Update(
                [&](CHostDeviceResult& res) { res.ulMaxInFlight = std::max(res.ulMaxInFlight, ulNow); });
        }
    }

    // Keeps the first error and drops later ones. The flag also stops Run() from calling Fill()
    // again.
    void Fail(uint32_t ulStatus, const char* pszWhat) {
        if (!m_bFailed) RecordError(m_context.recorder, ulStatus, pszWhat);
        m_bFailed = true;
    }

    bool Complete(uint64_t ullId, const CUrbResult& result) {
        const auto it = m_mapRequests.find(ullId);
        if (it == m_mapRequests.end()) return true;
        const CRequest request = it->second;
        m_mapRequests.erase(it);
        m_context.recorder.Update([](CHostDeviceResult& res) { ++res.ullTransfers; });
        if (!request.bIn) {
            --m_ulOutPending;
            // A short OUT counts as a failure even with a good status, as m_ullSent already
            // includes the full length and that much echo is expected.
            if (!result.Ok() || result.ulActualLength != request.ulLength) {
                Fail(result.ulStatus, "loopback OUT failed");
                return false;
            }
            m_context.recorder.Update([&](CHostDeviceResult& res) { res.ullBytesWritten += request.ulLength; });
            return true;
        }
        // Takes back the full requested length, not the received one. If a 512-byte read returns
        // 100 bytes, the other 412 count as unrequested again and the next Fill() can ask for
        // them.
        m_ullInRequested -= request.ulLength;
        if (!result.Ok()) {
            Fail(result.ulStatus, "loopback IN failed");
            return false;
        }
        // A device that keeps answering with nothing would keep this loop asking forever.
        m_ulEmptyInRow = result.aData.empty() ? m_ulEmptyInRow + 1 : 0;
        if (m_ulEmptyInRow > kMaxEmptyInRow) {
            Fail(0, "loopback IN keeps returning no data");
            return false;
        }
        // Completions of one pipe arrive in order, but nothing here relies on it.
        m_mapInDone.emplace(request.ullSequence, result.aData);
        // Checks results strictly by sequence number: if request 3 finishes before request 2, its
        // data waits in m_mapInDone until 2 has been checked.
        for (auto itDone = m_mapInDone.begin(); itDone != m_mapInDone.end() && itDone->first == m_ullNextInToVerify;
             itDone = m_mapInDone.erase(itDone), ++m_ullNextInToVerify) {
            const std::vector<uint8_t>& aData = itDone->second;
            // Keeps m_ullReceived from passing m_ullSent, as the unsigned subtraction in Fill()
            // would otherwise wrap to a huge count.
            if (aData.size() > m_ullSent - m_ullReceived) {
                Fail(0, "loopback echoed more than was sent");
                return false;
            }
            const uint64_t ullBad =
                CountPatternMismatches(aData.data(), aData.size(), m_context.ullSeed, m_ullReceived);
            m_ullReceived += aData.size();
            m_context.recorder.Update([&](CHostDeviceResult& res) {
                res.ullBytesRead += aData.size();
                res.ullBytesVerified += aData.size();
                res.ullMismatches += ullBad;
            });
        }
        return true;
    }

    const CHostDriverContext& m_context;
    CHostUsbDevice& m_device;
    const CSelectedPipe m_in, m_out;
    std::vector<uint32_t> m_aMessages;
    uint32_t m_ulInFlight = 1, m_ulMaxOut = 0, m_ulMaxIn = 0;
    size_t m_nextMessage = 0;
    uint32_t m_ulMessageSent = 0;
    uint64_t m_ullSent = 0, m_ullReceived = 0, m_ullInRequested = 0;
    uint32_t m_ulOutPending = 0;
    uint32_t m_ulEmptyInRow = 0;
    bool m_bFailed = false;
    uint64_t m_ullNextInSequence = 0, m_ullNextInToVerify = 0;
    std::map<uint64_t, CRequest> m_mapRequests;
    std::map<uint64_t, std::vector<uint8_t>> m_mapInDone;
    std::vector<uint8_t> m_aBuffer;
};

}  // namespace

// Needs a bulk pipe in each direction and gives up before any transfer when either is missing.
EHostDeviceState RunLoopbackDriver(const CHostDriverContext& context) {
    const CSelectedPipe* pIn = FindPipe(context.intf, UsbdPipeTypeBulk, true);
    const CSelectedPipe* pOut = FindPipe(context.intf, UsbdPipeTypeBulk, false);
    if (!pIn || !pOut) {
        RecordError(context.recorder, 0, "loopback interface without bulk pipes");
        return EHostDeviceState::Failed;
    }
    CLoopbackRun run(context, *pIn, *pOut);
    return run.Run();
}

}  // namespace orvex
