#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "payload/Payload.h"

namespace zolta {

// What a manifest's tree key pins of a published index.
struct PublishedTree {
  std::string sha256;
  std::int64_t bytes = 0;
  std::optional<TreeIndexPatches> indexPatches;  // when an earlier release's record gives a smaller patch
};

// Where a release's tree is written.
struct TreeOutput {
  std::string index;    // the index file (see payload/TreeIndexFile.h)
  std::string objects;  // receives <sha256>: every distinct content, compressed
  std::string patches;  // receives <base>-<target>: patches from the contents of earlier releases
};

// Publishes the signed bundle `bundle` for differential updates. Every distinct file content becomes a
// zstd-compressed object; for each path whose content differs in one of the `earlier` signed bundles (the
// releases whose installed copies may update from this one), a patch from that content is published when it
// is smaller than the object, and from each earlier release's signed record a patch that gives the index's
// text, when it is smaller than the index. Every file of `bundle` and `earlier` is hashed against its record
// first (one that does not match is refused for `bundle` and not used as a base for `earlier`), and every
// object and patch is unpacked again with the installer's own code and proved by its digest before the index
// names it. The output depends on the bundles alone (and libzstd's version): the same input gives the same
// bytes. TreeRefused when a file of `bundle` does not match its record or an output does not unpack to its
// content; a platform error when something cannot be read or written.
PublishedTree publishTree(const std::string& bundle, const TreeOutput& output,
                          const std::vector<std::string>& earlier = {});

}  // namespace zolta
