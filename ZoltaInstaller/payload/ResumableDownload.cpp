#include "payload/ResumableDownload.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <curl/curl.h>

#include "BuildSettings.h"
#include "payload/DownloadGuard.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/HttpsTransfer.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace zolta {
namespace {

constexpr const char* partFileLinkMessage = "下载缓存路径异常。";
constexpr const char* lockFileMessage = "无法保存下载进度，请检查磁盘空间和权限。";
constexpr const char* lockHeldMessage = "另一个 Zolta 安装器正在下载，请先关闭它。";
constexpr const char* partFileTooLargeMessage = "下载缓存大小异常，请从官网下载新版安装器。";
constexpr const char* grewTooLargeMessage = "下载大小异常，已停止安装。";
constexpr const char* cannotResumeMessage = "下载源暂不支持继续下载，进度已保留，请稍后重试。";
constexpr const char* diskMessage = "无法保存安装包，请检查磁盘空间和权限；已下载进度保留。";
constexpr const char* networkMessage = "网络暂时不可用，下载进度已保留。恢复网络后点击“继续下载”。";

// One run makes at most this many transfers; the last failure ends it.
constexpr int transfersPerRun = 9;

// Exit statuses of the transfer that end a run with their own message.
constexpr int rangeRefusedStatus = 33;
constexpr int writeErrorStatus = 23;
constexpr int readErrorStatus = 26;

// The wait after `failures` earlier failed transfers: 2, 4, 8, 16 s, then 30 s each.
std::chrono::milliseconds retryWait(int failures) {
  return std::chrono::seconds(std::min(2 << std::min(failures, 4), 30));
}

// curl's status with its meaning, and the server's answer when one came: "curl status 22 (HTTP response code
// said error), HTTP status 404 (not on the server)".
std::string transferOutcome(int status, long httpStatus) {
  std::string text = "curl status " + std::to_string(status) + " (" +
                     curl_easy_strerror(static_cast<CURLcode>(status)) + ")";
  if (httpStatus == 0) return text + ", no HTTP answer";
  text += ", HTTP status " + std::to_string(httpStatus);
  if (httpStatus == 404 || httpStatus == 410) text += " (not on the server)";
  return text;
}

bool isLink(const std::string& path) {
  try {
    return isSymbolicLink(path);
  } catch (const Error&) {
    return false;  // attributes unreadable: normally the part file does not exist yet
  }
}

// The exclusive lock on the download lock file, held for a whole run and released on every way out. The
// lock belongs to the open file description, so a second installer (or a second open) is refused.
class DownloadLock {
 public:
  explicit DownloadLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!fd_) throw downloadError(lockFileMessage);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) throw downloadError(lockHeldMessage);
  }
  ~DownloadLock() { ::flock(fd_.get(), LOCK_UN); }
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

 private:
  UniqueFd fd_;
};

}  // namespace

ResumableDownload::ResumableDownload(std::string file, std::int64_t expectedBytes)
    : ResumableDownload(std::move(file), expectedBytes, Timing{}) {}

ResumableDownload::ResumableDownload(std::string file, std::int64_t expectedBytes, Timing timing)
    : file_(std::move(file)), expectedBytes_(expectedBytes), timing_(std::move(timing)) {
  if (timing_.tick <= std::chrono::milliseconds::zero())
    timing_.tick = Timing{}.tick;  // waits are counted in ticks
}

bool ResumableDownload::run(const std::string& url, const Progress& progress) {
  checkDownloadSource(url);
  createDirectories(parentPath(file_));
  if (isLink(file_)) throw downloadError(partFileLinkMessage);
  DownloadLock held(file_ + ".lock");
  if (bytes() > expectedBytes_) throw downloadError(partFileTooLargeMessage);
  if (isStopped()) return false;
  return download(url, progress);
}

bool ResumableDownload::download(const std::string& url, const Progress& progress) {
  for (int failures = 0;; ++failures) {
    if (bytes() == expectedBytes_) return true;
    switch (transferOnce(url, progress)) {
      case Attempt::complete:
        return true;
      case Attempt::stopped:
        return false;
      case Attempt::failedNetwork:
        break;
    }
    if (failures == transfersPerRun - 1)
      throw downloadError(networkMessage, std::to_string(transfersPerRun) +
                                              " transfers failed, the last with " + lastOutcome_);
    progress(bytes(), true);
    if (!waitBeforeRetry(failures) || isStopped()) return false;
  }
}

ResumableDownload::Attempt ResumableDownload::transferOnce(const std::string& url, const Progress& progress) {
  HttpsTransfer transfer({url, std::string(zoltaCaBundle)}, file_, expectedBytes_, timing_.timeouts);
  {
    // Registering under the lock closes the gap in which a pause could come between the test and the start.
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return Attempt::stopped;
    transfer_ = &transfer;
  }
  struct Unregister {
    ResumableDownload& owner;
    ~Unregister() {
      std::lock_guard<std::mutex> guard(owner.lock_);
      owner.transfer_ = nullptr;
    }
  };
  int status = 0;
  {
    Unregister unregister{*this};
    status = transfer.run(timing_.tick, [&] { progress(bytes(), false); });
  }
  if (status != 0 && !isStopped()) {
    lastOutcome_ = transferOutcome(status, transfer.httpStatus());
    logLine("download: transfer of " + url + " ended with " + lastOutcome_ + " at " +
            std::to_string(bytes()) + " of " + std::to_string(expectedBytes_) + " bytes");
  }

  if (transfer.exceededLimit() || bytes() > expectedBytes_) {
    pause();
    throw downloadError(grewTooLargeMessage);
  }
  if (isStopped()) return Attempt::stopped;
  if (status == 0 && bytes() == expectedBytes_) {
    progress(bytes(), false);
    return Attempt::complete;
  }
  if (status == rangeRefusedStatus) throw downloadError(cannotResumeMessage);
  if (const long http = transfer.httpStatus();
      timing_.giveUpWhenRefused && http >= 400 && http < 500 && http != 408 && http != 429)
    throw downloadError(networkMessage, "the server refused the file: " + lastOutcome_);
  if (status == writeErrorStatus || status == readErrorStatus) throw downloadError(diskMessage);
  if (status == 0) {
    lastOutcome_ = "a complete answer that ended at " + std::to_string(bytes()) + " of " +
                   std::to_string(expectedBytes_) + " bytes";
    logLine("download: transfer of " + url + " was " + lastOutcome_);
  }
  return Attempt::failedNetwork;
}

bool ResumableDownload::waitBeforeRetry(int failures) {
  // Cut into ticks so that a pause ends the wait within one tick.
  auto ticks = (retryWait(failures) + timing_.tick - std::chrono::milliseconds(1)) / timing_.tick;
  for (decltype(ticks) i = 0; i < ticks; ++i) {
    if (isStopped()) return false;
    if (timing_.sleep) {
      timing_.sleep(timing_.tick);
    } else {
      std::this_thread::sleep_for(timing_.tick);
    }
  }
  return true;
}

void ResumableDownload::pause() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  if (transfer_ != nullptr) transfer_->cancel();
}

bool ResumableDownload::isStopped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

std::int64_t ResumableDownload::bytes() const {
  struct stat status {};
  if (::lstat(file_.c_str(), &status) != 0) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace zolta
