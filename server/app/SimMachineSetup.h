#pragma once
// The simulated machine a --simulate start runs on: the devices asked for,
// each at its own root-hub port; a kind given twice gets its own serial
// number and the next free port.

#include <memory>
#include <string>
#include <vector>

#include "sim/server/SimServerMachine.h"

namespace orvex {

// Kinds that could not be plugged are named in strErrors (one line each).
std::shared_ptr<sim::CSimServerMachine> CreateSimMachine(const std::vector<sim::SimDeviceKind>& aKinds,
                                                         std::string& strErrors);

}  // namespace orvex
