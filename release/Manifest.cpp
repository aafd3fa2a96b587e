/*
 * Turns a URL base and the digests and sizes of published files into the manifest's entries. Both
 * builders strip the base's trailing slashes and append the names from release/Manifest.h, so
 * those constants decide the published URLs. The tree's entry is built apart from the manifest,
 * for a caller to add.
 */
#include "release/Manifest.h"

#include "BuildSettings.h"

namespace zolta::release {
namespace {

// A base ending in `files//` becomes `files`, so the image's URL ends in `files/ZoltaNext.dmg`
// with a single slash.
std::string withoutTrailingSlash(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

std::string manifestRulesText() {
  return "HTTPS URLs on the download host " + std::string(zoltaDownloadHost) +
         " under /downloads/files/, no dot segments, credentials, query or fragment; an image of 1,000,001 "
         "to 11,999,999,999 bytes; the zip beside the image as <image>-Update.zip";
}

// imageName and zipName must keep the same stem, as the rules want the zip beside the image as
// <image>-Update.zip.
Payload manifestFor(const std::string& urlBase, const Pinned& image, const Pinned& zip) {
  const std::string base = withoutTrailingSlash(urlBase);
  return Payload{base + "/" + imageName,
                 image.sha256,
                 image.bytes,
                 std::string(zoltaTeam),
                 IncrementalArchive{base + "/" + zipName, zip.sha256, zip.bytes},
                 std::nullopt};
}

TreeSource treeSourceFor(const std::string& urlBase, const PublishedTree& published) {
  const std::string base = withoutTrailingSlash(urlBase);
  TreeSource source{base + "/" + treeName,
                    published.sha256,
                    published.bytes,
                    base + "/" + objectsName + "/",
                    base + "/" + patchesName + "/",
                    published.indexPatches,
                    {}};
  // Each pack stays keyed by its record, while its bare name becomes a full URL.
  for (const auto& [record, pack] : published.packs) {
    source.packs.emplace(record, TreePack{base + "/" + packsName + "/" + pack.name, pack.bytes,
                                          pack.tableSha256, pack.tableBytes});
  }
  return source;
}

}  // namespace zolta::release
