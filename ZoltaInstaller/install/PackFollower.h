#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "payload/Payload.h"
#include "payload/TreePackFile.h"

namespace zolta {

// Applies the parts of a pack while a download appends it to its file: once the table's bytes are on disk
// it is proved by the manifest's digest and read; then each part, once all its bytes are there, is proved
// by the table's digest and handed to a few threads that apply it (decompress it into its files), so that
// the contents are written by the time the last bytes arrive instead of after them. The file is only ever
// read, by position, through a descriptor of its own. When anything goes wrong (the download fails or is
// paused, a part does not hold its bytes) the parts not applied are simply left: the caller fetches their
// contents another way.
class PackFollower {
 public:
  // Whether a part is wanted (its content missing, its base held); the others are read past.
  using Wanted = std::function<bool(const TreePackPart& part)>;
  // Applies a proved part, reading it by position from the descriptor `file`, where it starts at `offset`;
  // on one of the follower's threads. What it throws ends the following and is thrown again by `result`.
  using Apply = std::function<void(const TreePackPart& part, int file, std::int64_t offset)>;

  // Threads that apply parts, at most: decompression is bound by the disk and memory bandwidth long before
  // this, whatever the core count.
  static constexpr unsigned appliers = 4;

  PackFollower(std::string file, const TreePack& pack, Wanted wanted, Apply apply, unsigned cores);
  PackFollower(const PackFollower&) = delete;
  PackFollower& operator=(const PackFollower&) = delete;
  ~PackFollower();

  // The download is over, complete or not: what the file holds now is all it will hold.
  void fetchEnded() { ended_ = true; }
  // Nothing more is read or applied: the download failed or was paused.
  void abandon();

  // Waits for the end (call fetchEnded or abandon first); the table, when it was proved. Throws what an
  // application threw.
  std::optional<TreePackTable> result();

 private:
  void follow();
  void applyQueued();
  void hand(const TreePackPart& part);
  // Waits until the file holds `bytes` bytes; false when it never will.
  bool waitFor(std::int64_t bytes);
  void fail(std::exception_ptr failure);

  std::string file_;
  TreePack pack_;
  Wanted wanted_;
  Apply apply_;
  int fd_ = -1;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> abandoned_ = false;
  std::optional<TreePackTable> table_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a part was queued, or the following ended
  std::condition_variable room_;   // a part was taken off the queue
  std::deque<TreePackPart> queue_;
  bool followed_ = false;  // no more parts will be queued
  std::exception_ptr failure_;

  std::vector<std::thread> appliers_;
  std::thread follower_;
};

}  // namespace zolta
