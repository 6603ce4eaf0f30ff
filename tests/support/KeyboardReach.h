#pragma once
// Walks a window with the Tab key as a keyboard user does and finds the
// controls it never reaches, those that look the same with and without the
// focus, and those a screen reader has no name for. Header only; GUI thread; the window must have been shown.

#include <QAbstractButton>
#include <QAccessible>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvex::test {

// A tab bar is a control once there is a second page to switch to.
inline bool IsTabBarWithChoice(const QWidget* pWidget) {
    const auto* pBar = qobject_cast<const QTabBar*>(pWidget);
    return pBar && pBar->count() > 1;
}

// What a user works with: buttons, fields, lists, trees, tabs. A spin
// field's arrows are not: its field steps with Up and Down; nor is the tab
// of a single page.
inline bool IsKeyboardControl(const QWidget* pWidget) {
    if (const auto* pTool = qobject_cast<const QToolButton*>(pWidget)) return pTool->arrowType() == Qt::NoArrow;
    return qobject_cast<const QAbstractButton*>(pWidget) || qobject_cast<const QLineEdit*>(pWidget) ||
           qobject_cast<const QAbstractSpinBox*>(pWidget) || qobject_cast<const QComboBox*>(pWidget) ||
           qobject_cast<const QAbstractItemView*>(pWidget) || IsTabBarWithChoice(pWidget);
}

inline QString KeyboardControlName(const QWidget* pWidget) {
    QString strName = QString::fromLatin1(pWidget->metaObject()->className());
    if (const auto* pButton = qobject_cast<const QAbstractButton*>(pWidget); pButton && !pButton->text().isEmpty())
        return strName + QLatin1Char(' ') + pButton->text();
    if (!pWidget->objectName().isEmpty()) return strName + QLatin1Char(' ') + pWidget->objectName();
    return strName;
}

struct SKeyboardReach {
    QStringList aUnreached;   // controls Tab never gave the focus
    QStringList aFocusUnseen; // controls that drew the same with the focus as without it
    QStringList aUnnamed;     // controls a screen reader has no name for
    QStringList aVisited;     // the focus's way, in order, once round

    // "" when every control was reached and showed its focus; else what was not, for a test's message.
    std::string Faults() const {
        QStringList aFaults;
        if (!aUnreached.isEmpty()) aFaults << QStringLiteral("not reached: ") + aUnreached.join(QStringLiteral(", "));
        if (!aFocusUnseen.isEmpty()) aFaults << QStringLiteral("no visible focus: ") + aFocusUnseen.join(QStringLiteral(", "));
        if (!aUnnamed.isEmpty()) aFaults << QStringLiteral("no accessible name: ") + aUnnamed.join(QStringLiteral(", "));
        if (aFaults.isEmpty()) return {};
        return (aFaults.join(QStringLiteral("; ")) + QStringLiteral(" (Tab went ") + aVisited.join(QStringLiteral(" > ")) +
                QLatin1Char(')')).toStdString();
    }
};

// Presses Tab from the window's focus until the focus has come round, on the
// window's own visible and enabled controls (those in its other windows,
// such as menus, are not its).
inline SKeyboardReach WalkWithTab(QWidget& window) {
    SKeyboardReach reach;
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window) || !window.isActiveWindow()) {
        reach.aUnreached << QStringLiteral("(the window never became active)");
        return reach;
    }
    std::vector<QWidget*> aControls;
    for (QWidget* pWidget : window.findChildren<QWidget*>())
        if (pWidget->window() == &window && pWidget->isVisible() && pWidget->isEnabled() && IsKeyboardControl(pWidget))
            aControls.push_back(pWidget);

    // A window shown again may have no focus yet: the user's first Tab starts at its first stop.
    if (!QApplication::focusWidget() || QApplication::focusWidget()->window() != &window)
        for (QWidget* pNext = window.nextInFocusChain(); pNext && pNext != &window; pNext = pNext->nextInFocusChain())
            if ((pNext->focusPolicy() & Qt::TabFocus) && pNext->isVisible() && pNext->isEnabled()) {
                pNext->setFocus(Qt::TabFocusReason);
                break;
            }

    // No blinking: a field's text cursor shows exactly while it has the focus.
    const int nFlashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    // Each control as drawn with the focus, and just after Tab took the focus on.
    std::map<QWidget*, QImage> mapFocused;
    std::map<QWidget*, QImage> mapLeft;
    std::vector<QWidget*> aOrder;
    const size_t nPresses = aControls.size() * 2 + 4;
    for (size_t i = 0; i < nPresses; ++i) {
        QWidget* pBefore = QApplication::focusWidget();
        QTest::keyClick(pBefore ? pBefore : &window, Qt::Key_Tab);
        QApplication::processEvents();
        QWidget* pFocus = QApplication::focusWidget();
        if (pBefore && pBefore != pFocus && mapFocused.count(pBefore) && !mapLeft.count(pBefore))
            mapLeft[pBefore] = pBefore->grab().toImage();
        // The first press is the user's first: from then on the window shows where the focus is.
        if (i == 0 || !pFocus || mapFocused.count(pFocus)) continue;
        mapFocused[pFocus] = pFocus->grab().toImage();
        aOrder.push_back(pFocus);
    }
    for (QWidget* pWidget : aOrder) reach.aVisited << KeyboardControlName(pWidget);
    // Tab stops once in a group of radio buttons, on the checked one; the arrows choose within it.
    const auto radioGroup = [](QWidget* pWidget) -> const QObject* {
        auto* pRadio = qobject_cast<QRadioButton*>(pWidget);
        if (!pRadio) return nullptr;
        if (pRadio->group() && pRadio->group()->exclusive()) return pRadio->group();
        return pRadio->autoExclusive() ? pRadio->parentWidget() : nullptr;
    };
    std::set<const QObject*> aReachedGroups;
    for (const auto& [pWidget, image] : mapFocused)
        if (const QObject* pGroup = radioGroup(pWidget)) aReachedGroups.insert(pGroup);
    for (QWidget* pControl : aControls) {
        const auto it = mapFocused.find(pControl);
        if (it == mapFocused.end()) {
            const QObject* pGroup = radioGroup(pControl);
            if (!pGroup || !aReachedGroups.count(pGroup)) reach.aUnreached << KeyboardControlName(pControl);
            continue;
        }
        QAccessibleInterface* pAccess = QAccessible::queryAccessibleInterface(pControl);
        if (!pAccess || pAccess->text(QAccessible::Name).trimmed().isEmpty())
            reach.aUnnamed << KeyboardControlName(pControl);
        // With one control only the focus never moves: there is nothing to tell apart.
        const auto left = mapLeft.find(pControl);
        if (left != mapLeft.end() && left->second == it->second) reach.aFocusUnseen << KeyboardControlName(pControl);
    }
    QApplication::setCursorFlashTime(nFlashTime);
    return reach;
}

}  // namespace orvex::test
