/*
 * Creates uniquely named folders and points the process-wide XDG variables into one of them,
 * putting the old values back on destruction.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex::test {

namespace {
constexpr const char* kXdgVars[3] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
}

CTempDir::CTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_strPath = pattern;
}

CTempDir::~CTempDir() {
    // With an error_code a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

CTempXdgHome::CTempXdgHome() {
    const char* sub[3] = {"config", "data", "state"};
    for (int i = 0; i < 3; ++i) {
        if (const char* v = std::getenv(kXdgVars[i])) {
            // Keeps a variable set to an empty value apart from one that was unset.
            m_bHad[i] = true;
            m_saved[i] = v;
        }
        const std::string dir = m_dir.File(sub[i]);
        std::filesystem::create_directories(dir);
        setenv(kXdgVars[i], dir.c_str(), 1);
    }
}

CTempXdgHome::~CTempXdgHome() {
    for (int i = 0; i < 3; ++i) {
        if (m_bHad[i])
            setenv(kXdgVars[i], m_saved[i].c_str(), 1);
        else
            unsetenv(kXdgVars[i]);
    }
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, like an empty file.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvex::test
