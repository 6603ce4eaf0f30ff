// A program's data: beside it first (the build tree), then in the data
// folder of the tree it was installed into.

#include "common/platform/DataFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"

namespace orvex::test {
namespace {

// With programs in usr/bin the data must land elsewhere below the same usr, in a path with an
// orvex folder. A result still holding ".." would fail, even if it led to the right place.
TEST(DataFolderTest, TheInstalledFolderIsOutsideTheProgramsFolderAndNormalised) {
    CTempDir dir;
    const std::string strBin = dir.File("usr/bin");
    const std::string strData = InstalledDataFolder(strBin);
    EXPECT_EQ(strData, InstalledDataFolder(strBin + "/")) << "with or without the slash";
    EXPECT_EQ(strData.back(), '/');
    EXPECT_EQ(strData.find(".."), std::string::npos) << strData;
    EXPECT_EQ(strData.rfind(strBin + "/", 0), std::string::npos) << strData;
    EXPECT_EQ(strData.rfind(dir.Path() + "/usr/", 0), 0u) << "in the same prefix: " << strData;
    EXPECT_NE(strData.find("/orvex/"), std::string::npos) << strData;
}

// The last row matters to callers: a path comes back even when neither file exists, so a result is
// no proof that the file is there.
TEST(DataFolderTest, BesideTheProgramWinsThenTheInstalledCopyThenBesideAgain) {
    struct {
        const char* pszWhat;
        bool bBeside;
        bool bInstalled;
        bool bExpectInstalled;
    } const kCases[] = {
        {"build tree", true, false, false},
        {"installed", false, true, true},
        {"both", true, true, false},
        {"neither: reported beside", false, false, false},
    };
    for (const auto& c : kCases) {
        // A new tree for each row keeps the files of earlier rows from being found.
        CTempDir dir;
        const std::string strBin = dir.File("usr/bin");
        const std::string strBeside = strBin + "/drivers/x.inf";
        const std::string strInstalled = InstalledDataFolder(strBin) + "drivers/x.inf";
        // Both folders exist in every row, so only the presence of the file itself decides the
        // result.
        std::filesystem::create_directories(strBin + "/drivers");
        std::filesystem::create_directories(InstalledDataFolder(strBin) + "drivers");
        if (c.bBeside) std::ofstream(strBeside) << "beside";
        if (c.bInstalled) std::ofstream(strInstalled) << "installed";
        EXPECT_EQ(FindDataFile(strBin, "drivers/x.inf"), c.bExpectInstalled ? strInstalled : strBeside) << c.pszWhat;
        // A trailing slash must give the identical string, without a doubled slash in the middle.
        EXPECT_EQ(FindDataFile(strBin + "/", "drivers/x.inf"), c.bExpectInstalled ? strInstalled : strBeside)
            << c.pszWhat;
    }
}

}  // namespace
}  // namespace orvex::test
