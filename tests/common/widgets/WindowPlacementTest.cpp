#include "common/widgets/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "common/platform/Profile.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

TEST(WindowPlacementTest, RectTextHoldsLeftTopRightBottomInFourDigits) {
    // Right is left plus width, 100 + 600 = 700, and bottom 50 + 400 = 450. QRect::right() would
    // give 699, one less.
    EXPECT_EQ(FormatPlacementRect(QRect(100, 50, 600, 400)), "0100 0050 0700 0450");
    // The minus sign takes one of the four places: -8 becomes -008, and -8 + 1936 = 1928.
    EXPECT_EQ(FormatPlacementRect(QRect(-8, -8, 1936, 1056)), "-008 -008 1928 1048");
}

TEST(WindowPlacementTest, RectTextIsReadAtItsFourPositions) {
    struct CASE {
        const char* pszText;
        QRect rcExpected;
    };
    // Fields start at columns 0, 5, 10 and 15 and may be padded with blanks. In the fourth case
    // right and bottom read as 0, so the width is 0 - 100 = -100; parsing still succeeds, and only
    // empty text is refused.
    const CASE aCases[] = {
        {"0100 0050 0700 0450", QRect(100, 50, 600, 400)},
        {"-008 -008 1928 1048", QRect(-8, -8, 1936, 1056)},
        {"  12   34  512  334", QRect(12, 34, 500, 300)},
        {"0100 0050", QRect(100, 50, -100, -50)},  // what is missing reads as 0
        {"abcd efgh ijkl mnop", QRect(0, 0, 0, 0)},
    };
    for (const CASE& c : aCases) {
        QRect rc;
        ASSERT_TRUE(ParsePlacementRect(c.pszText, rc)) << c.pszText;
        EXPECT_EQ(rc, c.rcExpected) << c.pszText;
    }
    QRect rc;
    EXPECT_FALSE(ParsePlacementRect("", rc));
}

class WindowPlacementWindowTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    CTempXdgHome m_xdg;
    // Must stay below m_xdg: members are built in this order, so the temporary home is in place
    // before the profile is opened.
    CProfile m_profile{"Orvex-Test"};
};

TEST_F(WindowPlacementWindowTest, StoredRectangleComesBackExactly) {
    m_profile.WriteString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT, "0100 0050 0700 0450");
    QWidget window;
    ApplyWindowPlacement(window, LoadWindowPlacement(m_profile, window), true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.geometry(), QRect(100, 50, 600, 400));
    EXPECT_FALSE(window.isMaximized());

    window.setGeometry(QRect(30, 40, 700, 500));
    ASSERT_TRUE(SaveWindowPlacement(m_profile, window));
    EXPECT_EQ(m_profile.GetString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT), "0030 0040 0730 0540");
    // The fallback 7 tells a stored 0 from a value that was never written.
    EXPECT_EQ(m_profile.GetInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, 7), 0u);
}

TEST_F(WindowPlacementWindowTest, WithoutStoredRectangleTheWindowGetsTheDefaultSize) {
    QWidget window;
    const WINDOW_PLACEMENT placement = LoadWindowPlacement(m_profile, window);
    EXPECT_FALSE(placement.bStoredRect);
    ApplyWindowPlacement(window, placement, true);
    EXPECT_EQ(window.size(), QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT));
}

TEST_F(WindowPlacementWindowTest, AStoredRectangleNobodyCouldSeeGivesAWindowOnTheScreen) {
    const QRect rcScreen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* pszRect;
        QSize size;  // what the window gets; it is on the screen whatever the text said
    };
    const Case aCases[] = {
        {"5000 5000 5600 5400", QSize(600, 400)},  // its screen is gone: same size, placed anew
        {"-900 0050 -300 0450", QSize(600, 400)},
        {"0100 0050 0100 0050", QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT)},  // no area
        {"garbage", QSize(DEFAULT_WINDOW_WIDTH, DEFAULT_WINDOW_HEIGHT)},
        {"9000 9000 9900 9900", QSize(900, 900).boundedTo(rcScreen.size())},  // no larger than the screen
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszRect);
        m_profile.WriteString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT, c.pszRect);
        QWidget window;
        ApplyWindowPlacement(window, LoadWindowPlacement(m_profile, window), true);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(window.size(), c.size);
        EXPECT_TRUE(rcScreen.intersects(window.geometry())) << window.geometry().x() << "," << window.geometry().y();
    }
}

TEST_F(WindowPlacementWindowTest, MaximizedWindowKeepsItsNormalRectangleAndComesBackMaximizedWhereAllowed) {
    {
        QWidget window;
        // Set before maximizing, because this normal rectangle, not the maximized one, is what
        // must be saved.
        window.setGeometry(QRect(100, 50, 600, 400));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.showMaximized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }));
        window.hide();  // as in the tray: still maximized underneath
        ASSERT_TRUE(SaveWindowPlacement(m_profile, window));
    }
    EXPECT_EQ(m_profile.GetString(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_RECT), "0100 0050 0700 0450");
    EXPECT_EQ(m_profile.GetInt(PROFILE_SECTION_WINDOW_POS, PROFILE_VALUE_WINDOW_MAX, 0), 1u);

    QWidget server;
    ApplyWindowPlacement(server, LoadWindowPlacement(m_profile, server), true);
    EXPECT_TRUE(server.windowState() & Qt::WindowMaximized);
    QWidget client;
    // With false as the last argument the stored flag is ignored, but the stored rectangle still
    // applies.
    ApplyWindowPlacement(client, LoadWindowPlacement(m_profile, client), false);
    EXPECT_FALSE(client.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(client.geometry(), QRect(100, 50, 600, 400));
}

}  // namespace
}  // namespace orvex::test
