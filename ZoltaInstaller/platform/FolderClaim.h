#pragma once

#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace zolta {

// A folder that one run owns and every other run must leave alone: an exclusive advisory lock on the folder
// itself, held for as long as the claim lives and given up by the system when the process dies. The lock is
// on the folder's inode, so it follows the folder through renames. A folder that no one claims was left by a
// run that ended without cleaning up, and may be removed.
//
// Some file systems cannot lock a folder: the NFS client emulates such locks with locks on the server that
// need a file open for writing, which a folder never is. There a claim holds without a lock, and since no
// clean-up can take a lock there either, nothing is ever removed: a killed run's folders stay until the
// cache is cleared, but no live run loses one.
class FolderClaim {
 public:
  FolderClaim() = default;

  // The lock call (flock by default). Tests replace it to meet a file system that cannot lock folders;
  // returns the call it replaces.
  using LockCall = int (*)(int fd, int operation);
  static LockCall replaceLockCall(LockCall call) noexcept;

  // Makes the folder `path` (its parent must exist) and claims it; a platform error on failure.
  static FolderClaim create(const std::string& path);

  // Claims the existing folder `path`, which no other run may hold; a platform error on failure.
  static FolderClaim claim(const std::string& path);

  // Removes `path` with everything in it when it is a folder that no live run claims; true when it did.
  static bool removeIfUnclaimed(const std::string& path) noexcept;

  // Removes every folder in `parent` whose name `matches` and that no live run claims.
  static void removeUnclaimedIn(const std::string& parent, bool (*matches)(std::string_view name)) noexcept;

  // The claimed folder, open for reading (its permissions may be changed through it).
  int fd() const noexcept { return fd_.get(); }
  bool held() const noexcept { return static_cast<bool>(fd_); }
  void release() noexcept { fd_.reset(); }

 private:
  explicit FolderClaim(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zolta
