#pragma once

#include <cstdint>
#include <string>

namespace zolta {

// What a manifest's "tree" key pins of a published index.
struct PublishedTree {
  std::string sha256;
  std::int64_t bytes = 0;
};

// Publishes the signed bundle `bundle` for differential updates: every distinct file content as
// `<objectsFolder>/<sha256>` (contents already there are kept; each one written is hashed as it is copied and
// must match the bundle's record) and the tree's index (see payload/TreeIndexFile.h) at `indexFile`. The
// output depends on the bundle alone: the same bundle gives the same bytes. TreeRefused when a file of the
// bundle does not match its record; a platform error when something cannot be read or written.
PublishedTree publishTree(const std::string& bundle, const std::string& indexFile,
                          const std::string& objectsFolder);

}  // namespace zolta
