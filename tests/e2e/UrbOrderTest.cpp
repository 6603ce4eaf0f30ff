// The order of packets per device through the whole chain: a client engine in
// the test -> loopback TCP -> orvex-serverd -> its stub -> the simulated
// loopback device, with eight URBs in flight. The loopback device gives IN
// data in the order its OUTs were written, so each OUT carries its sequence
// number and the INs must bring them back in sequence, whether the OUTs run
// ahead (the device holds several messages) or the INs do (several wait for
// data); and each endpoint's completions must reach the host in the order it
// submitted them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "tests/e2e/SimChainClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerdProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_SERVERD_PATH
#error "ORVEX_SERVERD_PATH must name the orvex-serverd program"
#endif

namespace orvex::test {
namespace {

constexpr int kWaitMs = 30000;
constexpr size_t kInFlight = 8;
constexpr uint32_t kMessages = 320;  // an OUT and an IN each
constexpr uint32_t kInLength = 64 * 1024;

// Sizes around the packet size and the ends of the range, then random ones.
std::vector<uint32_t> MessageSizes() {
    std::vector<uint32_t> aSizes = {4, 5, 511, 512, 513, 1023, 1024, 4096, 16384, 65535, kInLength};
    std::mt19937 random(20261218);
    std::uniform_int_distribution<uint32_t> size(4, kInLength);
    while (aSizes.size() < kMessages) aSizes.push_back(size(random));
    return aSizes;
}

// The message's sequence number, then bytes that depend on it and their place.
std::vector<uint8_t> Message(uint32_t ulSequence, uint32_t ulSize) {
    std::vector<uint8_t> aData(ulSize);
    PutU32(aData.data(), ulSequence);
    for (uint32_t i = 4; i < ulSize; ++i) aData[i] = static_cast<uint8_t>(ulSequence * 31 + i);
    return aData;
}

// OUTs and INs in blocks of four messages: OUTs ahead (the device holds
// several messages), INs ahead (several INs wait for data), and in turn.
// Never more than four INs wait for data, so eight in flight always move.
struct CScheduled {
    bool bIn;
    uint32_t ulSequence;
};
std::vector<CScheduled> ScheduleOf(uint32_t ulMessages) {
    std::vector<CScheduled> aOps;
    for (uint32_t ulBlock = 0; ulBlock * 4 < ulMessages; ++ulBlock) {
        const uint32_t ulFirst = ulBlock * 4, ulEnd = std::min(ulFirst + 4, ulMessages);
        switch (ulBlock % 3) {
        case 0:
            for (uint32_t k = ulFirst; k < ulEnd; ++k) aOps.push_back({false, k});
            for (uint32_t k = ulFirst; k < ulEnd; ++k) aOps.push_back({true, k});
            break;
        case 1:
            for (uint32_t k = ulFirst; k < ulEnd; ++k) aOps.push_back({true, k});
            for (uint32_t k = ulFirst; k < ulEnd; ++k) aOps.push_back({false, k});
            break;
        default:
            for (uint32_t k = ulFirst; k < ulEnd; ++k) {
                aOps.push_back({false, k});
                aOps.push_back({true, k});
            }
        }
    }
    return aOps;
}

std::map<std::string, std::string> ServerEnvironment(const CTempDir& home) {
    return {{"XDG_CONFIG_HOME", home.File("config")},
            {"XDG_DATA_HOME", home.File("data")},
            {"XDG_STATE_HOME", home.File("state")},
            {"ORVEX_TEST_KEEPALIVE_MS", "200"},
            {"ORVEX_TEST_KEEPALIVE_WAIT_MS", "5000"},
            {"ORVEX_TEST_DISCONNECT_WAIT_MS", "2000"},
            {"ORVEX_TEST_RESPONSE_MS", "5000"}};
}

TEST(UrbOrderTest, EightInFlightComeBackInTheOrderTheDeviceAndTheHostGiveThem) {
    CTempDir serverHome;
    CTempXdgHome clientHome;
    std::unique_ptr<CChildProcess> pServer;
    int nPort = 0;
    ASSERT_TRUE(StartSharingServerd(pServer, ORVEX_SERVERD_PATH, "loopback", ServerEnvironment(serverHome), kWaitMs, nPort))
        << pServer->Output();
    {
        CSimChainClient client;
        ASSERT_TRUE(client.Connect(nPort));
        ASSERT_EQ(client.Devices().size(), 1u);
        CHostEnumeration enumeration;
        std::unique_ptr<CHostUsbDevice> pDevice = client.Attach(0, enumeration);
        ASSERT_TRUE(pDevice);
        uint64_t ullOut = 0, ullIn = 0;
        ASSERT_TRUE(LoopbackPipes(enumeration, ullOut, ullIn));

        const std::vector<uint32_t> aSizes = MessageSizes();
        const std::vector<CScheduled> aOps = ScheduleOf(kMessages);
        // One more is submitted each time one completes.
        std::map<uint64_t, CScheduled> mapSubmitted;
        std::deque<uint64_t> aOutOrder, aInOrder;
        size_t nNext = 0;
        auto submitNext = [&] {
            const CScheduled op = aOps[nNext++];
            uint64_t ullId = 0;
            const std::vector<uint8_t> aData = op.bIn ? std::vector<uint8_t>() : Message(op.ulSequence, aSizes[op.ulSequence]);
            const bool bSubmitted = op.bIn ? pDevice->SubmitTransfer(ullIn, true, kInLength, nullptr, &ullId)
                                           : pDevice->SubmitTransfer(ullOut, false, aSizes[op.ulSequence], aData.data(), &ullId);
            if (!bSubmitted) return false;
            mapSubmitted[ullId] = op;
            (op.bIn ? aInOrder : aOutOrder).push_back(ullId);
            return true;
        };
        while (nNext < kInFlight) ASSERT_TRUE(submitNext());

        uint32_t ulOutsDone = 0, ulInsDone = 0;
        while (ulOutsDone + ulInsDone < aOps.size()) {
            uint64_t ullId = 0;
            simhost::CUrbResult result;
            ASSERT_TRUE(pDevice->WaitAnyTransfer(&ullId, &result)) << "after " << ulOutsDone << " OUTs and " << ulInsDone << " INs";
            ASSERT_TRUE(result.Ok()) << "status " << std::hex << result.ulStatus;
            ASSERT_TRUE(mapSubmitted.count(ullId));
            const CScheduled submitted = mapSubmitted[ullId];
            mapSubmitted.erase(ullId);
            std::deque<uint64_t>& aOrder = submitted.bIn ? aInOrder : aOutOrder;
            ASSERT_EQ(aOrder.front(), ullId) << (submitted.bIn ? "IN " : "OUT ") << submitted.ulSequence
                                             << " completed before one submitted earlier on its endpoint";
            aOrder.pop_front();
            if (submitted.bIn) {
                // The k-th IN brings the k-th message, whole.
                ASSERT_EQ(result.aData.size(), aSizes[ulInsDone]) << "IN " << submitted.ulSequence;
                ASSERT_EQ(result.aData, Message(ulInsDone, aSizes[ulInsDone])) << "IN " << submitted.ulSequence;
                ++ulInsDone;
            } else {
                EXPECT_EQ(result.ulActualLength, aSizes[submitted.ulSequence]);
                ++ulOutsDone;
            }
            if (nNext < aOps.size()) {
                ASSERT_TRUE(submitNext());
            }
        }
        EXPECT_EQ(pDevice->OutstandingTransfers(), 0u);
        pDevice.reset();
    }
    pServer->Signal(SIGTERM);
    EXPECT_EQ(pServer->Wait(kWaitMs), 0) << pServer->Output();
}

}  // namespace
}  // namespace orvex::test
