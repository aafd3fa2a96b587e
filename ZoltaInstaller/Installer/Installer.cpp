/*
 * Drives the controller from launch to the start of the work, and turns reports from background
 * threads into window changes. Launch builds the window, validates the manifest and, in update
 * mode, checks the installed application before the hand-off runs in the background. A successful
 * hand-off returns through `authorizeHandoff`, which calls `start`. The methods share `busy`,
 * `downloader` and `treeUpdate`: `shouldClose` reads them to tell work that can be paused from
 * work that must finish, and `applyFailure` clears them.
 */
#include "Installer/Installer.h"

#include <utility>

#include "BuildSettings.h"
#include "Installer/IsolatedEnvironment.h"
#include "handoff/ProbationRollback.h"
#include "install/SignatureCheck.h"
#include "platform/BundleInfo.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace zolta {

namespace {

constexpr const char* updateDetailPrefix = "更新将覆盖当前应用，保留原工程与账户数据。\n安装位置：";
constexpr const char* waitingForOldClient = "正在等待旧客户端保存并退出…";
constexpr const char* startUpdate = "开始更新";
constexpr const char* retryDownload = "继续下载并安装";
constexpr const char* restartFromClient = "请从客户端重新发起更新";
constexpr const char* notFinished = "安装尚未完成";
constexpr const char* waitForCompletion = "正在校验或安装，请等待完成后关闭。";
constexpr const char* keepProgressHint = "关闭会保留已下载进度，下次打开安装器可继续下载。";
constexpr const char* continueDownload = "继续下载";
constexpr const char* keepProgressAndClose = "保留进度并关闭";

void logManifest(const Payload& manifest) {
  std::string line = "manifest: image " + manifest.url + " (" + std::to_string(manifest.bytes) +
                     " bytes, sha256 " + manifest.sha256 + ")";
  if (manifest.incrementalArchive) {
    line += ", zip " + manifest.incrementalArchive->url + " (" +
            std::to_string(manifest.incrementalArchive->bytes) + " bytes)";
  }
  // The dereference below relies on `treeUsable()` being true only when a tree is present.
  if (manifest.treeUsable())
    line += ", tree index " + manifest.tree->url + ", objects " + manifest.tree->objects;
  logLine(line);
}

}  // namespace

// The presence of a request selects update mode, and the member is const, so the mode cannot
// change during a run.
Installer::Installer(std::optional<UpdateRequest> request, InstallerEnvironment environment)
    : updateRequest(std::move(request)), environment_(std::move(environment)) {
  // An empty reader is replaced here, so `runLaunchChecks` can call it without testing it.
  if (!environment_.processEnvironment) environment_.processEnvironment = processEnvironment;
}

std::string Installer::cache() {
  return joinPath(cachesFolder(), std::string(zoltaInstallerIdentifier));
}

std::string Installer::destination() const {
  if (updateRequest) return updateRequest->target;
  return joinPath(homeFolder(), "Applications/ZoltaNext.app");
}

void Installer::applicationDidFinishLaunching() {
  // Later steps, including the report of a failed launch, write to the view, so it has to exist
  // first.
  view_ = environment_.makeView(*this);
  view_->setMessage(texts::preparing);
  view_->setDetail(texts::freshInstallDetail);
  view_->setProgress(0);
  view_->setButtonTitle(texts::downloadAndInstall);
  view_->setButtonEnabled(true);

  try {
    runLaunchChecks();
  } catch (...) {
    // The launch stops here: the window explains why, and nothing can be started from it.
    logFailure("launch", std::current_exception());
    // The disabled button also serves as the mark of a failed launch: the hand-off test further
    // down asks `isButtonEnabled()`.
    view_->setButtonEnabled(false);
    view_->setMessage(describe(std::current_exception()));
  }
  view_->bringToFront();
  // A refused release ends the installer before it answers: the waiting client learns why from its status.
  if (exitStatus_ == releaseRefusedStatus) {
    application().terminate();
    return;
  }

  if (updateRequest && view_->isButtonEnabled()) {
    // Set before the background thread starts, so a close during the wait is refused:
    // `shouldClose` then finds `busy` without a download to pause. `authorizeHandoff` or
    // `applyFailure` clears it again.
    busy = true;
    view_->setButtonEnabled(false);
    if (environment_.handoffSequence) {
      background().run([this, sequence = environment_.handoffSequence] { sequence(*this); });
    }
  }
}

void Installer::runLaunchChecks() {
  Payload manifest = environment_.loadManifest();
  manifest.validate();
  // Kept only once valid, so nothing later can act on a manifest that broke a rule.
  payload = std::move(manifest);
  logManifest(*payload);
  // Settling a probation left by an earlier run is best effort: its failure is logged and the
  // launch continues.
  try {
    if (std::string finished = finishLeftProbation(cache()); !finished.empty())
      logLine("probation: " + finished);
  } catch (...) {
    logFailure("left probation", std::current_exception());
  }
  // Needs the validated payload, because the release is looked up by its sha256. On a refusal it
  // sets `exitStatus_` before it throws, which is how the caller tells a refusal from other launch
  // failures.
  if (updateRequest) refuseFailedRelease();
  logLine("destination: " + destination());
  if (itemExists(destination())) logLine("installed client: " + describeBundleVersion(destination()));
  if (!updateRequest) return;

  isolatedEnvironment = isolatedUpdateEnvironment(environment_.processEnvironment());
  // The identity and the signature check are recorded now so that `verifyOriginalTarget` can later
  // compare the bundle with what was seen at launch.
  originalIdentity = validateTargetPath(destination());
  originalChecked = verifyApplication(destination());
  logLine("launch: installed application verified; isolated environment " +
          std::string(isolatedEnvironment ? "set" : "none"));
  showUpdateTexts();
}

void Installer::showUpdateTexts() {
  view_->setDetail(updateDetailPrefix + destination());
  view_->setMessage(waitingForOldClient);
  view_->setButtonTitle(startUpdate);
}

void Installer::authorizeHandoff() {
  logLine("hand-off: authorized");
  // From here on a failure offers a retry in this window, because `applyFailure` reads this flag.
  handoffAuthorized = true;
  busy = false;
  start();
}

void Installer::update(std::string text, std::optional<double> progress) {
  // The block runs after the caller has returned, so it owns its text. Without a progress value
  // the bar stays where it was.
  mainQueue().post([this, text = std::move(text), progress] {
    view_->setMessage(text);
    if (progress) view_->setProgress(*progress);
  });
}

void Installer::failed(std::exception_ptr error) {
  // Logged on the calling thread, before the window shows it. The captured pointer keeps the
  // exception alive until the main queue describes it.
  logFailure("run", error);
  mainQueue().post([this, error] { applyFailure(describe(error)); });
}

void Installer::applyFailure(const std::string& description) {
  downloader.reset();
  treeUpdate.reset();
  busy = false;
  // Before the client handed over, only the client may start the update again.
  bool retryAllowed = !updateRequest || handoffAuthorized;
  // A fresh install may retry after any failure. An update that fails while still waiting for the
  // old client may not, but one that fails after `authorizeHandoff` may.
  view_->setButtonEnabled(retryAllowed);
  view_->setButtonTitle(retryAllowed ? retryDownload : restartFromClient);
  logLine(retryAllowed ? "state: failed, retry offered" : "state: failed, restart from the client");
  view_->setMessage(description);
}

bool Installer::shouldClose() {
  if (!busy) return true;
  // Busy without either job means waiting, verifying or installing, none of which can be paused,
  // so the alert offers no choice and the close is refused.
  if (!downloader && !treeUpdate) {
    view_->runAlert(notFinished, waitForCompletion, {});
    return false;
  }
  int choice = view_->runAlert(notFinished, keepProgressHint, {continueDownload, keepProgressAndClose});
  // Index 1 is the second choice, `keepProgressAndClose`; any other answer keeps the installer
  // open.
  if (choice != 1) return false;
  // The alert's own event loop may have let the download end meanwhile: pause what still runs, and never
  // quit in the middle of verification or installation.
  if (downloader || treeUpdate) {
    if (downloader) downloader->pause();
    if (treeUpdate) treeUpdate->pause();
    logLine("close: download paused, quitting");
    return true;
  }
  // Both jobs ended during the alert. If the work failed, `applyFailure` has cleared `busy` and
  // closing is allowed; if an installation is now running, `busy` is still set and closing is
  // refused.
  return !busy;
}

}  // namespace zolta
