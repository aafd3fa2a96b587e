/*
 * Prepares libcurl for HTTPS downloads: one function initialises the library for the process, the
 * other sets the options of a single transfer handle. initializeCurlOnce belongs before the first
 * handle is created, and configureDownload before the transfer is started.
 */
#include "platform/CurlSetup.h"

#include <mutex>
#include <new>

namespace zolta {

namespace {

// Large reads keep loopback transfers of gigabytes fast; libcurl's ceiling is 512 KiB.
constexpr long receiveBufferBytes = 512 * 1024;

// libcurl takes its time-outs as a long count of seconds.
long seconds(std::chrono::seconds duration) {
  return static_cast<long>(duration.count());
}

}  // namespace

void initializeCurlOnce() {
  static std::once_flag once;
  // An exception leaves the flag unset, so a failed initialisation is tried again by the next
  // call; concurrent callers wait for the one that is running.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
  });
}

bool configureDownload(CURL* easy, const std::string& url, const std::string& caBundle,
                       const TransferTimeouts& timeouts, std::int64_t resumeFrom) {
  // The chain stops at the first refused option and leaves the earlier ones set, so a handle that
  // got false is only partly configured. FAILONERROR turns HTTP statuses of 400 and above into
  // errors, which keeps an error page from being taken for the file. NOSIGNAL stops libcurl from
  // using signals, which threaded programs need.
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds(timeouts.connect())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeouts.lowSpeedBytesPerSecond()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds(timeouts.lowSpeedTime())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes) == CURLE_OK;
  // Zero or a negative offset sets no resume position.
  if (ok && resumeFrom > 0) {
    ok = curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom)) == CURLE_OK;
  }
  if (ok && !caBundle.empty()) {
    // Only the given roots: no directory of system certificates beside them.
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  return ok;
}

}  // namespace zolta
