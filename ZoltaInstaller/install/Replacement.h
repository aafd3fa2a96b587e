#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zolta {

// Moves the item at `from` to `to`; throws when it cannot.
using MoveStep = std::function<void(const std::string& from, const std::string& to)>;

// The default move: one rename that fails rather than replace an existing item (renameat2 with
// RENAME_NOREPLACE; plain rename would silently overwrite). Throws the platform error.
void moveItem(const std::string& from, const std::string& to);

// Puts the staged bundle at `destination` by two renames: the installed bundle (if any) goes aside to a fresh
// ".ZoltaNext-before-<UUID>.app" beside it, then the staged bundle takes its place; when the second rename
// fails the installed bundle is moved back. Returns the backup's path when one was made. Never deletes
// anything.
std::optional<std::string> replaceApplication(const std::string& staged, const std::string& destination,
                                              const MoveStep& move = moveItem);

}  // namespace zolta
