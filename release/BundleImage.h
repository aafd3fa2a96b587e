#pragma once

#include <cstdint>
#include <string>

namespace zolta::release {

// Writes the bundle folder `bundle` into the new squashfs image `image`, as the one folder at its root (it
// keeps its own name). The image depends on nothing but the tree and `time`, the one time it records (seconds
// since 1970): every object owned by root, no extended attributes. Throws on any failure.
void writeBundleImage(const std::string& bundle, const std::string& image, std::int64_t time);

}  // namespace zolta::release
