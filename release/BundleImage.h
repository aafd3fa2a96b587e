#pragma once

#include <string>

namespace zolta::release {

// Writes the bundle folder `bundle` into the new squashfs image `image`, as the one folder at its root (it
// keeps its own name). The image depends on nothing but the tree: fixed times, every object owned by root,
// no extended attributes. Throws on any failure.
void writeBundleImage(const std::string& bundle, const std::string& image);

}  // namespace zolta::release
