#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zolta {

// Why a differential update cannot go on (a bad index, an object that does not match); the installer then
// downloads the full image instead, so the text is for tests and the publishing tool only.
class TreeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The index of a release's tree: the new bundle's two signature files, byte for byte, and the size of every
// distinct file content by SHA-256, so that fetches are bounded and progress is measured exactly. The file
// is a few header lines and two blobs:
//   zolta-tree-index 1\n
//   <bytes of CodeResources> <bytes of CodeSignature>\n
//   <CodeResources><CodeSignature>
//   <sha256> <bytes>\n            one line per distinct content, sorted by digest, to the end of the file
// Numbers are decimal without leading zeros. The manifest pins the whole file by its size and digest, and
// CodeSignature signs CodeResources, which names every file by digest.
struct TreeIndex {
  std::string codeResources;
  std::string codeSignature;
  std::map<std::string, std::int64_t> sizes;

  bool operator==(const TreeIndex&) const = default;
};

// The largest index a manifest may name: a record at its own limit, a signature and a size line per entry.
inline constexpr std::int64_t treeIndexLimit = 128 * 1024 * 1024;

std::string encodeTreeIndex(const TreeIndex& index);

// Reads an index strictly; TreeRefused for anything but the exact form above.
TreeIndex decodeTreeIndex(std::string_view text);

}  // namespace zolta
