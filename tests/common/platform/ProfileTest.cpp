/*
 * Checks CProfile against real files in a temporary config folder: the file's place, exact text
 * and permissions, round trips of the value types, and how broken or unreadable files are treated.
 * Values are often written through one object and read back through another, or compared as raw
 * text, so that the file itself is tested and not just what an object remembers. Later tests let
 * several objects, threads and processes write one file and then look for lost or stale values.
 * ParseProfileText serves there as the judge of whether a file is whole, through its header flag
 * and its count of skipped lines.
 */
#include "common/platform/Profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform/Thread.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;

constexpr const char* kTitle = "Orvex-Server";

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary config
// home and no profile file.
class ProfileTest : public ::testing::Test {
protected:
    // Works out the expected path independently of CProfile, so that the first test can compare
    // the two.
    std::string ConfigDir() const { return m_xdg.Dir().File("config") + "/Pellmarch"; }
    std::string FilePath() const { return ConfigDir() + "/" + kTitle + ".reg"; }
    // Puts text in place without going through CProfile, as a foreign editor would. The folder is
    // created first because a test may call this before any profile write has made it. The stream
    // is a temporary, so the file is closed and complete when the function returns.
    void WriteRawFile(const std::string& text) const {
        fs::create_directories(ConfigDir());
        std::ofstream(FilePath(), std::ios::binary) << text;
    }

    test::CTempXdgHome m_xdg;
};

TEST_F(ProfileTest, LivesInTheConfigFolderAndIsCreatedByTheFirstWrite) {
    CProfile profile(kTitle);
    EXPECT_EQ(profile.FilePath(), FilePath());
    // Nothing is stored yet, so the 4540 comes from the default argument.
    EXPECT_EQ(profile.GetInt("ServerSetting", "Port", 4540), 4540u);
    EXPECT_FALSE(fs::exists(ConfigDir()));  // reads create nothing

    // The value equals the default used above and must still be stored: 4540 is 0x11BC, which
    // gives the eight digits 000011bc in the expected text.
    ASSERT_TRUE(profile.WriteInt("ServerSetting", "Port", 4540));
    EXPECT_EQ(ReadWholeFile(FilePath()),
              "Windows Registry Editor Version 5.00\n\n[ServerSetting]\n\"Port\"=dword:000011bc\n\n");
    // Only the file and its lock remain: no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ConfigDir())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Orvex-Server.reg", "Orvex-Server.reg.lock"}));
    // The mask keeps the nine read, write and execute bits; what remains must be 0600, with no
    // access for group or others.
    EXPECT_EQ(fs::status(FilePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfileTest, EveryTypeRoundTripsThroughTheFile) {
    // The cast wraps at 256, so 3139 bytes hold every byte value at least twelve times, including
    // zero, quotes and line breaks that a text format could trip over.
    std::vector<uint8_t> record(3139);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
    // Mixes a two-byte UTF-8 character with a quote, a backslash and a line break, all of which
    // would damage a quoted one-line value if they were stored as they are.
    const std::string text = "t\xC3\xA9xt \"q\" \\ \r\n end";
    {
        CProfile writer(kTitle);
        ASSERT_TRUE(writer.WriteInt("ServerSetting", "Zero", 0));
        ASSERT_TRUE(writer.WriteInt("ServerSetting", "Max", 0xFFFFFFFF));
        ASSERT_TRUE(writer.WriteString("ServerSetting", "Text", text));
        ASSERT_TRUE(writer.WriteString("ServerSetting", "EmptyText", ""));
        ASSERT_TRUE(writer.WriteBinary("ServerSetting", "Device#0", record));
        ASSERT_TRUE(writer.WriteBinary("ServerSetting", "EmptyBlock", {}));
    }
    // A second object has none of the writer's state, so what it returns must have come from the
    // file.
    const CProfile reader(kTitle);
    // The defaults passed here differ from the stored values, so a stored 0 or an empty string
    // cannot be confused with a value that was not found.
    EXPECT_EQ(reader.GetInt("ServerSetting", "Zero", 7), 0u);
    EXPECT_EQ(reader.GetInt("ServerSetting", "Max", 7), 0xFFFFFFFFu);
    EXPECT_EQ(reader.GetString("ServerSetting", "Text", "d"), text);
    EXPECT_EQ(reader.GetString("ServerSetting", "EmptyText", "d"), "");
    EXPECT_EQ(reader.GetBinary("ServerSetting", "Device#0"), record);
    const std::vector<uint8_t> def = {9};
    // The default holds one byte, so an empty result proves that an empty block was stored and
    // found. GetType confirms it below, where a missing name gives None instead.
    EXPECT_TRUE(reader.GetBinary("ServerSetting", "EmptyBlock", def).empty());
    EXPECT_EQ(reader.GetType("ServerSetting", "EmptyBlock"), ProfileType::Binary);
    EXPECT_EQ(reader.GetType("ServerSetting", "Missing"), ProfileType::None);
}

TEST_F(ProfileTest, MissingAndWrongTypeValuesGiveTheDefault) {
    CProfile profile(kTitle);
    ASSERT_TRUE(profile.WriteInt("S", "Int", 5));
    ASSERT_TRUE(profile.WriteString("S", "Str", "five"));
    ASSERT_TRUE(profile.WriteBinary("S", "Bin", std::vector<uint8_t>{5}));
    const std::vector<uint8_t> def = {0xDE, 0xAD};
    // A value of another type counts as missing and is not converted: the string "five" and the
    // one-byte block both give 77.
    for (const char* name : {"Str", "Bin", "Missing"}) EXPECT_EQ(profile.GetInt("S", name, 77), 77u) << name;
    for (const char* name : {"Int", "Bin", "Missing"})
        EXPECT_EQ(profile.GetString("S", name, "dflt"), "dflt") << name;
    for (const char* name : {"Int", "Str", "Missing"}) EXPECT_EQ(profile.GetBinary("S", name, def), def) << name;
    EXPECT_EQ(profile.GetInt("Other Section", "Int", 77), 77u);
    // Names match without regard to case, as in the registry.
    EXPECT_EQ(profile.GetInt("s", "INT", 77), 5u);
}

TEST_F(ProfileTest, OverwriteKeepsPlaceAndDeleteRemoves) {
    CProfile profile(kTitle);
    // The names are deliberately not in alphabetical order, so a profile that sorted its values
    // would fail the order check below.
    for (const char* name : {"AutoConn List Size", "Name", "Port", "AutoConnect Enabled"})
        ASSERT_TRUE(profile.WriteInt("Server#0", name, 1));
    ASSERT_TRUE(profile.WriteString("Server#0", "Name", "host"));  // type changes, place stays
    ASSERT_TRUE(profile.WriteInt("Server#1", "Port", 2));
    EXPECT_EQ(profile.GetValueNames("Server#0"),
              (std::vector<std::string>{"AutoConn List Size", "Name", "Port", "AutoConnect Enabled"}));
    EXPECT_EQ(profile.GetString("Server#0", "Name"), "host");

    ASSERT_TRUE(profile.DeleteValue("Server#0", "Port"));
    // Deleting a name that does not exist counts as success, because the wanted state is already
    // there.
    ASSERT_TRUE(profile.DeleteValue("Server#0", "Never There"));
    EXPECT_EQ(profile.GetValueNames("Server#0"),
              (std::vector<std::string>{"AutoConn List Size", "Name", "AutoConnect Enabled"}));
    EXPECT_EQ(profile.GetInt("Server#0", "Port", 99), 99u);

    ASSERT_TRUE(profile.DeleteSection("Server#0"));
    EXPECT_TRUE(profile.GetValueNames("Server#0").empty());
    EXPECT_EQ(profile.GetSectionNames(), std::vector<std::string>{"Server#1"});
    // A new object reads the file again, which shows that deleting Server#0 left its neighbour
    // intact on disk as well.
    EXPECT_EQ(CProfile(kTitle).GetInt("Server#1", "Port", 0), 2u);
}

TEST_F(ProfileTest, SectionNamesTheFileCannotHoldAreRefused) {
    CProfile profile(kTitle);
    // Section names stand in brackets on a line of their own. An empty name or one with a line
    // break does not fit that form, and in registry files a leading minus marks a key for
    // deletion.
    EXPECT_FALSE(profile.WriteInt("", "x", 1));
    EXPECT_FALSE(profile.WriteInt("two\nlines", "x", 1));
    EXPECT_FALSE(profile.WriteString("-x", "x", "y"));
    // A refused write must not leave an empty section behind.
    EXPECT_TRUE(profile.GetSectionNames().empty());
}

// Same-sized values written in quick succession: a cache that trusted a
// reused inode number or a coarse time stamp would serve a stale value.
TEST_F(ProfileTest, AnotherObjectSeesEveryWriteAtOnce) {
    CProfile writer(kTitle);
    const CProfile reader(kTitle);
    const CProfile clientProfile("Orvex-Client");
    // Both integers are written as eight hex digits, and i % 10 is one digit, so from the second
    // round on the file size gives no hint of a change. In round 5 the reader must see 5, neither
    // the 1005 written just before nor the 4 of the round before.
    for (uint32_t i = 0; i < 200; ++i) {
        // Two writes between reads, so that the file the reader cached is gone
        // and its inode number free for the newest file.
        ASSERT_TRUE(writer.WriteInt("ServerSetting", "Port", i + 1000));
        ASSERT_TRUE(writer.WriteInt("ServerSetting", "Port", i));
        ASSERT_EQ(reader.GetInt("ServerSetting", "Port", 0xFFFFFFFF), i);
        ASSERT_TRUE(writer.WriteString("ServerSetting", "Pwd", std::to_string(i % 10)));
        ASSERT_EQ(reader.GetString("ServerSetting", "Pwd"), std::to_string(i % 10));
    }
    ASSERT_TRUE(writer.DeleteValue("ServerSetting", "Port"));
    // The reader has just held a value for this name, so getting the default shows that it noticed
    // the deletion too.
    EXPECT_EQ(reader.GetInt("ServerSetting", "Port", 4540), 4540u);
    EXPECT_EQ(clientProfile.GetInt("ServerSetting", "Port", 4540), 4540u);  // separate file

    // An edit in place by someone else is seen too.
    WriteRawFile("[ServerSetting]\n\"Port\"=dword:00000001\n\"Extra\"=dword:00000002\n");
    // The raw text has no header line, and its values are read all the same.
    EXPECT_EQ(reader.GetInt("ServerSetting", "Port", 0), 1u);
    fs::remove(FilePath());
    // Once the file is gone the reader must fall back to the default and not go on serving the 1
    // it read a moment ago.
    EXPECT_EQ(reader.GetInt("ServerSetting", "Port", 0), 0u);
}

TEST_F(ProfileTest, MalformedLinesAreSkippedAndGoodValuesKept) {
    // Three lines are bad in different ways: a number without digits, free text, and a string
    // without its closing quote. Each may cost only itself, so the good line after them still
    // counts.
    WriteRawFile(
        "Windows Registry Editor Version 5.00\n\n[ServerSetting]\n"
        "\"Port\"=dword:000011bd\n"
        "\"Broken\"=dword:\n"
        "this is not a registry line\n"
        "\"Pwd\"=\"unterminated\n"
        "\"Name\"=\"kept\"\n");
    CProfile profile(kTitle);
    // 0x11BD is 4541, one more than the usual 4540, so the result can be told from that default.
    EXPECT_EQ(profile.GetInt("ServerSetting", "Port", 0), 4541u);
    EXPECT_EQ(profile.GetString("ServerSetting", "Name"), "kept");
    EXPECT_EQ(profile.GetString("ServerSetting", "Pwd", "none"), "none");
    // The write saves the values that could be read plus the new one. The bad lines vanish in the
    // process, which is why the file parses afterwards with nothing skipped.
    ASSERT_TRUE(profile.WriteInt("ServerSetting", "PwdEnable", 1));
    EXPECT_EQ(profile.GetValueNames("ServerSetting"), (std::vector<std::string>{"Port", "Name", "PwdEnable"}));
    EXPECT_EQ(ParseProfileText(ReadWholeFile(FilePath())).nSkippedLines, 0u);
}

TEST_F(ProfileTest, AFileThatCannotBeReadIsNeverOverwritten) {
    WriteRawFile("[ServerSetting]\n\"Port\"=dword:000011bd\n");
    // One byte over the limit is enough to make the profile refuse the file, although the valid
    // line at its start is still there.
    fs::resize_file(FilePath(), CProfile::kMaxFileBytes + 1);  // sparse, so cheap
    CProfile profile(kTitle);
    EXPECT_EQ(profile.GetInt("ServerSetting", "Port", 4540), 4540u);
    // If the write went ahead, it would replace content it had never read with a file holding just
    // this one value. The unchanged size below shows that the file was left alone.
    EXPECT_FALSE(profile.WriteInt("ServerSetting", "Port", 1));
    EXPECT_EQ(fs::file_size(FilePath()), CProfile::kMaxFileBytes + 1);
}

TEST_F(ProfileTest, ThreadsWritingThroughSeveralObjectsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kValues = 25;
    // Threads 1 and 3 use one object, threads 0 and 2 the other. That tests both the locking
    // inside an object and the locking between objects that share a file.
    CProfile shared(kTitle);
    CProfile own(kTitle);
    {
        // The inner scope makes the CThread destructors wait for the writers before the result is
        // read.
        CThread threads[kThreads];
        for (int t = 0; t < kThreads; ++t)
            threads[t].Start([&, t] {
                CProfile& profile = t % 2 ? shared : own;
                for (int v = 0; v < kValues; ++v) {
                    const std::string name = "T" + std::to_string(t) + "-" + std::to_string(v);
                    // Results are not checked here, because a lost write shows in the final count
                    // of 4 * 25 = 100 names. The numbers differ per thread, for example 3024 for
                    // T3-24, so mixed-up values show as well.
                    profile.WriteInt("Shared", name, static_cast<uint32_t>(t * 1000 + v));
                    profile.GetInt("Shared", "T0-0", 0);
                }
            });
    }
    const CProfile reader(kTitle);
    EXPECT_EQ(reader.GetValueNames("Shared").size(), size_t{kThreads * kValues});
    for (int t = 0; t < kThreads; ++t)
        for (int v = 0; v < kValues; ++v)
            EXPECT_EQ(reader.GetInt("Shared", "T" + std::to_string(t) + "-" + std::to_string(v), 0xFFFFFFFF),
                      static_cast<uint32_t>(t * 1000 + v));
}

// Processes that write one profile at the same time keep each other's values,
// and a reader only ever finds a complete file.
TEST_F(ProfileTest, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kProcesses = 6;
    constexpr int kValues = 50;
    const auto name = [](int p, int v) { return "P" + std::to_string(p) + "-V" + std::to_string(v); };
    test::CChildProcesses children;
    for (int p = 0; p < kProcesses; ++p) {
        ASSERT_TRUE(children.Spawn([&](int nIndex) {
            CProfile profile(kTitle);
            // A failed expectation inside a child would not reach the parent's test result, so
            // failures are counted and reported through the exit status.
            int nFailed = 0;
            for (int v = 0; v < kValues; ++v) {
                // Odd numbers are stored as strings and even ones as integers, so both kinds of
                // write compete for the file.
                const bool bOk = v % 2 ? profile.WriteString("Shared", name(nIndex, v), name(nIndex, v))
                                       : profile.WriteInt("Shared", name(nIndex, v),
                                                          static_cast<uint32_t>(nIndex * 1000 + v));
                if (!bOk) ++nFailed;
            }
            return nFailed == 0 ? 0 : 1;
        }));
    }
    children.Release();

    size_t nLastCount = 0;
    int nSnapshots = 0;
    bool bEnded = false;
    while (!bEnded) {
        // The question comes before the read, so the pass that ends the loop sees the final file.
        // Asked after the read, the last writes could go unexamined.
        bEnded = children.AllEnded();  // one last look after everyone ended
        const std::string text = ReadWholeFile(FilePath());
        if (text.empty()) continue;  // not created yet
        const ProfileParseResult parsed = ParseProfileText(text);
        ASSERT_TRUE(parsed.bHeader);
        ASSERT_EQ(parsed.nSkippedLines, 0u);
        // Each section ends with a blank line, so a file cut off at the end of a value line would
        // have just one newline here and be caught, though it parses without skipped lines.
        ASSERT_EQ(text.substr(text.size() - 2), "\n\n");
        const ProfileSection* section = parsed.doc.FindSection("Shared");
        ASSERT_NE(section, nullptr);
        // A drop would mean that a process saved a copy it had read before another's write, and so
        // undid that write.
        ASSERT_GE(section->aValues.size(), nLastCount);  // values are only ever added
        nLastCount = section->aValues.size();
        ++nSnapshots;
    }
    for (int status : children.WaitAll()) EXPECT_EQ(status, 0);
    // Guards against a loop that passed without ever having seen a file.
    EXPECT_GT(nSnapshots, 0);

    const CProfile profile(kTitle);
    EXPECT_EQ(profile.GetValueNames("Shared").size(), size_t{kProcesses * kValues});
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            if (v % 2)
                EXPECT_EQ(profile.GetString("Shared", name(p, v)), name(p, v));
            else
                EXPECT_EQ(profile.GetInt("Shared", name(p, v), 0xFFFFFFFF), static_cast<uint32_t>(p * 1000 + v));
        }
    }
}

}  // namespace
}  // namespace orvex
