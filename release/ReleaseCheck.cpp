#include "release/ReleaseCheck.h"

#include "BuildSettings.h"
#include "install/DiskImage.h"
#include "install/TreeUpdate.h"
#include "install/VerifyAndInstall.h"
#include "install/ZipUnpack.h"
#include "install/ZipValidation.h"
#include "payload/TreeIndexFile.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta::release {
namespace {

// Runs one rule's check; whatever it throws becomes the refusal of that rule at that place. The installer
// itself shows only a tool failure for most of these; the vendor needs the reason behind it.
template <typename Check>
void rule(const std::string& where, const std::string& name, Check&& check) {
  try {
    check();
  } catch (const std::exception& refusal) {
    throw ReleaseRefused(where + ": " + name + ": " + refusal.what());
  }
}

std::string bundleIn(const std::string& folder) {
  return joinPath(folder, "ZoltaNext.app");
}

}  // namespace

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
  rule("payload.json",
       "the manifest rules for the download host " + std::string(zoltaDownloadHost) +
           " (HTTPS URLs on that host under /downloads/files/, no dot segments, credentials, query or "
           "fragment; "
           "an image of 1,000,001 to 11,999,999,999 bytes; the zip beside the image as <image>-Update.zip)",
       [&] { payload.validate(); });
}

void checkZip(const std::string& archive, const std::string& scratch) {
  const std::string where = "the incremental zip " + lastComponent(archive);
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
         if (!payload.treeUsable())
           throw std::runtime_error("the installer would ignore it and fetch the image");
       });
  const std::string where = "the tree index " + lastComponent(payload.tree->url);
  TreeIndex index;
  rule(where, "its form",
       [&] { index = decodeTreeIndex(readFile(joinPath(files, lastComponent(payload.tree->url)))); });
  rule(where,
       "the signature check for " + std::string(zoltaIdentifier) + " of team " + std::string(zoltaTeam),
       [&] { checkTreeIndex(index, zoltaTeam); });
  rule("the object store", "an object of the indexed size for every content", [&] {
    for (const auto& [sha256, bytes] : index.sizes) {
      std::string object = joinPath(joinPath(files, "objects"), sha256);
      if (!itemExists(object) || attributesOfItem(object).size != bytes)
        throw std::runtime_error("objects/" + sha256 + " is missing or not " + std::to_string(bytes) +
                                 " bytes");
    }
  });
}

}  // namespace zolta::release
