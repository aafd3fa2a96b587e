#include "install/Staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "install/DiskImage.h"
#include "install/SignatureCheck.h"
#include "install/ZipUnpack.h"
#include "install/ZipValidation.h"
#include "platform/Files.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

// Images and archives carry read-only folders, which an unprivileged owner cannot empty; give every folder
// of the private staging tree its owner's full access back before it is deleted. Links are not followed.
void makeFoldersWritable(const std::string& root) noexcept {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (auto it =
           fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
}

}  // namespace

Staging Staging::stage(const std::string& package, PackageKind kind, std::string_view team,
                       const std::string& cache) {
  const std::string folder = joinPath(cache, randomUuid());
  createDirectories(folder);
  // From here on the folder is owned: whatever fails below, releasing removes it.
  Staging staging(folder);
  const std::string mount = joinPath(folder, "volume");
  createDirectories(mount);
  if (kind == PackageKind::incrementalArchive) {
    validateZipPayload(package);
    unpackZipPayload(package, mount);
  } else {
    attachDiskImage(package, mount);
  }
  const std::string application = joinPath(mount, "ZoltaNext.app");
  verifyApplication(application, team);
  assessExecution(application);
  staging.application_ = application;
  return staging;
}

Staging::Staging(Staging&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), application_(std::exchange(other.application_, {})) {}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, {});
    application_ = std::exchange(other.application_, {});
  }
  return *this;
}

void Staging::release() noexcept {
  if (folder_.empty()) return;
  makeFoldersWritable(folder_);
  removeTreeQuietly(folder_);
  folder_.clear();
}

}  // namespace zolta
