/*
 * Checks how the help document is found from the program's path and which viewer then shows it.
 * HelpFilePath derives the name, DocumentToOpen picks the first existing candidate, and Launch
 * hands that to hh when it is on PATH, else to the desktop's handler, else to the built-in viewer.
 * The viewer tests swap PATH for a folder of fake viewers, which append a line to a shared file at
 * each start, so the tests can tell who was started and how often. The moc file included at the
 * end is needed because a QObject class is declared in this source file.
 */
#include "common/widgets/HelpLauncher.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/platform/DataFolder.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// Only the last dash of the file name counts: Orvex-Server-beta loses just "-beta" and becomes
// Orvex-Server.chm. A name without a dash gives an empty path, even if a folder above it has one.
TEST(HelpLauncherTest, HelpFileIsTheProgramNameUpToItsLastDashWithChm) {
    struct CASE {
        const char* pszProgram;
        const char* pszHelp;
    };
    const CASE aCases[] = {
        {"/opt/orvex/Orvex-Server", "/opt/orvex/Orvex.chm"},
        {"/opt/orvex/Orvex-Server-beta", "/opt/orvex/Orvex-Server.chm"},
        {"/opt/my-apps/Orvex-Server", "/opt/my-apps/Orvex.chm"},
        {"/opt/my-apps/OrvexServer", ""},  // the folder's dash is not the program's
        {"/opt/orvex/OrvexServer", ""},
        {"", ""},
    };
    for (const CASE& c : aCases)
        EXPECT_EQ(CHelpLauncher::HelpFilePath(c.pszProgram), QString::fromLatin1(c.pszHelp)) << c.pszProgram;
}

TEST(HelpLauncherTest, TheDocumentBesideTheProgramComesBeforeTheInstalledOnes) {
    // Which files exist, in the order the launcher tries them: beside the
    // program .chm then .chm.html, then both in the installed data folder.
    struct {
        const char* pszWhat;
        bool abExist[4];
        int nExpected;  // index into the candidates; 0 also when none exists
    } const kCases[] = {
        {"compiled beside", {true, true, true, true}, 0},
        {"html beside", {false, true, true, true}, 1},
        {"installed compiled", {false, false, true, true}, 2},
        {"installed html", {false, false, false, true}, 3},
        {"none: the compiled name beside", {false, false, false, false}, 0},
    };
    for (const auto& c : kCases) {
        CTempDir dir;
        const std::string strBin = dir.File("bin");
        // This path already ends in a slash, which is why the file names below are appended to it
        // directly, unlike those in strBin.
        const std::string strData = InstalledDataFolder(strBin);
        std::filesystem::create_directories(strBin);
        std::filesystem::create_directories(strData);
        // The order has to match abExist and nExpected, which are both indices into this array.
        const std::string astrFiles[4] = {strBin + "/Orvex.chm", strBin + "/Orvex.chm.html", strData + "Orvex.chm",
                                          strData + "Orvex.chm.html"};
        for (int i = 0; i < 4; ++i)
            if (c.abExist[i]) std::ofstream(astrFiles[i]) << "<html></html>";
        // The program file itself is never created, as only its path matters.
        const QString strHelp = CHelpLauncher::HelpFilePath(QString::fromStdString(strBin + "/Orvex-Server"));
        EXPECT_EQ(CHelpLauncher::DocumentToOpen(strHelp).toStdString(), astrFiles[c.nExpected]) << c.pszWhat;
    }
}

// The desktop's handler of local files, as a test installs it.
class CFileUrlHandler : public QObject {
    Q_OBJECT
public:
    QList<QUrl> m_aOpened;
public slots:
    // Called by its name through Qt's meta-object system, so it must remain a slot and keep the
    // spelling passed to setUrlHandler.
    void Open(const QUrl& url) { m_aOpened << url; }
};

// A folder on PATH holding fake viewers that note each start and then wait to be ended.
class HelpLauncherViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtTestApp();
        // getenv returns null when PATH is unset, and a std::string must not be built from null.
        const char* pszPath = std::getenv("PATH");
        m_strSavedPath = pszPath ? pszPath : "";
        // PATH is replaced, not extended, so a real hh or xdg-open on the machine cannot be found
        // and started.
        setenv("PATH", m_bin.Path().c_str(), 1);
        std::filesystem::create_directories(m_program.Path());
        std::ofstream(m_program.File("Orvex.chm.html")) << "<html></html>";
    }
    void TearDown() override { setenv("PATH", m_strSavedPath.c_str(), 1); }

    void AddViewer(const std::string& strName) {
        const std::string strFile = m_bin.File(strName);
        // The script sets its own PATH because the inherited one holds only the fake viewers, not
        // sleep. With exec, sleep takes over the shell's process, so ending the process that was
        // started ends the viewer and leaves no child behind.
        std::ofstream(strFile) << "#!/bin/sh\necho \"" << strName << " $1\" >> '" << m_bin.File("starts")
                               << "'\nPATH=/usr/bin:/bin exec sleep 30\n";
        std::filesystem::permissions(strFile, std::filesystem::perms::owner_all);
    }
    // One line for each start, the viewer's name and its first argument; empty as long as none was
    // started.
    std::string Starts() { return ReadWholeFile(m_bin.File("starts")); }
    QString Program() const { return QString::fromStdString(m_program.File("Orvex-Server")); }

    CTempDir m_bin;
    CTempDir m_program;
    std::string m_strSavedPath;
};

TEST_F(HelpLauncherViewerTest, HhIsStartedOnceWhileItRunsAndEndedWithTheLauncher) {
    AddViewer("hh");
    AddViewer("xdg-open");
    {
        CHelpLauncher help;
        ASSERT_TRUE(help.Launch(Program()));
        // The process starts on its own time, so the test waits up to 5 seconds for the script's
        // line while events are served.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Starts().empty(); }, 5000));
        EXPECT_TRUE(help.Launch(Program()));
        EXPECT_TRUE(help.IsViewerRunning());
        // Gives a wrongly started second viewer the time to write its line before the count is
        // checked.
        QTest::qWait(100);
        EXPECT_EQ(Starts(), "hh " + m_program.File("Orvex.chm.html") + "\n");
    }
    // The launcher's end ended the viewer; the next one starts anew.
    CHelpLauncher help;
    ASSERT_TRUE(help.Launch(Program()));
    // True once something follows the first line. The line left by the first launcher has its
    // newline at the end, so the size equals 1 + find and the test is false until a second start
    // is noted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Starts().size() > 1 + Starts().find('\n'); }, 5000));
}

TEST_F(HelpLauncherViewerTest, WithoutHhTheDesktopsHandlerOpensTheDocumentAndACompiledOneIsPreferred) {
    // The desktop's handler as QDesktopServices reaches it (the offscreen platform has none of its own).
    CFileUrlHandler handler;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &handler, "Open");
    AddViewer("xdg-open");  // reached through QDesktopServices only, never started by name
    // The page from SetUp is there too, so both documents exist and the compiled one has to win.
    std::ofstream(m_program.File("Orvex.chm")) << "ITSF";
    CHelpLauncher help;
    const bool bLaunched = help.Launch(Program());
    // The registration is process-wide and points at the local handler, so it is taken back before
    // that object goes.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(bLaunched);
    EXPECT_EQ(handler.m_aOpened, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(m_program.File("Orvex.chm")))});
    EXPECT_EQ(help.BuiltInViewer(), nullptr);
    QTest::qWait(100);
    EXPECT_EQ(Starts(), "");
}

TEST_F(HelpLauncherViewerTest, WithoutAViewerTheDocumentOpensInTheBuiltInViewer) {
    CHelpLauncher help;
    // Replaces the empty page from SetUp with one whose text can be looked for in the viewer.
    std::ofstream(m_program.File("Orvex.chm.html")) << "<html><body><h1>Orvex help</h1></body></html>";
    ASSERT_TRUE(help.Launch(Program()));
    ASSERT_NE(help.BuiltInViewer(), nullptr);
    EXPECT_TRUE(help.IsViewerRunning());
    EXPECT_EQ(help.BuiltInViewer()->source(), QUrl::fromLocalFile(m_program.File("Orvex.chm.html").c_str()));
    EXPECT_TRUE(help.BuiltInViewer()->toPlainText().contains("Orvex help"));
    help.Terminate();
    EXPECT_FALSE(help.IsViewerRunning());
    // Without the document there is nothing to show.
    std::filesystem::remove(m_program.File("Orvex.chm.html"));
    EXPECT_FALSE(help.Launch(Program()));
    EXPECT_TRUE(Starts().empty());
}

TEST_F(HelpLauncherViewerTest, NoDashIsAFailure) {
    CHelpLauncher help;
    // With a viewer and a document both in place, only the missing dash can make the launch fail.
    AddViewer("hh");
    EXPECT_FALSE(help.Launch(QString::fromStdString(m_program.File("OrvexServer"))));
    EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace orvex::test

#include "HelpLauncherTest.moc"
