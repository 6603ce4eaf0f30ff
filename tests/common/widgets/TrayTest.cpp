/*
 * Checks how a window and its tray icon change places: the icon appears when the window goes to
 * the tray, disappears on restore and stays when the window is only brought to the front. Where
 * there is no tray, the window is minimized instead.
 */
#include "common/widgets/Tray.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include "tests/support/QtTestApp.h"

namespace orvex::test {
namespace {

TEST(TrayTest, TipIsCutToTheTipFieldsLength) {
    EXPECT_EQ(TrayTipText("Orvex - Server"), "Orvex - Server");
    // 40 characters go in and the first 31 come back; the 14 characters above pass unchanged.
    EXPECT_EQ(TrayTipText(QString(40, 'x')), QString(31, 'x'));
}

TEST(TrayTest, TheIconIsThereExactlyWhileTheWindowIsInTheTray) {
    QtTestApp();
    QWidget window;
    QPixmap image(16, 16);
    image.fill(Qt::blue);
    QSystemTrayIcon icon(QIcon(image), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    HideToTray(window, icon);
    // Minimized and hidden together, so RestoreFromTray() has to undo both; the OR keeps the other
    // state bits.
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    window.hide();
    EXPECT_TRUE(icon.isVisible());

    EXPECT_TRUE(RestoreFromTray(window, icon));
    EXPECT_FALSE(icon.isVisible());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(RestoreFromTray(window, icon));  // no icon to take away the second time

    HideToTray(window, icon);
    window.hide();
    BringToFront(window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(icon.isVisible());  // a second start leaves the icon
}

}  // namespace
}  // namespace orvex::test

namespace orvex::test {
namespace {

TEST(TrayTest, WithoutATrayTheWindowGoesToTheTaskBarAndStaysVisible) {
    QtTestApp();
    struct Case {
        const char* pszTray;
        bool bInTray;
    };
    for (const Case& c : {Case{"1", true}, Case{"0", false}}) {
        SCOPED_TRACE(c.pszTray);
        // Read as the tray being there ("1") or not ("0"), so it is set before the call under
        // test.
        setenv("ORVEX_TEST_TRAY", c.pszTray, 1);
        QWidget window;
        QSystemTrayIcon icon;
        window.show();
        EXPECT_EQ(HideToTrayOrMinimize(window, icon), c.bInTray);
        EXPECT_EQ(icon.isVisible(), c.bInTray);
        EXPECT_EQ(window.isVisible(), !c.bInTray) << "never left invisible without a tray";
        if (!c.bInTray) {
            EXPECT_TRUE(window.isMinimized());
        }
        icon.hide();
    }
    // The variable belongs to the whole process and would otherwise stay "0" for tests that run
    // later.
    setenv("ORVEX_TEST_TRAY", "1", 1);
}

}  // namespace
}  // namespace orvex::test
