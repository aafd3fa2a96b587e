#include "platform/HttpsTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "platform/CurlSetup.h"
#include "platform/UniqueFd.h"

namespace zolta {
namespace {

// Exit statuses of the curl command line for outcomes that libcurl itself does not report.
constexpr int writeErrorStatus = CURLE_WRITE_ERROR;  // 23: the output file cannot be opened or written

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

HttpsTransfer::HttpsTransfer(Source source, std::string file, std::int64_t sizeLimit,
                             TransferTimeouts timeouts)
    : source_(std::move(source)),
      file_(std::move(file)),
      sizeLimit_(sizeLimit),
      timeouts_(timeouts),
      multi_(nullptr) {
  initializeCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
}

HttpsTransfer::~HttpsTransfer() {
  curl_multi_cleanup(multi_);
}

void HttpsTransfer::cancel() noexcept {
  cancelled_ = true;
  curl_multi_wakeup(multi_);
}

bool HttpsTransfer::configure(CURL* easy, std::int64_t resumeFrom) {
  return configureDownload(easy, source_.url, source_.caBundle, timeouts_, resumeFrom) &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpsTransfer::receive) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
}

int HttpsTransfer::run(std::chrono::milliseconds tick, const std::function<void()>& onTick) {
  // Appending without following a link: the part file is checked by the caller, and a link swapped in
  // since then must not redirect the bytes.
  UniqueFd file(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return writeErrorStatus;
  fd_ = file.get();
  fileSize_ = status.st_size;

  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw std::bad_alloc();
  if (!configure(easy.get(), fileSize_)) return CURLE_FAILED_INIT;
  if (cancelled_) return CURLE_ABORTED_BY_CALLBACK;
  curl_multi_add_handle(multi_, easy.get());
  // Detached again on every way out, also when `onTick` throws, before the easy handle is cleaned up.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
  } attached{multi_, easy.get()};

  int outcome = CURLE_ABORTED_BY_CALLBACK;
  onTick();
  auto nextTick = std::chrono::steady_clock::now() + tick;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_, &running);
    if (code != CURLM_OK) {
      outcome = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int pending = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        outcome = message->data.result;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &httpStatus_);
      }
      break;
    }
    if (cancelled_) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      onTick();
      nextTick = now + tick;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
  return outcome;
}

std::size_t HttpsTransfer::receive(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* transfer = static_cast<HttpsTransfer*>(self);
  std::size_t length = size * count;
  auto room = static_cast<std::size_t>(std::max<std::int64_t>(transfer->sizeLimit_ - transfer->fileSize_, 0));
  std::size_t accepted = std::min(length, room);
  if (accepted < length) transfer->exceededLimit_ = true;
  std::size_t written = 0;
  while (written < accepted) {
    ssize_t n = ::write(transfer->fd_, data + written, accepted - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  transfer->fileSize_ += static_cast<std::int64_t>(written);
  // Anything short of the whole chunk ends the transfer as a write error.
  return written;
}

}  // namespace zolta
