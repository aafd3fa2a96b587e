#include "install/StagedCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include "install/Command.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

bool inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Moves the claimed folder to a new parent. The kernel rewrites a moved folder's "..", which needs write
// access to the folder itself; a signed bundle may carry a read-only top folder, so its owner gets write
// access for the move and the recorded mode is put back afterwards, whatever the outcome.
bool moveToNewParent(const FolderClaim& folder, const std::string& from, const std::string& to) {
  struct stat status {};
  if (::fstat(folder.fd(), &status) != 0) return false;
  const mode_t recorded = status.st_mode & 07777;
  const bool opened = (recorded & S_IWUSR) == 0 && ::fchmod(folder.fd(), recorded | S_IWUSR) == 0;
  const bool moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  if (opened) ::fchmod(folder.fd(), recorded);
  return moved;
}

}  // namespace

FolderClaim makeStagedCopy(const std::string& application, const std::string& stagedCopy,
                           const std::string& stagingFolder) {
  if (inside(application, stagingFolder) && sameFileSystem(application, parentPath(stagedCopy))) {
    // Claimed before it appears under the staged name, so that no other run ever sees it unclaimed there.
    FolderClaim claim;
    try {
      claim = FolderClaim::claim(application);
    } catch (const Error&) {
      rethrowAsToolFailure("ditto");
    }
    if (!moveToNewParent(claim, application, stagedCopy))
      throw toolFailure("ditto", "cannot move " + application + " to " + stagedCopy);
    return claim;
  }
  // The copy fills a folder that is claimed before anything is in it.
  FolderClaim claim;
  try {
    claim = FolderClaim::create(stagedCopy);
  } catch (const Error&) {
    rethrowAsToolFailure("ditto");
  }
  command("/bin/cp", {"-a", "--reflink=auto", "-T", "--", application, stagedCopy}, "ditto");
  return claim;
}

}  // namespace zolta
