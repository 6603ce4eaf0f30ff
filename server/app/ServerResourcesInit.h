#pragma once

namespace orvex {

// Registers the icons and toolbar images (resources/orvex_server.qrc) once;
// every widget that loads one calls it first.
void InitServerResources();

}  // namespace orvex
