#include "install/PackPlan.h"

#include <map>

namespace zolta {

namespace {

// The ranges that fetch the table and every usable part: adjacent parts in one range, and parts with a gap
// between them too when the gap costs less than a request of its own.
std::vector<PackRange> usableRanges(const TreePack& pack, const std::vector<TreePackPart>& layout,
                                    const std::vector<bool>& usable) {
  std::vector<PackRange> ranges{{0, pack.tableBytes}};
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (!usable[i]) continue;
    const TreePackPart& part = layout[i];
    PackRange& last = ranges.back();
    const std::int64_t gap = part.offset - (last.offset + last.bytes);
    if (gap < requestCost) {
      last.bytes = part.offset + part.bytes - last.offset;
    } else {
      ranges.push_back({part.offset, part.bytes});
    }
  }
  return ranges;
}

}  // namespace

PackPlan planPack(const TreePack& pack, const std::vector<TreePackPart>& layout,
                  const std::function<bool(const TreePackPart&)>& usable, const TreePlan& perFile) {
  std::map<std::string, std::int64_t> alone;  // what each content costs fetched by itself
  for (const PlannedContent& content : perFile.contents) alone.emplace(content.sha256, content.fetchBytes());

  PackPlan best{PackPlan::Way::none, {}, {}, planCost(perFile.bytes, perFile.contents.size())};
  std::vector<bool> isUsable;
  std::set<std::string> fromPack;
  std::int64_t rest = 0;  // the contents fetched alone beside the pack
  std::size_t restRequests = 0;
  for (const TreePackPart& part : layout) {
    const bool wanted = alone.contains(part.content);
    isUsable.push_back(wanted && usable(part));
    if (isUsable.back()) fromPack.insert(part.content);
  }
  for (const auto& [sha256, bytes] : alone) {
    if (fromPack.contains(sha256)) continue;
    rest += bytes;
    ++restRequests;
  }

  std::vector<PackRange> ranges = usableRanges(pack, layout, isUsable);
  std::int64_t rangeBytes = 0;
  for (const PackRange& range : ranges) rangeBytes += range.bytes;
  const bool all = ranges.size() == 1 && ranges.front().bytes == pack.bytes;
  const std::int64_t whole = planCost(pack.bytes + rest, 1 + restRequests);
  const std::int64_t someRanges = planCost(rangeBytes + rest, ranges.size() + restRequests);
  if (whole <= someRanges || all) {
    if (whole < best.cost) best = {PackPlan::Way::whole, {{0, pack.bytes}}, fromPack, whole};
  } else if (someRanges < best.cost) {
    best = {PackPlan::Way::ranges, std::move(ranges), fromPack, someRanges};
  }
  return best;
}

}  // namespace zolta
