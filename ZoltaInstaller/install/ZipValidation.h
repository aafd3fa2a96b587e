#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolta {

// The most entries an archive may list, the bundle's own folder among them.
inline constexpr std::size_t zipEntryLimit = 100000;

// Proves from the archive's listing alone that unpacking it can only produce ZoltaNext.app (and entries under
// "__MACOSX/"): no absolute or escaping names, no two names equal after composition and lower-casing, and no
// link that leads outside the bundle, directly or through other links. Nothing is written to disk.
// Throws the installer failure of the first broken rule; an unreadable listing is the tool failure for
// zipinfo, an unreadable link the tool failure for unzip.
void validateZipPayload(const std::string& archive);

// The key under which the validation above takes two entry names for one object, as a case-insensitive,
// normalizing volume would: canonical composition, then the root locale's lower-case mapping. The release
// tool names such twins in a bundle with it before it makes an archive the installer would refuse.
std::string zipNameKey(std::string_view name);

}  // namespace zolta
