#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zolta {

struct TreeContent;

// One part of a pack: the compressed object of a content, or a patch to it from the content `base`, exactly
// as the store serves them (`objects/<content>`, `patches/<base>-<content>`).
struct TreePackPart {
  std::string content;              // what the part gives, proved after it is applied
  std::optional<std::string> base;  // a patch's base; nothing for an object
  std::int64_t bytes = 0;           // the part's length in the pack
  std::string sha256;               // the part's own bytes, proved before they are used
  std::int64_t offset = 0;  // where it starts in the pack (derived: the table, then the parts in order)

  bool operator==(const TreePackPart&) const = default;
};

// A pack: one file holding everything that an installed copy of one earlier release lacks of this
// release, so that an update of that copy is one transfer instead of one per changed file. It is its table
// (one zstd frame, declaring its size, of the text below; the manifest pins it by size and digest) followed
// at once by the parts in the table's order, which is the order an installer applies them in:
//   zolta-tree-pack 1\n
//   <content sha256> <base sha256 or -> <part bytes> <part sha256>\n      one line per part
// Numbers are decimal without leading zeros; a content appears once.
struct TreePackTable {
  std::vector<TreePackPart> parts;

  // Where the parts end: the whole pack's size.
  std::int64_t end(std::int64_t tableBytes) const;

  bool operator==(const TreePackTable&) const = default;
};

// The parts of the pack for installed copies that hold the contents `held`, in the pack's order, their
// offsets counted from `tableBytes`, without their digests (only the pack's bytes give those): for every
// content of `order` (a release's contents in the order its record first names them, described by
// `contents`) that is not held, the smallest of its object and its patches from held contents (the first
// of equals in the index's order), largest first (an installer applies it while the rest arrives), equals
// in the contents' order. The release makes its packs by this rule, so an installer knows where each part
// lies before the table arrives.
std::vector<TreePackPart> packLayout(const std::vector<std::string>& order,
                                     const std::map<std::string, TreeContent>& contents,
                                     const std::set<std::string>& held, std::int64_t tableBytes);

// The largest table a manifest may name, and the largest it may decompress to.
inline constexpr std::int64_t treePackTableLimit = 64 * 1024 * 1024;

// The table's text, and the table as published (compressed).
std::string treePackTableText(const TreePackTable& table);
std::string encodeTreePackTable(const TreePackTable& table);

// Reads a published table strictly, the parts' offsets counted from `tableBytes` (the size of `file`):
// TreeRefused for anything but the exact form above, a part larger than its content may compress to, or a
// content named twice.
TreePackTable decodeTreePackTable(std::string_view file);
TreePackTable decodeTreePackTableText(std::string_view text, std::int64_t tableBytes);

}  // namespace zolta
