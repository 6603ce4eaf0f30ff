#include "common/widgets/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdio>

#include "common/platform/Profile.h"

namespace orvex {

namespace {

int ReadNumberAt(std::string_view strText, size_t nPosition) {
    // A text cut short still parses: the numbers it lacks become 0.
    if (nPosition >= strText.size()) return 0;
    size_t i = nPosition;
    while (i < strText.size() && (strText[i] == ' ' || strText[i] == '\t')) ++i;
    bool bNegative = false;
    if (i < strText.size() && (strText[i] == '-' || strText[i] == '+')) bNegative = strText[i++] == '-';
    long long llValue = 0;
    for (; i < strText.size() && strText[i] >= '0' && strText[i] <= '9'; ++i) {
        llValue = llValue * 10 + (strText[i] - '0');
        // Clamping after each digit keeps the next multiplication far inside long long, and the
        // negated limit still fits an int.
        if (llValue > 0x7FFFFFFF) llValue = 0x7FFFFFFF;  // a stored value is no reason to overflow
    }
    return static_cast<int>(bNegative ? -llValue : llValue);
}

// Whether any part of the rectangle is on a screen's usable area.
bool IsOnAScreen(const QRect& rcWindow) {
    for (const QScreen* pScreen : QGuiApplication::screens())
        if (pScreen->availableGeometry().intersects(rcWindow)) return true;
    return false;
}

// The stored rectangle as it can be used: itself when it is on a screen
// (bKeepPosition), else a size for the window system to place.
QRect UsablePlacement(const QRect& rcStored, bool& bKeepPosition) {
    bKeepPosition = false;
    // A rectangle without area (an unreadable or damaged entry) would leave
    // the window too small to be seen: the default size.
    if (rcStored.width() <= 0 || rcStored.height() <= 0)
        return QRect(rcStored.topLeft(), QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT));
    if (IsOnAScreen(rcStored)) {
        bKeepPosition = true;
        return rcStored;
    }
    // On no screen any more (one was unplugged): its size, no larger than the
    // screen, where the window system puts it.
    QSize size = rcStored.size();
    if (const QScreen* pScreen = QGuiApplication::primaryScreen())
        size = size.boundedTo(pScreen->availableGeometry().size());
    return QRect(rcStored.topLeft(), size);
}

}  // namespace

// Right and bottom are computed because QRect::right() is left + width - 1: for left 100 and width
// 600 it gives 699, while the stored value is 700.
std::string FormatPlacementRect(const QRect& rcNormal) {
    char szText[64];
    std::snprintf(szText, sizeof(szText), "%04d %04d %04d %04d", rcNormal.left(), rcNormal.top(),
                  rcNormal.left() + rcNormal.width(), rcNormal.top() + rcNormal.height());
    return szText;
}

bool ParsePlacementRect(std::string_view strText, QRect& rcNormal) {
    if (strText.empty()) return false;
    const int nLeft = ReadNumberAt(strText, 0);
    const int nTop = ReadNumberAt(strText, 5);
    const int nRight = ReadNumberAt(strText, 10);
    const int nBottom = ReadNumberAt(strText, 15);
    // With 100, 50, 700 and 450 the size is 700 - 100 = 600 by 450 - 50 = 400. On an empty text
    // rcNormal is left untouched.
    rcNormal = QRect(QPoint(nLeft, nTop), QSize(nRight - nLeft, nBottom - nTop));
    return true;
}

WINDOW_PLACEMENT LoadWindowPlacement(const CProfile& profile, const QWidget& window) {
    WINDOW_PLACEMENT placement;
    const std::string strRect = profile.GetString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT);
    if (ParsePlacementRect(strRect, placement.rcNormal)) {
        placement.bStoredRect = true;
    } else {
        // While the window is maximized, geometry() is the maximized area, so the position comes
        // from the normal rectangle.
        const QRect rcNow = window.isMaximized() ? window.normalGeometry() : window.geometry();
        placement.rcNormal = QRect(rcNow.topLeft(), QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT));
    }
    placement.bMaximized = profile.GetInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, 0) != 0;
    return placement;
}

void ApplyWindowPlacement(QWidget& window, const WINDOW_PLACEMENT& placement, bool bAllowMaximized) {
    // Without a stored rectangle the position stays the window system's choice.
    bool bKeepPosition = false;
    const QRect rcNormal = placement.bStoredRect ? UsablePlacement(placement.rcNormal, bKeepPosition) : placement.rcNormal;
    if (bKeepPosition)
        window.setGeometry(rcNormal);
    else
        window.resize(rcNormal.size());
    Qt::WindowStates states = window.windowState() & ~Qt::WindowMaximized;
    if (bAllowMaximized && placement.bMaximized) states |= Qt::WindowMaximized;
    window.setWindowState(states);
}

WINDOW_PLACEMENT ReadWindowPlacement(const QWidget& window) {
    WINDOW_PLACEMENT placement;
    // Qt keeps the maximized flag beside the minimized one, as a restore-to-maximized does.
    placement.bMaximized = (window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
    const QRect rcNormal = window.normalGeometry();
    // Full screen counts as maximized here, so its large rectangle is not taken for the normal
    // one. If Qt has no valid normal rectangle, the current geometry stands in.
    placement.rcNormal = placement.bMaximized && rcNormal.isValid() ? rcNormal : window.geometry();
    placement.bStoredRect = true;
    return placement;
}

bool SaveWindowPlacement(CProfile& profile, const QWidget& window) {
    const WINDOW_PLACEMENT placement = ReadWindowPlacement(window);
    const bool bRect =
        profile.WriteString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT, FormatPlacementRect(placement.rcNormal));
    // Written even when the rectangle failed, since both results are collected before they are
    // combined.
    const bool bMax = profile.WriteInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, placement.bMaximized ? 1 : 0);
    return bRect && bMax;
}

}  // namespace orvex
