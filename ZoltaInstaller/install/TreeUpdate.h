#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "install/Staging.h"
#include "payload/ObjectStore.h"
#include "payload/Payload.h"
#include "payload/TreeIndexFile.h"
#include "platform/CodeSignature.h"

namespace zolta {

// The record of a tree's index as an update accepts it: signed for the client's identifier by `team`, with a
// size for every content, and no larger than a disk image may be; every link resolves inside the bundle,
// and nothing (the signature folder included) lies below a link or a file. SignatureRefused or TreeRefused
// otherwise.
SignedRecord checkTreeIndex(const TreeIndex& index, std::string_view team);

// A differential update: the new release's tree, built from the files of the installed application that
// still hold the wanted bytes and from objects fetched for the rest. In order:
//   1. fetch the index the manifest pins (size and digest), or take it from the cache, proving the very
//      bytes it decodes by that digest, and check its signature: the client's identifier and the
//      manifest's team, exactly as a bundle's signature is checked;
//   2. in a fresh staging folder, make the folders, then copy each file whose digest the installed
//      application's own record names, hashing while copying (a file someone changed is fetched instead);
//   3. fetch the other contents from the object store, several at a time, into the cache, each proved by
//      its digest before it is used;
//   4. write those files, the links and the two signature files.
// Everything is written relative to the staging bundle's folder, never following a link.
// The result is a staged bundle that the pipeline verifies and installs like an extracted image. Any
// failure is thrown (TreeRefused, a download or platform error) and means: download the full image instead.
// Shared by the controller, which may pause it from the main thread, and the task that runs it.
class TreeUpdate {
 public:
  struct Timing {
    std::chrono::milliseconds tick{200};
    TransferTimeouts timeouts;
  };
  // The bytes of the contents to fetch that are on disk, and their total.
  using Progress = std::function<void(std::int64_t bytes, std::int64_t total)>;

  // `installed`: the application being updated, whose files may be reused; `cache`: the installer's cache.
  TreeUpdate(const Payload& payload, std::string installed, std::string cache);
  TreeUpdate(const Payload& payload, std::string installed, std::string cache, Timing timing);

  // The assembled bundle in its staging folder, or nothing when paused. Called once, off the main thread.
  std::shared_ptr<Staging> run(const Progress& progress);

  // Ends the update promptly; `run` then returns nothing. Objects already fetched stay for the next run.
  void pause() { store_.pause(); }
  bool isStopped() const { return store_.isStopped(); }

  // The cache's object store, which a finished update empties.
  static std::string objectsFolder(const std::string& cache);

 private:
  std::optional<std::string> fetchIndex();

  const Payload& payload_;
  std::string installed_;
  std::string cache_;
  Timing timing_;
  ObjectStore store_;
};

}  // namespace zolta
