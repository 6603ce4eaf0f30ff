#pragma once
// A main window's placement kept in the program's profile: "WindowPos"/"Rect"
// holds the normal (not maximized) rectangle as "%04d %04d %04d %04d" - left,
// top, right, bottom, right and bottom exclusive - and "WindowPos"/"Max" is 1
// when the window was maximized. Both desktop programs keep it so; the server
// restores the maximized state too, the client only the rectangle.
//
// Geometry is the window's own area without the window manager's frame, so a
// stored rectangle comes back exactly. GUI thread only.

#include <QRect>

#include <string>
#include <string_view>

class QWidget;

namespace orvex {

class CProfile;

constexpr const char* PROFILE_SECTION_WINDOW_POS = "WindowPos";
constexpr const char* PROFILE_VALUE_WINDOW_RECT = "Rect";
constexpr const char* PROFILE_VALUE_WINDOW_MAX = "Max";
// The size of a window without a stored rectangle.
constexpr int DEFAULT_WINDOW_WIDTH = 500;
constexpr int DEFAULT_WINDOW_HEIGHT = 300;

struct WINDOW_PLACEMENT {
    QRect rcNormal;
    bool bMaximized = false;
    bool bStoredRect = false;  // rcNormal came from the profile (else only its size is meant)
};

// "0100 0050 0700 0450" for a 600 x 400 window at (100, 50).
std::string FormatPlacementRect(const QRect& rcNormal);
// The four numbers at character positions 0, 5, 10 and 15, each read as a
// decimal integer the way atoi reads one (leading blanks and a sign, then
// digits; nothing readable is 0). False for an empty text.
bool ParsePlacementRect(std::string_view strText, QRect& rcNormal);

// What the profile says for this window: the stored rectangle, or the
// window's current position with the default size.
WINDOW_PLACEMENT LoadWindowPlacement(const CProfile& profile, const QWidget& window);
// Puts the window at the placement without showing it; it is shown
// maximized only when bAllowMaximized and the placement says so. A stored
// rectangle without area gives the default size, and one on no screen keeps
// its size (within the screen's) and is placed by the window system, so the
// window never comes back where nobody can see it.
void ApplyWindowPlacement(QWidget& window, const WINDOW_PLACEMENT& placement, bool bAllowMaximized);
// The window's placement now: its normal rectangle, and maximized also while
// it is minimized or hidden from a maximized state.
WINDOW_PLACEMENT ReadWindowPlacement(const QWidget& window);
// Writes "Rect" and "Max"; false when a write failed.
bool SaveWindowPlacement(CProfile& profile, const QWidget& window);

}  // namespace orvex
