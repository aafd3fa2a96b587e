#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolta::release {

// The size of a bundle, for the progress shown while it is released.
struct BundleSize {
  std::size_t objects = 0;
  std::int64_t bytes = 0;
};

// Checks, before anything is signed or compressed, every object of `bundle` as the signature, the
// incremental zip and (with `tree`) the tree will carry it: file types and the signature's limits, names
// that are UTF-8 without line breaks, no two names that one case-insensitive or normalizing volume takes for
// one, links that stay inside the bundle, and files within the tree's size limit. The names and links are
// then listed in an archive of empty files in the empty folder `scratch` and validated by the installer's
// own code. ReleaseRefused naming every offending path, with the installer's own text when it refuses too.
BundleSize checkBundleContents(const std::string& bundle, bool tree, const std::string& scratch);

}  // namespace zolta::release
