#pragma once
// The user's own folders, as UTF-8 paths without a trailing separator; empty
// when the system names none.
//   config: Linux $XDG_CONFIG_HOME, else ~/.config;       Windows %APPDATA%
//   state:  Linux $XDG_STATE_HOME, else ~/.local/state;   Windows %LOCALAPPDATA%
#include <string>

std::string UserConfigDir();
std::string UserStateDir();
// The user's home (Linux $HOME, else the account's; Windows the profile), which
// the program never creates: the folders above are made under it only when it
// exists. Empty when the system names none.
std::string UserHomeDir();

// A file in a folder of the program's own under the state folder, with the
// system's separators: "<state>/<folder>/<file>". Empty when there is no state folder.
std::string UserStateFile(const std::string& folder, const std::string& file);
