#pragma once

#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace zolta {

// Opens the package and proves, through that one descriptor, that it is a plain single-link regular file of
// the user's, of exactly the expected size and SHA-256; returns the descriptor, which staging then reads, so
// what is parsed is what was proved even if the name is replaced in between. The package is opened without
// following a link, in a folder that must be the user's own and writable by no one else: a folder of another
// user is refused; the user's own with group or other write bits (made under a loose umask) is repaired
// through its descriptor before the package is opened, so that no one else can change what it holds from
// then on. A package of the wrong size or digest is deleted (so the next attempt fetches it again) and
// refused.
UniqueFd checkPackageFile(const std::string& package, std::int64_t expectedBytes,
                          const std::string& expectedSha256);

}  // namespace zolta
