/*
 * Exercises turning bytes into protected base64 text and back, using a 32-byte key kept in a file
 * below the user's data home. The first protect call creates the key and later calls read it, so
 * that file is the state the calls share, even across processes. The fixture gives every test a
 * new home, so each starts without a key. Text that is damaged, or was made with another key, must
 * give an empty result.
 */
#include "common/platform/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class DataProtectionTest : public ::testing::Test {
protected:
    std::string KeyPath() const { return m_xdg.Dir().File("data") + "/Pellmarch/key"; }
    // The mask drops the file type bits, so a private regular file gives 0600 and not 0100600. If
    // stat fails, the zeroed struct gives 0, which matches none of the expected modes.
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    test::CTempXdgHome m_xdg;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytesAsBase64) {
    std::vector<uint8_t> binary(1000);
    // 13 shares no factor with 256, so the first 256 steps already produce every byte value once.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 13);
    const std::vector<std::vector<uint8_t>> inputs = {{}, {'p', 'w'}, {0, 0, 0}, binary};
    for (const auto& input : inputs) {
        const auto text = ProtectData(input);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->find_first_not_of(std::string(kAlphabet) + "="), std::string::npos) << *text;
        // An empty optional does not equal an empty vector, so the first input also shows that
        // protected empty data differs from a failure.
        EXPECT_EQ(UnprotectData(*text), input);
    }
    EXPECT_EQ(UnprotectText(*ProtectText("s3cret \xC3\xA9")), "s3cret \xC3\xA9");
}

TEST_F(DataProtectionTest, EachProtectUsesAFreshNonce) {
    const auto a = ProtectText("same");
    const auto b = ProtectText("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST_F(DataProtectionTest, KeyIsCreatedPrivateOnFirstProtect) {
    EXPECT_EQ(GetDataProtectionKeyPath(), KeyPath());
    // Four valid base64 characters, so the text decodes, yet with no key there is nothing to check
    // it against.
    EXPECT_FALSE(UnprotectText("AAAA").has_value());
    EXPECT_FALSE(fs::exists(KeyPath()));  // unprotect never creates a key
    ASSERT_TRUE(ProtectText("x"));
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
    EXPECT_EQ(ModeOf(fs::path(KeyPath()).parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(KeyPath()), 32u);
    // Nothing else is left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(KeyPath()).parent_path()), {}), 1);
}

TEST_F(DataProtectionTest, LooseKeyModeIsTightened) {
    const auto text = ProtectText("x");
    ASSERT_TRUE(text);
    ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
    // Reading is enough to tighten the mode; no new protect call is needed.
    EXPECT_EQ(UnprotectText(*text), "x");
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
}

// Every character carries data or a checked padding bit: changing any of them
// must be caught.
TEST_F(DataProtectionTest, AnyChangedCharacterIsRejected) {
    const auto text = ProtectText("password");
    ASSERT_TRUE(text);
    for (size_t i = 0; i < text->size(); ++i) {
        std::string tampered = *text;
        const size_t pos = kAlphabet.find(tampered[i]);
        if (pos == std::string_view::npos) continue;  // padding
        // Adding 32 modulo 64 changes just the highest of the six bits: B at index 1 becomes h at
        // index 33, and h becomes B again.
        tampered[i] = kAlphabet[(pos + 32) % 64];     // flips the group's top bit
        EXPECT_FALSE(UnprotectData(tampered).has_value()) << "position " << i;
    }
}

TEST_F(DataProtectionTest, MalformedTextIsRejected) {
    const auto text = ProtectText("password");
    ASSERT_TRUE(text);
    // Not all of these fail as base64. The cut removes one whole group of four, and "password" is
    // eight alphabet characters that decode to six bytes, so such cases must be caught by the
    // length or the MAC.
    const std::string cases[] = {
        "",
        "not base64!",
        text->substr(0, text->size() - 4),  // cut
        *text + "AAAA",                     // longer
        *text + " ",                        // trailing junk
        " " + *text,
        text->substr(0, 40) + "\n" + text->substr(40),
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // too short for nonce and MAC
        "password",                                              // a password stored in the clear
    };
    for (const auto& c : cases) EXPECT_FALSE(UnprotectData(c).has_value()) << c;
}

TEST_F(DataProtectionTest, DataOfAnotherKeyIsRejected) {
    const auto text = ProtectText("password");
    ASSERT_TRUE(text);
    fs::remove(KeyPath());
    // Creates a second key before the old text is tried. Otherwise the failure would come from a
    // missing key and not from a different one.
    ASSERT_TRUE(ProtectText("new key"));
    EXPECT_FALSE(UnprotectData(*text).has_value());
}

TEST_F(DataProtectionTest, UnusableKeyFileFailsRatherThanBeingReplaced) {
    fs::create_directories(fs::path(KeyPath()).parent_path());
    std::ofstream(KeyPath()) << "short";
    EXPECT_FALSE(ProtectText("x").has_value());
    // Still the five bytes of "short". Replacing the key would make all text protected with the
    // former one unreadable.
    EXPECT_EQ(fs::file_size(KeyPath()), 5u);
}

TEST_F(DataProtectionTest, ProcessesCreatingTheKeyAtOnceAgree) {
    constexpr int kProcesses = 6;
    const std::string results = m_xdg.Dir().File("results");
    fs::create_directories(results);
    test::CChildProcesses children;
    for (int p = 0; p < kProcesses; ++p) {
        // The children share no memory with the test, so each hands its text back in a file named
        // after its index and reports failure through its exit status.
        ASSERT_TRUE(children.Spawn([&](int nIndex) {
            const auto text = ProtectText("from " + std::to_string(nIndex));
            if (!text) return 1;
            std::ofstream(results + "/" + std::to_string(nIndex)) << *text;
            return 0;
        }));
    }
    // Called once all six exist, so they reach key creation close together.
    children.Release();
    for (int status : children.WaitAll()) ASSERT_EQ(status, 0);
    // The parent reads every text with the one key left on disk. A child that had used a key of
    // its own would fail here.
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(UnprotectText(test::ReadWholeFile(results + "/" + std::to_string(p))),
                  "from " + std::to_string(p));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(KeyPath()).parent_path()), {}), 1);
}

}  // namespace
}  // namespace orvex
