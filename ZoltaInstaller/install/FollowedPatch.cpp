#include "install/FollowedPatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace zolta {

namespace {

// How long the decompression waits for more bytes before it looks again: at first far below the time a
// transfer takes to bring a decompression buffer's worth, then longer while none come (a transfer queued
// behind others, or stalled), so that waiting costs next to nothing.
constexpr auto firstIdle = std::chrono::milliseconds(1);
constexpr auto longestIdle = std::chrono::milliseconds(32);

}  // namespace

FollowedPatch::FollowedPatch(Write write, std::vector<std::string> files, std::int64_t bytes)
    : write_(std::move(write)), files_(std::move(files)), left_(bytes) {
  thread_ = std::thread([this] {
    try {
      written_ = write_([this](char* buffer, std::size_t size) { return read(buffer, size); });
    } catch (...) {
      // Whatever failed here fails again, and is reported, when the content is written from the full file.
      written_.reset();
    }
  });
}

FollowedPatch::~FollowedPatch() {
  // Reached with the write still going only when the update failed: its result is no one's.
  abandon();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ObjectStamp> FollowedPatch::result() {
  if (thread_.joinable()) thread_.join();
  return written_;
}

bool FollowedPatch::openFile() {
  for (const std::string& file : files_) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) return true;
  }
  return false;
}

// Fills the buffer as the fetch brings bytes, and waits while it brings none; returns less only at the end:
// the declared size reached, the fetch over with nothing more in the file, or the follow abandoned.
std::size_t FollowedPatch::read(char* buffer, std::size_t size) {
  std::size_t filled = 0;
  auto idle = firstIdle;
  auto wait = [&idle] {
    std::this_thread::sleep_for(idle);
    idle = std::min(idle * 2, longestIdle);
  };
  while (filled < size && left_ > 0) {
    if (abandoned_) return 0;
    if (fd_ < 0 && !openFile()) {
      if (ended_) return filled;
      wait();
      continue;
    }
    const bool over = ended_;  // read before the file: a fetch that ended has written everything
    const std::size_t wanted = std::min(size - filled, static_cast<std::size_t>(left_));
    const ssize_t count = ::read(fd_, buffer + filled, wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return filled;
    if (count == 0) {
      if (over) return filled;
      wait();
      continue;
    }
    idle = firstIdle;
    filled += static_cast<std::size_t>(count);
    left_ -= count;
  }
  return filled;
}

}  // namespace zolta
