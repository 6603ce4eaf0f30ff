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
