#include "platform/StampCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"

namespace zolta {
namespace {

// A folder waiting to be walked: opened only when a worker takes it, relative to its parent, which the
// folders waiting below it share. Taken last in, first out, the walk goes deep first: the descriptors held
// open are those of the folders along the paths being walked, however wide the tree.
struct Folder {
  std::shared_ptr<const UniqueFd> parent;  // null for the bundle folder
  std::string name;
  ObjectStamp listed;  // as its parent's listing found it
  std::string prefix;  // its path in the tree followed by '/'; empty for the bundle folder
};

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// Folders wait in one stack; each of the pool's workers (the calling thread when none can start) lists one,
// stamps its objects and stacks the folders it finds. The stack is the walk's own, not the pool's queue: a
// worker that finds a folder must never wait for room. Every lookup in `earlier` is a read of a map no one
// writes while the walk runs. Any failure is a difference.
class StampWalk {
 public:
  explicit StampWalk(const TreeStamps& earlier) : earlier_(earlier) {}

  bool run(UniqueFd root) {
    try {
      if (!stampFolder(std::make_shared<const UniqueFd>(std::move(root)), {})) return false;
    } catch (const std::exception&) {
      return false;
    }
    WorkerPool pool;
    for (unsigned lane = 0; lane < pool.lanes(); ++lane) pool.submit([this](unsigned) { work(); });
    try {
      pool.finish();
    } catch (const std::exception&) {
      return false;
    }
    return !differs_ && matched_ == earlier_.size();
  }

 private:
  void work() {
    for (;;) {
      Folder folder;
      {
        std::unique_lock lock(mutex_);
        folderQueued_.wait(lock, [this] { return !pending_.empty() || busy_ == 0 || differs_; });
        if (differs_ || pending_.empty()) return;
        folder = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      bool same = false;
      try {
        same = walkInto(folder);
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mutex_);
      --busy_;
      if (!same) differs_ = true;
      folderQueued_.notify_all();
    }
  }

  // The folder opened must be the one its parent's listing stamped, not one swapped in since.
  bool walkInto(const Folder& folder) {
    auto fd = std::make_shared<const UniqueFd>(
        ::openat(folder.parent->get(), folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!*fd || ::fstat(fd->get(), &opened) != 0 || !(objectStampOf(opened) == folder.listed)) return false;
    return stampFolder(fd, folder.prefix);
  }

  bool stampFolder(const std::shared_ptr<const UniqueFd>& fd, const std::string& prefix) {
    // The listing gets its own descriptor: closing it must not close the folder's.
    const int listingFd = ::dup(fd->get());
    if (listingFd < 0) return false;
    std::unique_ptr<DIR, CloseListing> listing(::fdopendir(listingFd));
    if (!listing) {
      ::close(listingFd);
      return false;
    }
    std::size_t matched = 0;
    std::string path;
    errno = 0;
    while (const dirent* item = ::readdir(listing.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      path.assign(prefix).append(name);
      const auto recorded = earlier_.find(path);
      struct stat status {};
      if (recorded == earlier_.end() ||
          ::fstatat(fd->get(), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !(objectStampOf(status) == recorded->second))
        return false;
      ++matched;
      if (S_ISDIR(status.st_mode)) {
        std::lock_guard lock(mutex_);
        pending_.push_back(Folder{fd, std::string(name), recorded->second, path + "/"});
        folderQueued_.notify_one();
      }
      if (differs_) return false;
    }
    if (errno != 0) return false;
    matched_ += matched;
    return true;
  }

  const TreeStamps& earlier_;
  std::mutex mutex_;
  std::condition_variable folderQueued_;
  std::vector<Folder> pending_;
  unsigned busy_ = 0;
  std::atomic<bool> differs_ = false;
  std::atomic<std::size_t> matched_ = 0;
};

}  // namespace

bool treeKeepsStamps(const std::string& bundle, const TreeStamps& earlier) {
  UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return false;
  return StampWalk(earlier).run(std::move(root));
}

}  // namespace zolta
