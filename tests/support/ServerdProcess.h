#pragma once
// orvex-serverd as a real process for the client-side tests: one simulated
// device of each kind, every one shared, on a port the system picks.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace orvex::test {

// Starts strProgram with --simulate=strKinds --share-all --port=0 and the
// extra arguments, then waits until it listens (nPort gets the port) and has
// shared as many devices as strKinds names. False on a time-out; pProcess is
// set either way, so its output stays readable.
inline bool StartSharingServerd(std::unique_ptr<CChildProcess>& pProcess, const std::string& strProgram,
                                const std::string& strKinds, const std::map<std::string, std::string>& env,
                                int nTimeoutMs, int& nPort, const std::vector<std::string>& aExtraArgs = {}) {
    std::vector<std::string> aArgs{strProgram, "--simulate=" + strKinds, "--share-all", "--port=0"};
    aArgs.insert(aArgs.end(), aExtraArgs.begin(), aExtraArgs.end());
    pProcess = std::make_unique<CChildProcess>(aArgs, env);
    const std::optional<std::string> line = pProcess->WaitForLine("listening on port ", nTimeoutMs);
    if (!line) return false;
    nPort = std::stoi(line->substr(line->rfind(' ') + 1));
    const size_t nKinds = static_cast<size_t>(std::count(strKinds.begin(), strKinds.end(), ',')) + 1;
    for (size_t i = 0; i < nKinds; ++i)
        if (!pProcess->WaitForLine("device " + std::to_string(i) + " shared as id", nTimeoutMs)) return false;
    return true;
}

}  // namespace orvex::test
