#include "payload/TreeIndexFile.h"

#include <charconv>
#include <set>

#include "payload/OriginPolicy.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

constexpr std::string_view magicLine = "zolta-tree-index 2\n";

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

// The next piece of `text` up to `separator` (which is dropped), or all of it.
std::string_view take(std::string_view& text, char separator) {
  auto at = text.find(separator);
  std::string_view piece = text.substr(0, at);
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return piece;
}

// The next line without its line feed; the rest of `text` after it.
std::string_view takeLine(std::string_view& text) {
  if (text.find('\n') == std::string_view::npos) throw TreeRefused("tree index: unterminated line");
  return take(text, '\n');
}

std::string_view takeBytes(std::string_view& text, std::int64_t count) {
  if (static_cast<std::uint64_t>(count) > text.size()) throw TreeRefused("tree index: truncated");
  std::string_view bytes = text.substr(0, static_cast<std::size_t>(count));
  text.remove_prefix(static_cast<std::size_t>(count));
  return bytes;
}

// What a compressed object or a patch of `bytes` bytes may take at most: zstd's own bound for data that
// does not compress, and a little more.
std::int64_t compressedLimit(std::int64_t bytes) {
  return bytes + bytes / 128 + 1024;
}

TreeContent contentLine(std::string_view line) {
  if (line.ends_with(' ')) throw TreeRefused("tree index: bad content line");
  TreeContent content;
  content.bytes = number(take(line, ' '), treeContentLimit);
  content.compressed = number(take(line, ' '), compressedLimit(content.bytes));
  while (!line.empty()) {
    std::string_view patch = take(line, ' ');
    std::string_view base = take(patch, ':');
    if (!isLowerHexDigest(std::string(base))) throw TreeRefused("tree index: bad patch base");
    // Sorted and unique, so that one release has exactly one index.
    if (!content.patches.empty() && content.patches.back().base >= base)
      throw TreeRefused("tree index: patches out of order");
    content.patches.push_back({std::string(base), number(patch, compressedLimit(content.bytes))});
  }
  return content;
}

}  // namespace

std::string encodeTreeIndex(const TreeIndex& index) {
  return zstdCompress(treeIndexText(index));
}

std::string treeIndexText(const TreeIndex& index) {
  std::string text(magicLine);
  text +=
      std::to_string(index.codeResources.size()) + " " + std::to_string(index.codeSignature.size()) + "\n";
  text += index.codeResources;
  text += index.codeSignature;
  for (const TreeContent& content : index.contents) {
    text += std::to_string(content.bytes) + " " + std::to_string(content.compressed);
    for (const TreePatch& patch : content.patches)
      text += " " + patch.base + ":" + std::to_string(patch.bytes);
    text += "\n";
  }
  return text;
}

TreeIndex decodeTreeIndex(std::string_view file) {
  auto size = zstdContentSize(file);
  if (!size || *size > treeIndexLimit) throw TreeRefused("tree index: not an index of this format");
  std::string decompressed(static_cast<std::size_t>(*size), '\0');
  try {
    std::size_t offset = 0;
    zstdDecompress(
        [&](char* buffer, std::size_t length) {
          std::size_t count = std::min(length, file.size() - offset);
          std::copy_n(file.data() + offset, count, buffer);
          offset += count;
          return count;
        },
        decompressed, {}, [](std::string_view) {});
  } catch (const ZstdRefused& refusal) {
    throw TreeRefused(std::string("tree index: ") + refusal.what());
  }
  return decodeTreeIndexText(decompressed);
}

TreeIndex decodeTreeIndexText(std::string_view text) {
  if (!text.starts_with(magicLine)) throw TreeRefused("tree index: not an index of this format");
  text.remove_prefix(magicLine.size());
  std::string_view lengths = takeLine(text);
  std::int64_t resourcesBytes = number(take(lengths, ' '), treeIndexLimit);
  std::int64_t signatureBytes = number(lengths, treeIndexLimit);
  TreeIndex index;
  index.codeResources = takeBytes(text, resourcesBytes);
  index.codeSignature = takeBytes(text, signatureBytes);
  while (!text.empty()) index.contents.push_back(contentLine(takeLine(text)));
  return index;
}

std::vector<std::string> contentOrder(const ResourceMap& record) {
  std::vector<std::string> order;
  std::set<std::string> seen;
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
