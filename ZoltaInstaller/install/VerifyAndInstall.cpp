#include "install/VerifyAndInstall.h"

#include "install/InstallLock.h"
#include "install/PackageCheck.h"
#include "install/Replacement.h"
#include "install/SignatureCheck.h"
#include "install/StagedCopy.h"
#include "platform/BundleInfo.h"
#include "platform/DesktopEntry.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/FolderClaim.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

constexpr std::string_view stagedCopyPrefix = ".ZoltaNext-install-";

bool isStagedCopyName(std::string_view name) {
  return name.starts_with(stagedCopyPrefix) && name.ends_with(".app");
}

void pass(const InstallJob& job, std::string_view point) {
  if (job.checkpoint) job.checkpoint(point);
}

void refuseIfRunning(const InstallJob& job, const char* message) {
  if (job.clientRunning()) throw failure(message);
}

// Proves the package file is the one the manifest describes and stages it. An assembled tree has no package
// file: each of its files was checked against the signed index as it was written, and it is staged already.
Staging stagePackage(const InstallJob& job) {
  if (job.kind == PackageKind::assembledTree) {
    if (!job.assembled) throw failure("更新安装包文件无效。");
    pass(job, "packageChecked");
    Staging staging = std::move(*job.assembled);
    staging.verify(job.payload->team);
    return staging;
  }
  std::int64_t expectedBytes = job.payload->bytes;
  std::string expectedSha256 = job.payload->sha256;
  if (job.kind == PackageKind::incrementalArchive) {
    if (!job.payload->incrementalArchive) throw failure("安装器不支持此增量包，请重新检查更新。");
    expectedBytes = job.payload->incrementalArchive->bytes;
    expectedSha256 = job.payload->incrementalArchive->sha256;
  }
  UniqueFd proved = checkPackageFile(job.package, expectedBytes, expectedSha256);
  pass(job, "packageChecked");
  return Staging::stage(std::move(proved), job.package, job.kind, job.payload->team, job.cache);
}

}  // namespace

PackageKind packageKind(const std::string& package, const std::optional<UpdateRequest>& request) {
  bool prepared = request && request->preparedPayload && *request->preparedPayload == package;
  return prepared && package.ends_with(".zip") ? PackageKind::incrementalArchive : PackageKind::diskImage;
}

void installPackage(const InstallJob& job) {
  InstallLock lock = InstallLock::acquire(job.cache, job.destination);
  Staging::removeAbandoned(job.cache);
  pass(job, "locked");
  job.update("正在校验安装包…", 0.81);

  Staging staging = stagePackage(job);
  logLine("install: new client " + describeBundleVersion(staging.application()));
  pass(job, "staged");
  refuseIfRunning(job, "请先退出 Zolta，然后重试安装。");

  std::string installFolder = parentPath(job.destination);
  createDirectories(installFolder);
  bool linkedFolder = false;
  try {
    linkedFolder = isSymbolicLink(installFolder);
  } catch (const Error&) {
  }
  if (linkedFolder) throw failure("安装目录不能是符号链接。");
  // Copies of runs that died (killed, power cut) are no one's application; a live run's copy is claimed by
  // it, whichever destination in this folder it installs.
  FolderClaim::removeUnclaimedIn(installFolder, isStagedCopyName);

  std::string stagedCopy = joinPath(installFolder, std::string(stagedCopyPrefix) + randomUuid() + ".app");
  bool swapped = false;
  FolderClaim copyClaim;
  try {
    job.update("正在安装应用和制作资源…", 0.9);
    pass(job, "copying");
    copyClaim = makeStagedCopy(staging.application(), stagedCopy, staging.folder());
    pass(job, "copied");
    // Moved out of staging, the copy is the very objects just checked: their stamps prove them unchanged.
    // A real copy has objects of its own, whose stamps differ, and is read in full.
    verifyApplicationAgain(stagedCopy, staging.checkedTree());
    pass(job, "copyVerified");
    if (!itemExists(joinPath(stagedCopy, requiredComponent))) throw failure("安装包缺少必需的语音识别组件。");
    refuseIfRunning(job, "客户端已重新打开，请正常退出后重试更新。");
    if (job.verifyOriginalTarget) job.verifyOriginalTarget();
    refuseIfRunning(job, "请先正常退出重新打开的 Zolta，再继续安装。");
    auto previous = replaceApplication(stagedCopy, job.destination,
                                       [&job](const std::string& from, const std::string& to) {
                                         moveItem(from, to);
                                         pass(job, "renamed");
                                       });
    swapped = true;
    if (previous && job.previousKept) job.previousKept(*previous);
    copyClaim.release();
  } catch (...) {
    if (!swapped) removeTreeQuietly(stagedCopy);
    throw;
  }

  // The desktop learns of the version now in place, as a system of bundles would on its own.
  registerApplication(job.destination);
  job.update("安装完成", 1.0);
  CheckedTree installed = staging.takeCheckedTree();
  pass(job, "releasing");
  // Cleaned up before the completion is reported: the report may end the process (a hand-off quits once the
  // relaunch is confirmed), and nothing joins this thread.
  staging.release();
  job.installed(std::move(installed));
  lock.release();
}

}  // namespace zolta
