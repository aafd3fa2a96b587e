#include "release/Release.h"

#include <filesystem>

#include "BuildSettings.h"
#include "install/Replacement.h"
#include "payload/Digest.h"
#include "payload/Payload.h"
#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Uuid.h"
#include "release/BundleImage.h"
#include "release/BundleZip.h"
#include "release/ReleaseCheck.h"
#include "release/TreeStore.h"

namespace zolta::release {
namespace {

constexpr const char* bundleName = "ZoltaNext.app";
constexpr const char* imageName = "ZoltaNext.dmg";
constexpr const char* zipName = "ZoltaNext-Update.zip";
constexpr const char* treeName = "ZoltaNext.tree";
constexpr const char* objectsName = "objects";

void signInPlace(const ReleaseOptions& options) {
  std::string identifier = readBundleInfo(options.application).identifier;
  signBundle(options.application, identifier, readFile(*options.identity), readFile(*options.key));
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

TreeSource publishTreeOf(const ReleaseOptions& options, const std::string& files) {
  std::string base = withoutTrailingSlash(options.urlBase);
  PublishedTree published =
      publishTree(options.application, joinPath(files, treeName), joinPath(files, objectsName));
  return TreeSource{base + "/" + treeName, published.sha256, published.bytes, base + "/" + objectsName + "/"};
}

std::int64_t bytesIn(const std::string& folder) {
  std::int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    total += attributesOfItem(entry.path()).size;
  return total;
}

// The work folder beside the outputs: what is made is moved into place by renames on the same file system,
// and nothing of a refused or failed release is left behind.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& out) : path_(joinPath(out, ".zolta-release-" + randomUuid())) {
    createDirectories(path_);
  }
  ~WorkFolder() { removeTreeQuietly(path_); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  std::string operator/(const std::string& name) const { return joinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace

std::vector<PublishedFile> makeRelease(const ReleaseOptions& options) {
  if (lastComponent(options.application) != bundleName) {
    throw ReleaseRefused(options.application + ": the application must be named " + bundleName +
                         ", the name the installer installs");
  }
  createDirectories(options.out);
  for (const char* name : {"payload.json", "files"}) {
    if (itemExists(joinPath(options.out, name))) {
      throw ReleaseRefused(joinPath(options.out, name) +
                           " exists already: a release is made into a new folder");
    }
  }
  if (options.key) signInPlace(options);
  if (options.checked) checkApplication(options.application, options.application);

  WorkFolder work(options.out);
  const std::string files = work / "files";
  createDirectories(files);
  const std::string image = joinPath(files, imageName);
  const std::string zip = joinPath(files, zipName);
  writeBundleImage(options.application, image);
  writeBundleZip(options.application, bundleName, zip);
  Payload payload = manifestFor(options, image, zip);
  if (options.tree) payload.tree = publishTreeOf(options, files);
  if (options.checked) {
    checkManifest(payload);
    if (options.tree) checkTree(payload, files);
    createDirectories(work / "image");
    checkImage(image, work / "image");
    createDirectories(work / "zip");
    checkZip(zip, work / "zip");
  }
  writeNewFile(work / "payload.json", payload.encode() + "\n");

  moveItem(files, joinPath(options.out, "files"));
  moveItem(work / "payload.json", joinPath(options.out, "payload.json"));
  std::vector<PublishedFile> published;
  for (const char* path : {"payload.json", "files/ZoltaNext.dmg", "files/ZoltaNext-Update.zip"})
    published.push_back({path, attributesOfItem(joinPath(options.out, path)).size});
  if (options.tree) {
    published.push_back(
        {"files/ZoltaNext.tree", attributesOfItem(joinPath(options.out, "files/ZoltaNext.tree")).size});
    published.push_back({"files/objects/", bytesIn(joinPath(options.out, "files/objects"))});
  }
  return published;
}

}  // namespace zolta::release
