#pragma once
// A main window that hides in the notification area (tray): the two moves
// both desktop programs make. There is no animation; what stays is the order
// - the icon appears after the window is on its way to the tray, and goes
// before the window comes back.
//
// GUI thread only.

#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace orvex {

// The tray tip as the notification area's tip field keeps it: 32 units with
// the terminator, so at most 31 characters.
constexpr int TRAY_TIP_MAX_CHARS = 31;
QString TrayTipText(const QString& strTip);

// Adds the tray icon. The caller hides the window afterwards (it may first
// minimize it).
void HideToTray(QWidget& window, QSystemTrayIcon& trayIcon);
// There is a notification area to hide in. The environment variable
// ORVEX_TEST_TRAY (0 or 1), when set, decides instead (tests, whose offscreen
// desktop has none).
bool IsTrayAvailable();
// Into the tray when there is one (icon shown, window hidden); without one the
// window is minimised to the task bar, never left invisible. True: in the tray.
bool HideToTrayOrMinimize(QWidget& window, QSystemTrayIcon& trayIcon);
// Removes the tray icon, then shows the window un-minimized (a maximized
// window stays maximized), raises and activates it. Returns whether an icon
// was there to remove.
bool RestoreFromTray(QWidget& window, QSystemTrayIcon& trayIcon);
// Shows, un-minimizes, raises and activates the window, leaving the tray
// icon as it is (what a second start of the server does).
void BringToFront(QWidget& window);

}  // namespace orvex
