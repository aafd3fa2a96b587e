#include "install/ImageExtraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "install/SquashfsImage.h"
#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"

// What proves the written tree unchanged later. Each file's digest is computed from the buffers written to
// it, and its stamp is taken through the descriptor it was written through, after its last write and its
// mode change; a folder's stamp is taken once everything in it exists and its mode is set; a link's as it is
// made. The record's `started` is the file system's clock read after the last of these. By the rescan's
// rule, a stamp then proves an object unchanged only if the object was last changed before `started`, and
// any change after `started` shows in its status-change time. Between the write of an object and the end of
// its clock tick, a change by another process would not show: the staging folder is the user's own and no
// other user can write in it, and processes of the same user are not defended against.

namespace zolta {
namespace {

constexpr std::size_t batchBytes = 1 << 20;  // small files sharing a fragment block go to one worker
constexpr std::size_t batchFiles = 64;
// Each file of a batch holds its folder's descriptor: a batch spans at most this many folders, and at most
// this many batches wait for a worker. The folders held for files, whatever the machine, are then at most
// (queuedBatches + WorkerPool::maximumWorkers) * batchFolders = 64, beside a reader and a file being written
// per worker and the folders open along the path being made.
constexpr std::size_t batchFolders = 4;
constexpr std::size_t queuedBatches = 8;

struct Record {
  ResourceEntry* entry;
  ObjectStamp* stamp;
};

void requireSpace(int folder, const std::vector<ImageNode>& nodes) {
  std::uint64_t total = 0;
  for (const ImageNode& node : nodes) {
    if (node.kind != ImageNode::Kind::file) continue;
    if (node.size > UINT64_MAX - total) throw ImageRefused("the image's files are too large");
    total += node.size;
  }
  struct statvfs space {};
  if (::fstatvfs(folder, &space) != 0) throw posixError(errno);
  if (total > static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize) {
    throw ImageRefused("the image's files are larger than the free space");
  }
}

class Extraction;

// An extracted folder, open while anything is still to be made in it. When the last holder lets go, it takes
// its mode (only then, so that a read-only folder does not block its own contents) and its stamp.
struct Folder {
  ~Folder();
  UniqueFd fd;
  const ImageNode* node;  // none for the root, whose mode and stamp are not ours to take
  Record record;
  Extraction* owner;
};
using FolderRef = std::shared_ptr<Folder>;

struct FileTask {
  FolderRef folder;
  const ImageNode* node;
  Record record;
};

// Makes the listed objects below the root: folders and links on the calling thread, in listing order;
// files in batches on worker threads (on the calling thread when none can start), each lane with its own
// reader of the image. The first failure stops it.
class Extraction {
 public:
  Extraction(const SquashfsImage& image, int root) : image_(image), root_(root) {}

  void run(const std::vector<ImageNode>& nodes, const std::vector<Record>& records) {
    {
      WorkerPool pool(WorkerPool::maximumWorkers, queuedBatches);
      readers_.resize(pool.lanes());
      pool_ = &pool;
      try {
        walk(nodes, records);
      } catch (...) {
        fail(std::current_exception());
      }
      pool.finish();  // the batches let nothing escape
    }
    if (failure_) std::rethrow_exception(failure_);
  }

  void fail(std::exception_ptr error) noexcept {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
  }

 private:
  using Batch = std::vector<FileTask>;

  void walk(const std::vector<ImageNode>& nodes, const std::vector<Record>& records) {
    UniqueFd rootFd(::dup(root_));
    if (!rootFd) throw posixError(errno);
    // The open folders from the root down to the one being filled.
    std::vector<std::pair<std::size_t, FolderRef>> open;
    open.emplace_back(ImageNode::topLevel,
                      std::make_shared<Folder>(std::move(rootFd), nullptr, Record{}, this));
    Batch batch;
    std::uint64_t bytes = 0;
    std::size_t folders = 0;  // the folders the batch spans
    for (std::size_t index = 0; index < nodes.size() && !failed(); ++index) {
      const ImageNode& node = nodes[index];
      while (open.size() > 1 && open.back().first != node.parent) open.pop_back();
      const FolderRef& parent = open.back().second;
      if (node.kind == ImageNode::Kind::folder) {
        open.emplace_back(index, makeFolder(parent->fd.get(), node, records[index]));
      } else if (node.kind == ImageNode::Kind::link) {
        makeLink(parent->fd.get(), node, records[index]);
      } else {
        const bool sameFragment = !batch.empty() && node.fragment != ImageNode::noFragment &&
                                  batch.back().node->fragment == node.fragment;
        const bool newFolder = batch.empty() || batch.back().folder != parent;
        if (!batch.empty() && (!sameFragment || bytes >= batchBytes || batch.size() >= batchFiles ||
                               (newFolder && folders >= batchFolders))) {
          queue(std::exchange(batch, {}));
          bytes = 0;
          folders = 0;
        }
        if (newFolder) ++folders;
        batch.push_back(FileTask{parent, &node, records[index]});
        bytes += node.size;
      }
    }
    if (!batch.empty()) queue(std::move(batch));
  }

  FolderRef makeFolder(int parent, const ImageNode& node, Record record) {
    // Private until its mode is set at the end; mkdirat fails on anything already there, a link included.
    if (::mkdirat(parent, node.name.c_str(), 0700) != 0) throw posixError(errno, node.path);
    UniqueFd fd(::openat(parent, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw posixError(errno, node.path);
    return std::make_shared<Folder>(std::move(fd), &node, record, this);
  }

  static void makeLink(int parent, const ImageNode& node, Record record) {
    if (::symlinkat(node.target.c_str(), parent, node.name.c_str()) != 0) throw posixError(errno, node.path);
    struct stat status {};
    if (::fstatat(parent, node.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) {
      throw posixError(errno, node.path);
    }
    *record.stamp = objectStampOf(status);
  }

  static void makeFile(SquashfsImage::Reader& reader, const FileTask& task) {
    const ImageNode& node = *task.node;
    UniqueFd file(::openat(task.folder->fd.get(), node.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw posixError(errno, node.path);
    Sha256Stream hash;
    std::uint64_t written = 0;
    reader.read(node, [&](const unsigned char* bytes, std::size_t size) {
      // A file never takes more than its listed size, which the free space was checked against.
      if (size > node.size - written) throw ImageRefused(node.path + " holds more than its size");
      writeAll(file.get(), {reinterpret_cast<const char*>(bytes), size}, node.path);
      hash.feed(bytes, size);
      written += size;
    });
    if (written != node.size) throw ImageRefused(node.path + " holds less than its size");
    if (::fchmod(file.get(), node.permissions) != 0) throw posixError(errno, node.path);
    *task.record.stamp = stampThrough(file.get(), node.path);
    task.record.entry->sha256 = hash.finishHex();
    task.record.entry->executable = (node.permissions & 0111) != 0;
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
  }

  // Waits while the pool's queue is full.
  void queue(Batch batch) {
    pool_->submit([this, batch = std::move(batch)](unsigned lane) { writeBatch(batch, lane); });
  }

  // A batch that comes after a failure is dropped unread.
  void writeBatch(const Batch& batch, unsigned lane) noexcept {
    if (failed()) return;
    std::unique_ptr<SquashfsImage::Reader>& reader = readers_[lane];
    if (!reader) {
      try {
        reader = std::make_unique<SquashfsImage::Reader>(image_);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
    for (const FileTask& task : batch) {
      if (failed()) break;
      try {
        makeFile(*reader, task);
      } catch (...) {
        fail(std::current_exception());
      }
    }
  }

  const SquashfsImage& image_;
  int root_;
  std::mutex mutex_;
  std::exception_ptr failure_;
  std::vector<std::unique_ptr<SquashfsImage::Reader>> readers_;  // one per lane, made at its first batch
  WorkerPool* pool_ = nullptr;
};

Folder::~Folder() {
  if (!node) return;
  try {
    if (::fchmod(fd.get(), node->permissions) != 0) throw posixError(errno, node->path);
    *record.stamp = stampThrough(fd.get(), node->path);
  } catch (...) {
    owner->fail(std::current_exception());
  }
}

}  // namespace

ScannedTree extractImage(const std::string& image, const std::string& folder, const ResourceLimits& limits) {
  return extractImage(UniqueFd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), image, folder,
                      limits);
}

ScannedTree extractImage(UniqueFd image, const std::string& path, const std::string& folder,
                         const ResourceLimits& limits) {
  if (!image) throw ImageRefused(path + ": " + std::strerror(errno));
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw posixError(errno, folder);
  const SquashfsImage squashfs(std::move(image), path);
  const std::vector<ImageNode> nodes = squashfs.list(limits);
  requireSpace(root.get(), nodes);

  ScannedTree tree;
  std::vector<Record> records;
  records.reserve(nodes.size());
  for (const ImageNode& node : nodes) {
    ResourceEntry& entry = tree.entries[node.path];
    if (node.kind == ImageNode::Kind::folder) entry.kind = ResourceEntry::Kind::folder;
    if (node.kind == ImageNode::Kind::link)
      entry = ResourceEntry{ResourceEntry::Kind::link, {}, false, node.target};
    records.push_back(Record{&entry, &tree.stamps[node.path]});
  }
  Extraction(squashfs, root.get()).run(nodes, records);
  tree.started = treeClock(folder);
  return tree;
}

}  // namespace zolta
