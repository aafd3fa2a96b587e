#pragma once

#include <string>

namespace zolta::release {

// Writes the bundle folder `bundle` into the new zip file `archive`, every entry under `root/` (the name the
// bundle unpacks as). The archive depends on nothing but the tree itself: entries sorted by name, one fixed
// time, Unix modes without owners, links stored as links, no extra fields. Throws on any failure.
void writeBundleZip(const std::string& bundle, const std::string& root, const std::string& archive);

}  // namespace zolta::release
