#include "payload/ObjectStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "BuildSettings.h"
#include "payload/Digest.h"
#include "payload/DownloadGuard.h"
#include "payload/TreeIndexFile.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/ObjectFetch.h"

namespace zolta {

ObjectStore::ObjectStore(std::string folder) : folder_(std::move(folder)) {}

UniqueFd ObjectStore::tryLock() const {
  std::string path = folder_ + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw posixError(errno, path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {};
    throw posixError(errno, path);
  }
  return fd;
}

void ObjectStore::lock() {
  createDirectories(parentPath(folder_));
  UniqueFd fd = tryLock();
  if (!fd) throw TreeRefused("another installer uses the object store");
  lock_ = std::move(fd);
  // Made only under the lock: a run that removes the store holds it too.
  createDirectories(folder_);
}

void ObjectStore::removeUnlessInUse() noexcept {
  try {
    struct stat status {};
    if (::lstat(folder_.c_str(), &status) != 0) return;
    // This run's own lock serves; else it is taken for the removal, and never waited for.
    UniqueFd held;
    if (!lock_ && !(held = tryLock())) return;
    removeTreeQuietly(folder_);
  } catch (const std::exception&) {
    // Left for a later run, like any other removal that fails.
  }
}

std::string ObjectStore::path(const std::string& name) const {
  return joinPath(folder_, name);
}

bool ObjectStore::has(const std::string& name, std::int64_t bytes) const {
  struct stat status {};
  return ::lstat(path(name).c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == bytes;
}

std::optional<std::string> ObjectStore::read(const std::string& sha256, std::int64_t bytes) {
  const std::string file = path(sha256);
  // Anything but a regular file of the object's size (a link, a FIFO) is no copy of it, and never read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  std::string content;
  if (fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == bytes) {
    // One byte more than wanted is asked for, so that a file that grew since shows.
    content.resize(static_cast<std::size_t>(bytes) + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
      ssize_t count = ::read(fd.get(), content.data() + filled, content.size() - filled);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw posixError(errno, file);
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    content.resize(filled);
    // The bytes proved are the bytes returned: nothing is read from the file again.
    if (filled == static_cast<std::size_t>(bytes) && sha256Hex(content) == sha256) return content;
  }
  discard(sha256);
  return std::nullopt;
}

void ObjectStore::discard(const std::string& name) noexcept {
  ::unlink(path(name).c_str());
}

bool ObjectStore::fetch(const std::vector<Object>& wanted, const Progress& progress,
                        std::chrono::milliseconds tick, TransferTimeouts timeouts) {
  std::vector<ObjectFetch::Item> items;
  std::vector<const Object*> fetched;  // of `items`, in order
  std::int64_t total = 0;
  std::int64_t stored = 0;
  for (const Object& object : wanted) {
    total += object.bytes;
    if (has(object.name, object.bytes)) {
      stored += object.bytes;
      continue;
    }
    checkDownloadSource(object.url);
    items.push_back({object.url, path(object.name) + ".part", object.bytes, object.offset});
    fetched.push_back(&object);
  }
  ObjectFetch transfers(items, std::string(zoltaCaBundle), timeouts);
  {
    // Registered under the lock, so that a pause either comes first or cancels this fetch.
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_ || abandoned_) return false;
    fetch_ = &transfers;
  }
  ObjectFetch::Outcome outcome =
      transfers.run(tick, [&] { progress(stored + transfers.bytesOnDisk(), total); });
  {
    std::lock_guard<std::mutex> guard(mutex_);
    fetch_ = nullptr;
  }
  if (outcome == ObjectFetch::Outcome::cancelled) return false;
  if (outcome == ObjectFetch::Outcome::failed) throw TreeRefused("fetch failed: " + transfers.failure());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& file = items[i].file;
    const Object& object = *fetched[i];
    if (!object.sha256.empty() && digest(file) != object.sha256) {
      ::unlink(file.c_str());
      throw TreeRefused(object.name + " does not hold its bytes");
    }
    // Whatever stood at the name did not hold the bytes wanted: it is replaced.
    if (::rename(file.c_str(), path(object.name).c_str()) != 0) throw posixError(errno, file);
  }
  return true;
}

void ObjectStore::pause() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopped_ = true;
  if (fetch_ != nullptr) fetch_->cancel();
}

void ObjectStore::abandon() {
  std::lock_guard<std::mutex> guard(mutex_);
  abandoned_ = true;
  if (fetch_ != nullptr) fetch_->cancel();
}

bool ObjectStore::isStopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopped_;
}

}  // namespace zolta
