#pragma once

#include <string>

namespace zolta::release {

// Checks of the release's options that read nothing large, made before anything is signed or written.
// Each throws ReleaseRefused naming the option, the rule and what to do.

// `path` (given as `option`) is a folder itself, not a link to one: the release signs it in place.
void requireRealFolder(const std::string& option, const std::string& path);

// The URLs a release served at `urlBase` publishes, by the installer's own manifest rules; with `tree`, the
// tree's URLs too, which the installer would otherwise ignore.
void checkUrlBase(const std::string& urlBase, bool tree);

// `earlier` (a --previous) is a signed application of this build's identifier and team, and not
// `application` itself. Reads it, changes nothing of it.
void checkPrevious(const std::string& earlier, const std::string& application);

}  // namespace zolta::release
