#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "install/FollowedPatch.h"
#include "install/PackFollower.h"
#include "install/PackPlan.h"
#include "install/PackTransfer.h"
#include "install/Staging.h"
#include "install/TreePlan.h"
#include "payload/ObjectStore.h"
#include "payload/Payload.h"
#include "payload/ResumableDownload.h"
#include "payload/TreeIndexFile.h"
#include "platform/CodeSignature.h"

namespace zolta {

// A tree's index as an update accepts it: its record signed for the client's identifier by `team`, a line
// for every content, all no larger than a disk image may be; every link resolves inside the bundle, and
// nothing (the signature folder included) lies below a link or a file. SignatureRefused or TreeRefused
// otherwise.
struct AcceptedTree {
  SignedRecord signedRecord;
  std::map<std::string, TreeContent> contents;  // by digest
};
AcceptedTree checkTreeIndex(const TreeIndex& index, std::string_view team);

// A differential update: the new release's tree, built from the files of the installed application that
// still hold the wanted bytes, from patches against installed files and from compressed objects. In order:
//   1. fetch the index the manifest pins (size and digest), or take it from the cache, proving the very
//      bytes it decodes by that digest, and check its signature: the client's identifier and the
//      manifest's team, exactly as a bundle's signature is checked;
//   2. plan what to fetch for the contents the installed application's record does not name, on the
//      record's word: a patch when the record names a file holding its base, else the compressed object.
//      When the index and the plan are not clearly smaller than the image, stop (TreeRefused): the image is
//      the better fetch;
//   3. in a fresh staging folder, make the folders; then at once
//      - fetch the plan from the store, several at a time, into the cache;
//      - map and hash each base the plan patches from (a plan that then fetches objects instead is checked
//        against the image again), then copy each file whose digest the installed application's own
//        record names, hashing while copying (a file someone changed is planned and fetched afterwards, if
//        the whole stays clearly smaller than the image);
//      - once both the fetch and the bases are done, unpack each file into the staging folder as a stream
//        bounded by its size, proved by its digest before it is used: from its patch only against a base
//        that was proved, else from its object; a patch that does not give its content is replaced by the
//        object, once;
//   4. write the links and the two signature files, and keep the record of what was written with the
//      staging folder, for the signature check.
// Everything is written relative to the staging bundle's folder, never following a link.
// The result is a staged bundle that the pipeline verifies and installs like an extracted image. Any
// failure is thrown (TreeRefused, a download or platform error) and means: download the full image instead.
// Shared by the controller, which may pause it from the main thread, and the task that runs it.
class TreeUpdate {
 public:
  struct Timing {
    std::chrono::milliseconds tick{200};
    TransferTimeouts timeouts;
    // How a tick of the pack download's wait before a retry is spent (empty: really sleep).
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  // The bytes of the planned fetch (patches and objects) that are on disk, and their total.
  using Progress = std::function<void(std::int64_t bytes, std::int64_t total)>;

  // `installed`: the application being updated, whose files may be reused; `cache`: the installer's cache.
  TreeUpdate(const Payload& payload, std::string installed, std::string cache);
  TreeUpdate(const Payload& payload, std::string installed, std::string cache, Timing timing);

  // The assembled bundle in its staging folder, or nothing when paused. Called once, off the main thread.
  std::shared_ptr<Staging> run(const Progress& progress);

  // The check of the installed application made by this process (its tree, every file hashed and stamped),
  // which then proves a patch's base by its stamp instead of hashing it again. Must outlive the update.
  void proveBasesBy(const ScannedTree* installedCheck) { installedCheck_ = installedCheck; }

  // Ends the update promptly; `run` then returns nothing. Objects already fetched stay for the next run.
  void pause();
  bool isStopped() const { return store_.isStopped(); }

  // The cache's object store, which a finished update empties.
  static std::string objectsFolder(const std::string& cache);

 private:
  // How the contents that the installed application lacks are fetched first.
 public:
  struct Fetching {
    TreePlan expected;               // one by one, on the record's word unless proved first
    std::optional<TreePlan> proved;  // proved before fetching, to weigh a pack
    const TreePack* pack = nullptr;  // the pack for the installed release, when it is used
    PackPlan packPlan;
    std::int64_t cost = 0;  // in bytes and requests (planCost)
  };

 private:
  Fetching chooseFetching(const std::optional<std::string>& record, const AcceptedTree& tree,
                          const std::map<std::string, std::string>& local,
                          const std::vector<std::string>& pending) const;
  // TreeRefused when fetching what costs `cost`, and the index, is not clearly cheaper than the image.
  void requireClearlySmaller(std::int64_t cost) const;
  bool fetchEachContent(int bundle, const ResourceMap& entries, const std::vector<std::string>& pending,
                        const TreePlan& expected, const std::shared_future<TreePlan>& proved,
                        const Progress& progress, TreeStamps& stamps);
  bool fetchFromPack(int bundle, const ResourceMap& entries, const std::vector<std::string>& pending,
                     const Fetching& fetching, const Progress& progress, TreeStamps& stamps);
  bool streamPack(const TreePack& pack, const PackFollower::Wanted& wanted, const PackFollower::Apply& apply,
                  const Progress& progress);
  // The whole pack's transfer, started unless it is already under way; nothing once abandoned.
  PackTransfer* startPackTransfer(const TreePack& pack, const Progress& progress);
  // Stops the pack's transfer, if any, and waits for it.
  void endPackTransfer();
  bool fetchPackRanges(const Fetching& fetching, const PackFollower::Wanted& wanted,
                       const PackFollower::Apply& apply, const TreePlan& rest, const Progress& progress);
  // Ends the transfers under way, and every later one, without counting as a pause: the image is fetched
  // instead.
  void abandonTransfers();

  // `record`: the installed application's signed record, the base of the index's patch.
  std::optional<TreeIndex> fetchIndex(const std::optional<std::string>& record);
  std::optional<TreeIndex> indexFromPatch(const std::string& record);
  TreePlan plan(const std::vector<std::string>& paths, const AcceptedTree& tree,
                const std::map<std::string, std::string>& local, BaseCheck check) const;
  bool fetch(const TreePlan& planned, const Progress& progress);
  std::optional<FollowedPatch> followLargestPatch(int bundle, const ResourceMap& entries,
                                                  const std::vector<std::string>& paths,
                                                  const TreePlan& expected,
                                                  const std::shared_future<TreePlan>& proved,
                                                  std::optional<std::string>& followedPath);
  bool writeAll(int bundle, const ResourceMap& entries, const std::vector<std::string>& paths,
                TreePlan& planned, TreeStamps& stamps, const Progress& progress);
  ObjectStore::Object objectOf(const PlannedContent& content) const;
  ObjectStore::Object patchOf(const PlannedContent& content) const;
  std::optional<ObjectStamp> write(int bundle, const std::string& path, const ResourceEntry& entry,
                                   const PlannedContent& content);

  const Payload& payload_;
  std::string installed_;
  std::string cache_;
  const ScannedTree* installedCheck_ = nullptr;
  std::int64_t indexBytes_ = 0;  // what the index cost to fetch: its patch, and the index when that failed
  Timing timing_;
  ObjectStore store_;
  std::mutex mutex_;
  std::unique_ptr<PackTransfer> packTransfer_;  // guarded by mutex_
  bool abandoned_ = false;                      // guarded by mutex_
};

}  // namespace zolta
