#include "install/TreeUpdate.h"

#include <map>
#include <vector>

#include "BuildSettings.h"
#include "install/TreeAssembly.h"
#include "payload/DownloadGuard.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeSignature.h"
#include "platform/Files.h"

namespace zolta {

namespace {

// Every file's contents must have a size in the index, and together they stay within what a disk image may
// be: the same bound as the full download.
void requireSizes(const CodeResources& record, const std::map<std::string, std::int64_t>& sizes) {
  std::int64_t total = 0;
  for (const auto& [path, entry] : record.entries) {
    if (entry.kind != ResourceEntry::Kind::file) continue;
    if (!sizes.contains(entry.sha256)) throw TreeRefused("tree index: no size for " + path);
  }
  for (const auto& [sha256, bytes] : sizes) total += bytes;
  if (total > 11'999'999'999) throw TreeRefused("tree index: the tree is too large");
}

// Where the installed application keeps each content, by digest, as its own record says. Only a hint: every
// file taken from there is hashed as it is copied. An unreadable record means nothing can be reused.
std::map<std::string, std::string> installedContents(const std::string& installed) {
  std::map<std::string, std::string> found;
  try {
    CodeResources record =
        parseCodeResources(readBundleFile(installed, codeResourcesFile, defaultResourceLimits.recordBytes));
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

SignedRecord checkTreeIndex(const TreeIndex& index, std::string_view team) {
  SignedRecord signedRecord = verifySignedRecord(index.codeResources, index.codeSignature,
                                                 {std::string(zoltaIdentifier), std::string(team)},
                                                 zoltaTrustAnchorsPem, CertificateDates::ignoreDates);
  requireSizes(signedRecord.record, index.sizes);
  requireLinksInside(signedRecord.record.entries);
  requireFoldersAbove(signedRecord.record.entries);
  return signedRecord;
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
// and a copy that does not hold them is fetched again, once. Nothing when paused.
std::optional<std::string> TreeUpdate::fetchIndex() {
  const TreeSource& source = *payload_.tree;
  const std::vector<ObjectStore::Object> index{{source.sha256, source.bytes, source.url}};
  auto quiet = [](std::int64_t, std::int64_t) {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!store_.fetch(index, quiet, timing_.tick, timing_.timeouts)) return std::nullopt;
    if (std::optional<std::string> bytes = store_.read(source.sha256, source.bytes)) return bytes;
  }
  throw TreeRefused("the index in the cache does not hold its bytes");
}

std::shared_ptr<Staging> TreeUpdate::run(const Progress& progress) {
  const TreeSource& source = *payload_.tree;
  checkDownloadSource(source.url);
  checkDownloadSource(source.objects);
  store_.lock();
  // Given up on every way out, so that the next run (a resume, or another installer) may take it.
  struct Unlock {
    ObjectStore& store;
    ~Unlock() { store.unlock(); }
  } unlock{store_};

  std::optional<std::string> indexBytes = fetchIndex();
  if (!indexBytes) return nullptr;
  TreeIndex index = decodeTreeIndex(*indexBytes);
  SignedRecord signedRecord = checkTreeIndex(index, payload_.team);
  const ResourceMap& entries = signedRecord.record.entries;

  auto staging = std::make_shared<Staging>(Staging::prepare(cache_));
  createDirectories(staging->bundlePath());
  const UniqueFd bundleFolder = openAssemblyFolder(staging->bundlePath());
  const int bundle = bundleFolder.get();
  createFolders(bundle, entries);

  // Files the installed application still holds, copied and hashed; the rest is wanted from the store.
  std::map<std::string, std::string> local = installedContents(installed_);
  std::vector<VerifiedCopy> copies;
  std::vector<std::string> pending;  // paths written from the store
  for (const auto& [path, entry] : entries) {
    if (entry.kind != ResourceEntry::Kind::file) continue;
    auto there = local.find(entry.sha256);
    if (there == local.end()) {
      pending.push_back(path);
      continue;
    }
    copies.push_back({joinPath(installed_, there->second), path, entry.sha256, index.sizes.at(entry.sha256),
                      entry.executable});
  }
  std::vector<bool> reused = copyAllVerified(bundle, copies);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!reused[i]) pending.push_back(copies[i].destination);
  }
  if (store_.isStopped()) return nullptr;

  std::map<std::string, std::int64_t> wanted;
  for (const std::string& path : pending) {
    const std::string& sha256 = entries.at(path).sha256;
    wanted.emplace(sha256, index.sizes.at(sha256));
  }
  std::vector<ObjectStore::Object> objects;
  for (const auto& [sha256, bytes] : wanted) objects.push_back({sha256, bytes, source.objectUrl(sha256)});
  if (!store_.fetch(objects, progress, timing_.tick, timing_.timeouts)) return nullptr;

  copies.clear();
  for (const std::string& path : pending) {
    const ResourceEntry& entry = entries.at(path);
    copies.push_back(
        {store_.path(entry.sha256), path, entry.sha256, index.sizes.at(entry.sha256), entry.executable});
  }
  std::vector<bool> written = copyAllVerified(bundle, copies);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (written[i]) continue;
    store_.discard(copies[i].sha256);
    throw TreeRefused("object " + copies[i].sha256 + " changed in the cache");
  }
  createLinks(bundle, entries);
  writeSignature(bundle, index.codeResources, index.codeSignature);
  return staging;
}

}  // namespace zolta
