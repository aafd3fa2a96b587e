#include "install/TreeUpdate.h"

#include <exception>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "BuildSettings.h"
#include "install/FollowedPatch.h"
#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "payload/DownloadGuard.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeSignature.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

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

// The plan for the contents at `paths`, which the bundle cannot copy from the installed application. With
// the `earlier` bytes of plans already fetched and the index, it must stay clearly smaller than the image.
TreePlan TreeUpdate::plan(const std::vector<std::string>& paths, const AcceptedTree& tree,
                          const std::map<std::string, std::string>& local, BaseCheck check,
                          std::int64_t earlier) const {
  std::map<std::string, TreeContent> wanted;
  for (const std::string& path : paths) {
    const std::string& sha256 = tree.signedRecord.record.entries.at(path).sha256;
    wanted.emplace(sha256, tree.contents.at(sha256));
  }
  std::map<std::string, std::string> installed;
  for (const auto& [sha256, path] : local) installed.emplace(sha256, joinPath(installed_, path));
  KnownBase known;
  if (installedCheck_) {
    known = [this, &local](const std::string& sha256, const MappedFile& mapped) {
      const auto there = local.find(sha256);
      return there != local.end() &&
             holdsWhatWasHashed(*installedCheck_, there->second, sha256, mapped.stamp());
    };
  }
  TreePlan planned = planTree(wanted, installed, check, known);
  if (!clearlySmallerThanImage(indexBytes_ + earlier + planned.bytes, payload_.bytes))
    throw TreeRefused("the update by what changed would not be clearly smaller than the image");
  return planned;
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
  std::optional<TreeIndex> indexRead = fetchIndex(record);
  if (!indexRead) return nullptr;
  TreeIndex index = std::move(*indexRead);
  AcceptedTree tree = checkTreeIndex(index, payload_.team);
  const ResourceMap& entries = tree.signedRecord.record.entries;

  // Planned on the installed record's word first, so that an update that takes the image copies and fetches
  // nothing.
  std::map<std::string, std::string> local = installedContents(record);
  std::vector<std::string> pending;  // paths written from the store
  for (const auto& [path, entry] : entries) {
    if (entry.kind == ResourceEntry::Kind::file && !local.contains(entry.sha256)) pending.push_back(path);
  }
  const TreePlan expected = plan(pending, tree, local, BaseCheck::recorded);

  auto staging = std::make_shared<Staging>(Staging::prepare(cache_));
  createDirectories(staging->bundlePath());
  const UniqueFd bundleFolder = openAssemblyFolder(staging->bundlePath());
  const int bundle = bundleFolder.get();
  createFolders(bundle, entries);
  // The record of what is written, each file hashed from the bytes written: the signature check's rescan
  // proves it by the stamps instead of reading the tree again. Its entries are the index's, taken over once
  // nothing more is written from them.
  ScannedTree written;

  // The expected fetch starts at once. Meanwhile the bases of its patches are hashed, and the files the
  // installed application still holds are copied and hashed; then the contents are written as the proved
  // plan says: from a patch only where the installed file holds its base, else from the object. The
  // network and the decompression go on beside the disk.
  std::promise<TreePlan> provedPlan;
  std::shared_future<TreePlan> proved = provedPlan.get_future().share();
  TreePlan planned;  // the proved plan, which the lane writes from
  std::exception_ptr laneFailure;
  bool laneDone = false;
  TreeStamps laneStamps;
  std::thread lane([&] {
    try {
      std::optional<std::string> followedPath;
      std::optional<FollowedPatch> followed =
          followLargestPatch(bundle, entries, pending, expected, proved, followedPath);
      const bool fetched = fetch(expected, progress);

      if (followed) fetched ? followed->fetchEnded() : followed->abandon();
      if (!fetched) return;
      planned = proved.get();
      // The other files are written while the followed patch's decompression ends on its own thread; the
      // followed file is written from the complete patch only when following it failed.
      std::vector<std::string> left = pending;
      if (followedPath) std::erase(left, *followedPath);
      laneDone = writeAll(bundle, entries, left, planned, laneStamps);
      if (followed) {
        if (!laneDone) followed->abandon();
        if (std::optional<ObjectStamp> stamp = followed->result()) {
          laneStamps[*followedPath] = *stamp;
        } else if (laneDone) {
          laneDone = writeAll(bundle, entries, {*followedPath}, planned, laneStamps);
        }
      }

    } catch (...) {
      laneFailure = std::current_exception();
    }
  });
  // Joined on every way out: the lane writes into the staging folder and uses this frame.
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  };
  std::vector<std::optional<ObjectStamp>> reused;
  std::vector<VerifiedCopy> copies;
  {
    Join join{lane};
    try {
      provedPlan.set_value(plan(pending, tree, local, BaseCheck::proved));
    } catch (...) {
      provedPlan.set_exception(std::current_exception());
      throw;
    }
    for (const auto& [path, entry] : entries) {
      auto there = local.find(entry.sha256);
      if (entry.kind != ResourceEntry::Kind::file || there == local.end()) continue;
      copies.push_back({joinPath(installed_, there->second), path, entry.sha256,
                        tree.contents.at(entry.sha256).bytes, entry.executable});
    }

    reused = copyAllVerified(bundle, copies);
  }
  if (laneFailure) std::rethrow_exception(laneFailure);
  if (!laneDone || store_.isStopped()) return nullptr;
  written.stamps.merge(laneStamps);

  // A file someone changed in the installed application is fetched too, if the whole stays clearly smaller
  // than the image.
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (reused[i]) {
      written.stamps[copies[i].destination] = *reused[i];
    } else {
      changed.push_back(copies[i].destination);
    }
  }
  if (!changed.empty()) {
    TreePlan more = plan(changed, tree, local, BaseCheck::proved, planned.bytes);
    if (!fetch(more, progress) || !writeAll(bundle, entries, changed, more, written.stamps)) return nullptr;
  }
  createLinks(bundle, entries, written.stamps);
  written.entries = std::move(tree.signedRecord.record.entries);
  writeSignature(bundle, index.codeResources, index.codeSignature, written);
  stampFolders(bundle, written);
  written.started = treeClock(parentPath(staging->bundlePath()));
  staging->keepWritten(std::move(written));

  return staging;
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
      return unpackVerified(input, bundle, path, sha256, content.content.bytes, entry.executable,
                            content.base->bytes());
    }
    return std::nullopt;
  };
  const std::string file = store_.path(patchOf(*largest).name);
  return std::optional<FollowedPatch>(std::in_place, std::move(write), std::vector{file + ".part", file},
                                      largest->patch->bytes);
}

// Fetches the planned contents from the store, several at a time, into the cache. False when paused.
bool TreeUpdate::fetch(const TreePlan& planned, const Progress& progress) {
  std::vector<ObjectStore::Object> fetches;
  for (const PlannedContent& content : planned.contents)
    fetches.push_back(content.patch ? patchOf(content) : objectOf(content));
  return store_.fetch(fetches, progress, timing_.tick, timing_.timeouts);
}

// Writes the files at `paths` from the store as `planned` says, each stamped into `stamps`. False when
// paused.
bool TreeUpdate::writeAll(int bundle, const ResourceMap& entries, const std::vector<std::string>& paths,
                          TreePlan& planned, TreeStamps& stamps) {
  std::map<std::string, PlannedContent*> byDigest;
  for (PlannedContent& content : planned.contents) byDigest.emplace(content.sha256, &content);
  for (const std::string& path : paths) {
    const ResourceEntry& entry = entries.at(path);
    std::optional<ObjectStamp> stamp = write(bundle, path, entry, *byDigest.at(entry.sha256));
    if (!stamp) return false;
    stamps[path] = *stamp;
  }
  return true;
}

// Writes one file from the store: from its patch when planned, else (or when the patch does not give the
// content) from its object; the written file's stamp. Nothing when paused while fetching the object instead.
std::optional<ObjectStamp> TreeUpdate::write(int bundle, const std::string& path, const ResourceEntry& entry,
                                             PlannedContent& content) {
  const std::int64_t bytes = content.content.bytes;
  if (content.patch) {
    ObjectStore::Object patch = patchOf(content);
    if (auto stamp = unpackVerified(store_.path(patch.name), bundle, path, entry.sha256, bytes,
                                    entry.executable, content.base->bytes()))
      return stamp;
    store_.discard(patch.name);
    content.patch.reset();
    content.base.reset();
  }
  ObjectStore::Object object = objectOf(content);
  auto quiet = [](std::int64_t, std::int64_t) {};
  if (!store_.fetch({object}, quiet, timing_.tick, timing_.timeouts)) return std::nullopt;
  if (auto stamp =
          unpackVerified(store_.path(object.name), bundle, path, entry.sha256, bytes, entry.executable))
    return stamp;
  store_.discard(object.name);
  throw TreeRefused("object " + entry.sha256 + " does not give its content");
}

}  // namespace zolta
