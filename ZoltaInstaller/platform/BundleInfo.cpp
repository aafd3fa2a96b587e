#include "platform/BundleInfo.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/Files.h"

namespace zolta {

std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key) {
  std::string bytes;
  try {
    bytes = readFile(joinPath(bundle, "Contents/Info.plist"));
  } catch (...) {
    return std::nullopt;
  }
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (value == nullptr) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
}

}  // namespace zolta
