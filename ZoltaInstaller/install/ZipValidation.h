#pragma once

#include <string>

namespace zolta {

// Proves from the archive's listing alone that unpacking it can only produce ZoltaNext.app (and entries under
// "__MACOSX/"): no absolute or escaping names, no two names equal after composition and lower-casing, and no
// link that leads outside the bundle, directly or through other links. Nothing is written to disk.
// Throws the installer failure of the first broken rule; an unreadable listing is the tool failure for
// zipinfo, an unreadable link the tool failure for unzip.
void validateZipPayload(const std::string& archive);

}  // namespace zolta
