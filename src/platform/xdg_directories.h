#pragma once

// The user's base folders as the XDG Base Directory rules name them: a variable that holds
// an absolute path wins, anything else (unset, empty, relative) gives the default under the
// home folder. Read at every call, so that a changed environment takes effect at once.

#include <filesystem>

namespace platform {

// $HOME, else the home folder of the user's password entry, else "/".
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();

}  // namespace platform
