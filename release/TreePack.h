#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "payload/TreeIndexFile.h"
#include "platform/CodeResources.h"
#include "release/TreeStore.h"

namespace zolta {

// What a pack is made of: the new release's contents in the order its record first names them, what is
// published for each, and where the objects and patches were written.
struct PackSources {
  const std::vector<std::string>& order;
  const std::map<std::string, TreeContent>& contents;
  const TreeOutput& output;
};

// Publishes into `output.packs` the pack for the installed copies of the earlier release at `earlier`
// (whose record is `record`): nothing when they lack nothing, or when the pack would not be smaller than the
// image. The pack is read back and applied with the installer's own code, against the earlier release's
// files, before it gets its name. TreeRefused when it does not give its contents; a platform error when
// something cannot be read or written.
std::optional<PublishedPack> publishPack(const std::string& earlier, const CodeResources& record,
                                         const PackSources& sources);

}  // namespace zolta
