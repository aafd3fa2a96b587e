// zolta-tree-store: publishes a signed bundle for differential updates beside a release.
//   zolta-tree-store --bundle APP --out FILES_DIR --url-base URL --manifest payload.json
// Writes FILES_DIR/ZoltaNext.tree (the index) and FILES_DIR/objects/<sha256>, and adds the "tree" key naming
// them under URL to the manifest.
#include <iostream>
#include <map>
#include <string>

#include "install/TreeAssembly.h"
#include "payload/Payload.h"
#include "platform/Files.h"
#include "release/TreeStore.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !options.count("--bundle") || !options.count("--out") ||
      !options.count("--url-base") || !options.count("--manifest")) {
    std::cerr << "usage: zolta-tree-store --bundle APP --out FILES_DIR --url-base URL --manifest FILE\n";
    return 2;
  }
  try {
    const std::string& out = options["--out"];
    const std::string& base = options["--url-base"];
    zolta::PublishedTree published = zolta::publishTree(
        options["--bundle"], zolta::joinPath(out, "ZoltaNext.tree"), zolta::joinPath(out, "objects"));
    zolta::TreeSource tree{base + "/ZoltaNext.tree", published.sha256, published.bytes, base + "/objects/"};
    zolta::Payload manifest = zolta::loadPayload(options["--manifest"]);
    manifest.tree = tree;
    std::string text = manifest.encode() + "\n";
    zolta::removeTreeQuietly(options["--manifest"]);
    zolta::writeNewFile(options["--manifest"], text);
  } catch (const std::exception& e) {
    std::cerr << "zolta-tree-store: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
