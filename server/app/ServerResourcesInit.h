#pragma once

#include "common/widgets/AboutDlg.h"

namespace orvex {

// Registers the icons and toolbar images (resources/orvex_server.qrc) once;
// every widget that loads one calls it first.
void InitServerResources();

// "About Orvex-Server": the application icon, fields 1013 and 1014.
ABOUT_BOX ServerAboutBox();

}  // namespace orvex
