#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install/SignatureCheck.h"
#include "platform/FolderClaim.h"
#include "platform/UniqueFd.h"

namespace zolta {

// The third kind, an assembled tree, is no file: a differential update builds the bundle in a staging folder
// of its own (`prepare`) before the pipeline runs, and the pipeline verifies it there.
enum class PackageKind { diskImage, incrementalArchive, assembledTree };

// A package turned into an application bundle on disk, in a staging folder of its own
// (<cache>/<UUID>/volume/ZoltaNext.app), verified against the manifest's signing team and assessed for
// execution. The staging folder lives until `release()` (or the destructor): the pipeline releases it as
// its last act before it gives up the install lock.
class Staging {
 public:
  // Stages `package` in a fresh folder under `cache`: attaches the disk image, or validates and unpacks the
  // incremental archive, then checks the signature of the bundle found there and its execution
  // assessment. On any failure the staging folder is removed before the error is thrown.
  static Staging stage(const std::string& package, PackageKind kind, std::string_view team,
                       const std::string& cache);
  // The same for the package open at `package` (`path` names it): the descriptor its digest was proved
  // through, so that what is staged is the file proved, whatever `path` names by then.
  static Staging stage(UniqueFd package, const std::string& path, PackageKind kind, std::string_view team,
                       const std::string& cache);

  // A fresh, claimed staging folder with its empty mount folder, for a bundle that the caller puts at
  // `bundlePath()`; `verify` then makes it staged.
  static Staging prepare(const std::string& cache);

  // The signature check with `team` and the execution assessment of the bundle at `bundlePath()`; on
  // success it becomes `application()`. Their tool failures are thrown. `written`: the record of the tree
  // made as it was written, whose stamps spare reading it again.
  void verify(std::string_view team, const CheckedTree* written = nullptr);

  // For a bundle the caller wrote at `bundlePath()`: the record of what it wrote, which `verify` takes when
  // it is given none, and lets go once the check has its own.
  void keepWritten(CheckedTree written) { written_ = std::move(written); }
  const std::optional<CheckedTree>& written() const { return written_; }

  std::string mount() const;
  std::string bundlePath() const;

  // Removes the staging folders in `cache` that no live run claims: those of runs that were killed.
  static void removeAbandoned(const std::string& cache) noexcept;

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&& other) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { release(); }

  // The verified application in the package.
  const std::string& application() const { return application_; }
  const std::string& folder() const { return folder_; }
  // The application's tree as its signature check read it.
  const CheckedTree& checkedTree() const { return checked_; }
  CheckedTree takeCheckedTree() { return std::move(checked_); }

  // Deletes the staging folder with everything in it (the extracted image included); errors are ignored.
  // Further calls do nothing.
  void release() noexcept;

 private:
  Staging(std::string folder, FolderClaim claim) : folder_(std::move(folder)), claim_(std::move(claim)) {}
  std::string folder_;  // empty once released
  FolderClaim claim_;
  std::string application_;
  CheckedTree checked_;
  std::optional<CheckedTree> written_;
};

}  // namespace zolta
