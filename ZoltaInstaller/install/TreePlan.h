#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/PatchBase.h"
#include "payload/TreeIndexFile.h"

namespace zolta {

// How one content that the installed application does not hold is fetched: a patch from a base that an
// installed file was hashed as holding, or else the compressed object.
struct PlannedContent {
  std::string sha256;
  TreeContent content;
  std::optional<TreePatch> patch;
  std::shared_ptr<const PatchBase> base;  // with `patch`: the installed file, as it was proved

  std::int64_t fetchBytes() const { return patch ? patch->bytes : content.compressed; }
};

struct TreePlan {
  std::vector<PlannedContent> contents;
  std::int64_t bytes = 0;  // everything the plan fetches
};

// What a patch's base must have shown to be planned: that the installed application's record names it (an
// estimate, made before anything is read), or that the installed file holds it (by its stamp, or hashed).
enum class BaseCheck { recorded, proved };

// The stamp with which a check of this process hashed the installed file that holds the base `sha256`: a
// file that still has it holds the base, which its patch proves when it opens it (nothing is read before).
using KnownBase = std::function<std::optional<ObjectStamp>(const std::string& sha256)>;

// Plans the fetch of the `wanted` contents. `installed` says where the installed application keeps each
// content by digest (its own record: only a hint). For each content, the patches are tried smallest first:
// a patch is planned only when its base passes `check` (proved: `base` is the installed file, known by the
// stamp it was hashed with, or else mapped and hashed now); otherwise the compressed object.
TreePlan planTree(const std::map<std::string, TreeContent>& wanted,
                  const std::map<std::string, std::string>& installed, BaseCheck check,
                  const KnownBase& known = {});

// What one more request costs, in bytes: a round trip to a distant server (some 50 ms) at a common link
// speed (20 MB/s) is 1 MiB not received, shared by the transfers that one HTTP/2 connection keeps in flight.
inline constexpr std::int64_t requestCost = 1024 * 1024 / 32;

// What fetching `bytes` in `requests` requests costs, in bytes.
inline std::int64_t planCost(std::int64_t bytes, std::size_t requests) {
  return bytes + static_cast<std::int64_t>(requests) * requestCost;
}

// Whether a tree update that fetches `bytes` (its index included) is clearly cheaper than the image of
// `imageBytes`: at most nine tenths of it. Otherwise the image is fetched, which also costs no assembly.
bool clearlySmallerThanImage(std::int64_t bytes, std::int64_t imageBytes);

}  // namespace zolta
