#include "platform/BundleInfo.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "platform/BundleTree.h"
#include "platform/CodeResources.h"

namespace zolta {
namespace {

constexpr std::size_t propertyListLimit = 1024 * 1024;

std::string stringValue(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (!PLIST_IS_STRING(node)) return {};
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

// A signed bundle that declares a probation it cannot mean (a string, a fraction, 2 or 3600 seconds) is
// installed as a bundle without one: refusing it would strand its users on the old version over a typo.
void readProbation(plist_t dictionary, BundleInfo& info) {
  plist_t node = plist_dict_get_item(dictionary, "ZoltaProbationSeconds");
  if (node == nullptr) return;
  info.probationIgnored = true;
  if (!PLIST_IS_UINT(node)) return;
  // libplist keeps a negative integer as its two's complement, far above the longest probation.
  std::uint64_t seconds = 0;
  plist_get_uint_val(node, &seconds);
  if (seconds < shortestProbation || seconds > longestProbation) return;
  info.probationSeconds = static_cast<int>(seconds);
  info.probationIgnored = false;
}

}  // namespace

BundleInfo parseBundleInfo(std::string_view propertyList) {
  if (propertyList.size() > propertyListLimit) throw SignatureRefused("Info.plist is larger than allowed");
  plist_t root = nullptr;
  plist_from_memory(propertyList.data(), static_cast<std::uint32_t>(propertyList.size()), &root);
  std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  if (!PLIST_IS_DICT(root)) throw SignatureRefused("Info.plist is not a property list dictionary");
  BundleInfo info;
  info.identifier = stringValue(root, "CFBundleIdentifier");
  info.executable = stringValue(root, "CFBundleExecutable");
  info.version = stringValue(root, "CFBundleShortVersionString");
  info.name = stringValue(root, "CFBundleName");
  info.displayName = stringValue(root, "CFBundleDisplayName");
  info.iconFile = stringValue(root, "CFBundleIconFile");
  if (info.identifier.empty()) throw SignatureRefused("Info.plist has no CFBundleIdentifier");
  readProbation(root, info);
  return info;
}

BundleInfo readBundleInfo(const std::string& bundle) {
  return parseBundleInfo(readBundleFile(bundle, "Contents/Info.plist", propertyListLimit));
}

std::string describeBundleVersion(const std::string& bundle) noexcept {
  try {
    try {
      std::string version = readBundleInfo(bundle).version;
      return version.empty() ? "without a CFBundleShortVersionString" : "version " + version;
    } catch (const std::exception& error) {
      return std::string("of unknown version (") + error.what() + ")";
    }
  } catch (...) {
    return "of unknown version";
  }
}

}  // namespace zolta
