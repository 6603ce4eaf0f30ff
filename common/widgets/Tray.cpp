/*
 * Moves a main window into the notification area and back, and falls back to the task bar when
 * that area is missing. Leaving the tray ends in the same steps that bring any window forward.
 */
#include "common/widgets/Tray.h"

#include <QSystemTrayIcon>
#include <QWidget>

namespace orvex {

QString TrayTipText(const QString& strTip) { return strTip.left(TRAY_TIP_MAX_CHARS); }

void HideToTray(QWidget&, QSystemTrayIcon& trayIcon) { trayIcon.show(); }

bool IsTrayAvailable() {
    const QByteArray value = qgetenv("ORVEX_TEST_TRAY");
    // Every non-empty value except exactly "0" counts as available; an empty one leaves the
    // question to Qt.
    if (!value.isEmpty()) return value != "0";
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool HideToTrayOrMinimize(QWidget& window, QSystemTrayIcon& trayIcon) {
    if (IsTrayAvailable()) {
        HideToTray(window, trayIcon);
        window.hide();
        return true;
    }
    window.showMinimized();
    return false;
}

void BringToFront(QWidget& window) {
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

bool RestoreFromTray(QWidget& window, QSystemTrayIcon& trayIcon) {
    // Read before hide(), after which it would be false.
    const bool bRemoved = trayIcon.isVisible();
    trayIcon.hide();
    BringToFront(window);
    return bRemoved;
}

}  // namespace orvex
