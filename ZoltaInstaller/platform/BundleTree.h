#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/CodeResources.h"

namespace zolta {

// Every object below the folder `bundle` (which must be a real folder, not a link), read with lstat and
// never following a link: folders, regular files with their SHA-256 and execute bit, links with their text.
// Refused with SignatureRefused at the first other file type (a FIFO, socket or device), and when the tree
// goes beyond `limits` (entries, path length, depth); a platform error when something cannot be read.
ResourceMap scanBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);

// Refused with SignatureRefused unless every link of `entries` resolves, step by step as the system would
// follow it (links within links included), to an object of `entries` without ever leaving the bundle: no
// absolute target, no ".." above the bundle folder, no missing object, no loop.
void requireLinksInside(const ResourceMap& entries);

// The entries below `folder` (a path of `entries`), with paths relative to it.
ResourceMap subtree(const ResourceMap& entries, const std::string& folder);

// Reads the regular file at `relative` below the folder `bundle`, following no link on the way, and refuses
// it with SignatureRefused when it is larger than `limit` bytes or not a regular file.
std::string readBundleFile(const std::string& bundle, std::string_view relative, std::size_t limit);

}  // namespace zolta
