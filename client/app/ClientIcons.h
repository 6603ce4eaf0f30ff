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
// Toolbar 128's image strips (bitmaps 134, 135, 136): one 32-pixel image per
// button, in the toolbar's order.
inline constexpr const char* CLIENT_TOOLBAR_NORMAL = ":/client/toolbar-normal.svg";
inline constexpr const char* CLIENT_TOOLBAR_HOT = ":/client/toolbar-hot.svg";
inline constexpr const char* CLIENT_TOOLBAR_DISABLED = ":/client/toolbar-disabled.svg";
// The dialogs' decorative bitmaps: "banner-server" (198), "banner-key" (147).
QPixmap DialogBanner(const char* pszName);

}  // namespace orvex
