#include "install/TreeUpdate.h"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "BuildSettings.h"
#include "install/FollowedPatch.h"
#include "install/PackParts.h"
#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "payload/DownloadGuard.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeSignature.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

// What `unpack` writes given the bytes of `base` (none without one); nothing when the base is no longer the
// installed file proved when the update was planned.
std::optional<ObjectStamp> withBase(
    const PatchBase* base, const std::function<std::optional<ObjectStamp>(std::string_view)>& unpack) {
  if (!base) return unpack({});
  std::optional<ObjectStamp> stamp;
  if (!base->with([&](std::string_view bytes) { stamp = unpack(bytes); })) return std::nullopt;
  return stamp;
}

// How the first fetch is made, for the log.
std::string describe(const TreeUpdate::Fetching& fetching) {
  const std::string cost = " (cost " + std::to_string(fetching.cost) + " bytes with the requests)";
  if (!fetching.pack)
    return std::to_string(fetching.expected.contents.size()) + " contents one by one" + cost;
  const bool whole = fetching.packPlan.way == PackPlan::Way::whole;
  return "the pack " + lastComponent(fetching.pack->url) + " of " + std::to_string(fetching.pack->bytes) +
         " bytes " + (whole ? "whole" : "in " + std::to_string(fetching.packPlan.ranges.size()) + " ranges") +
         cost;
}

// Together the contents stay within what a disk image may be: the same bound as the full download.
void requireBounded(const std::map<std::string, TreeContent>& contents) {
  std::int64_t total = 0;
  for (const auto& [sha256, content] : contents) {
    total += content.bytes;
    if (total > treeContentLimit) throw TreeRefused("tree index: the tree is too large");
  }
}

// The installed application's signed record, as its bundle holds it; nothing when it cannot be read. Read
// once: the base of the index's patch and the hint of what can be reused.
std::optional<std::string> installedRecord(const std::string& installed) {
  try {
    return readBundleFile(installed, codeResourcesFile, defaultResourceLimits.recordBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the installed application keeps each content, by digest, as its own record says. Only a hint: every
// file taken from there is hashed as it is copied. A record missing or unreadable means nothing can be
// reused.
std::map<std::string, std::string> installedContents(const std::optional<std::string>& recordText) {
  std::map<std::string, std::string> found;
  if (!recordText) return found;
  try {
    CodeResources record = parseCodeResources(*recordText);
    for (const auto& [path, entry] : record.entries) {
      if (entry.kind == ResourceEntry::Kind::file) found.emplace(entry.sha256, path);
    }
  } catch (const std::exception&) {
  }
  return found;
}

// Every object lies in folders: the assembly would have to follow a link to make it, and a link may lead
// anywhere. The signature folder, which the record leaves out, is made too.
void requireFoldersAbove(const ResourceMap& entries) {
  auto check = [&entries](std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      auto above = entries.find(std::string(path.substr(0, slash)));
      if (above != entries.end() && above->second.kind != ResourceEntry::Kind::folder)
        throw TreeRefused("tree index: " + std::string(path) + " lies below a link or a file");
    }
  };
  for (const auto& [path, entry] : entries) check(path);
  check(codeResourcesFile);
}

}  // namespace

AcceptedTree checkTreeIndex(const TreeIndex& index, std::string_view team) {
  SignedRecord signedRecord = verifySignedRecord(index.codeResources, index.codeSignature,
                                                 {std::string(zoltaIdentifier), std::string(team)},
                                                 zoltaTrustAnchorsPem, CertificateDates::ignoreDates);
  std::map<std::string, TreeContent> contents = contentsByDigest(signedRecord.record.entries, index);
  requireBounded(contents);
  requireLinksInside(signedRecord.record.entries);
  requireFoldersAbove(signedRecord.record.entries);
  return {std::move(signedRecord), std::move(contents)};
}

TreeUpdate::TreeUpdate(const Payload& payload, std::string installed, std::string cache)
    : TreeUpdate(payload, std::move(installed), std::move(cache), Timing{}) {}

TreeUpdate::TreeUpdate(const Payload& payload, std::string installed, std::string cache, Timing timing)
    : payload_(payload),
      installed_(std::move(installed)),
      cache_(std::move(cache)),
      timing_(timing),
      store_(objectsFolder(cache_)) {}

std::string TreeUpdate::objectsFolder(const std::string& cache) {
  return joinPath(cache, "objects");
}

// The index is an object like any other: fetched into the store, proved by the digest the manifest gives.
// A copy the store already has is proved the same way, every time: the bytes decoded are the bytes hashed,
// and a copy that does not hold them is fetched again, once. Made from a patch against the installed
// application's record where the release publishes one. Nothing when paused.
std::optional<TreeIndex> TreeUpdate::fetchIndex(const std::optional<std::string>& record) {
  if (std::optional<TreeIndex> patched = record ? indexFromPatch(*record) : std::nullopt) return patched;
  if (store_.isStopped()) return std::nullopt;
  const TreeSource& source = *payload_.tree;
  const std::vector<ObjectStore::Object> index{{source.sha256, source.bytes, source.url, source.sha256}};
  auto quiet = [](std::int64_t, std::int64_t) {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!store_.fetch(index, quiet, timing_.tick, timing_.timeouts)) return std::nullopt;
    if (std::optional<std::string> bytes = store_.read(source.sha256, source.bytes)) {
      indexBytes_ += source.bytes;
      return decodeTreeIndex(*bytes);
    }
  }
  throw TreeRefused("the index in the cache does not hold its bytes");
}

// The index's text from the patch against the installed application's signed record, proved by the digest
// the manifest gives before it is read. Nothing when there is no such patch or it fails in any way (the
// index itself is fetched then), or when paused.
std::optional<TreeIndex> TreeUpdate::indexFromPatch(const std::string& record) {
  const TreeSource& source = *payload_.tree;
  if (!source.indexPatches) return std::nullopt;
  const TreeIndexPatches& patches = *source.indexPatches;
  const std::string base = sha256Hex(record);
  const auto found = patches.from.find(base);
  if (found == patches.from.end()) return std::nullopt;
  const ObjectStore::Object patch{
      base + "-" + patches.sha256, found->second, source.patchUrl(base, patches.sha256), {}};
  auto quiet = [](std::int64_t, std::int64_t) {};
  try {
    if (!store_.fetch({patch}, quiet, timing_.tick, timing_.timeouts)) return std::nullopt;
    indexBytes_ += patch.bytes;  // fetched, whether it gives the index or not
    UniqueFd in(::open(store_.path(patch.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) throw TreeRefused("the index patch cannot be read");
    std::string text(static_cast<std::size_t>(patches.bytes), '\0');
    zstdDecompress(zstdFileInput(in.get()), text, record, [](std::string_view) {});
    if (sha256Hex(text) != patches.sha256) throw TreeRefused("the index patch does not give the index");
    return decodeTreeIndexText(text);
  } catch (const std::exception&) {
    // A patch that failed is no one's: the next run fetches it again, or the index.
    store_.discard(patch.name);
    return std::nullopt;
  }
}

// The plan for the contents at `paths`, which the bundle cannot copy from the installed application.
TreePlan TreeUpdate::plan(const std::vector<std::string>& paths, const AcceptedTree& tree,
                          const std::map<std::string, std::string>& local, BaseCheck check) const {
  std::map<std::string, TreeContent> wanted;
  for (const std::string& path : paths) {
    const std::string& sha256 = tree.signedRecord.record.entries.at(path).sha256;
    wanted.emplace(sha256, tree.contents.at(sha256));
  }
  std::map<std::string, std::string> installed;
  for (const auto& [sha256, path] : local) installed.emplace(sha256, joinPath(installed_, path));
  KnownBase known;
  if (installedCheck_) {
    known = [this, &local](const std::string& sha256) -> std::optional<ObjectStamp> {
      const auto there = local.find(sha256);
      if (there == local.end()) return std::nullopt;
      return stampWhenHashed(*installedCheck_, there->second, sha256);
    };
  }
  return planTree(wanted, installed, check, known);
}

void TreeUpdate::requireClearlySmaller(std::int64_t cost) const {
  if (!clearlySmallerThanImage(indexBytes_ + cost, payload_.bytes))
    throw TreeRefused("the update by what changed would not be clearly smaller than the image");
}

// With a pack for the installed release, the bases are proved first, so that the pack is weighed by the
// parts that can really be used: whole, in ranges, or not at all when the contents one by one cost less.
// Files that the launch check hashed count as proved by its stamps, read nowhere here: a patch opens its base
// only if the stamp is still the same, and a content whose base changed since is fetched by itself. Without
// one, the contents are planned on the record's word and the fetch starts before the bases are proved.
TreeUpdate::Fetching TreeUpdate::chooseFetching(const std::optional<std::string>& record,
                                                const AcceptedTree& tree,
                                                const std::map<std::string, std::string>& local,
                                                const std::vector<std::string>& pending) const {
  Fetching fetching;
  const auto& packs = payload_.tree->packs;
  const auto pack = record ? packs.find(sha256Hex(*record)) : packs.end();
  if (pack == packs.end()) {
    fetching.expected = plan(pending, tree, local, BaseCheck::recorded);
    fetching.cost = planCost(fetching.expected.bytes, fetching.expected.contents.size());
    requireClearlySmaller(fetching.cost);
    return fetching;
  }
  TreePlan proved = plan(pending, tree, local, BaseCheck::proved);
  std::set<std::string> held;
  for (const auto& [sha256, path] : local) held.insert(sha256);
  const std::vector<TreePackPart> layout = packLayout(contentOrder(tree.signedRecord.record.entries),
                                                      tree.contents, held, pack->second.tableBytes);
  std::map<std::string, const PlannedContent*> planned;
  for (const PlannedContent& content : proved.contents) planned.emplace(content.sha256, &content);
  auto usable = [&planned](const TreePackPart& part) {
    const auto content = planned.find(part.content);
    return !part.base ||
           (content != planned.end() && content->second->patch && content->second->patch->base == *part.base);
  };
  PackPlan choice = planPack(pack->second, layout, usable, proved);
  fetching.cost = choice.cost;
  requireClearlySmaller(fetching.cost);
  if (choice.way == PackPlan::Way::none) {
    fetching.expected = proved;
  } else {
    fetching.pack = &pack->second;
    fetching.packPlan = std::move(choice);
  }
  fetching.proved = std::move(proved);
  return fetching;
}

ObjectStore::Object TreeUpdate::objectOf(const PlannedContent& content) const {
  const TreeSource& source = *payload_.tree;
  return {content.sha256 + ".zst", content.content.compressed, source.objectUrl(content.sha256), {}};
}

ObjectStore::Object TreeUpdate::patchOf(const PlannedContent& content) const {
  const TreeSource& source = *payload_.tree;
  std::string name = content.patch->base + "-" + content.sha256;
  return {name, content.patch->bytes, source.patchUrl(content.patch->base, content.sha256), {}};
}

std::shared_ptr<Staging> TreeUpdate::run(const Progress& progress) {
  const TreeSource& source = *payload_.tree;
  checkDownloadSource(source.url);
  checkDownloadSource(source.objects);
  checkDownloadSource(source.patches);
  store_.lock();
  // Given up on every way out, so that the next run (a resume, or another installer) may take it.
  struct Unlock {
    ObjectStore& store;
    ~Unlock() { store.unlock(); }
  } unlock{store_};

  const std::optional<std::string> record = installedRecord(installed_);
  // Ended on every way out, before the store is unlocked.
  struct EndTransfer {
    TreeUpdate& update;
    ~EndTransfer() { update.endPackTransfer(); }
  } endTransfer{*this};
  // An installed application that this process checked is nearly always what its release's pack was made
  // for: the pack's transfer starts at once, beside the index's fetch and the proof of the bases, and is
  // stopped if the plan takes it otherwise.
  const auto& packs = source.packs;
  if (const auto pack = record ? packs.find(sha256Hex(*record)) : packs.end();
      installedCheck_ && pack != packs.end()) {
    startPackTransfer(pack->second, progress);
  }
  std::optional<TreeIndex> indexRead = fetchIndex(record);
  if (!indexRead) return nullptr;
  TreeIndex index = std::move(*indexRead);
  AcceptedTree tree = checkTreeIndex(index, payload_.team);
  const ResourceMap& entries = tree.signedRecord.record.entries;

  // Planned on the installed record's word first, so that an update that takes the image copies and fetches
  // nothing.
  const std::map<std::string, std::string> local = installedContents(record);
  std::vector<std::string> pending;  // paths written from the store
  for (const auto& [path, entry] : entries) {
    if (entry.kind == ResourceEntry::Kind::file && !local.contains(entry.sha256)) pending.push_back(path);
  }
  Fetching fetching = chooseFetching(record, tree, local, pending);
  if (!fetching.pack || fetching.packPlan.way != PackPlan::Way::whole) endPackTransfer();
  logLine("tree update: index read, " + std::to_string(pending.size()) + " files to fetch, " +
          describe(fetching));

  auto staging = std::make_shared<Staging>(Staging::prepare(cache_));
  createDirectories(staging->bundlePath());
  const UniqueFd bundleFolder = openAssemblyFolder(staging->bundlePath());
  const int bundle = bundleFolder.get();
  createFolders(bundle, entries);
  // The record of what is written, each file hashed from the bytes written: the signature check's rescan
  // proves it by the stamps instead of reading the tree again. Its entries are the index's, taken over once
  // nothing more is written from them.
  ScannedTree written;

  // The fetch starts at once, on a lane of its own. Meanwhile the bases of its patches are proved (unless
  // that was done first, to choose between the pack and the contents one by one), and the files the
  // installed application still holds are copied and hashed; the lane writes the contents as the proved
  // plan says: from a patch only where the installed file holds its base, else from the object. The
  // network and the decompression go on beside the disk.
  std::promise<TreePlan> provedPlan;
  std::shared_future<TreePlan> proved = provedPlan.get_future().share();
  if (fetching.proved) provedPlan.set_value(*fetching.proved);
  std::exception_ptr laneFailure;
  bool laneDone = false;
  TreeStamps laneStamps;
  std::thread lane([&] {
    try {
      laneDone = fetching.pack ? fetchFromPack(bundle, entries, pending, fetching, progress, laneStamps)
                               : fetchEachContent(bundle, entries, pending, fetching.expected, proved,
                                                  progress, laneStamps);
    } catch (...) {
      laneFailure = std::current_exception();
    }
  });
  std::vector<std::optional<ObjectStamp>> reused;
  std::vector<VerifiedCopy> copies;
  {
    // Joined on every way out: the lane writes into the staging folder and uses this frame. When this side
    // fails, the image is fetched next: the lane's transfers are ended first instead of waited for.
    struct Join {
      TreeUpdate& update;
      std::thread& thread;
      ~Join() {
        if (std::uncaught_exceptions() > 0) update.abandonTransfers();
        thread.join();
      }
    } join{*this, lane};
    if (!fetching.proved) {
      try {
        TreePlan planned = plan(pending, tree, local, BaseCheck::proved);
        requireClearlySmaller(planCost(planned.bytes, planned.contents.size()));
        provedPlan.set_value(std::move(planned));
      } catch (...) {
        provedPlan.set_exception(std::current_exception());
        throw;
      }
    }
    for (const auto& [path, entry] : entries) {
      auto there = local.find(entry.sha256);
      if (entry.kind != ResourceEntry::Kind::file || there == local.end()) continue;
      copies.push_back({joinPath(installed_, there->second), path, entry.sha256,
                        tree.contents.at(entry.sha256).bytes, entry.executable});
    }

    reused = copyAllVerified(bundle, copies);
    logLine("tree update: " + std::to_string(copies.size()) + " files copied from the installed application");
  }
  if (laneFailure) std::rethrow_exception(laneFailure);
  if (!laneDone || store_.isStopped()) return nullptr;
  logLine("tree update: " + std::to_string(laneStamps.size()) + " files fetched and written");
  written.stamps.merge(laneStamps);

  // What the lane did not write (a part of the pack that could not be used), and a file someone changed in
  // the installed application, are fetched one by one, if the whole stays clearly smaller than the image.
  std::vector<std::string> left;
  for (const std::string& path : pending) {
    if (!written.stamps.contains(path)) left.push_back(path);
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (reused[i]) {
      written.stamps[copies[i].destination] = *reused[i];
    } else {
      left.push_back(copies[i].destination);
    }
  }
  if (!left.empty()) {
    logLine("tree update: " + std::to_string(left.size()) + " more files to fetch one by one");
    TreePlan more = plan(left, tree, local, BaseCheck::proved);
    requireClearlySmaller(fetching.cost + planCost(more.bytes, more.contents.size()));
    if (!fetch(more, progress) || !writeAll(bundle, entries, left, more, written.stamps, progress))
      return nullptr;
  }
  createLinks(bundle, entries, written.stamps);
  written.entries = std::move(tree.signedRecord.record.entries);
  writeSignature(bundle, index.codeResources, index.codeSignature, written);
  stampFolders(bundle, written);
  written.started = treeClock(parentPath(staging->bundlePath()));
  staging->keepWritten(std::move(written));

  return staging;
}

// Contents one by one, as the record's plan expects them: the largest patch applied as it arrives, the
// others once all are fetched, each as the proved plan says. False when paused.
bool TreeUpdate::fetchEachContent(int bundle, const ResourceMap& entries,
                                  const std::vector<std::string>& pending, const TreePlan& expected,
                                  const std::shared_future<TreePlan>& proved, const Progress& progress,
                                  TreeStamps& stamps) {
  std::optional<std::string> followedPath;
  std::optional<FollowedPatch> followed =
      followLargestPatch(bundle, entries, pending, expected, proved, followedPath);
  const bool fetched = fetch(expected, progress);
  if (followed) fetched ? followed->fetchEnded() : followed->abandon();
  if (!fetched) return false;
  TreePlan planned = proved.get();
  // The other files are written while the followed patch's decompression ends on its own thread; the
  // followed file is written from the complete patch only when following it failed.
  std::vector<std::string> left = pending;
  if (followedPath) std::erase(left, *followedPath);
  bool done = writeAll(bundle, entries, left, planned, stamps, progress);
  if (followed) {
    if (!done) followed->abandon();
    if (std::optional<ObjectStamp> stamp = followed->result()) {
      stamps[*followedPath] = *stamp;
    } else if (done) {
      done = writeAll(bundle, entries, {*followedPath}, planned, stamps, progress);
    }
  }
  return done;
}

// The largest patch of `expected` is applied as it arrives, into the first of `paths` that holds its content,
// once the proved plan confirms its base. Nothing when `expected` has no patch.
std::optional<FollowedPatch> TreeUpdate::followLargestPatch(int bundle, const ResourceMap& entries,
                                                            const std::vector<std::string>& paths,
                                                            const TreePlan& expected,
                                                            const std::shared_future<TreePlan>& proved,
                                                            std::optional<std::string>& followedPath) {
  const PlannedContent* largest = nullptr;
  for (const PlannedContent& content : expected.contents) {
    if (content.patch && (!largest || content.patch->bytes > largest->patch->bytes)) largest = &content;
  }
  if (!largest) return std::nullopt;
  const std::string sha256 = largest->sha256;
  const std::string base = largest->patch->base;
  for (const std::string& path : paths) {
    if (entries.at(path).sha256 == sha256) {
      followedPath = path;
      break;
    }
  }
  if (!followedPath) return std::nullopt;
  const ResourceEntry& entry = entries.at(*followedPath);
  auto write = [this, bundle, &entry, path = *followedPath, sha256, base,
                proved](const ZstdInput& input) -> std::optional<ObjectStamp> {
    for (const PlannedContent& content : proved.get().contents) {
      if (content.sha256 != sha256) continue;
      if (!content.patch || content.patch->base != base) return std::nullopt;
      return withBase(content.base.get(), [&](std::string_view bytes) {
        return unpackVerified(input, bundle, path, sha256, content.content.bytes, entry.executable, bytes);
      });
    }
    return std::nullopt;
  };
  const std::string file = store_.path(patchOf(*largest).name);
  return std::optional<FollowedPatch>(std::in_place, std::move(write), std::vector{file + ".part", file},
                                      largest->patch->bytes);
}

// The contents the pack gives, from the pack: whole while it arrives, or in ranges beside the contents it
// cannot give, fetched one by one. Each part is applied into every pending path of its content, from its
// patch only against the base the proved plan mapped. False when paused.
bool TreeUpdate::fetchFromPack(int bundle, const ResourceMap& entries,
                               const std::vector<std::string>& pending, const Fetching& fetching,
                               const Progress& progress, TreeStamps& stamps) {
  std::map<std::string, std::vector<std::string>> pathsOf;
  for (const std::string& path : pending) pathsOf[entries.at(path).sha256].push_back(path);
  std::map<std::string, const PlannedContent*> planned;
  for (const PlannedContent& content : fetching.proved->contents) planned.emplace(content.sha256, &content);
  const std::set<std::string>& fromPack = fetching.packPlan.fromPack;

  PackFollower::Wanted wanted = [&](const TreePackPart& part) {
    if (!fromPack.contains(part.content)) return false;
    const PlannedContent& content = *planned.at(part.content);
    return !part.base || (content.patch && content.patch->base == *part.base);
  };
  std::mutex written;
  PackFollower::Apply apply = [&](const TreePackPart& part, const PackFollower::PartInput& input) {
    const PlannedContent& content = *planned.at(part.content);
    const PatchBase* base = part.base ? content.base.get() : nullptr;
    for (const std::string& path : pathsOf.at(part.content)) {
      const ResourceEntry& entry = entries.at(path);
      std::optional<ObjectStamp> stamp = withBase(base, [&](std::string_view bytes) {
        return unpackVerified(input(), bundle, path, entry.sha256, content.content.bytes, entry.executable,
                              bytes);
      });
      // A part that does not give its content is left to be fetched alone.
      if (!stamp) return;
      std::lock_guard<std::mutex> guard(written);
      stamps[path] = *stamp;
    }
  };
  if (fetching.packPlan.way == PackPlan::Way::whole)
    return streamPack(*fetching.pack, wanted, apply, progress);

  TreePlan rest;
  for (const PlannedContent& content : fetching.proved->contents) {
    if (!fromPack.contains(content.sha256)) rest.contents.push_back(content);
  }
  if (!fetchPackRanges(fetching, wanted, apply, rest, progress)) return false;
  std::vector<std::string> restPaths;
  for (const PlannedContent& content : rest.contents) {
    const auto& paths = pathsOf.at(content.sha256);
    restPaths.insert(restPaths.end(), paths.begin(), paths.end());
  }
  return writeAll(bundle, entries, restPaths, rest, stamps, progress);
}

// The whole pack, its parts applied while it arrives. A transfer that fails leaves what was applied, and the
// rest to be fetched one by one. False when paused.
bool TreeUpdate::streamPack(const TreePack& pack, const PackFollower::Wanted& wanted,
                            const PackFollower::Apply& apply, const Progress& progress) {
  PackTransfer* transfer = startPackTransfer(pack, progress);
  // Abandoned, or a pause that came before the transfer was registered.
  if (transfer == nullptr || store_.isStopped()) return false;
  PackFollower follower(transfer->file(), pack, wanted, apply);
  transfer->wait() ? follower.fetchEnded() : follower.abandon();
  follower.result();
  return !store_.isStopped();
}

PackTransfer* TreeUpdate::startPackTransfer(const TreePack& pack, const Progress& progress) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (abandoned_) return nullptr;
  if (!packTransfer_ || !(packTransfer_->pack() == pack)) {
    // A pack the server does not have is not waited for: the contents come one by one instead.
    packTransfer_ = std::make_unique<PackTransfer>(
        pack, store_.path("pack-" + pack.tableSha256),
        ResumableDownload::Timing{timing_.tick, timing_.sleep, timing_.timeouts, true}, progress);
    if (store_.isStopped()) packTransfer_->stop();
  }
  return packTransfer_.get();
}

void TreeUpdate::endPackTransfer() {
  std::unique_ptr<PackTransfer> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ended = std::move(packTransfer_);
  }
  // Waited for outside the lock, which a pause takes.
}

// The ranges of the pack that the plan takes, with the contents it cannot give, all in one fetch of several
// transfers at a time; then every part is applied from the range that holds it. A range file that does not
// hold the table leaves the pack's contents to be fetched one by one. False when paused.
bool TreeUpdate::fetchPackRanges(const Fetching& fetching, const PackFollower::Wanted& wanted,
                                 const PackFollower::Apply& apply, const TreePlan& rest,
                                 const Progress& progress) {
  const TreePack& pack = *fetching.pack;
  const std::vector<PackRange>& ranges = fetching.packPlan.ranges;
  std::vector<ObjectStore::Object> fetches;
  for (const PackRange& range : ranges) {
    fetches.push_back({"pack-" + pack.tableSha256 + "-" + std::to_string(range.offset),
                       range.bytes,
                       pack.url,
                       {},
                       range.offset});
  }
  for (const PlannedContent& content : rest.contents)
    fetches.push_back(content.patch ? patchOf(content) : objectOf(content));
  if (!store_.fetch(fetches, progress, timing_.tick, timing_.timeouts)) return false;

  std::vector<UniqueFd> files;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    files.emplace_back(
        ::open(store_.path(fetches[i].name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (files.empty() || !files.front()) return true;
  std::optional<TreePackTable> table = readPackTable(files.front().get(), pack.tableBytes, pack.tableSha256);
  if (!table) return true;
  for (const TreePackPart& part : table->parts) {
    if (!wanted(part)) continue;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const PackRange& range = ranges[i];
      if (part.offset < range.offset || part.offset + part.bytes > range.offset + range.bytes || !files[i])
        continue;
      const int file = files[i].get();
      const std::int64_t offset = part.offset - range.offset;
      apply(part, [file, offset, &part] { return provedPartInput(file, offset, part); });
      break;
    }
  }
  return true;
}

void TreeUpdate::pause() {
  store_.pause();
  std::lock_guard<std::mutex> guard(mutex_);
  if (packTransfer_) packTransfer_->stop();
}

void TreeUpdate::abandonTransfers() {
  store_.abandon();
  std::lock_guard<std::mutex> guard(mutex_);
  abandoned_ = true;
  if (packTransfer_) packTransfer_->stop();
}

// Fetches the planned contents from the store, several at a time, into the cache. False when paused.
bool TreeUpdate::fetch(const TreePlan& planned, const Progress& progress) {
  std::vector<ObjectStore::Object> fetches;
  for (const PlannedContent& content : planned.contents)
    fetches.push_back(content.patch ? patchOf(content) : objectOf(content));
  return store_.fetch(fetches, progress, timing_.tick, timing_.timeouts);
}

// Writes the files at `paths` from the store as `planned` says, each stamped into `stamps`. The objects that
// replace patches which did not give their contents are fetched together, with the progress shown. False
// when paused.
bool TreeUpdate::writeAll(int bundle, const ResourceMap& entries, const std::vector<std::string>& paths,
                          TreePlan& planned, TreeStamps& stamps, const Progress& progress) {
  std::map<std::string, PlannedContent*> byDigest;
  for (PlannedContent& content : planned.contents) byDigest.emplace(content.sha256, &content);
  std::vector<std::string> unpatched;
  for (const std::string& path : paths) {
    const ResourceEntry& entry = entries.at(path);
    PlannedContent& content = *byDigest.at(entry.sha256);
    if (std::optional<ObjectStamp> stamp = write(bundle, path, entry, content)) {
      stamps[path] = *stamp;
    } else if (content.patch) {
      // A patch that failed is no one's: the object is fetched instead.
      store_.discard(patchOf(content).name);
      content.patch.reset();
      content.base.reset();
      unpatched.push_back(path);
    } else {
      // An object in the cache that does not give its content is fetched again, once.
      store_.discard(objectOf(content).name);
      unpatched.push_back(path);
    }
  }
  if (unpatched.empty()) return true;
  std::vector<ObjectStore::Object> objects;
  for (const std::string& path : unpatched)
    objects.push_back(objectOf(*byDigest.at(entries.at(path).sha256)));
  if (!store_.fetch(objects, progress, timing_.tick, timing_.timeouts)) return false;
  for (const std::string& path : unpatched) {
    const ResourceEntry& entry = entries.at(path);
    std::optional<ObjectStamp> stamp = write(bundle, path, entry, *byDigest.at(entry.sha256));
    if (!stamp) {
      store_.discard(objectOf(*byDigest.at(entry.sha256)).name);
      throw TreeRefused("object " + entry.sha256 + " does not give its content");
    }
    stamps[path] = *stamp;
  }
  return true;
}

// Writes one file from the store: from its patch when planned, else from its object, when the store holds
// it; the written file's stamp, or nothing when it does not give the content.
std::optional<ObjectStamp> TreeUpdate::write(int bundle, const std::string& path, const ResourceEntry& entry,
                                             const PlannedContent& content) {
  const std::int64_t bytes = content.content.bytes;
  if (content.patch) {
    return withBase(content.base.get(), [&](std::string_view base) {
      return unpackVerified(store_.path(patchOf(content).name), bundle, path, entry.sha256, bytes,
                            entry.executable, base);
    });
  }
  return unpackVerified(store_.path(objectOf(content).name), bundle, path, entry.sha256, bytes,
                        entry.executable);
}

}  // namespace zolta
