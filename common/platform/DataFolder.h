#pragma once
// Where a program finds its data files (the stub's INF, the help document):
// beside itself first, as in the build tree, then in the data folder of the
// tree it was installed into ("<prefix>/bin/../share/orvex"), so an installed
// copy and a build folder both work and a file beside the program wins.

#include <string>

namespace orvex {

// The installed data folder as seen from a program folder (with or without
// its trailing '/'), normalised and ending in '/'.
std::string InstalledDataFolder(const std::string& strProgramFolder);

// strProgramFolder + strRelative when that exists; else the installed data
// folder's copy when that exists; else the first (so a missing file is
// reported where the program looked first).
std::string FindDataFile(const std::string& strProgramFolder, const std::string& strRelative);

}  // namespace orvex
