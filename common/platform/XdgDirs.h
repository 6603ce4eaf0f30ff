#pragma once
// The user's base folders as the XDG base-directory rules give them: the
// variable when it holds an absolute path, otherwise the default below the
// home folder. Empty when not even a home folder is known. Nothing is created.

#include <string>

namespace orvex {

std::string GetXdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::string GetXdgDataHome();    // $XDG_DATA_HOME or ~/.local/share
std::string GetXdgStateHome();   // $XDG_STATE_HOME or ~/.local/state
// $HOME, else the password database's entry for the real user.
std::string GetHomeDirectory();

}  // namespace orvex
