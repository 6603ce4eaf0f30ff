/*
 * Parses argument lists with COrvexCommandLineInfo and compares the members it fills in. A fresh
 * object per list keeps a flag set by one from showing in the next; element 0 stands for the
 * program's name, as in argv.
 */
#include "server/app/OrvexCommandLineInfo.h"

#include <gtest/gtest.h>

namespace orvex::test {
namespace {

TEST(OrvexCommandLineInfoTest, OnlyTheWordHideWithAtMostOneLeadingSlashOrDashStartsInTheTray) {
    struct CASE {
        const char* pszParam;
        bool bHide;
    };
    // The match is exact and case-sensitive: "/Hide" counts, but "/hide", "--Hide" with two dashes
    // and "Hide " with a trailing space do not.
    const CASE aCases[] = {
        {"Hide", true},   {"/Hide", true}, {"-Hide", true},  {"/hide", false}, {"/Hide2", false},
        {"hide", false},  {"--Hide", false}, {"//Hide", false}, {"Hide ", false}, {"/HIDE", false},
        {"", false},      {"/", false},    {"xHide", false},
    };
    for (const CASE& c : aCases) {
        COrvexCommandLineInfo info;
        info.ParseCommandLine({"Orvex-Server", QString::fromLatin1(c.pszParam)});
        EXPECT_EQ(info.m_bHide, c.bHide) << '"' << c.pszParam << '"';
    }
}

TEST(OrvexCommandLineInfoTest, TheProgramNameIsNotAParameterAndOtherWordsAreIgnored) {
    COrvexCommandLineInfo info;
    info.ParseCommandLine({"Hide", "/Show", "file.txt", "-Hide"});
    EXPECT_TRUE(info.m_bHide);
    EXPECT_FALSE(info.m_bSimulate);
    COrvexCommandLineInfo nameOnly;
    // Here Hide is element 0, the program's own name, so the flag has to stay false.
    nameOnly.ParseCommandLine({"Hide"});
    EXPECT_FALSE(nameOnly.m_bHide);
}

TEST(OrvexCommandLineInfoTest, SimulateNamesTheMachinesDevices) {
    COrvexCommandLineInfo info;
    info.ParseCommandLine({"Orvex-Server", "--simulate=storage,loopback,storage", "/Hide"});
    EXPECT_TRUE(info.m_bSimulate);
    EXPECT_FALSE(info.m_bStandardMachine);
    EXPECT_TRUE(info.m_bHide);
    using Kind = sim::SimDeviceKind;
    // Order and repeats are kept: storage,loopback,storage gives three entries.
    EXPECT_EQ(info.m_aSimKinds, (std::vector<Kind>{Kind::MassStorage, Kind::Loopback, Kind::MassStorage}));
    EXPECT_TRUE(info.m_strBadKind.isEmpty());

    COrvexCommandLineInfo standard;
    standard.ParseCommandLine({"Orvex-Server", "--simulate"});
    EXPECT_TRUE(standard.m_bSimulate);
    EXPECT_TRUE(standard.m_bStandardMachine);

    COrvexCommandLineInfo bad;
    bad.ParseCommandLine({"Orvex-Server", "--simulate=keyboard,mouse,tablet"});
    // The first unknown kind is reported and nothing after it is taken, so keyboard stays in the
    // list.
    EXPECT_EQ(bad.m_strBadKind, "mouse");
    EXPECT_EQ(bad.m_aSimKinds, (std::vector<Kind>{Kind::Keyboard}));
}

}  // namespace
}  // namespace orvex::test
