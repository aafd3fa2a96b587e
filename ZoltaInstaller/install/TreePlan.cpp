#include "install/TreePlan.h"

#include <algorithm>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

// The installed file at `path`, when it holds exactly the content `sha256`: known by the stamp it was hashed
// with (proved when its patch opens it), or else mapped and hashed now.
std::shared_ptr<const PatchBase> provedBase(const std::string& path, const std::string& sha256,
                                            const KnownBase& known) {
  if (std::optional<ObjectStamp> stamp = known ? known(sha256) : std::nullopt;
      stamp && stamp->size <= zstdReferenceLimit) {
    return std::make_shared<const PatchBase>(path, *stamp);
  }
  try {
    auto mapped = std::make_shared<const MappedFile>(path, zstdReferenceLimit);
    if (sha256Hex(mapped->bytes()) == sha256) return std::make_shared<const PatchBase>(std::move(mapped));
  } catch (const Error&) {
  }
  return nullptr;
}

}  // namespace

TreePlan planTree(const std::map<std::string, TreeContent>& wanted,
                  const std::map<std::string, std::string>& installed, BaseCheck check,
                  const KnownBase& known) {
  TreePlan plan;
  // Bases already hashed, good or not: several contents may patch from one installed file.
  std::map<std::string, std::shared_ptr<const PatchBase>> bases;
  for (const auto& [sha256, content] : wanted) {
    PlannedContent planned{sha256, content, std::nullopt, nullptr};
    std::vector<TreePatch> patches = content.patches;
    std::stable_sort(patches.begin(), patches.end(),
                     [](const TreePatch& a, const TreePatch& b) { return a.bytes < b.bytes; });
    for (const TreePatch& patch : patches) {
      if (patch.bytes >= content.compressed) break;
      auto there = installed.find(patch.base);
      if (there == installed.end()) continue;
      if (check == BaseCheck::recorded) {
        planned.patch = patch;
        break;
      }
      auto mapped = bases.find(patch.base);
      if (mapped == bases.end())
        mapped = bases.emplace(patch.base, provedBase(there->second, patch.base, known)).first;
      if (!mapped->second) continue;
      planned.patch = patch;
      planned.base = mapped->second;
      break;
    }
    plan.bytes += planned.fetchBytes();
    plan.contents.push_back(std::move(planned));
  }
  return plan;
}

bool clearlySmallerThanImage(std::int64_t bytes, std::int64_t imageBytes) {
  return bytes * 10 <= imageBytes * 9;
}

}  // namespace zolta
