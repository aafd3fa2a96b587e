/*
 * Turns a built application into a release: checks the inputs, signs the bundle if a key is given,
 * writes the image, zip and tree into a work folder, describes them in a manifest, checks the
 * result and renames it into place. The order matters, because the image, zip and tree are all
 * made from the signed bundle and the manifest records digests and sizes of finished files.
 * Refusals that need little reading come before signing, and the slow compression comes after the
 * signature check. Until the final renames, output goes to the work folder, so a failure before
 * them leaves no payload.json or files/ under the requested name.
 */
#include "release/Release.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>

#include "BuildSettings.h"
#include "install/Replacement.h"
#include "payload/Digest.h"
#include "payload/Payload.h"
#include "platform/BundleInfo.h"
#include "platform/CmsSignature.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "release/BundleContentCheck.h"
#include "release/BundleImage.h"
#include "release/BundleZip.h"
#include "release/IdentityCheck.h"
#include "release/InputChecks.h"
#include "release/Interruption.h"
#include "release/Manifest.h"
#include "release/ReleaseCheck.h"
#include "release/TreeStore.h"
#include "release/WorkFolder.h"

namespace zolta::release {
namespace {

constexpr const char* bundleName = "ZoltaNext.app";

// Signs for the identifier the bundle itself declares; whether that is the one the installer
// expects is decided afterwards by checkApplication. Both `key` and `identity` are dereferenced,
// so a caller that sets a key must set an identity too.
void signInPlace(const ReleaseOptions& options) {
  std::string identifier = readBundleInfo(options.application).identifier;
  const std::string key = readFile(*options.key);
  // Named here, where the key's file is known, before anything is signed.
  if (options.sourceDateEpoch) requireReproducibleKey(key, *options.key);
  signBundle(options.application, identifier, readFile(*options.identity), key, options.sourceDateEpoch);
}

// Reads both archives back from disk for their digests and sizes, so it may run only once each is
// completely written; makeRelease waits for the zip's task first.
Payload manifestOf(const ReleaseOptions& options, const std::string& image, const std::string& zip) {
  return manifestFor(options.urlBase, {digest(image), attributesOfItem(image).size},
                     {digest(zip), attributesOfItem(zip).size});
}

// `imageBytes` must be the size of the finished image, since a pack is published only when it is
// smaller: with an image of 1000 bytes, a pack of 999 is kept and one of 1000 is dropped.
TreeSource publishTreeOf(const ReleaseOptions& options, const std::string& files, std::int64_t imageBytes) {
  PublishedTree published =
      publishTree(options.application,
                  {joinPath(files, treeName), joinPath(files, objectsName), joinPath(files, patchesName),
                   joinPath(files, packsName), imageBytes},
                  options.previous);
  return treeSourceFor(options.urlBase, published);
}

// The checks of the options that read no more than the signing files and earlier releases.
void checkOptions(const ReleaseOptions& options) {
  checkUrlBase(options.urlBase, options.tree);
  if (options.key) checkIdentity(*options.identity, *options.key, options.sourceDateEpoch);
  for (const std::string& earlier : options.previous) checkPrevious(earlier, options.application);
}

// Adds up the direct entries only, without descending into subfolders. An empty folder gives 0; a
// missing one throws, which is why makeRelease tests for the folder first.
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
  // chmod follows links, so without this return a link would have the mode of its target changed
  // instead.
  if (attributes.type == FileType::symbolicLink) return;
  const mode_t mode = attributes.type == FileType::directory ? 0755 : 0644;
  if (::chmod(path.c_str(), mode) != 0) throw posixError(errno, path);
  // The folder's own mode is set before it is listed, so its owner can read and enter it even if
  // the umask had taken those bits away.
  if (attributes.type == FileType::directory) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) setPublishedModes(entry.path());
  }
}

// Moves `from` to `to`, never over anything that is there.
void moveIntoPlace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the test and the move one step in the kernel. The earlier itemExists
  // tests only refuse sooner; this one still holds if something appears at `to` during the long
  // run.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw ReleaseRefused(to + " exists already: a release is made into a new folder");
    throw posixError(errno, to);
  }
}

}  // namespace

std::vector<PublishedFile> makeRelease(const ReleaseOptions& options) {
  const auto report = [&options](const std::string& step) {
    if (options.progress) options.progress(step);
  };
  if (lastComponent(options.application) != bundleName) {
    throw ReleaseRefused("--app " + options.application + ": the application must be named " + bundleName +
                         ", the name the installer installs");
  }
  requireRealFolder("--app", options.application);
  // A new folder is published whole, in one rename of the work folder made beside it; into a folder that
  // exists, files/ and then payload.json are moved with interruptions held off between them.
  const bool fresh = !itemExists(options.out);
  // An existing folder may hold other things, but neither of the two names this run will move in.
  // Testing now refuses before the application is signed or anything is compressed.
  if (!fresh) {
    for (const char* name : {"payload.json", "files"}) {
      if (itemExists(joinPath(options.out, name))) {
        throw ReleaseRefused(joinPath(options.out, name) +
                             " exists already: a release is made into a new folder");
      }
    }
  }
  if (options.checked) {
    report("checking the options, the signing identity and earlier releases");
    checkOptions(options);
  }
  // The work folder sits beside or inside the destination because a rename cannot cross file
  // systems. For a new /srv/rel/1.2 the place is /srv/rel and the prefix ".1.2.zolta-release-"; if
  // /srv/rel/1.2 exists, the place is that folder itself and the prefix ".zolta-release-".
  const std::string place = fresh ? parentPath(options.out) : options.out;
  const std::string prefix = (fresh ? "." + lastComponent(options.out) : std::string()) + ".zolta-release-";
  createDirectories(place);
  // Runs before this run creates its own two folders, which carry the same prefix.
  sweepDeadWorkFolders(place, prefix);
  // Laid out exactly as the release; the checks extract into a scratch folder of their own.
  WorkFolder work(place, prefix);
  // Kept apart from `work` because a new release is the work folder itself, renamed: whatever was
  // extracted there would be published with it.
  WorkFolder scratch(place, prefix);
  if (options.checked) {
    report("checking the names, links and sizes of " + options.application);
    createDirectories(scratch / "names");
    BundleSize size = checkBundleContents(options.application, options.tree, scratch / "names");
    report(std::to_string(size.objects) + " objects, " + std::to_string(size.bytes) + " bytes in files");
  }
  if (options.key) {
    report("signing " + options.application);
    signInPlace(options);
  }
  // Also covers an application that came already signed, when no key was given. It runs before the
  // image and zip are written, so a bad signature is refused without waiting for them.
  if (options.checked) {
    report("checking the signature");
    checkApplication(options.application, options.application);
  }

  const std::string files = work / "files";
  createDirectories(files);
  const std::string image = joinPath(files, imageName);
  const std::string zip = joinPath(files, zipName);
  const auto written = [&](const std::string& file) {
    report("files/" + lastComponent(file) + ": " + std::to_string(attributesOfItem(file).size) + " bytes");
  };
  report("writing the disk image files/" + std::string(imageName));
  writeBundleImage(options.application, image, options.sourceDateEpoch.value_or(0));
  written(image);
  report("writing the incremental zip files/" + std::string(zipName));
  // Deflating takes one core: the zip is written beside the tree, whose compressions take the others (on
  // the calling thread, when no thread can start).
  std::future<void> zipWritten = std::async(std::launch::async | std::launch::deferred, [&] {
    // The task uses this function's locals by reference. They outlive it even if the tree throws
    // below, because the future is destroyed before them and its destructor waits for a started
    // thread.
    writeBundleZip(options.application, bundleName, zip, options.sourceDateEpoch);
  });
  std::optional<TreeSource> tree;
  if (options.tree) {
    report("writing the tree: objects, patches and packs from " + std::to_string(options.previous.size()) +
           " earlier releases");
    // Needs the image finished, as its size is the limit for packs; the zip may still be in
    // progress.
    tree = publishTreeOf(options, files, attributesOfItem(image).size);
  }
  // Waits for the zip, or writes it now if the task was deferred, and rethrows here whatever the
  // task threw. The zip's size and digest must not be read before this.
  zipWritten.get();
  written(zip);
  Payload payload = manifestOf(options, image, zip);
  payload.tree = std::move(tree);
  if (options.checked) {
    report("checking the release as the installer will");
    checkManifest(payload);
    if (options.tree) checkTree(payload, files);
    createDirectories(scratch / "image");
    checkImage(image, scratch / "image");
    createDirectories(scratch / "zip");
    checkZip(zip, scratch / "zip");
  }
  report("publishing " + options.out);
  // Written only after the checks, from the same Payload they examined.
  writeNewFile(work / "payload.json", payload.encode() + "\n");
  // Must follow the last write into the work folder. It starts at the work folder itself, which
  // becomes the release folder when the release is new.
  setPublishedModes(work.path());

  {
    auto held = holdOffInterruptions();
    if (fresh) {
      moveIntoPlace(work.path(), options.out);
    } else {
      // The files go first, so that payload.json never appears before the files it names.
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
      // A tree need not have every folder: publishPack, for one, creates the packs folder only
      // once it has a pack smaller than the image.
      if (!itemExists(joinPath(options.out, path))) continue;
      published.push_back({path + "/", bytesIn(joinPath(options.out, path))});
    }
  }
  return published;
}

}  // namespace zolta::release
