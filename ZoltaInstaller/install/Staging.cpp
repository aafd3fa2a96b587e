#include "install/Staging.h"

#include <utility>

#include "install/DiskImage.h"
#include "install/SignatureCheck.h"
#include "install/ZipUnpack.h"
#include "install/ZipValidation.h"
#include "platform/Files.h"
#include "platform/FolderClaim.h"
#include "platform/Uuid.h"

namespace zolta {

void Staging::removeAbandoned(const std::string& cache) noexcept {
  FolderClaim::removeUnclaimedIn(cache, [](std::string_view name) { return isUuidText(name); });
}

Staging Staging::stage(const std::string& package, PackageKind kind, std::string_view team,
                       const std::string& cache) {
  createDirectories(cache);
  const std::string folder = joinPath(cache, randomUuid());
  // From here on the folder is owned: whatever fails below, releasing removes it, and the claim keeps other
  // runs' clean-up away from it.
  Staging staging(folder, FolderClaim::create(folder));
  const std::string mount = joinPath(folder, "volume");
  createDirectories(mount);
  if (kind == PackageKind::incrementalArchive) {
    validateZipPayload(package);
    unpackZipPayload(package, mount);
  } else {
    attachDiskImage(package, mount);
  }
  const std::string application = joinPath(mount, "ZoltaNext.app");
  // One read of the tree serves both checks: the assessment proves by the stamps that it is unchanged.
  staging.checked_ = verifyApplication(application, team);
  assessExecution(application, &staging.checked_);
  staging.application_ = application;
  return staging;
}

Staging::Staging(Staging&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      claim_(std::move(other.claim_)),
      application_(std::exchange(other.application_, {})),
      checked_(std::move(other.checked_)) {}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, {});
    claim_ = std::move(other.claim_);
    application_ = std::exchange(other.application_, {});
    checked_ = std::move(other.checked_);
  }
  return *this;
}

void Staging::release() noexcept {
  if (folder_.empty()) return;
  removeTreeQuietly(folder_);
  claim_.release();
  folder_.clear();
}

}  // namespace zolta
