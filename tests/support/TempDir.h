#pragma once
// A fresh temporary folder per test, removed with everything in it afterwards.

#include <string>

namespace orvex::test {

class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }

private:
    std::string m_strPath;
};

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME into a temporary
// folder for the lifetime of the object and restores them afterwards.
class CTempXdgHome {
public:
    CTempXdgHome();
    ~CTempXdgHome();
    const CTempDir& Dir() const { return m_dir; }

private:
    CTempDir m_dir;
    std::string m_saved[3];
    bool m_bHad[3] = {};
};

std::string ReadWholeFile(const std::string& path);

}  // namespace orvex::test
