#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "payload/Payload.h"
#include "payload/ResumableDownload.h"
#include "platform/WorkerPool.h"

namespace zolta {

// A pack fetched whole on a thread of its own, through the resumable download (retried, resumed by Range,
// locked like the image's), into `file`. A pack that the server refuses is not waited for: its contents then
// come one by one. Started as soon as the pack is likely to be taken, the transfer overlaps whatever decides
// that it is (the index's fetch, the proof of the bases).
class PackTransfer {
 public:
  using Progress = std::function<void(std::int64_t bytes, std::int64_t total)>;

  PackTransfer(const TreePack& pack, std::string file, const ResumableDownload::Timing& timing,
               Progress progress);
  // Stops a transfer still running, and waits for it.
  ~PackTransfer();
  PackTransfer(const PackTransfer&) = delete;
  PackTransfer& operator=(const PackTransfer&) = delete;

  const TreePack& pack() const { return pack_; }
  const std::string& file() const { return file_; }

  // Ends the transfer promptly. Any thread.
  void stop() { download_.pause(); }
  // Waits for the transfer's end: true when it ended by itself (complete, or failed for good: what is on
  // disk is all there will be), false when stopped.
  bool wait();

 private:
  void transfer();

  const TreePack pack_;
  const std::string file_;
  const Progress progress_;
  ResumableDownload download_;
  std::mutex mutex_;
  bool ended_ = false;  // guarded by mutex_
  WorkerPool thread_;   // its thread ends before the members above are destroyed
  const bool onThread_;
};

}  // namespace zolta
