#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <curl/curl.h>

#include "platform/TransferTimeouts.h"

namespace zolta {

// One HTTPS transfer with libcurl, in process, that appends the body of a URL to a file and resumes from the
// file's current size by a range request. It behaves like the curl command line with
//   --fail --location --max-redirs 3 --proto =https --proto-redir =https --connect-timeout 15
//   --speed-limit 1 --speed-time 30 --retry 0 --continue-at - --output FILE URL
// (the three time-out values come from `TransferTimeouts`, whose defaults are these)
// and reports its outcome as curl's exit status for it: 0 complete, 23 the file could not be written,
// 26 a read error, 28 a time-out, 33 the server cannot resume, anything else a network or HTTP failure.
//
// Unlike the command line it never lets the file grow beyond a size limit: a body longer than that ends the
// transfer as a write error with `exceededLimit()` set, and the file holds at most `sizeLimit` bytes.
class HttpsTransfer {
 public:
  struct Source {
    std::string url;
    std::string caBundle;  // PEM roots to trust; empty means the system's store
  };

  HttpsTransfer(Source source, std::string file, std::int64_t sizeLimit, TransferTimeouts timeouts);
  ~HttpsTransfer();
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  // Runs the transfer on the calling thread, at most once. `onTick` runs on that thread when the transfer
  // starts and then about every `tick` until it ends.
  int run(std::chrono::milliseconds tick, const std::function<void()>& onTick);

  // Ends a running transfer within moments (its status is then 42, aborted); callable from any thread, also
  // before `run`, which then makes no request.
  void cancel() noexcept;

  bool exceededLimit() const noexcept { return exceededLimit_; }
  // The HTTP status of the last answer received (after redirects), 0 when none came: the cause of a failure
  // that curl reports only as status 22.
  long httpStatus() const noexcept { return httpStatus_; }

 private:
  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  bool configure(CURL* easy, std::int64_t resumeFrom);

  Source source_;
  std::string file_;
  std::int64_t sizeLimit_;
  TransferTimeouts timeouts_;
  CURLM* multi_;
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
  std::int64_t fileSize_ = 0;
  bool exceededLimit_ = false;
  long httpStatus_ = 0;
};

}  // namespace zolta
