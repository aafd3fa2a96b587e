// decodeTreePackTableText on arbitrary table text, and decodeTreePackTable (the zstd frame at the head of a
// pack, which the manifest pins) on input that starts with zstd's magic number.
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "payload/OriginPolicy.h"
#include "payload/TreeIndexFile.h"
#include "payload/TreePackFile.h"
#include "platform/Zstd.h"

namespace {

using zolta::TreePackTable;

constexpr std::string_view zstdMagic("\x28\xb5\x2f\xfd", 4);

// What every accepted table holds: digests in lower case, each content once, parts that are not empty and
// lie one after the other from the table's end on.
void checkAccepted(const TreePackTable& table, std::int64_t tableBytes) {
  std::set<std::string> contents;
  std::int64_t offset = tableBytes;
  for (const zolta::TreePackPart& part : table.parts) {
    ZOLTA_FUZZ_CHECK(zolta::isLowerHexDigest(part.content) && zolta::isLowerHexDigest(part.sha256));
    ZOLTA_FUZZ_CHECK(!part.base || zolta::isLowerHexDigest(*part.base));
    ZOLTA_FUZZ_CHECK(contents.insert(part.content).second);
    ZOLTA_FUZZ_CHECK(part.bytes > 0 && part.offset == offset);
    offset += part.bytes;
  }
  ZOLTA_FUZZ_CHECK(table.end(tableBytes) == offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zolta::fuzz::asText(data, size);
  const bool compressed = input.starts_with(zstdMagic);
  const auto tableBytes = static_cast<std::int64_t>(input.size());
  TreePackTable table;
  try {
    table =
        compressed ? zolta::decodeTreePackTable(input) : zolta::decodeTreePackTableText(input, tableBytes);
  } catch (const zolta::TreeRefused&) {
    return 0;  // the only refusal: a bad table leaves the pack unused
  }
  checkAccepted(table, tableBytes);
  // An accepted text is the canonical form of what it decodes to.
  const std::string text = zolta::treePackTableText(table);
  if (compressed) {
    ZOLTA_FUZZ_CHECK(zolta::zstdContentSize(input) == static_cast<std::int64_t>(text.size()));
  } else {
    ZOLTA_FUZZ_CHECK(text == input);
  }
  ZOLTA_FUZZ_CHECK(zolta::decodeTreePackTableText(text, tableBytes) == table);
  return 0;
}
