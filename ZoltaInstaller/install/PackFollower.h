#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "payload/Payload.h"
#include "payload/TreePackFile.h"
#include "platform/WorkerPool.h"
#include "platform/Zstd.h"

namespace zolta {

// Applies the parts of a pack while a download appends it to its file: once the table's bytes are on disk
// it is proved by the manifest's digest and read; then each wanted part is handed, in the table's order, to
// a few threads that apply it (decompress it into its files) while its bytes arrive, so that the contents
// are written by the time the last bytes arrive instead of after them. What a part gives is kept only once
// its bytes are proved by the table's digest (see provedPartInput). The file is only ever read, by
// position, through a descriptor of its own. When anything goes wrong (the download fails or is paused, a
// part does not hold its bytes) the parts not applied are simply left: the caller fetches their contents
// another way.
class PackFollower {
 public:
  // Whether a part is wanted (its content missing, its base held); the others are read past.
  using Wanted = std::function<bool(const TreePackPart& part)>;
  // A new reader of the part's bytes, each call from the part's start: the part as provedPartInput reads it.
  using PartInput = std::function<ZstdInput()>;
  // Applies a part from what `input` reads (a part that is not what its table proves, or is cut short,
  // makes the reads throw ZstdRefused: the caller keeps nothing it wrote then); on one of the follower's
  // threads. What else it throws ends the following and is thrown again by `result`.
  using Apply = std::function<void(const TreePackPart& part, const PartInput& input)>;

  // Threads that apply parts, at most: each decompresses into its own file, and a few already keep the disk
  // busy while the download goes on.
  static constexpr unsigned appliers = 4;

  PackFollower(std::string file, const TreePack& pack, Wanted wanted, Apply apply);
  PackFollower(const PackFollower&) = delete;
  PackFollower& operator=(const PackFollower&) = delete;
  ~PackFollower();

  // The download is over, complete or not: what the file holds now is all it will hold.
  void fetchEnded() { ended_ = true; }
  // Nothing more is read or applied: the download was paused.
  void abandon();

  // Waits for the end (call fetchEnded or abandon first); the table, when it was proved. Throws what an
  // application threw.
  std::optional<TreePackTable> result();

 private:
  void follow();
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
  bool followed_ = false;
  std::optional<TreePackTable> table_;
  std::mutex mutex_;
  std::exception_ptr failure_;  // guarded by mutex_
  // Last: its thread follows the file from the moment everything above exists. Without a thread, the pack
  // is followed by `result`, once the download has ended.
  std::unique_ptr<WorkerPool> follower_;
};

}  // namespace zolta
