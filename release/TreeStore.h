#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "payload/Payload.h"

namespace zolta {

// A pack published for the installed copies of one earlier release: `packs/<tableSha256>`.
struct PublishedPack {
  std::string name;  // in the packs folder
  std::int64_t bytes = 0;
  std::string tableSha256;
  std::int64_t tableBytes = 0;
};

// What a manifest's tree key pins of a published index.
struct PublishedTree {
  std::string sha256;
  std::int64_t bytes = 0;
  std::optional<TreeIndexPatches> indexPatches;  // when an earlier release's record gives a smaller patch
  std::map<std::string, PublishedPack> packs;    // by the SHA-256 of the earlier release's signed record
};

// Where a release's tree is written.
struct TreeOutput {
  std::string index;    // the index file (see payload/TreeIndexFile.h)
  std::string objects;  // receives <sha256>: every distinct content, compressed
  std::string patches;  // receives <base>-<target>: patches from the contents of earlier releases
  std::string packs;    // receives <table sha256>: a pack for each earlier release
  // A pack is published only when it is smaller than the image, which an installer would fetch instead.
  std::int64_t imageBytes = 0;
};

// Publishes the signed bundle `bundle` for differential updates. Every distinct file content becomes a
// zstd-compressed object; for each path whose content differs in one of the `earlier` signed bundles (the
// releases whose installed copies may update from this one), a patch from that content is published when it
// is smaller than the object, and from each earlier release's signed record a patch that gives the index's
// text, when it is smaller than the index. For each earlier release, a pack holds in one file what its
// installed copies lack: for every content it does not hold, the smallest patch from a content it holds, or
// else the object, largest first (so that an installer applies the largest while the rest arrives); each
// pack is read back and applied with the installer's own code against the earlier release's files. Every file
// of `bundle` and `earlier` is hashed against its record first (one that does not match is refused for
// `bundle` and not used as a base for `earlier`), and every object and patch is unpacked again with the
// installer's own code and proved by its digest before the index names it. The output depends on the bundles
// alone (and libzstd's version): the same input gives the same bytes. TreeRefused when a file of `bundle`
// does not match its record or an output does not unpack to its content; a platform error when something
// cannot be read or written.
PublishedTree publishTree(const std::string& bundle, const TreeOutput& output,
                          const std::vector<std::string>& earlier = {});

}  // namespace zolta
