#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BundleTree.h"
#include "platform/Zstd.h"

namespace zolta {

// A file written from a patch while the patch is still being fetched: the decompression reads the fetch's
// part file as it grows, so that the largest content of an update is written by the time its last bytes
// arrive instead of after them. The bytes are untrusted as ever: the written file is kept only when its
// digest proves it. When anything goes wrong (the fetch fails or is paused, the part file is replaced, the
// bytes do not give the content), nothing is left and the caller writes the content from the complete file
// as usual.
class FollowedPatch {
 public:
  // Writes by `write` (on a thread of its own, from the input it is given) what is fetched into the first of
  // `files` that can be opened (the part file, or the complete one when the store had it), reading at most
  // `bytes` bytes.
  using Write = std::function<std::optional<ObjectStamp>(const ZstdInput&)>;
  FollowedPatch(Write write, std::vector<std::string> files, std::int64_t bytes);
  FollowedPatch(const FollowedPatch&) = delete;
  FollowedPatch& operator=(const FollowedPatch&) = delete;
  ~FollowedPatch();

  // The fetch is over, complete or not: what the file holds now is all it will hold.
  void fetchEnded() { ended_ = true; }

  // The fetch failed or was paused: nothing more is read, so the write ends at once, and fails.
  void abandon() {
    abandoned_ = true;
    ended_ = true;
  }

  // Waits for the write to end (call fetchEnded first); the written file's stamp, or nothing.
  std::optional<ObjectStamp> result();

 private:
  std::size_t read(char* buffer, std::size_t size);
  bool openFile();

  Write write_;
  std::vector<std::string> files_;
  std::int64_t left_;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> abandoned_ = false;
  int fd_ = -1;
  std::optional<ObjectStamp> written_;
  std::thread thread_;
};

}  // namespace zolta
