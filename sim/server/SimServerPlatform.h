#pragma once
// The sim backend of the server platform, over a simulated machine.

#include <memory>
#include <string>

#include "server/platform/ServerPlatform.h"
#include "sim/server/SimServerMachine.h"

namespace orvex::sim {

// strProgramFilePath is what GetProgramFilePath answers (empty: it fails); the
// stub INF is looked for on disk under its folder. The platform keeps the
// machine alive.
std::unique_ptr<IServerPlatform> CreateSimServerPlatform(std::shared_ptr<CSimServerMachine> machine,
                                                         std::string strProgramFilePath);

// A machine with one device of each kind plugged at its own port (the demo's
// and the programs' default).
std::shared_ptr<CSimServerMachine> CreateStandardSimMachine();

}  // namespace orvex::sim
