/*
 * Turns a package file or an assembled tree into one `InstallJob` and runs it on the calling
 * background thread. The job reaches the controller only through callbacks, and its result is
 * posted to the main queue, where `completeInstallation` updates the state and, for an update,
 * opens the new version.
 */
#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "install/TreeUpdate.h"
#include "install/VerifyAndInstall.h"
#include "payload/ObjectStore.h"
#include "platform/Log.h"

namespace zolta {

void Installer::verifyAndInstall(const std::string& package) {
  InstallJob job;
  job.package = package;
  job.kind = packageKind(package, updateRequest);
  runPipeline(std::move(job));
}

void Installer::verifyAndInstall(std::shared_ptr<Staging> assembled) {
  InstallJob job;
  job.kind = PackageKind::assembledTree;
  job.assembled = std::move(assembled);
  runPipeline(std::move(job));
}

void Installer::runPipeline(InstallJob job) {
  job.destination = destination();
  job.cache = cache();
  // The job only points at the controller's payload, which must therefore stay set and unchanged
  // until `installPackage` returns.
  job.payload = &*payload;
  job.clientRunning = [this] { return workspace().isRunning(zoltaIdentifier); };
  if (updateRequest) job.verifyOriginalTarget = [this] { verifyOriginalTarget(); };
  job.update = [this](const std::string& text, double progress) {
    logLine("install: " + text);
    update(text, progress);
  };
  logLine("install: " + (job.package.empty() ? std::string("assembled tree") : job.package) + " at " +
          job.destination);
  // `previousKept` fills this shared cell on the worker thread, and the posted block copies it
  // into `previousVersion` on the main thread. It stays empty when no previous version was
  // reported.
  auto previous = std::make_shared<std::optional<std::string>>();
  job.previousKept = [previous](const std::string& path) { *previous = path; };
  job.installed = [this, previous](CheckedTree checked) {
    // Objects of a differential update served this update only, whichever package installed it; those of
    // another installer's fetch in progress stay.
    ObjectStore(TreeUpdate::objectsFolder(cache())).removeUnlessInUse();
    // The last work of this thread: once posted, the completion may end the process.
    mainQueue().post([this, previous, installed = std::make_shared<const CheckedTree>(std::move(checked))] {
      installedChecked = installed;
      previousVersion = *previous;
      completeInstallation();
    });
  };
  try {
    installPackage(job);
  } catch (...) {
    failed(std::current_exception());
  }
}

void Installer::completeInstallation() {
  logLine("state: installed at " + destination());
  completed = true;
  busy = false;
  view_->setButtonTitle("打开 Zolta");
  view_->setButtonEnabled(true);
  view_->setDetail("应用与制作资源已安装完成。\n你的原工程与账户数据保持不变。");
  // A fresh install waits for the button. An update opens at once, and needs `installedChecked`
  // and `previousVersion` already stored, since the relaunch check and the probation read them.
  if (updateRequest) openInstalledApplication();
}

}  // namespace zolta
