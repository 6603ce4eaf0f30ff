#pragma once
// What the simulated host stack does with a device plugged into the bus.

#include <cstdint>
#include <vector>

namespace orvex {

struct CHostStackOptions {
    // Enumerate only when false: descriptors and configuration, no class driver.
    bool bRunClassDrivers = true;
    // A synchronous request not completed in this time is cancelled; 0 waits
    // until it completes (an eject always completes it).
    uint32_t ulTransferTimeoutMs = 0;

    // Mass storage: bytes written and read back (whole blocks), in passes
    // over the disk when it is smaller; bytes per WRITE(10)/READ(10), cut to
    // what the pipes allow.
    uint64_t ullMassStorageTestBytes = 4 * 1024 * 1024;
    // Where on the disk the test starts (cut down to whole blocks), so that a
    // real disk's other content stays untouched.
    uint64_t ullMassStorageOffsetBytes = 0;
    uint32_t ulMassStorageChunkBytes = 64 * 1024;

    // Loopback: every size is echoed once per round, with up to
    // ulLoopbackInFlight requests (OUT and IN together) pending at a time.
    std::vector<uint32_t> aLoopbackSizes = {1, 7, 64, 100, 511, 512, 513, 4096, 65536, 1024 * 1024};
    uint32_t ulLoopbackRounds = 1;
    uint32_t ulLoopbackInFlight = 8;

    // Keyboard: interrupt IN requests kept pending, and reports kept.
    uint32_t ulKeyboardInFlight = 2;
    uint32_t ulKeyboardMaxReports = 4096;

    // Mixed into every pattern; each run adds its own nonce on top.
    uint64_t ullPatternSeed = 0x0A5E5EEDull;
};

}  // namespace orvex
