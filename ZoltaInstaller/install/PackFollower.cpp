/*
 * Runs one background task that polls a growing pack file, proves its table and hands the wanted
 * parts to worker threads. The task and the workers wait in the same size check, so a part can be
 * started before its bytes exist. Two flags steer those waits: one says the file will grow no
 * more, the other that everything should stop. The first exception is kept and rethrown to whoever
 * asks for the result.
 */
#include "install/PackFollower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "install/PackParts.h"

namespace zolta {

PackFollower::PackFollower(std::string file, const TreePack& pack, Wanted wanted, Apply apply)
    : file_(std::move(file)), pack_(pack), wanted_(std::move(wanted)), apply_(std::move(apply)) {
  follower_ = std::make_unique<WorkerPool>(1);
  if (follower_->threads() == 1) follower_->submit([this](unsigned) { follow(); });
}

PackFollower::~PackFollower() {
  abandon();
  // The pool goes before the descriptor is closed, because its task reads through it.
  follower_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void PackFollower::abandon() {
  abandoned_ = true;
  ended_ = true;
}

std::optional<TreePackTable> PackFollower::result() {
  if (follower_->threads() == 1) {
    follower_->finish();
  } else if (!followed_) {
    follow();
  }
  std::lock_guard<std::mutex> guard(mutex_);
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
    // The wait for the table opens this before any part is submitted, so the appliers only read
    // `fd_`.
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) return false;
    if (fd_ >= 0 && status.st_size >= bytes) return true;
    if (ended) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, then 8 ms from there on.
    pause = std::min(pause * 2, std::chrono::milliseconds(8));
  }
}

void PackFollower::follow() {
  followed_ = true;
  WorkerPool workers(appliers);
  try {
    // Without a proved table the loop below runs over an empty list and `result` returns nothing.
    if (waitFor(pack_.tableBytes)) table_ = readPackTable(fd_, pack_.tableBytes, pack_.tableSha256);
    for (const TreePackPart& part : table_ ? table_->parts : std::vector<TreePackPart>{}) {
      // Handed on before its bytes are there: the reads wait for them. A part that does not hold its bytes
      // is left; the ones after it are still what the table says.
      if (!wanted_(part)) continue;
      if (abandoned_) break;
      // `part` is copied because the vector looped over is gone before `finish` waits for the
      // tasks.
      workers.submit([this, part](unsigned) {
        if (abandoned_) return;
        try {
          apply_(part, [this, &part] {
            return provedPartInput(fd_, part.offset, part,
                                   [this](std::int64_t bytes) { return waitFor(bytes); });
          });
        } catch (...) {
          fail(std::current_exception());
        }
      });
    }
    workers.finish();
  } catch (...) {
    fail(std::current_exception());
  }
}

}  // namespace zolta
