/*
 * Turns a tree index into text and back, and pairs its content lines with the digests of a signed
 * record. Both directions pass through the plain text, so text rebuilt by a patch enters at
 * decodeTreeIndexText and skips decompression. Decoding alone cannot tell whether the number of
 * content lines is right. Only contentsByDigest, given the parsed record, checks that and gives
 * each line its digest by position.
 */
#include "payload/TreeIndexFile.h"

#include <set>

#include "payload/IndexText.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

constexpr std::string_view magicLine = "zolta-tree-index 2\n";
constexpr IndexText reader{"tree index"};

TreeContent contentLine(std::string_view line) {
  // The loop below stops once the line is empty, so a space after the last field would otherwise
  // pass unnoticed and give one index two spellings.
  if (line.ends_with(' ')) reader.refuse("bad content line");
  TreeContent content;
  content.bytes = reader.number(takeUntil(line, ' '), treeContentLimit);
  // The content's size must be read first, because it sets the bound for the compressed object and
  // for every patch on the line.
  content.compressed = reader.number(takeUntil(line, ' '), compressedLimit(content.bytes));
  while (!line.empty()) {
    std::string_view patch = takeUntil(line, ' ');
    std::string_view base = reader.digest(takeUntil(patch, ':'));
    // Sorted and unique, so that one release has exactly one index.
    if (!content.patches.empty() && content.patches.back().base >= base)
      reader.refuse("patches out of order");
    content.patches.push_back({std::string(base), reader.number(patch, compressedLimit(content.bytes))});
  }
  return content;
}

}  // namespace

std::string encodeTreeIndex(const TreeIndex& index) {
  return zstdCompress(treeIndexText(index));
}

std::string treeIndexText(const TreeIndex& index) {
  std::string text(magicLine);
  // Writing both lengths ahead lets the decoder cut the two files out by count, so they may
  // contain newlines.
  text +=
      std::to_string(index.codeResources.size()) + " " + std::to_string(index.codeSignature.size()) + "\n";
  text += index.codeResources;
  text += index.codeSignature;
  for (const TreeContent& content : index.contents) {
    // Patches are written in the order given; the decoder refuses them unless they are sorted by
    // base without repeats.
    text += std::to_string(content.bytes) + " " + std::to_string(content.compressed);
    for (const TreePatch& patch : content.patches)
      text += " " + patch.base + ":" + std::to_string(patch.bytes);
    text += "\n";
  }
  return text;
}

TreeIndex decodeTreeIndex(std::string_view file) {
  return decodeTreeIndexText(reader.decompress(file, treeIndexLimit));
}

TreeIndex decodeTreeIndexText(std::string_view text) {
  if (!text.starts_with(magicLine)) throw TreeRefused("tree index: not an index of this format");
  text.remove_prefix(magicLine.size());
  std::string_view lengths = reader.takeLine(text);
  std::int64_t resourcesBytes = reader.number(takeUntil(lengths, ' '), treeIndexLimit);
  std::int64_t signatureBytes = reader.number(lengths, treeIndexLimit);
  TreeIndex index;
  index.codeResources = reader.takeBytes(text, resourcesBytes);
  index.codeSignature = reader.takeBytes(text, signatureBytes);
  while (!text.empty()) index.contents.push_back(contentLine(reader.takeLine(text)));
  return index;
}

std::vector<std::string> contentOrder(const ResourceMap& record) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  // Paths a, b and c with digests X, Y and X give X, Y: a repeated content keeps its first place.
  for (const auto& [path, entry] : record) {
    if (entry.kind == ResourceEntry::Kind::file && seen.insert(entry.sha256).second)
      order.push_back(entry.sha256);
  }
  return order;
}

std::map<std::string, TreeContent> contentsByDigest(const ResourceMap& record, const TreeIndex& index) {
  std::vector<std::string> order = contentOrder(record);
  if (order.size() != index.contents.size())
    throw TreeRefused("tree index: " + std::to_string(index.contents.size()) + " content lines for " +
                      std::to_string(order.size()) + " contents");
  std::map<std::string, TreeContent> contents;
  for (std::size_t i = 0; i < order.size(); ++i) contents.emplace(order[i], index.contents[i]);
  return contents;
}

}  // namespace zolta
