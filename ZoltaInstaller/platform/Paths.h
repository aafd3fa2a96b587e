#pragma once

#include <optional>
#include <string>

namespace zolta {

// The user's home folder: $HOME when absolute, otherwise the passwd entry of the real user.
std::string homeFolder();

// The user's caches folder: $XDG_CACHE_HOME when absolute, otherwise the home folder plus ".cache".
std::string cachesFolder();

// The user's state folder (logs and the like): $XDG_STATE_HOME when absolute, otherwise the home folder plus
// ".local/state".
std::string stateFolder();

// The user's data folder (desktop entries and the like): $XDG_DATA_HOME when absolute, otherwise the home
// folder plus ".local/share".
std::string dataFolder();

// The installer's resources: <prefix>/share/zolta-installer with <prefix> two levels above the running
// executable. Never the working folder or an environment variable, so nobody can slip in another manifest:
// nothing when the executable's own location cannot be read.
std::optional<std::string> resourcesFolder();

}  // namespace zolta
