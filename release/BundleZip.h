#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zolta::release {

// Writes the bundle folder `bundle` into the new zip file `archive`, every entry under `root/` (the name the
// bundle unpacks as). The archive depends on nothing but the tree itself and `time`: entries sorted by name,
// each dated `time` (seconds since 1970, in UTC, kept within what zip can carry; nullopt for the first date
// zip knows, 1980-01-01), Unix modes without owners, links stored as links, no extra fields. Throws on any
// failure.
// `names` writes the same entries with every file empty and stored: the listing the installer validates
// before it unpacks anything, made in a moment however large the bundle, so that its names and links are
// checked before the release signs or compresses anything.
enum class ZipContents { files, names };
void writeBundleZip(const std::string& bundle, const std::string& root, const std::string& archive,
                    std::optional<std::int64_t> time, ZipContents contents = ZipContents::files);

}  // namespace zolta::release
