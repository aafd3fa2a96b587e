/*
 * Carries the button press through to verifyAndInstall. start() first settles the cases that need
 * no new work, then picks the cheapest source: a prepared package, a cached image, a tree update
 * or the full image. Downloading and verifying run in the background, while changes to the button
 * and to the download members are made on the main thread, which the worker reaches through
 * mainQueue().
 */
#include <memory>

#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "install/Replacement.h"
#include "payload/DownloadProgress.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace zolta {

namespace {

constexpr const char* pauseTitle = "暂停下载";
constexpr const char* resumeTitle = "继续下载";

}  // namespace

// The button's action: open the installed application, pause a download, or begin the work.
void Installer::start() {
  if (completed) {
    openInstalledApplication();
    return;
  }
  // A press during work means pause. busy stays true here and is cleared by showPaused() once the
  // worker has stopped.
  if (busy) {
    // The button stays disabled until the paused download has wound down.
    if (downloader) downloader->pause();
    if (treeUpdate) treeUpdate->pause();
    view_->setButtonEnabled(false);
    return;
  }
  if (updateRequest && !handoffAuthorized) {
    failed(failure("更新许可未完成，请从客户端重新发起更新。"));
    return;
  }
  // Returns before busy is set, so the next press runs this check again.
  if (workspace().isRunning(zoltaIdentifier)) {
    logLine("start: the client is running; asked the user to quit it");
    view_->setMessage("请先正常退出已打开的 Zolta，再安装。");
    view_->setButtonEnabled(true);
    return;
  }
  if (updateRequest) {
    try {
      verifyOriginalTarget();
    } catch (...) {
      failed(std::current_exception());
      return;
    }
  }
  busy = true;
  view_->setButtonEnabled(false);
  try {
    createDirectories(cache());
  } catch (...) {
    failed(std::current_exception());
    return;
  }

  // Comes before the cache lookup and the downloads: a package the request already names needs no
  // fetching, but still goes through verifyAndInstall.
  if (updateRequest && updateRequest->preparedPayload) {
    logLine("start: prepared package " + *updateRequest->preparedPayload);
    background().run([this, package = *updateRequest->preparedPayload] { verifyAndInstall(package); });
    return;
  }
  // Cache files are named after the manifest's digest, so files of another manifest are never taken.
  std::string image = joinPath(cache(), payload->sha256 + ".dmg");
  // runDownload() gives a file this name only after a complete download; until then it carries the
  // extra ".part" suffix, so a partial image is not picked up here.
  if (itemExists(image)) {
    logLine("start: cached image " + image);
    background().run([this, image] { verifyAndInstall(image); });
    return;
  }
  // An update whose manifest describes the new tree fetches only what the installed application lacks. Once
  // that failed in this installer, the full image is the way.
  if (updateRequest && payload->treeUsable() && !treeFailed) {
    logLine("start: update by what changed");
    beginTreeUpdate(image);
    return;
  }
  logLine("start: full image");
  beginImageDownload(image);
}

// Also the fallback of a failed tree update, where busy is still true. The task holds its own
// reference to the download, so clearing the member later does not destroy it under the worker.
void Installer::beginImageDownload(const std::string& image) {
  auto download = std::make_shared<ResumableDownload>(image + ".part", payload->bytes);
  downloader = download;
  view_->setButtonTitle(pauseTitle);
  view_->setButtonEnabled(true);
  background().run([this, download, image] { runDownload(download, image); });
}

// Runs in the background and ends in one of three ways: an exception goes to failed(), false from
// run() means paused, and true leads to the rename and verification.
void Installer::runDownload(const std::shared_ptr<ResumableDownload>& download, const std::string& image) {
  std::int64_t total = payload->bytes;
  std::int64_t resumed = download->bytes();
  logLine("download: " + std::string(resumed > 0 ? "resume at " + std::to_string(resumed) : "start") +
          " of " + std::to_string(total) + " bytes from " + payload->url);
  bool complete = false;
  try {
    complete = download->run(payload->url, [this, total](std::int64_t bytes, bool reconnecting) {
      update(downloadProgressText(bytes, total, reconnecting), downloadProgressValue(bytes, total));
    });
  } catch (...) {
    failed(std::current_exception());
    return;
  }
  if (!complete) {
    logLine("download: paused at " + std::to_string(download->bytes()) + " bytes");
    // start() reads the downloader on the main thread, so it is cleared there too.
    mainQueue().post([this] {
      downloader.reset();
      showPaused();
    });
    return;
  }
  logLine("download: finished, " + std::to_string(download->bytes()) + " bytes");
  try {
    // From here on a later start finds the image in the cache and skips the download.
    moveItem(image + ".part", image);
  } catch (...) {
    failed(std::current_exception());
    return;
  }
  // Nothing is left to pause, so the button is disabled before the installation goes on.
  mainQueue().post([this] {
    downloader.reset();
    view_->setButtonEnabled(false);
  });
  verifyAndInstall(image);
}

// Shared by both kinds of download. With busy cleared, the next press goes through all the checks
// of start() again; an image download then continues from its ".part" file.
void Installer::showPaused() {
  busy = false;
  view_->setButtonEnabled(true);
  view_->setButtonTitle(resumeTitle);
  view_->setMessage("已暂停，下载进度已保留。");
}

}  // namespace zolta
