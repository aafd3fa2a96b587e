#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install/TreePlan.h"
#include "payload/Payload.h"
#include "payload/TreePackFile.h"

namespace zolta {

// A stretch of a pack fetched by one request.
struct PackRange {
  std::int64_t offset = 0;
  std::int64_t bytes = 0;

  bool operator==(const PackRange&) const = default;
};

// How an update takes what it lacks from the pack for its installed release.
struct PackPlan {
  enum class Way {
    none,    // the contents one by one are cheaper
    whole,   // the pack in one transfer, applied while it arrives
    ranges,  // only the stretches that hold usable parts (the table first), several at a time
  };
  Way way = Way::none;
  std::vector<PackRange> ranges;   // with `ranges`; with `whole`, the one stretch of the whole pack
  std::set<std::string> fromPack;  // the contents the pack gives
  std::int64_t cost = 0;           // of the whole plan, the contents fetched one by one included
};

// Chooses how to take the contents of `perFile` (each planned alone: patch or object) from the pack laid
// out as `layout` (the table's place and every part's, see packLayout), where a part is usable when
// `usable` says so (its base proved held): by the least cost in bytes and requests (see planCost), the
// contents the pack cannot give still fetched one by one. Stretches of usable parts are merged into one
// range where the bytes between them cost less than another request.
PackPlan planPack(const TreePack& pack, const std::vector<TreePackPart>& layout,
                  const std::function<bool(const TreePackPart&)>& usable, const TreePlan& perFile);

}  // namespace zolta
