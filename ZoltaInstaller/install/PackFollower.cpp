#include "install/PackFollower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "install/PackParts.h"
#include "platform/WorkerThreads.h"

namespace zolta {

namespace {

// Parts proved and waiting for an applier, at most: each is a line of the table, and waiting parts wait on
// disk, so this bounds only how far proving runs ahead.
constexpr std::size_t queuedParts = 64;

}  // namespace

PackFollower::PackFollower(std::string file, const TreePack& pack, Wanted wanted, Apply apply, unsigned cores)
    : file_(std::move(file)), pack_(pack), wanted_(std::move(wanted)), apply_(std::move(apply)) {
  const unsigned count = std::clamp(cores, 1u, appliers);
  startWorkerThreads(appliers_, count, [this] { applyQueued(); });
  // Without a thread of its own, the pack is followed once the download has ended, by `result`.
  std::vector<std::thread> follower;
  if (startWorkerThreads(follower, 1, [this] { follow(); }) == 1) follower_ = std::move(follower.front());
}

PackFollower::~PackFollower() {
  abandon();
  if (follower_.joinable()) follower_.join();
  for (std::thread& thread : appliers_) thread.join();
  if (fd_ >= 0) ::close(fd_);
}

void PackFollower::abandon() {
  {
    // Under the lock: a thread about to wait sees the flag, or is woken.
    std::lock_guard<std::mutex> guard(mutex_);
    abandoned_ = true;
    ended_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

std::optional<TreePackTable> PackFollower::result() {
  if (follower_.joinable()) {
    follower_.join();
  } else if (!followed_) {
    follow();
  }
  for (std::thread& thread : appliers_) thread.join();
  appliers_.clear();
  if (failure_) std::rethrow_exception(failure_);
  return table_;
}

void PackFollower::fail(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!failure_) failure_ = failure;
  }
  abandon();
}

bool PackFollower::waitFor(std::int64_t bytes) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (abandoned_) return false;
    const bool ended = ended_;  // read before the size: bytes that came before the end are seen
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) return false;
    if (fd_ >= 0 && status.st_size >= bytes) return true;
    if (ended) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

void PackFollower::follow() {
  try {
    if (waitFor(pack_.tableBytes)) table_ = readPackTable(fd_, pack_.tableBytes, pack_.tableSha256);
    if (table_) {
      for (const TreePackPart& part : table_->parts) {
        if (!waitFor(part.offset + part.bytes)) break;
        if (!wanted_(part)) continue;
        // A part that does not hold its bytes is left; the ones after it are still what the table says.
        if (holdsPackPart(fd_, part.offset, part)) hand(part);
      }
    }
  } catch (...) {
    fail(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    followed_ = true;
  }
  ready_.notify_all();
}

// Queues a proved part for the appliers, or applies it here when none could start.
void PackFollower::hand(const TreePackPart& part) {
  if (appliers_.empty()) {
    apply_(part, fd_, part.offset);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return queue_.size() < queuedParts || abandoned_; });
  if (abandoned_) return;
  queue_.push_back(part);
  ready_.notify_one();
}

void PackFollower::applyQueued() {
  for (;;) {
    TreePackPart part;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || followed_ || abandoned_; });
      if (abandoned_ || queue_.empty()) return;
      part = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    try {
      apply_(part, fd_, part.offset);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
  }
}

}  // namespace zolta
