#include "install/Staging.h"

#include <fcntl.h>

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

Staging Staging::prepare(const std::string& cache) {
  createDirectories(cache);
  const std::string folder = joinPath(cache, randomUuid());
  // From here on the folder is owned: whatever fails below, releasing removes it, and the claim keeps other
  // runs' clean-up away from it.
  Staging staging(folder, FolderClaim::create(folder));
  createDirectories(joinPath(folder, "volume"));
  return staging;
}

std::string Staging::mount() const {
  return joinPath(folder_, "volume");
}

std::string Staging::bundlePath() const {
  return joinPath(mount(), "ZoltaNext.app");
}

void Staging::verify(std::string_view team, const CheckedTree* written) {
  const std::string application = bundlePath();
  if (!written && written_) written = &*written_;
  // One read of the tree serves both checks: the assessment proves by the stamps that it is unchanged.
  checked_ = verifyApplication(application, team, written);
  written_.reset();  // the check's record stands for the tree from here on
  assessExecution(application, &checked_);
  application_ = application;
}

Staging Staging::stage(const std::string& package, PackageKind kind, std::string_view team,
                       const std::string& cache) {
  return stage(UniqueFd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), package, kind, team,
               cache);
}

Staging Staging::stage(UniqueFd package, const std::string& path, PackageKind kind, std::string_view team,
                       const std::string& cache) {
  Staging staging = prepare(cache);
  {
    ScannedTree written;
    if (kind == PackageKind::incrementalArchive) {
      // The archive's readers open it by name, each for itself: the name of the descriptor opens the very
      // file it holds, wherever `path` points since.
      const std::string proved = "/proc/self/fd/" + std::to_string(package.get());
      validateZipPayload(proved);
      written = unpackZipPayload(proved, staging.mount());
    } else {
      written = attachDiskImage(std::move(package), path, staging.mount());
    }
    // Both hashed every file as they wrote it: the check reads no file again that the stamps prove
    // unchanged. Only the bundle's part is kept: a tree of many thousand entries is worth not holding twice.
    staging.keepWritten(subtree(std::move(written), "ZoltaNext.app"));
  }
  staging.verify(team);
  return staging;
}

Staging::Staging(Staging&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      claim_(std::move(other.claim_)),
      application_(std::exchange(other.application_, {})),
      checked_(std::move(other.checked_)),
      written_(std::move(other.written_)) {}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, {});
    claim_ = std::move(other.claim_);
    application_ = std::exchange(other.application_, {});
    checked_ = std::move(other.checked_);
    written_ = std::move(other.written_);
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
