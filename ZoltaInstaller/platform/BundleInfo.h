#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// The keys of a bundle's Contents/Info.plist that this system reads.
struct BundleInfo {
  std::string identifier;   // CFBundleIdentifier
  std::string executable;   // CFBundleExecutable; empty when absent
  std::string version;      // CFBundleShortVersionString; empty when absent
  std::string name;         // CFBundleName; empty when absent
  std::string displayName;  // CFBundleDisplayName; empty when absent
  std::string iconFile;     // CFBundleIconFile, a file under Contents/Resources; empty when absent
  // ZoltaProbationSeconds: how long a relaunched client has to confirm that it is healthy. Only an integer
  // from 5 to 600 asks for a probation; anything else under that key is ignored, and says so.
  std::optional<int> probationSeconds;
  bool probationIgnored = false;
};

inline constexpr int shortestProbation = 5;
inline constexpr int longestProbation = 600;

// The bundle's property list, read without following links (XML or binary form, at most 1 MiB).
// SignatureRefused when it is missing, not a dictionary, or has no CFBundleIdentifier string.
BundleInfo readBundleInfo(const std::string& bundle);

// The same from the bytes of a property list.
BundleInfo parseBundleInfo(std::string_view propertyList);

// The bundle's CFBundleShortVersionString as the log records it ("version 2.0"), or why it is not known.
std::string describeBundleVersion(const std::string& bundle) noexcept;

}  // namespace zolta
