#include "platform/BundleTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/OpenBeneath.h"
#include "platform/StampCheck.h"
#include "platform/UniqueFd.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

namespace zolta {
namespace {

// Links followed while resolving one link, as the kernel allows.
constexpr int maximumLinkHops = 40;

[[noreturn]] void refuseOpen(int err, std::string_view path) {
  if (err == ELOOP) throw SignatureRefused(std::string(path) + " is a symbolic link");
  throw SignatureRefused(std::string(path) + ": " + std::strerror(err));
}

UniqueFd openBundleFolder(const std::string& bundle) {
  UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) refuseOpen(errno, bundle);
  return fd;
}

// `buffer` is the worker's one read buffer: a fresh megabyte per file would be allocated and zeroed
// thousands of times per bundle.
std::string sha256Hex(int fd, const std::string& path, std::vector<unsigned char>& buffer) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw posixError(ENOMEM);
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, path);
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> folderNames(int folderFd, const std::string& path) {
  int listingFd = ::dup(folderFd);
  if (listingFd < 0) throw posixError(errno, path);
  std::unique_ptr<DIR, CloseFolder> listing(::fdopendir(listingFd));
  if (!listing) {
    int err = errno;
    ::close(listingFd);
    throw posixError(err, path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(listing.get())) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) throw posixError(errno, path);
  return names;
}

ObjectStamp stampOf(const struct stat& status) {
  return ObjectStamp{
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::int64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec,
      static_cast<std::uint32_t>(status.st_mode)};
}

// The file system's own clock now: the stamp of a new file made in `folder` (beside the bundle). It is
// stamped by the same clock, truncated to the same granularity and, on a network file system, by the same
// server as every change to the tree, so a later change cannot get an older stamp; the system's clock
// could read earlier than a change made a moment before (a coarser tick, a server's skew). An unnamed file
// leaves nothing behind; file systems without them (NFS, FAT) get a named one, removed at once. Nothing
// when no file can be made there (a folder the user may not write): then no stamp proves anything.
std::optional<ObjectStamp> fileSystemClock(int folder) {
  UniqueFd probe(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe) {
    const std::string name = ".zolta-clock-" + randomUuid();
    probe =
        UniqueFd(::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (probe) ::unlinkat(folder, name.c_str(), 0);
  }
  struct stat status {};
  if (!probe || ::fstat(probe.get(), &status) != 0) return std::nullopt;
  return stampOf(status);
}

// Whether `stamp`, unchanged since the scan that began at `started`, proves the contents read by that scan
// (see rescanBundleTree): every change after `started` is stamped with its tick or a later one.
bool stampedBefore(const ObjectStamp& stamp, const std::optional<ObjectStamp>& started) {
  return started && stamp.device == started->device && stamp.modifiedNs < started->modifiedNs &&
         stamp.changedNs < started->changedNs;
}

// Hashes the files that the tree walk opens, on the pool's workers (on the walk's own thread when none can
// start), while the walk goes on. The result and the reported failure are those of a single-threaded scan:
// each digest lands in its own entry, and of the failures the one of the earliest object in walk order wins,
// whichever thread met it first. What it holds is bounded whatever the machine: one read buffer per worker,
// and an open file for each of at most `queuedFiles` waiting and one per worker.
class HashPool {
 public:
  HashPool() : pool_(WorkerPool::maximumWorkers, queuedFiles) { buffers_.resize(pool_.lanes()); }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Queues the open `file` (the object number `order` of the walk) to be hashed into `entry`, waiting while
  // the queue is full. Returns false when an earlier object has already failed: nothing later can matter.
  bool add(UniqueFd file, std::string path, ResourceEntry* entry, std::size_t order) {
    if (failedBefore(order)) return false;
    // Shared: a task is copyable, an open file is not.
    auto job = std::make_shared<Job>(Job{std::move(file), std::move(path), entry, order});
    pool_.submit([this, job](unsigned lane) { hash(*job, lane); });
    return !failedBefore(order);
  }

  // Records a failure of the walk itself at object `order`.
  void fail(std::size_t order, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    record(order, std::move(error));
  }

  // Waits for every queued file; throws the failure of the earliest object, if any.
  void finish() {
    pool_.finish();  // the jobs let nothing escape
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  static constexpr std::size_t queuedFiles = WorkerPool::maximumQueued;

  struct Job {
    UniqueFd file;
    std::string path;
    ResourceEntry* entry;
    std::size_t order;
  };

  bool failedBefore(std::size_t order) {
    std::lock_guard lock(mutex_);
    return failedAt_ < order;
  }

  void record(std::size_t order, std::exception_ptr error) {
    if (order < failedAt_) {
      failedAt_ = order;
      failure_ = std::move(error);
    }
  }

  void hash(const Job& job, unsigned lane) noexcept {
    if (failedBefore(job.order)) return;
    try {
      std::vector<unsigned char>& buffer = buffers_[lane];
      buffer.resize(1 << 20);
      job.entry->sha256 = sha256Hex(job.file.get(), job.path, buffer);
    } catch (...) {
      std::lock_guard lock(mutex_);
      record(job.order, std::current_exception());
    }
  }

  std::mutex mutex_;
  std::size_t failedAt_ = std::numeric_limits<std::size_t>::max();
  std::exception_ptr failure_;
  std::vector<std::vector<unsigned char>> buffers_;  // one per lane, allocated at its first file
  WorkerPool pool_;                                  // last: its workers use everything above
};

// Walks the tree in a fixed order (each folder's names as listed), stamping every object; with a pool, also
// hashes every regular file's contents.
class TreeScanner {
 public:
  TreeScanner(const std::string& bundle, const ResourceLimits& limits, HashPool* pool)
      : bundle_(bundle), limits_(limits), pool_(pool) {}

  ScannedTree scan() {
    UniqueFd root = openBundleFolder(bundle_);
    // Read before any stamp or content; only a scan that reads contents needs it.
    if (pool_) {
      UniqueFd parent(::openat(root.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent) tree_.started = fileSystemClock(parent.get());
    }
    try {
      scanFolder(root.get(), "", 0);
    } catch (...) {
      if (!pool_) throw;
      pool_->fail(order_, std::current_exception());
    }
    if (pool_) pool_->finish();
    return std::move(tree_);
  }

 private:
  void scanFolder(int folderFd, const std::string& prefix, std::size_t depth) {
    for (const std::string& name : folderNames(folderFd, bundle_ + "/" + prefix)) {
      ++order_;
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (tree_.entries.size() >= limits_.entries)
        throw SignatureRefused("the bundle holds too many objects");
      if (path.size() > limits_.pathBytes || depth + 1 > limits_.pathComponents) {
        throw SignatureRefused(path + ": path too long or too deep");
      }
      struct stat status {};
      if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw posixError(errno, path);
      tree_.stamps[path] = stampOf(status);
      if (S_ISDIR(status.st_mode)) {
        tree_.entries[path] = ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}};
        UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) refuseOpen(errno, path);
        requireUnchanged(child.get(), status, path);
        scanFolder(child.get(), path, depth + 1);
      } else if (S_ISREG(status.st_mode)) {
        ResourceEntry& entry = tree_.entries[path] =
            ResourceEntry{ResourceEntry::Kind::file, {}, (status.st_mode & 0111) != 0, {}};
        if (!pool_) continue;
        UniqueFd file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) refuseOpen(errno, path);
        struct stat opened = requireUnchanged(file.get(), status, path);
        entry.executable = (opened.st_mode & 0111) != 0;
        // An earlier object failed: its failure is the one reported, nothing after it matters.
        if (!pool_->add(std::move(file), path, &entry, order_)) throw SignatureRefused("scan stopped");
      } else if (S_ISLNK(status.st_mode)) {
        std::string target(limits_.linkTargetBytes + 1, '\0');
        ssize_t length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
        if (length < 0) throw posixError(errno, path);
        if (static_cast<std::size_t>(length) > limits_.linkTargetBytes) {
          throw SignatureRefused(path + ": link text too long");
        }
        target.resize(static_cast<std::size_t>(length));
        tree_.entries[path] = ResourceEntry{ResourceEntry::Kind::link, {}, false, std::move(target)};
      } else {
        throw SignatureRefused(path + " is neither a file, a folder nor a link");
      }
    }
  }

  // The object opened must be the one listed: a swap between the two is refused, not followed.
  static struct stat requireUnchanged(int fd, const struct stat& listed, const std::string& path) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throw posixError(errno, path);
    if (!sameObject(opened, listed) || (opened.st_mode & S_IFMT) != (listed.st_mode & S_IFMT)) {
      throw SignatureRefused(path + " changed while it was read");
    }
    return opened;
  }

  const std::string& bundle_;
  const ResourceLimits& limits_;
  HashPool* pool_;
  std::size_t order_ = 0;  // the walk position of the object being looked at
  ScannedTree tree_;
};

std::deque<std::string> splitPath(std::string_view path) {
  std::deque<std::string> components;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    components.emplace_back(path.substr(start, slash == path.npos ? path.npos : slash - start));
    if (slash == path.npos) return components;
    start = slash + 1;
  }
}

std::string joinComponents(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

void requireLinkInside(const ResourceMap& entries, const std::string& linkPath, const std::string& target) {
  auto refuse = [&](const char* why) { throw SignatureRefused(linkPath + " -> " + target + ": " + why); };
  std::vector<std::string> current;  // the real folder reached so far, from the bundle folder
  std::deque<std::string> pending = splitPath(linkPath);
  pending.pop_back();
  for (auto& component : pending) current.push_back(std::move(component));
  if (target.front() == '/') refuse("absolute link");
  pending = splitPath(target);
  int hops = 1;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (current.empty()) refuse("leaves the bundle");
      current.pop_back();
      continue;
    }
    current.push_back(component);
    auto found = entries.find(joinComponents(current));
    if (found == entries.end()) refuse("resolves to nothing in the bundle");
    const ResourceEntry& entry = found->second;
    if (entry.kind == ResourceEntry::Kind::link) {
      current.pop_back();
      if (++hops > maximumLinkHops) refuse("too many levels of links");
      if (entry.target.empty() || entry.target.front() == '/') refuse("leads to an absolute link");
      std::deque<std::string> inner = splitPath(entry.target);
      pending.insert(pending.begin(), inner.begin(), inner.end());
    } else if (entry.kind == ResourceEntry::Kind::file && !pending.empty()) {
      refuse("goes through a file");
    }
  }
}

// Opens the object at `relative` below the folder `bundle`, following no link on the way.
UniqueFd openBundleObject(const std::string& bundle, std::string_view relative) {
  UniqueFd folder = openBundleFolder(bundle);
  UniqueFd file = openBeneath(folder.get(), relative, O_RDONLY | O_NONBLOCK);
  if (!file) refuseOpen(errno, relative);
  return file;
}

// The items of a map by path below `folder`, with paths relative to it.
template <typename Map>
Map itemsBelow(const Map& items, const std::string& folder) {
  const std::string prefix = folder + "/";
  Map below;
  for (auto it = items.lower_bound(prefix); it != items.end() && it->first.starts_with(prefix); ++it) {
    below.emplace_hint(below.end(), it->first.substr(prefix.size()), it->second);
  }
  return below;
}

// The same, moved out of `items`: the values are not copied.
template <typename Map>
Map takeItemsBelow(Map& items, const std::string& folder) {
  const std::string prefix = folder + "/";
  Map below;
  auto first = items.lower_bound(prefix);
  auto it = first;
  for (; it != items.end() && it->first.starts_with(prefix); ++it)
    below.emplace_hint(below.end(), it->first.substr(prefix.size()), std::move(it->second));
  items.erase(first, it);
  return below;
}

}  // namespace

ObjectStamp objectStampOf(const struct stat& status) {
  return stampOf(status);
}

ObjectStamp stampThrough(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw posixError(errno, path);
  return stampOf(status);
}

std::optional<ObjectStamp> treeClock(const std::string& folder) {
  UniqueFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!open) return std::nullopt;
  return fileSystemClock(open.get());
}

ScannedTree scanBundleTree(const std::string& bundle, const ResourceLimits& limits) {
  HashPool pool;
  return TreeScanner(bundle, limits, &pool).scan();
}

TreeStamps stampBundleTree(const std::string& bundle, const ResourceLimits& limits) {
  return listBundleTree(bundle, limits).stamps;
}

ScannedTree listBundleTree(const std::string& bundle, const ResourceLimits& limits) {
  return TreeScanner(bundle, limits, nullptr).scan();
}

bool treeUnchangedSince(const std::string& bundle, const ScannedTree& earlier) {
  if (!treeKeepsStamps(bundle, earlier.stamps)) return false;
  std::vector<unsigned char> buffer;
  for (const auto& [path, entry] : earlier.entries) {
    const ObjectStamp& stamp = earlier.stamps.at(path);
    if (entry.kind == ResourceEntry::Kind::folder || stampedBefore(stamp, earlier.started)) continue;
    // A link made again in that tick could even have the same inode number; links are few, so read all.
    if (entry.kind == ResourceEntry::Kind::link) return false;
    UniqueFd file = openBundleObject(bundle, path);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !(stampOf(opened) == stamp)) return false;
    buffer.resize(1 << 20);
    if (sha256Hex(file.get(), path, buffer) != entry.sha256) return false;
  }
  return true;
}

std::optional<ObjectStamp> stampWhenHashed(const ScannedTree& earlier, const std::string& path,
                                           const std::string& sha256) {
  const auto entry = earlier.entries.find(path);
  const auto stamped = earlier.stamps.find(path);
  if (entry == earlier.entries.end() || entry->second.kind != ResourceEntry::Kind::file ||
      entry->second.sha256 != sha256 || stamped == earlier.stamps.end() ||
      !stampedBefore(stamped->second, earlier.started))
    return std::nullopt;
  return stamped->second;
}

bool holdsWhatWasHashed(const ScannedTree& earlier, const std::string& path, const std::string& sha256,
                        const ObjectStamp& stamp) {
  return stampWhenHashed(earlier, path, sha256) == stamp;
}

ScannedTree rescanBundleTree(const std::string& bundle, const ScannedTree& earlier,
                             const ResourceLimits& limits) {
  return treeUnchangedSince(bundle, earlier) ? earlier : scanBundleTree(bundle, limits);
}

void requireLinksInside(const ResourceMap& entries) {
  for (const auto& [path, entry] : entries) {
    if (entry.kind == ResourceEntry::Kind::link) requireLinkInside(entries, path, entry.target);
  }
}

ResourceMap subtree(const ResourceMap& entries, const std::string& folder) {
  return itemsBelow(entries, folder);
}

ScannedTree subtree(const ScannedTree& tree, const std::string& folder) {
  return ScannedTree{itemsBelow(tree.entries, folder), itemsBelow(tree.stamps, folder), tree.started, false};
}

ScannedTree subtree(ScannedTree&& tree, const std::string& folder) {
  return ScannedTree{takeItemsBelow(tree.entries, folder), takeItemsBelow(tree.stamps, folder), tree.started,
                     false};
}

std::string readBundleFile(const std::string& bundle, std::string_view relative, std::size_t limit) {
  UniqueFd file = openBundleObject(bundle, relative);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw posixError(errno, relative);
  if (!S_ISREG(status.st_mode)) throw SignatureRefused(std::string(relative) + " is not a regular file");
  if (static_cast<std::size_t>(status.st_size) > limit) {
    throw SignatureRefused(std::string(relative) + " is larger than allowed");
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size) +
                  1);  // the file may still grow: it is bounded below
  std::vector<char> buffer(65536);
  while (content.size() <= limit) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, relative);
    }
    if (count == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  throw SignatureRefused(std::string(relative) + " is larger than allowed");
}

}  // namespace zolta
