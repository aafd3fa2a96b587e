#include "platform/StampCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace zolta {
namespace {

struct Folder {
  UniqueFd fd;
  std::string prefix;  // its path in the tree followed by '/'; empty for the bundle folder
};

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// Folders wait in one queue; each worker lists one, stamps its objects and queues the folders it finds.
// Every lookup in `earlier` is a read of a map no one writes while the walk runs.
class StampWalk {
 public:
  explicit StampWalk(const TreeStamps& earlier) : earlier_(earlier) {}

  bool run(UniqueFd root) {
    pending_.push_back(Folder{std::move(root), {}});
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < cores; ++i) workers.emplace_back([this] { work(); });
    work();
    for (auto& worker : workers) worker.join();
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
        folder = std::move(pending_.front());
        pending_.pop_front();
        ++busy_;
      }
      const bool same = stampFolder(folder);
      std::lock_guard lock(mutex_);
      --busy_;
      if (!same) differs_ = true;
      folderQueued_.notify_all();
    }
  }

  bool stampFolder(const Folder& folder) {
    // The listing gets its own descriptor: closing it must not close the folder's.
    const int listingFd = ::dup(folder.fd.get());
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
      path.assign(folder.prefix).append(name);
      const auto recorded = earlier_.find(path);
      struct stat status {};
      if (recorded == earlier_.end() ||
          ::fstatat(folder.fd.get(), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !(objectStampOf(status) == recorded->second))
        return false;
      ++matched;
      if (S_ISDIR(status.st_mode) && !queueFolder(folder.fd.get(), item->d_name, status, path)) return false;
      if (differs_) return false;
    }
    if (errno != 0) return false;
    matched_ += matched;
    return true;
  }

  // The folder opened must be the one just stamped, not one swapped in since.
  bool queueFolder(int parent, const char* name, const struct stat& listed, const std::string& path) {
    UniqueFd child(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!child || ::fstat(child.get(), &opened) != 0 || !(objectStampOf(opened) == objectStampOf(listed)))
      return false;
    std::lock_guard lock(mutex_);
    pending_.push_back(Folder{std::move(child), path + "/"});
    folderQueued_.notify_one();
    return true;
  }

  const TreeStamps& earlier_;
  std::mutex mutex_;
  std::condition_variable folderQueued_;
  std::deque<Folder> pending_;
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
