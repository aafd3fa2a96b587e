#pragma once

#include <optional>
#include <string>

namespace zolta {

// A text entry of the bundle's Contents/Info.plist (XML or binary), or nothing when the file cannot be read,
// does not parse, or has no text under that key.
std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key);

}  // namespace zolta
