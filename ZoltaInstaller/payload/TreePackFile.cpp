/*
 * Plans the parts of a pack for one earlier release and turns the pack's table into text and back.
 * Offsets are never written: packLayout and the decoder both derive them by adding up part sizes,
 * starting from the size of the compressed table. The order of the lines therefore decides where
 * each part is found.
 */
#include "payload/TreePackFile.h"

#include <algorithm>
#include <set>

#include "payload/IndexText.h"
#include "payload/TreeIndexFile.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

constexpr std::string_view magicLine = "zolta-tree-pack 1\n";
constexpr IndexText reader{"tree pack"};

TreePackPart partLine(std::string_view line) {
  TreePackPart part;
  part.content = reader.digest(takeUntil(line, ' '));
  std::string_view base = takeUntil(line, ' ');
  // A dash stands for no base: the part is then the full compressed object, not a patch.
  if (base != "-") part.base = std::string(reader.digest(base));
  // The table does not state the content's size, so the bound is the one for the largest content
  // allowed.
  part.bytes = reader.number(takeUntil(line, ' '), compressedLimit(treeContentLimit));
  if (part.bytes == 0) reader.refuse("an empty part");
  part.sha256 = reader.digest(line);
  return part;
}

}  // namespace

std::vector<TreePackPart> packLayout(const std::vector<std::string>& order,
                                     const std::map<std::string, TreeContent>& contents,
                                     const std::set<std::string>& held, std::int64_t tableBytes) {
  std::vector<TreePackPart> parts;
  for (const std::string& sha256 : order) {
    if (held.contains(sha256)) continue;
    // Throws std::out_of_range if `contents` lacks a digest that `order` names and `held` does
    // not.
    const TreeContent& content = contents.at(sha256);
    // Starts from the full object, with the part's own digest still empty; it must be filled in
    // before the table is encoded, as the decoder requires one.
    TreePackPart part{sha256, std::nullopt, content.compressed, {}, 0};
    for (const TreePatch& patch : content.patches) {
      // With an object of 500 bytes and held bases offering patches of 120 and 90, the 90 wins; on
      // a tie the earlier choice stays.
      if (held.contains(patch.base) && patch.bytes < part.bytes) {
        part.base = patch.base;
        part.bytes = patch.bytes;
      }
    }
    parts.push_back(std::move(part));
  }
  // Largest first; being stable, the sort keeps parts of equal size in the sequence of `order`, so
  // equal input gives an equal layout.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const TreePackPart& a, const TreePackPart& b) { return a.bytes > b.bytes; });
  // With a table of 100 bytes, parts of 500 and 90 start at 100 and 600, and the pack ends at 690.
  std::int64_t offset = tableBytes;
  for (TreePackPart& part : parts) {
    part.offset = offset;
    offset += part.bytes;
  }
  return parts;
}

std::int64_t TreePackTable::end(std::int64_t tableBytes) const {
  return parts.empty() ? tableBytes : parts.back().offset + parts.back().bytes;
}

std::string treePackTableText(const TreePackTable& table) {
  std::string text(magicLine);
  for (const TreePackPart& part : table.parts) {
    text += part.content + " " + part.base.value_or("-") + " " + std::to_string(part.bytes) + " " +
            part.sha256 + "\n";
  }
  return text;
}

std::string encodeTreePackTable(const TreePackTable& table) {
  return zstdCompress(treePackTableText(table));
}

TreePackTable decodeTreePackTable(std::string_view file) {
  return decodeTreePackTableText(reader.decompress(file, treePackTableLimit),
                                 static_cast<std::int64_t>(file.size()));
}

TreePackTable decodeTreePackTableText(std::string_view text, std::int64_t tableBytes) {
  if (!text.starts_with(magicLine)) reader.refuse("not a pack table of this format");
  text.remove_prefix(magicLine.size());
  TreePackTable table;
  std::set<std::string> contents;
  std::int64_t offset = tableBytes;
  while (!text.empty()) {
    TreePackPart part = partLine(reader.takeLine(text));
    if (!contents.insert(part.content).second) reader.refuse("a content named twice");
    part.offset = offset;
    offset += part.bytes;
    // Tested after each part, so an oversized table is refused before the running offset can keep
    // growing.
    if (offset > treeContentLimit * 2) reader.refuse("too large");
    table.parts.push_back(std::move(part));
  }
  return table;
}

}  // namespace zolta
