// decodeTreeIndexText on arbitrary index text, and decodeTreeIndex (the zstd frame the manifest pins) on
// input that starts with zstd's magic number.
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "payload/OriginPolicy.h"
#include "payload/TreeIndexFile.h"
#include "platform/Zstd.h"

namespace {

using zolta::TreeIndex;

constexpr std::string_view zstdMagic("\x28\xb5\x2f\xfd", 4);

// What every accepted index holds: numbers within the limits, patches by lower-case digest, sorted, unique.
void checkAccepted(const TreeIndex& index) {
  for (const zolta::TreeContent& content : index.contents) {
    ZOLTA_FUZZ_CHECK(content.bytes >= 0 && content.bytes <= zolta::treeContentLimit);
    ZOLTA_FUZZ_CHECK(content.compressed >= 0 &&
                     content.compressed <= content.bytes + content.bytes / 128 + 1024);
    for (std::size_t i = 0; i < content.patches.size(); ++i) {
      ZOLTA_FUZZ_CHECK(zolta::isLowerHexDigest(content.patches[i].base));
      ZOLTA_FUZZ_CHECK(i == 0 || content.patches[i - 1].base < content.patches[i].base);
      ZOLTA_FUZZ_CHECK(content.patches[i].bytes >= 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zolta::fuzz::asText(data, size);
  const bool compressed = input.starts_with(zstdMagic);
  TreeIndex index;
  try {
    index = compressed ? zolta::decodeTreeIndex(input) : zolta::decodeTreeIndexText(input);
  } catch (const zolta::TreeRefused&) {
    return 0;  // the only refusal: a bad index makes the update fall back to the image
  }
  checkAccepted(index);
  // One release has exactly one index: an accepted text is the canonical form of what it decodes to.
  const std::string text = zolta::treeIndexText(index);
  if (compressed) {
    ZOLTA_FUZZ_CHECK(zolta::zstdContentSize(input) == static_cast<std::int64_t>(text.size()));
  } else {
    ZOLTA_FUZZ_CHECK(text == input);
  }
  ZOLTA_FUZZ_CHECK(zolta::decodeTreeIndexText(text) == index);
  return 0;
}
