/*
 * Checks which messages reach the log file and in what form, by logging into a temporary folder
 * and comparing the whole file. The log is process-wide state: opening takes a directory,
 * LogMessage needs no handle, and lines outside the time between open and close are dropped.
 * Several tests read the file while the log is still open, so each line must be in the file by the
 * time LogMessage returns.
 */
#include "common/protocol/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace orvex {
namespace {

class LogTest : public ::testing::Test {
protected:
    // Closes the shared log even when a test stopped early; otherwise the next test would begin
    // with this one's file open.
    void TearDown() override { CloseLogFile(); }
    std::string Contents() const { return test::ReadWholeFile(m_dir.File(LOG_FILE_NAME)); }
    test::CTempDir m_dir;
};

struct LevelCase {
    uint32_t ulLevel;
    bool bWritten;
};

TEST_F(LogTest, FixedMaskDecidesWhichLevelsReachTheFile) {
    // In this table a line is written when the low hex digit is 3 or 5 and the rest is 1, 4 or 8.
    // So 0x43 passes, while 0x44 fails on the low digit and 0x23 on the high one.
    const LevelCase cases[] = {
        {0x13, true},  {0x43, true},  {0x83, true},  {0x15, true},  {0x45, true},  {0x85, true},
        {0x14, false}, {0x44, false}, {0x46, false}, {0x84, false}, {0x09, false}, {0x0A, false},
        {0x0B, false}, {0x0C, false}, {0x23, false}, {0x25, false}, {0x103, false}, {0x105, false},
        {0x204, false}, {0x206, false}, {0x05, false},
    };
    OpenLogFileIn(m_dir.Path());
    ASSERT_TRUE(IsLogOpen());
    std::string expected;
    for (const auto& c : cases) {
        LogMessage(c.ulLevel, "level %X", c.ulLevel);
        if (c.bWritten) expected += "level " + [&] {
            char buf[16];
            snprintf(buf, sizeof buf, "%X", c.ulLevel);
            return std::string(buf);
        }() + "\r\n";
    }
    EXPECT_EQ(Contents(), expected);
}

TEST_F(LogTest, SecondOpenReplacesThePreviousRun) {
    OpenLogFileIn(m_dir.Path());
    LogMessage(0x15, "first run line that is rather long");
    CloseLogFile();
    OpenLogFileIn(m_dir.Path());
    // Much shorter than the first line, so any remainder of the previous run would show behind it.
    LogMessage(0x15, "second");
    EXPECT_EQ(Contents(), "second\r\n");
}

TEST_F(LogTest, FileHeldByAnotherOpenerMeansNoLogAndNoDamage) {
    const std::string path = m_dir.File(LOG_FILE_NAME);
    const int holder = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(holder, 0);
    // flock belongs to the open file, not the process, so this lock also shuts out the logger
    // within the same test program.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    ASSERT_EQ(write(holder, "held\r\n", 6), 6);

    OpenLogFileIn(m_dir.Path());
    EXPECT_FALSE(IsLogOpen());
    LogMessage(0x13, "dropped");
    close(holder);
    // The text must survive, so opening may not empty the file before it has the lock.
    EXPECT_EQ(Contents(), "held\r\n");
}

TEST_F(LogTest, LinesBeforeOpenAndAfterCloseAreDropped) {
    LogMessage(0x13, "before");
    OpenLogFileIn(m_dir.Path());
    LogMessage(0x13, "during");
    CloseLogFile();
    LogMessage(0x13, "after");
    EXPECT_EQ(Contents(), "during\r\n");
}

TEST_F(LogTest, NonAsciiTextIsWrittenWholeInUtf8) {
    OpenLogFileIn(m_dir.Path());
    LogMessage(0x85, "CServerFramework::Share [%s] ok", "Gerät “Ünïcødé” 日本");
    EXPECT_EQ(Contents(), "CServerFramework::Share [Gerät “Ünïcødé” 日本] ok\r\n");
}

TEST_F(LogTest, OverlongLineIsCutAt259CharactersWithoutSplittingACharacter) {
    OpenLogFileIn(m_dir.Path());
    const std::string ascii(400, 'a');
    LogMessage(0x85, "%s", ascii.c_str());
    std::string wide;
    // The limit counts characters, not bytes: x and 258 two-byte letters make 259 characters in
    // 517 bytes. The leading x moves the letters to odd offsets, where a cut at an even byte count
    // would split one.
    for (int i = 0; i < 300; ++i) wide += "ü";
    LogMessage(0x85, "x%s", wide.c_str());
    std::string cutWide = "x";
    for (int i = 0; i < 258; ++i) cutWide += "ü";
    EXPECT_EQ(Contents(), std::string(259, 'a') + "\r\n" + cutWide + "\r\n");
}

TEST_F(LogTest, FallsBackToStateHomeWhenProgramFolderIsNotWritable) {
    test::CTempXdgHome home;
    EXPECT_EQ(ChooseLogDirectory(m_dir.Path(), "Orvex-Server"), m_dir.Path());
    // The folder does not exist, so the choice falls to the temporary state home, in a subfolder
    // named after the program.
    EXPECT_EQ(ChooseLogDirectory(m_dir.File("missing/folder"), "Orvex-Server"),
              home.Dir().File("state") + "/Pellmarch/Orvex-Server");
}

TEST_F(LogTest, ConcurrentWritersAndCloseNeverTearALine) {
    OpenLogFileIn(m_dir.Path());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LogMessage(0x85, "writer %d line %03d", t, i);
        });
    // Closes the log at an arbitrary moment while the writers are busy. Later lines are dropped,
    // so the check below does not count lines.
    std::thread closer([] {
        std::this_thread::yield();
        CloseLogFile();
    });
    for (auto& w : writers) w.join();
    closer.join();
    const std::string text = Contents();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        // The padded number gives each line the same 17 characters, so a torn or merged line has
        // the wrong length.
        EXPECT_EQ(end - pos, std::string("writer 0 line 000").size());
        pos = end + 2;
    }
}

}  // namespace
}  // namespace orvex
