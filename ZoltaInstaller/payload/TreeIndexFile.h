#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeResources.h"

namespace zolta {

// Why a differential update cannot go on (a bad index, an object that does not match); the installer then
// downloads the full image instead, so the text is for tests and the publishing tool only.
class TreeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A patch published to a content: `patches/<base>-<target>`, from the content with the digest `base`.
struct TreePatch {
  std::string base;
  std::int64_t bytes = 0;

  bool operator==(const TreePatch&) const = default;
};

// One distinct file content of a release: its size, the size of its compressed object, and the patches
// that make it from contents of earlier releases (sorted by base, at most one per base).
struct TreeContent {
  std::int64_t bytes = 0;
  std::int64_t compressed = 0;
  std::vector<TreePatch> patches;

  bool operator==(const TreeContent&) const = default;
};

// The index of a release's tree: the new bundle's two signature files, byte for byte, and what is published
// for each distinct file content, so that fetches are bounded, planned and measured exactly. The file is one
// zstd frame (declaring its size) of:
//   zolta-tree-index 2\n
//   <bytes of CodeResources> <bytes of CodeSignature>\n
//   <CodeResources><CodeSignature>
//   <bytes> <compressed bytes>[ <base sha256>:<patch bytes>]...\n
//          one line per distinct content, in the order in which the record first names it (so the line
//          needs no digest: the signed record gives it), to the end of the file
// Numbers are decimal without leading zeros. The manifest pins the compressed file by its size and digest,
// and CodeSignature signs CodeResources, which names every file by digest.
struct TreeIndex {
  std::string codeResources;
  std::string codeSignature;
  std::vector<TreeContent> contents;

  bool operator==(const TreeIndex&) const = default;
};

// The largest index a manifest may name, and the largest it may decompress to: a record at its own limit, a
// signature and a line per content.
inline constexpr std::int64_t treeIndexLimit = 128 * 1024 * 1024;

// The largest content an index may name: what a disk image may be.
inline constexpr std::int64_t treeContentLimit = 11'999'999'999;

std::string encodeTreeIndex(const TreeIndex& index);
// The same before compression: what an index patch gives.
std::string treeIndexText(const TreeIndex& index);

// Reads an index strictly; TreeRefused for anything but the exact form above.
TreeIndex decodeTreeIndex(std::string_view file);
TreeIndex decodeTreeIndexText(std::string_view text);

// The distinct file contents of `record`, in the order in which it first names them.
std::vector<std::string> contentOrder(const ResourceMap& record);

// The index's contents by digest, paired with `record` (whose signature the caller proved first).
// TreeRefused when the index has a line more or less than the record has contents.
std::map<std::string, TreeContent> contentsByDigest(const ResourceMap& record, const TreeIndex& index);

}  // namespace zolta
