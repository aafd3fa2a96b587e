#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/TransferTimeouts.h"

namespace zolta {

class HttpsTransfer;

// Downloads one file from the vendor download host into a part file that survives pauses, network failures
// and restarts: every run resumes from the bytes on disk. A lock file beside the part file keeps a second
// installer away; network failures are retried on a fixed schedule; a pause from any thread ends the run.
// The part file never grows beyond `expectedBytes`. Shared between the controller and the download task.
class ResumableDownload {
 public:
  // How long one tick of progress reports and retry waits lasts (a tick that is not positive counts as the
  // default), how a tick of a wait is spent (empty: really sleep), and when a transfer gives up on a silent
  // network. Tests shorten or record them; only a test build can make time-outs other than the product's.
  struct Timing {
    std::chrono::milliseconds tick{200};
    std::function<void(std::chrono::milliseconds)> sleep;
    TransferTimeouts timeouts;
    // Whether the server's refusal of the file (an HTTP status from 400 to 499, but for 408 and 429) ends
    // the run at once instead of being retried: for a file that has another way to be had.
    bool giveUpWhenRefused = false;
  };
  using Progress = std::function<void(std::int64_t bytes, bool reconnecting)>;

  ResumableDownload(std::string file, std::int64_t expectedBytes);
  ResumableDownload(std::string file, std::int64_t expectedBytes, Timing timing);
  ResumableDownload(const ResumableDownload&) = delete;
  ResumableDownload& operator=(const ResumableDownload&) = delete;

  // Blocks until the part file holds exactly `expectedBytes` (true) or the download was stopped (false);
  // throws a download failure or a platform error otherwise. `progress` runs on the calling thread with the
  // part file's size. Called once per object, never on the main thread.
  bool run(const std::string& url, const Progress& progress);

  // Stops the download for good: the run in progress ends promptly and returns false. Any thread.
  void pause();
  bool isStopped() const;

  // The part file's size on disk (a link is not followed); 0 when it cannot be read.
  std::int64_t bytes() const;

 private:
  enum class Attempt { complete, stopped, failedNetwork };
  bool download(const std::string& url, const Progress& progress);
  Attempt transferOnce(const std::string& url, const Progress& progress);
  bool waitBeforeRetry(int failures);

  mutable std::mutex lock_;
  HttpsTransfer* transfer_ = nullptr;  // the transfer in flight, guarded by lock_
  bool stopped_ = false;               // guarded by lock_; never cleared
  const std::string file_;
  const std::int64_t expectedBytes_;
  Timing timing_;
  std::string lastOutcome_;  // how the last failed transfer ended, for the log; the running thread's only
};

}  // namespace zolta
