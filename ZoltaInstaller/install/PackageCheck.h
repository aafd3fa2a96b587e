#pragma once

#include <cstdint>
#include <string>

namespace zolta {

// Proves that the package file is a plain single-link regular file of exactly the expected size and SHA-256.
// A package of the wrong size or digest is deleted (so the next attempt fetches it again) and refused.
void checkPackageFile(const std::string& package, std::int64_t expectedBytes,
                      const std::string& expectedSha256);

}  // namespace zolta
