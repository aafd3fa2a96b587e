/*
 * Checks a finished release by running the installer's own functions over it and turning their
 * failures into ReleaseRefused with the place and the rule. The zip and image checks extract the
 * archive into a scratch folder and then pass the application found there to the same check the
 * signed original went through. The tree check goes from the manifest to the signed index, and
 * from the index to the published objects, patches and packs, each step relying on what the one
 * before established.
 */
#include "release/ReleaseCheck.h"

#include <fcntl.h>

#include <optional>

#include "BuildSettings.h"
#include "install/DiskImage.h"
#include "install/PackParts.h"
#include "install/TreeUpdate.h"
#include "install/VerifyAndInstall.h"
#include "install/ZipUnpack.h"
#include "install/ZipValidation.h"
#include "payload/TreeIndexFile.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "release/Manifest.h"

namespace zolta::release {
namespace {

// Runs one rule's check; whatever it throws becomes the refusal of that rule at that place. The installer
// itself shows only a tool failure for most of these; the vendor needs the reason behind it.
template <typename Check>
void rule(const std::string& where, const std::string& name, Check&& check) {
  // Prefixes the reason with place and rule, as in "the disk image NAME: extraction: REASON".
  // Results leave a check through variables its lambda captures by reference, and are meaningful
  // only when rule returns normally.
  try {
    check();
  } catch (const std::exception& refusal) {
    throw ReleaseRefused(where + ": " + name + ": " + refusal.what());
  }
}

// The name must match the one makeRelease gives the bundle inside the archives; otherwise the
// checks would look for the application in a folder that is not there.
std::string bundleIn(const std::string& folder) {
  return joinPath(folder, "ZoltaNext.app");
}

}  // namespace

// The order is fixed: the signature check fills `checked`, which the execution assessment then
// takes, so the assessment cannot come first.
void checkApplication(const std::string& bundle, const std::string& where) {
  ScannedTree checked;
  rule(where,
       "the signature check for " + std::string(zoltaIdentifier) + " of team " + std::string(zoltaTeam), [&] {
         checked = verifyBundleSignature(bundle, {std::string(zoltaIdentifier), std::string(zoltaTeam)},
                                         zoltaTrustAnchorsPem, CertificateDates::ignoreDates);
       });
  rule(where, "the execution assessment",
       [&] { assessBundleExecution(bundle, zoltaTrustAnchorsPem, &checked); });
  rule(where, "the required component", [&] {
    if (!itemExists(joinPath(bundle, requiredComponent)))
      throw std::runtime_error(std::string(requiredComponent) + " is missing");
  });
}

void checkManifest(const Payload& payload) {
  rule("payload.json", "the manifest rules (" + manifestRulesText() + ")", [&] { payload.validate(); });
}

void checkZip(const std::string& archive, const std::string& scratch) {
  const std::string where = "the incremental zip " + lastComponent(archive);
  // Validation looks at the archive before anything is extracted; as rule throws on failure, an
  // archive that fails it is never unpacked.
  rule(where, "the archive validation", [&] { validateZipPayload(archive); });
  rule(where, "unpacking", [&] { unpackZipPayload(archive, scratch); });
  checkApplication(bundleIn(scratch), where + ", unpacked");
}

void checkImage(const std::string& image, const std::string& scratch) {
  const std::string where = "the disk image " + lastComponent(image);
  rule(where, "extraction", [&] { attachDiskImage(image, scratch); });
  checkApplication(bundleIn(scratch), where + ", extracted");
}

void checkTree(const Payload& payload, const std::string& files) {
  rule("payload.json", "the tree key's rules (the same URL rules as the image's, a digest, a bounded size)",
       [&] {
         // Comes first because everything below dereferences payload.tree.
         if (!payload.treeUsable())
           throw std::runtime_error("the installer would ignore it and fetch the image");
       });
  const std::string where = "the tree index " + lastComponent(payload.tree->url);
  TreeIndex index;
  rule(where, "its form",
       [&] { index = decodeTreeIndex(readFile(joinPath(files, lastComponent(payload.tree->url)))); });
  std::map<std::string, TreeContent> contents;
  rule(where,
       "the signature check for " + std::string(zoltaIdentifier) + " of team " + std::string(zoltaTeam),
       [&] { contents = checkTreeIndex(index, zoltaTeam).contents; });
  // Names the file by its folder and name only, for example "objects/NAME is missing or not 120
  // bytes".
  auto present = [](const std::string& file, std::int64_t bytes) {
    if (!itemExists(file) || attributesOfItem(file).size != bytes)
      throw std::runtime_error(lastComponent(parentPath(file)) + "/" + lastComponent(file) +
                               " is missing or not " + std::to_string(bytes) + " bytes");
  };
  // The folder of `files` that a key's folder URL names.
  auto folder = [&files](std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return joinPath(files, lastComponent(url));
  };
  rule("the tree", "an object of the indexed size for every content, a patch for every one it names", [&] {
    // The size compared for an object is its compressed size, as stored, not that of the content.
    // For content C with a patch from base B, the files looked for are C among the objects and B-C
    // among the patches.
    for (const auto& [sha256, content] : contents) {
      present(joinPath(folder(payload.tree->objects), sha256), content.compressed);
      for (const TreePatch& patch : content.patches)
        present(joinPath(folder(payload.tree->patches), patch.base + "-" + sha256), patch.bytes);
    }
  });
  rule("the tree", "every pack of its size, with a table of its size and digest naming contents of the index",
       [&] {
         for (const auto& [record, pack] : payload.tree->packs) {
           const std::string file = joinPath(folder(parentPath(pack.url)), lastComponent(pack.url));
           present(file, pack.bytes);
           UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
           // A file that cannot be opened, a link included, gives no table and so ends in the same
           // refusal as a table that does not match its pinned size and digest.
           std::optional<TreePackTable> table =
               in ? readPackTable(in.get(), pack.tableBytes, pack.tableSha256) : std::nullopt;
           // The parts must fill the pack exactly: a table of 200 bytes with parts of 300 and 500
           // ends at 1000, and pack.bytes must be 1000 too.
           if (!table || table->end(pack.tableBytes) != pack.bytes)
             throw std::runtime_error(lastComponent(pack.url) + " does not hold the table the manifest pins");
           // `contents` comes from the index that passed the signature check, so each part has to
           // lead to a content which that index names.
           for (const TreePackPart& part : table->parts) {
             if (!contents.contains(part.content))
               throw std::runtime_error(lastComponent(pack.url) + " holds a content the index does not name");
           }
         }
       });
}

}  // namespace zolta::release
