#include "release/Release.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "BuildSettings.h"
#include "install/Replacement.h"
#include "payload/Digest.h"
#include "payload/Payload.h"
#include "platform/BundleInfo.h"
#include "platform/CmsSignature.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "release/BundleImage.h"
#include "release/BundleZip.h"
#include "release/Interruption.h"
#include "release/ReleaseCheck.h"
#include "release/TreeStore.h"
#include "release/WorkFolder.h"

namespace zolta::release {
namespace {

constexpr const char* bundleName = "ZoltaNext.app";
constexpr const char* imageName = "ZoltaNext.dmg";
constexpr const char* zipName = "ZoltaNext-Update.zip";
// Names of their own, beside what earlier releases published under "ZoltaNext.tree" and "objects/": an
// installer that still reads those never meets a file of another form there.
constexpr const char* treeName = "ZoltaNext.tree2";
constexpr const char* objectsName = "objects-zstd";
constexpr const char* patchesName = "patches";
constexpr const char* packsName = "packs";

void signInPlace(const ReleaseOptions& options) {
  std::string identifier = readBundleInfo(options.application).identifier;
  const std::string key = readFile(*options.key);
  // Named here, where the key's file is known, before anything is signed.
  if (options.sourceDateEpoch) requireReproducibleKey(key, *options.key);
  signBundle(options.application, identifier, readFile(*options.identity), key, options.sourceDateEpoch);
}

std::string withoutTrailingSlash(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Payload manifestFor(const ReleaseOptions& options, const std::string& image, const std::string& zip) {
  std::string base = withoutTrailingSlash(options.urlBase);
  return Payload{base + "/" + imageName,
                 digest(image),
                 attributesOfItem(image).size,
                 std::string(zoltaTeam),
                 IncrementalArchive{base + "/" + zipName, digest(zip), attributesOfItem(zip).size},
                 std::nullopt};
}

TreeSource publishTreeOf(const ReleaseOptions& options, const std::string& files, std::int64_t imageBytes) {
  std::string base = withoutTrailingSlash(options.urlBase);
  PublishedTree published =
      publishTree(options.application,
                  {joinPath(files, treeName), joinPath(files, objectsName), joinPath(files, patchesName),
                   joinPath(files, packsName), imageBytes},
                  options.previous);
  TreeSource source{base + "/" + treeName,
                    published.sha256,
                    published.bytes,
                    base + "/" + objectsName + "/",
                    base + "/" + patchesName + "/",
                    published.indexPatches,
                    {}};
  for (const auto& [record, pack] : published.packs) {
    source.packs.emplace(record, TreePack{base + "/" + packsName + "/" + pack.name, pack.bytes,
                                          pack.tableSha256, pack.tableBytes});
  }
  return source;
}

std::int64_t bytesIn(const std::string& folder) {
  std::int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    total += attributesOfItem(entry.path()).size;
  return total;
}

// What is published is readable by everyone and written by its owner alone, whatever the umask: the
// release is copied to a web host as it is.
void setPublishedModes(const std::string& path) {
  FileAttributes attributes = attributesOfItem(path);
  if (attributes.type == FileType::symbolicLink) return;
  const mode_t mode = attributes.type == FileType::directory ? 0755 : 0644;
  if (::chmod(path.c_str(), mode) != 0) throw posixError(errno, path);
  if (attributes.type == FileType::directory) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) setPublishedModes(entry.path());
  }
}

// Moves `from` to `to`, never over anything that is there.
void moveIntoPlace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw ReleaseRefused(to + " exists already: a release is made into a new folder");
    throw posixError(errno, to);
  }
}

}  // namespace

std::vector<PublishedFile> makeRelease(const ReleaseOptions& options) {
  if (lastComponent(options.application) != bundleName) {
    throw ReleaseRefused(options.application + ": the application must be named " + bundleName +
                         ", the name the installer installs");
  }
  // A new folder is published whole, in one rename of the work folder made beside it; into a folder that
  // exists, files/ and then payload.json are moved with interruptions held off between them.
  const bool fresh = !itemExists(options.out);
  if (!fresh) {
    for (const char* name : {"payload.json", "files"}) {
      if (itemExists(joinPath(options.out, name))) {
        throw ReleaseRefused(joinPath(options.out, name) +
                             " exists already: a release is made into a new folder");
      }
    }
  }
  const std::string place = fresh ? parentPath(options.out) : options.out;
  const std::string prefix = (fresh ? "." + lastComponent(options.out) : std::string()) + ".zolta-release-";
  createDirectories(place);
  sweepDeadWorkFolders(place, prefix);
  if (options.key) signInPlace(options);
  if (options.checked) checkApplication(options.application, options.application);

  // Laid out exactly as the release; the checks extract into a scratch folder of their own.
  WorkFolder work(place, prefix);
  WorkFolder scratch(place, prefix);
  const std::string files = work / "files";
  createDirectories(files);
  const std::string image = joinPath(files, imageName);
  const std::string zip = joinPath(files, zipName);
  writeBundleImage(options.application, image, options.sourceDateEpoch.value_or(0));
  writeBundleZip(options.application, bundleName, zip, options.sourceDateEpoch);
  Payload payload = manifestFor(options, image, zip);
  if (options.tree) payload.tree = publishTreeOf(options, files, payload.bytes);
  if (options.checked) {
    checkManifest(payload);
    if (options.tree) checkTree(payload, files);
    createDirectories(scratch / "image");
    checkImage(image, scratch / "image");
    createDirectories(scratch / "zip");
    checkZip(zip, scratch / "zip");
  }
  writeNewFile(work / "payload.json", payload.encode() + "\n");
  setPublishedModes(work.path());

  {
    auto held = holdOffInterruptions();
    if (fresh) {
      moveIntoPlace(work.path(), options.out);
    } else {
      moveIntoPlace(files, joinPath(options.out, "files"));
      moveIntoPlace(work / "payload.json", joinPath(options.out, "payload.json"));
    }
  }
  std::vector<PublishedFile> published;
  for (const char* path : {"payload.json", "files/ZoltaNext.dmg", "files/ZoltaNext-Update.zip"})
    published.push_back({path, attributesOfItem(joinPath(options.out, path)).size});
  if (options.tree) {
    std::string index = std::string("files/") + treeName;
    published.push_back({index, attributesOfItem(joinPath(options.out, index)).size});
    for (const char* folder : {objectsName, patchesName, packsName}) {
      std::string path = std::string("files/") + folder;
      if (!itemExists(joinPath(options.out, path))) continue;
      published.push_back({path + "/", bytesIn(joinPath(options.out, path))});
    }
  }
  return published;
}

}  // namespace zolta::release
