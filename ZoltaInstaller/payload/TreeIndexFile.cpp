#include "payload/TreeIndexFile.h"

#include <charconv>

#include "payload/OriginPolicy.h"

namespace zolta {

namespace {

constexpr std::string_view magicLine = "zolta-tree-index 1\n";

// One decimal number without sign or leading zeros, within `limit`.
std::int64_t number(std::string_view text, std::int64_t limit) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0') || value < 0 || value > limit) {
    throw TreeRefused("tree index: bad number");
  }
  return value;
}

// The next line without its line feed; the rest of `text` after it.
std::string_view takeLine(std::string_view& text) {
  auto feed = text.find('\n');
  if (feed == std::string_view::npos) throw TreeRefused("tree index: unterminated line");
  std::string_view line = text.substr(0, feed);
  text.remove_prefix(feed + 1);
  return line;
}

std::string_view takeBytes(std::string_view& text, std::int64_t count) {
  if (static_cast<std::uint64_t>(count) > text.size()) throw TreeRefused("tree index: truncated");
  std::string_view bytes = text.substr(0, static_cast<std::size_t>(count));
  text.remove_prefix(static_cast<std::size_t>(count));
  return bytes;
}

}  // namespace

std::string encodeTreeIndex(const TreeIndex& index) {
  std::string text(magicLine);
  text +=
      std::to_string(index.codeResources.size()) + " " + std::to_string(index.codeSignature.size()) + "\n";
  text += index.codeResources;
  text += index.codeSignature;
  for (const auto& [sha256, bytes] : index.sizes) text += sha256 + " " + std::to_string(bytes) + "\n";
  return text;
}

TreeIndex decodeTreeIndex(std::string_view text) {
  if (!text.starts_with(magicLine)) throw TreeRefused("tree index: not an index of this format");
  text.remove_prefix(magicLine.size());
  std::string_view lengths = takeLine(text);
  auto space = lengths.find(' ');
  if (space == std::string_view::npos) throw TreeRefused("tree index: bad lengths");
  std::int64_t resourcesBytes = number(lengths.substr(0, space), treeIndexLimit);
  std::int64_t signatureBytes = number(lengths.substr(space + 1), treeIndexLimit);
  TreeIndex index;
  index.codeResources = takeBytes(text, resourcesBytes);
  index.codeSignature = takeBytes(text, signatureBytes);
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    if (line.size() < 66 || line[64] != ' ') throw TreeRefused("tree index: bad size line");
    std::string sha256(line.substr(0, 64));
    if (!isLowerHexDigest(sha256)) throw TreeRefused("tree index: bad digest");
    // Sorted and unique, so that one release has exactly one index.
    if (!index.sizes.empty() && index.sizes.rbegin()->first >= sha256)
      throw TreeRefused("tree index: size lines out of order");
    index.sizes.emplace(std::move(sha256), number(line.substr(65), 11'999'999'999));
  }
  return index;
}

}  // namespace zolta
