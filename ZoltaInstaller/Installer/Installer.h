#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Installer/Dispatch.h"
#include "Installer/Probation.h"
#include "Installer/View.h"
#include "handoff/ProbationWatch.h"
#include "handoff/TargetIdentity.h"
#include "handoff/UpdateRequest.h"
#include "install/SignatureCheck.h"
#include "install/TreeUpdate.h"
#include "install/VerifyAndInstall.h"
#include "payload/Payload.h"
#include "payload/ResumableDownload.h"
#include "platform/Error.h"
#include "platform/Workspace.h"

namespace zolta {

class Installer;

// What the controller is built with: the platform behind its seams and the inputs of its launch.
struct InstallerEnvironment {
  // Builds the window (title, stack, labels, bar, button) for this controller; called once at launch.
  std::function<std::shared_ptr<View>(Installer&)> makeView;
  MainQueue* mainQueue = nullptr;
  Background* background = nullptr;
  Workspace* workspace = nullptr;
  Application* application = nullptr;
  // Loads the installer's manifest from its resources (steps: find, read, decode); validation follows.
  std::function<Payload()> loadManifest = [] { return loadPayload(); };
  // The process's environment variables, read once in the update mode.
  std::function<std::map<std::string, std::string>()> processEnvironment;
  // The hand-off sequence, run on a background thread once the update-mode launch checks have passed.
  // It reports a failure through `failed`; on success it posts to the main queue: set `handoffAuthorized`,
  // clear `busy`, call `start()`. Empty: no hand-off runs.
  std::function<void(Installer&)> handoffSequence;
  // The waits of a probation that the new version asked for.
  ProbationTiming probationTiming;
};

// The one controller: builds the window at launch, holds the state of the whole job and is the one place
// where background work reports progress and failure. Its state and the view change only on the main thread.
class Installer {
 public:
  Installer(std::optional<UpdateRequest> updateRequest, InstallerEnvironment environment);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The launch sequence: window, manifest, update-mode checks, then the hand-off. Main thread, once.
  void applicationDidFinishLaunching();
  // Closing the last window quits the installer.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
  // The close policy, for closing the window and for quitting alike: true allows, false refuses.
  bool shouldClose();
  bool windowShouldClose() { return shouldClose(); }
  bool applicationShouldTerminate() { return shouldClose(); }
  // The button's action; the download phase decides what it does.
  void start();
  // Verifies and installs a package file, reporting through `update` and `failed`; never throws. Runs on a
  // background thread with `busy` set.
  void verifyAndInstall(const std::string& package);
  // The same for a tree that a differential update assembled in its staging folder.
  void verifyAndInstall(std::shared_ptr<Staging> assembled);
  // The hand-over at the end of a successful hand-off sequence, on the main thread: the work is authorized
  // for good, the wait is over, and the work starts.
  void authorizeHandoff();

  // Report channels, callable from any thread; their effect happens later, in order, on the main queue.
  void update(std::string text, std::optional<double> progress = std::nullopt);
  void failed(std::exception_ptr error);
  void failed(const Error& error) { failed(std::make_exception_ptr(error)); }

  // Opens the installed application; in the update mode confirms what was opened and then quits. Main thread.
  void openInstalledApplication();
  // Update mode: proves that `destination()` is still the bundle recorded at launch and still signed. Any
  // thread.
  void verifyOriginalTarget() const;

  // The process's exit status once it quits: 0, or one of the probation's statuses (Probation.h).
  int exitStatus() const { return exitStatus_; }

  // The installer's cache folder: the user's caches folder plus the installer's identifier.
  static std::string cache();
  // The bundle to install or update: the request's target, or ~/Applications/ZoltaNext.app.
  std::string destination() const;

  View& view() { return *view_; }
  MainQueue& mainQueue() { return *environment_.mainQueue; }
  Background& background() { return *environment_.background; }
  Workspace& workspace() { return *environment_.workspace; }
  Application& application() { return *environment_.application; }

  // The job's state; read and changed on the main thread only.
  std::optional<Payload> payload;
  std::shared_ptr<ResumableDownload> downloader;
  // The differential update under way, paused like the download; none otherwise.
  std::shared_ptr<TreeUpdate> treeUpdate;
  // Set once a differential update failed: from then on this installer downloads the full image.
  bool treeFailed = false;
  bool busy = false;
  bool completed = false;
  bool handoffAuthorized = false;
  // Set before any background work starts and constant afterwards, so background work may read them.
  const std::optional<UpdateRequest> updateRequest;
  std::optional<TargetIdentity> originalIdentity;
  // What the launch check read of the installed application: a later check of the same objects proves
  // them unchanged by their stamps instead of reading every byte again.
  std::optional<CheckedTree> originalChecked;
  // The check the installed application passed, once installed: the relaunch's check proves it unchanged.
  std::shared_ptr<const CheckedTree> installedChecked;
  std::optional<std::map<std::string, std::string>> isolatedEnvironment;
  // Where the swap put the version it replaced; none before the swap, or when nothing was replaced.
  std::optional<std::string> previousVersion;

 private:
  // Launch steps from the manifest to the target's signature; throws the failure that stops the launch.
  void runLaunchChecks();
  void showUpdateTexts();
  void applyFailure(const std::string& description);
  void evaluateOpenedApplication(const std::optional<RunningApplication>& running, std::exception_ptr error);
  // The probation (Probation.cpp): listens before the new version opens when its bundle asks for one,
  // watches the opened client, and commits the update or puts the previous version back.
  void prepareProbation(OpenConfiguration& configuration);
  void beginProbation(const RunningApplication& running);
  void decideProbation(const ProbationVerdict& verdict);
  void relaunchPrevious();
  void refuseFailedRelease();
  // The download task: runs the downloader to its end, then installs the finished image or shows the pause.
  void runDownload(const std::shared_ptr<ResumableDownload>& download, const std::string& image);
  void beginImageDownload(const std::string& image);
  // The differential update's task: assembles the tree and installs it, or falls back to the image once.
  void beginTreeUpdate(const std::string& image);
  void runTreeUpdate(const std::shared_ptr<TreeUpdate>& tree, const std::string& image);
  void showPaused();
  void runPipeline(InstallJob job);
  void completeInstallation();

  InstallerEnvironment environment_;
  std::shared_ptr<View> view_;
  std::shared_ptr<Probation> probation_;
  bool rolledBack_ = false;
  std::string rollbackCause_;  // why the new version failed its probation, for the previous one
  int exitStatus_ = 0;
};

// The window's fixed texts.
namespace texts {
inline constexpr const char* windowTitle = "安装 Zolta";
inline constexpr const char* tagline = "Zolta，让创作更轻松";
inline constexpr const char* preparing = "准备安装 Zolta";
inline constexpr const char* freshInstallDetail =
    "安装时将下载完整应用和制作资源。语音识别由豆包云端完成，无需下载本地转写模型。\n"
    "安装位置：个人“应用程序”文件夹。";
inline constexpr const char* downloadAndInstall = "下载并安装";
}  // namespace texts

}  // namespace zolta
