/*
 * Compares the program path, name and directory with each other and with Linux's /proc/self/exe,
 * following links so that the same file counts under either path.
 */
#include "common/platform/ProgramPath.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvex {
namespace {

TEST(ProgramPathTest, NamesTheRunningTestBinary) {
    const std::string path = GetProgramFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(GetProgramName(), "test_platform_ProgramPathTest");
    EXPECT_EQ(GetProgramDirectory() + "/" + GetProgramName(), path);
}

}  // namespace
}  // namespace orvex
