/*
 * Checks that logon autostart entries are written, replaced and removed as desktop files in two
 * places: a per-user folder below a temporary configuration home, and a machine folder reached
 * through a key object. The tests call the registering functions, then list the folder and compare
 * file names and contents. The per-user functions also report through a result and printed text,
 * which is captured and compared, while setting and deleting a machine value is judged by the
 * files alone. Temporary folders come from the fixtures, so entries do not carry over from one
 * test to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/desktop/StartAtLogon.h"
#include "common/platform/ProgramPath.h"
#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/opt/Orvex Apps/bin/Orvex-Server";

// Both arguments go in unchanged, so the caller has to supply the quotes and the /Hide argument of
// the Exec line. Comparisons with this text are exact, including key order and the last newline.
std::string Entry(const std::string& strName, const std::string& strExec) {
    return "[Desktop Entry]\nType=Application\nName=" + strName + "\nExec=" + strExec + "\nTerminal=false\n";
}

// A missing folder gives the same empty list as an empty one, so an emptiness check holds in both
// cases. The names are sorted because directory iteration has no fixed order.
std::vector<std::string> FilesIn(const std::string& strFolder) {
    std::vector<std::string> aNames;
    if (!fs::is_directory(strFolder)) return aNames;
    for (const auto& entry : fs::directory_iterator(strFolder)) aNames.push_back(entry.path().filename().string());
    std::sort(aNames.begin(), aNames.end());
    return aNames;
}

class StartAtLogonTest : public ::testing::Test {
protected:
    // Built by hand rather than asked from the code under test. The register test compares it with
    // GetUserAutostartFolder, which ties the two together for the other tests.
    std::string UserFolder() const { return m_xdg.Dir().File("config") + "/autostart"; }
    std::string TaskFile(const std::string& strName) const { return UserFolder() + "/" + strName + ".desktop"; }

    CTempXdgHome m_xdg;
};

TEST_F(StartAtLogonTest, TheTaskRoadIsTaken) {
    EXPECT_GE(GetOsMajorVersion(), 6u);
}

TEST_F(StartAtLogonTest, RegisterWritesTheUserEntryAndPrintsSuccess) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(RegisterLogonTask("Orvex Server", kProgram));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n Success! Task successfully registered. ");
    EXPECT_EQ(GetUserAutostartFolder(), UserFolder());
    // The program path holds a space, so it must stand in quotes, with /Hide outside them as a
    // separate argument.
    EXPECT_EQ(ReadWholeFile(TaskFile("Orvex Server")),
              Entry("Orvex Server", "\"/opt/Orvex Apps/bin/Orvex-Server\" /Hide"));
}

TEST_F(StartAtLogonTest, WithoutAPathTheRunningProgramIsRegistered) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(RegisterLogonTask("Orvex Client"));
    ::testing::internal::GetCapturedStdout();
    const std::string strProgram = GetProgramFilePath();
    ASSERT_FALSE(strProgram.empty());
    // Searching from newline to newline matches the whole Exec line, so extra arguments or a
    // longer path would not pass.
    EXPECT_NE(ReadWholeFile(TaskFile("Orvex Client")).find("\nExec=\"" + strProgram + "\" /Hide\n"), std::string::npos);
}

TEST_F(StartAtLogonTest, RegisteringTwiceLeavesOneTaskAndRemoveDeletesIt) {
    ::testing::internal::CaptureStdout();
    // The first path differs from the second, so the search for kProgram below shows that the
    // later registration replaced the entry's contents.
    ASSERT_TRUE(RegisterLogonTask("Orvex Server", "/old/Orvex-Server"));
    ASSERT_TRUE(RegisterLogonTask("Orvex Server", kProgram));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesIn(UserFolder()), std::vector<std::string>{"Orvex Server.desktop"});
    EXPECT_NE(ReadWholeFile(TaskFile("Orvex Server")).find(kProgram), std::string::npos);

    ::testing::internal::CaptureStdout();
    RemoveLogonTask("Orvex Server");
    RemoveLogonTask("Orvex Server");  // already gone: silent
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(FilesIn(UserFolder()).empty());
}

TEST_F(StartAtLogonTest, APathAnEntryCannotHoldLeavesNoTask) {
    ::testing::internal::CaptureStdout();
    // A valid task must be in place first. Without it, the empty folder at the end would say
    // nothing about the old task being deleted.
    ASSERT_TRUE(RegisterLogonTask("Orvex Server", kProgram));
    ::testing::internal::GetCapturedStdout();

    ::testing::internal::CaptureStdout();
    // The newline would end the Exec line and let the rest of the path be read as a second Exec
    // key, so the call must fail as a whole.
    EXPECT_FALSE(RegisterLogonTask("Orvex Server", "/opt/x\nExec=/bin/sh -c evil"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nCannot set path of executable: 16");
    // The old task was deleted before the new one could be made.
    EXPECT_TRUE(FilesIn(UserFolder()).empty());
}

TEST_F(StartAtLogonTest, NamesThatWouldLeaveTheFolderAreRefused) {
    ::testing::internal::CaptureStdout();
    // Appended to the folder, this name would put the file one level up in the configuration
    // folder, and a/b would put it in a subfolder.
    EXPECT_FALSE(RegisterLogonTask("../escaped", kProgram));
    EXPECT_FALSE(RegisterLogonTask("a/b", kProgram));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nError saving the Task : 16\nError saving the Task : 16");
    // The autostart folder itself is expected to exist even though both names were refused, with
    // nothing beside it.
    EXPECT_TRUE(FilesIn(m_xdg.Dir().File("config")) == std::vector<std::string>{"autostart"});
    EXPECT_TRUE(FilesIn(UserFolder()).empty());
}

TEST_F(StartAtLogonTest, AFolderThatCannotBeMadeIsReported) {
    // The configuration "folder" is a file, so no autostart folder can exist in it.
    const std::string strFile = m_xdg.Dir().File("not-a-folder");
    std::ofstream(strFile) << "x";
    // Set after the fixture is built, so this is the value in force when the call looks for its
    // folder.
    setenv("XDG_CONFIG_HOME", strFile.c_str(), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(RegisterLogonTask("Orvex Server", kProgram));
    // Searching backwards from position 0 is a starts-with test. The rest of the message is left
    // open.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Cannot get Root Folder pointer: ", 0), 0u);
}

class RunKeyTest : public ::testing::Test {
protected:
    std::string ValueFile(const std::string& strName) const { return m_machine.File(strName + ".desktop"); }

    // Stands in for the machine-wide folder, so these tests need no right to write below /etc.
    CTempDir m_machine;
};

TEST_F(RunKeyTest, SetAndDeleteTheMachineWideValue) {
    CRunKey key;
    ASSERT_TRUE(key.Open(m_machine.Path()));
    SetRunValue(key, "talvyn-server", kProgram);
    EXPECT_EQ(ReadWholeFile(ValueFile("talvyn-server")),
              Entry("talvyn-server", "\"/opt/Orvex Apps/bin/Orvex-Server\" /Hide"));
    EXPECT_EQ(FilesIn(m_machine.Path()), std::vector<std::string>{"talvyn-server.desktop"});
    DeleteRunValue(key, "talvyn-server");
    EXPECT_TRUE(FilesIn(m_machine.Path()).empty());
}

TEST_F(RunKeyTest, TheEnvironmentNamesTheMachineFolder) {
    setenv(kMachineAutostartEnvironment, m_machine.Path().c_str(), 1);
    EXPECT_EQ(GetMachineAutostartFolder(), m_machine.Path());
    CRunKey key;
    // Without an argument the key opens the machine folder, which at this point comes from the
    // environment variable.
    EXPECT_TRUE(key.Open());
    EXPECT_EQ(key.Folder(), m_machine.Path());
    // Has to be cleared before the default can be checked, and it also keeps the setting from
    // reaching later tests in this process.
    unsetenv(kMachineAutostartEnvironment);
    EXPECT_EQ(GetMachineAutostartFolder(), "/etc/xdg/autostart");
}

TEST_F(RunKeyTest, AKeyThatDoesNotOpenWritesNothing) {
    CRunKey key;
    EXPECT_FALSE(key.Open(m_machine.File("missing")));
    EXPECT_FALSE(key.IsOpen());
    SetRunValue(key, "talvyn-server", kProgram);
    DeleteRunValue(key, "talvyn-server");
    // An empty listing also shows that the failed Open did not create the missing folder.
    EXPECT_TRUE(FilesIn(m_machine.Path()).empty());

    // Root is not held back by permission bits, so Open would succeed there and the check would
    // fail.
    if (geteuid() != 0) {
        // Without the right to write there, as without administrator rights.
        const std::string strLocked = m_machine.File("locked");
        fs::create_directory(strLocked);
        // Leaves reading and searching allowed but not writing, so Open has to test for write
        // access and not just for existence.
        chmod(strLocked.c_str(), 0500);
        EXPECT_FALSE(key.Open(strLocked));
        chmod(strLocked.c_str(), 0700);
    }
}

TEST_F(RunKeyTest, ValuesAnEntryCannotHoldAreNotWritten) {
    CRunKey key;
    ASSERT_TRUE(key.Open(m_machine.Path()));
    // The newline would start a new group header inside the entry. No result is looked at here, so
    // the refusal shows only in the empty folder.
    SetRunValue(key, "talvyn-server", "/opt/x\n[Desktop Entry]");
    SetRunValue(key, "../talvyn-server", kProgram);
    EXPECT_TRUE(FilesIn(m_machine.Path()).empty());
}

}  // namespace
}  // namespace orvex::test
