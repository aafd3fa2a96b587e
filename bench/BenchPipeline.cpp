#include "BenchPipeline.h"

#include <fcntl.h>
#include <stdio.h>

#include "BuildSettings.h"
#include "install/Command.h"
#include "install/InstallLock.h"
#include "install/PackageCheck.h"
#include "install/SignatureCheck.h"
#include "install/StagedCopy.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Uuid.h"

namespace zolta::bench {
namespace {

constexpr const char* requiredComponent = "Contents/Resources/app/client/products/packaging/host/transcription-gateway.mjs";

// Removes the staging folder on every way out, as the pipeline's release does.
struct StagingFolder {
  std::string path;
  ~StagingFolder() { removeTreeQuietly(path); }
};

void moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) throw posixError(errno, to);
}

// The swap: the installed application (if any) becomes the backup, the staged copy takes its place.
void swapIn(const std::string& stagedCopy, const std::string& destination) {
  if (itemExists(destination)) {
    moveWithoutReplacing(destination, joinPath(parentPath(destination), ".ZoltaNext-before-" + randomUuid() + ".app"));
  }
  moveWithoutReplacing(stagedCopy, destination);
}

}  // namespace

void attachImage(const std::string& image, const std::string& folder) {
  command("/usr/bin/unsquashfs", {"-q", "-n", "-f", "-d", folder, image}, "hdiutil");
}

void verifyAndInstallImage(const ImageInstall& install) {
  createDirectories(install.cache);
  InstallLock lock = InstallLock::acquire(install.cache, install.destination);
  checkPackageFile(install.image, install.bytes, install.sha256);

  StagingFolder staging{joinPath(install.cache, randomUuid())};
  std::string mount = joinPath(staging.path, "volume");
  createDirectories(mount);
  attachImage(install.image, mount);
  std::string application = joinPath(mount, "ZoltaNext.app");
  verifyApplication(application, zoltaTeam);
  assessExecution(application);

  std::string installFolder = parentPath(install.destination);
  createDirectories(installFolder);
  std::string stagedCopy = joinPath(installFolder, ".ZoltaNext-install-" + randomUuid() + ".app");
  try {
    makeStagedCopy(application, stagedCopy, staging.path);
    verifyApplication(stagedCopy);
    if (!itemExists(joinPath(stagedCopy, requiredComponent))) throw failure("安装包缺少必需的语音识别组件。");
    swapIn(stagedCopy, install.destination);
  } catch (...) {
    removeTreeQuietly(stagedCopy);
    throw;
  }
}

}  // namespace zolta::bench
