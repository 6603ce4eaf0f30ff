#pragma once
// The client's drawn icons (resources/client, compiled in). GUI thread only.

#include <QIcon>
#include <QPixmap>

#include "common/widgets/AboutDlg.h"

namespace orvex {

// Registers the compiled-in resources; the static library's resource object
// is not reached otherwise. Safe to call more than once.
void InitClientResources();

QIcon ClientAppIcon();  // icon 128: window, tray and About box
// "About Orvex-Client": the application icon, fields 1003 and 1004.
ABOUT_BOX ClientAboutBox();
// The tree's images 0..4 (TREE_IMAGE_*), 16 x 16.
QIcon TreeImage(int nImage);
// A toolbar button's image with the hot (hover) and disabled forms made from
// the one drawing, so the three bitmaps always match.
QIcon ToolbarImage(const char* pszName);
// The dialogs' decorative bitmaps: "banner-server" (198), "banner-key" (147).
QPixmap DialogBanner(const char* pszName);

}  // namespace orvex
