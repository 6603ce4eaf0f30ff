/*
 * Runs a table of texts through an environment variable and checks which of them replace a preset
 * number of milliseconds.
 */
#include "common/platform/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvex::test {
namespace {

TEST(EnvironmentTest, OnlyAWholeDecimalNumberThatFitsReplacesTheValue) {
    struct CASE {
        const char* pszText;  // null: unset
        uint32_t ulExpected;
    };
    // 4294967295 is the largest 32-bit value and is taken; one more does not fit, so the preset
    // 20000 stays.
    const CASE aCases[] = {
        {"250", 250},      {"0", 0},           {"4294967295", 4294967295u},
        {nullptr, 20000},  {"", 20000},        {"4294967296", 20000},
        {"-5", 20000},     {"+5", 20000},      {" 5", 20000},
        {"5ms", 20000},    {"0x10", 20000},
    };
    constexpr const char* kName = "ORVEX_TEST_ENVIRONMENT_MS";
    for (const CASE& c : aCases) {
        if (c.pszText)
            setenv(kName, c.pszText, 1);
        else
            unsetenv(kName);
        // Preset again for each row, so a result of 20000 means the variable was ignored.
        uint32_t ulValue = 20000;
        ApplyEnvironmentMs(kName, ulValue);
        EXPECT_EQ(ulValue, c.ulExpected) << (c.pszText ? c.pszText : "(unset)");
    }
    unsetenv(kName);
}

}  // namespace
}  // namespace orvex::test
