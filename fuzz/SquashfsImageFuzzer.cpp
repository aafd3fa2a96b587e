// The squashfs reader on arbitrary image bytes, written to a file in a private folder made at start: the
// listing within tight limits, then every listed file's contents. In production the image's digest is proved
// first; this is the defence behind it.
#include <algorithm>
#include <string>

#include "FuzzCheck.h"
#include "FuzzFiles.h"
#include "install/SquashfsImage.h"
#include "platform/InstalledModes.h"

namespace {

constexpr zolta::ResourceLimits tightLimits{.recordBytes = 4096,
                                            .entries = 64,
                                            .pathBytes = 128,
                                            .pathComponents = 8,
                                            .linkTargetBytes = 64,
                                            .identifierBytes = 16};
// What the contents of one image may hand out in all before the target stops reading.
constexpr std::uint64_t readLimit = 4 << 20;

std::string imagePath;

// An accepted listing is within its limits, in pre-order (every object after the folder that holds it, its
// path that folder's path and its plain name), with installed modes only.
void checkListing(const std::vector<zolta::ImageNode>& nodes) {
  ZOLTA_FUZZ_CHECK(nodes.size() <= tightLimits.entries);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const zolta::ImageNode& node = nodes[i];
    ZOLTA_FUZZ_CHECK(!node.name.empty() && node.name != "." && node.name != ".." &&
                     node.name.find('/') == std::string::npos && node.name.find('\0') == std::string::npos);
    ZOLTA_FUZZ_CHECK(node.path.size() <= tightLimits.pathBytes);
    if (node.parent == zolta::ImageNode::topLevel) {
      ZOLTA_FUZZ_CHECK(node.path == node.name);
    } else {
      ZOLTA_FUZZ_CHECK(node.parent < i && nodes[node.parent].kind == zolta::ImageNode::Kind::folder);
      ZOLTA_FUZZ_CHECK(node.path == nodes[node.parent].path + "/" + node.name);
    }
    ZOLTA_FUZZ_CHECK(static_cast<std::size_t>(std::count(node.path.begin(), node.path.end(), '/')) <
                     tightLimits.pathComponents);
    switch (node.kind) {
      case zolta::ImageNode::Kind::folder:
        ZOLTA_FUZZ_CHECK(node.permissions == zolta::installedFolderMode);
        break;
      case zolta::ImageNode::Kind::file:
        ZOLTA_FUZZ_CHECK(node.permissions == zolta::installedFileMode(true) ||
                         node.permissions == zolta::installedFileMode(false));
        ZOLTA_FUZZ_CHECK(node.inode != nullptr);
        break;
      case zolta::ImageNode::Kind::link:
        ZOLTA_FUZZ_CHECK(!node.target.empty() && node.target.size() <= tightLimits.linkTargetBytes &&
                         node.target.find('\0') == std::string::npos);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imagePath = zolta::fuzz::makePrivateFolder("squashfs") + "/image.dmg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zolta::fuzz::writeInputFile(imagePath, data, size);
  try {
    const zolta::SquashfsImage image(imagePath);
    const std::vector<zolta::ImageNode> nodes = image.list(tightLimits);
    checkListing(nodes);
    zolta::SquashfsImage::Reader reader(image);
    std::uint64_t handedOut = 0;
    for (const zolta::ImageNode& node : nodes) {
      if (node.kind != zolta::ImageNode::Kind::file) continue;
      reader.read(node, [&](const unsigned char*, std::size_t length) {
        handedOut += length;
        // The extraction stops a file at its listed size; here the reading itself must stay bounded.
        if (handedOut > readLimit) throw zolta::ImageRefused("read limit");
      });
    }
  } catch (const zolta::ImageRefused&) {
    // The only refusal, whatever the damage.
  }
  return 0;
}
