#pragma once
// Registration to start a program, hidden in the tray, when a user logs on.
// Both roads of the desktop programs map to autostart desktop entries
// (DesktopEntry.h) that run the program's full path with /Hide:
//
//   logon task <name>  ->  <user autostart folder>/<name>.desktop, the user
//                          autostart folder being $XDG_CONFIG_HOME/autostart
//                          (~/.config/autostart)
//   Run value <name>   ->  <machine autostart folder>/<name>.desktop, the
//                          machine-wide folder (/etc/xdg/autostart), which
//                          only the superuser can write
//
// GetOsMajorVersion reports 10, so the programs take the task road; there is
// no component runtime to initialise around the task calls. Each file is
// replaced in one step (written beside it, then renamed over it), so a reader
// at logon sees the old entry or the new one, never a part.
//
// Failures of RegisterLogonTask go to standard output with the errno value in
// hex, in the program's own words: "Cannot get Root Folder pointer: %x" (the
// user autostart folder cannot be made), "\nCannot set path of executable: %x"
// (the program's path cannot be written into an entry: a line break or other
// control character, not UTF-8, not absolute), "\nError saving the Task : %x"
// (the file cannot be written); success prints
// "\n Success! Task successfully registered. ".
//
// The calls of one program run on its user-interface thread; each blocks for
// a few small file operations.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// The operating-system major version the start-at-logon road is chosen by.
constexpr uint32_t GetOsMajorVersion() {
    return 10;
}

// Overrides the machine-wide folder when set (tests and staged installs).
inline constexpr const char* kMachineAutostartEnvironment = "ORVEX_MACHINE_AUTOSTART_DIR";
inline constexpr const char* kMachineAutostartFolder = "/etc/xdg/autostart";

// $ORVEX_MACHINE_AUTOSTART_DIR when it holds an absolute path, else /etc/xdg/autostart.
std::string GetMachineAutostartFolder();
// $XDG_CONFIG_HOME/autostart (~/.config/autostart); empty when no
// configuration folder is known.
std::string GetUserAutostartFolder();

// The machine-wide Run "key". It opens for full access when its folder exists
// and this process may create files in it, which for the real folder needs
// the superuser, as the machine-wide key needs an administrator.
class CRunKey {
public:
    // strFolder empty: GetMachineAutostartFolder(). False (and closed) when
    // it cannot be opened.
    bool Open(std::string strFolder = {});
    void Close() { m_strFolder.clear(); }
    bool IsOpen() const { return !m_strFolder.empty(); }
    const std::string& Folder() const { return m_strFolder; }

private:
    std::string m_strFolder;
};

// Writes the Run value strValueName: the quoted program path followed by
// /Hide. strProgramPath empty: the running program. Nothing happens with the
// key closed, or for a name or path an entry cannot hold. The result is not
// reported, as a registry write's is not examined.
void SetRunValue(const CRunKey& key, std::string_view strValueName, std::string_view strProgramPath = {});
// Deletes the Run value strValueName; silent.
void DeleteRunValue(const CRunKey& key, std::string_view strValueName);

// Creates or replaces the logon task strTaskName (any existing one is deleted
// first, so a failure after that leaves none). strProgramPath empty: the
// running program. True when the task is registered.
bool RegisterLogonTask(std::string_view strTaskName, std::string_view strProgramPath = {});
// Deletes the logon task strTaskName; silent.
void RemoveLogonTask(std::string_view strTaskName);

// The file that holds a registration of that name in a folder; empty for a
// name that cannot be a file name there (IsValidEntryName).
std::string AutostartEntryPath(const std::string& strFolder, std::string_view strName);

}  // namespace orvex
