#include "platform/FolderClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

UniqueFd openFolder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::atomic<FolderClaim::LockCall> lockCall{&::flock};

int lockFolder(int fd, int operation) {
  int result = 0;
  while ((result = lockCall.load()(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

// The errors of a file system that cannot lock folders at all (the NFS client's for a folder open for
// reading only, and those of file systems without locks), as opposed to a lock held by someone else.
bool locksUnsupported(int err) {
  return err == ENOLCK || err == EBADF || err == EOPNOTSUPP;
}

// Takes the claim's lock on the open folder `fd`: true when it holds, or when the file system cannot lock
// folders at all (see FolderClaim); false with errno set otherwise.
bool lockClaimed(int fd, int operation) {
  return lockFolder(fd, operation) == 0 || locksUnsupported(errno);
}

// Whether the folder open at `fd` is still the one named `path`: a sweeper may have removed it (or the owner
// renamed it) between the open and the lock.
bool stillNamedBy(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

FolderClaim FolderClaim::create(const std::string& path) {
  // A sweeper that opened the new folder before our lock removes it and lets go; the folder is then made
  // again. It is empty until the claim holds, so nothing of ours is lost on the way.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::mkdir(path.c_str(), 0777) != 0) throw posixError(errno, path);
    UniqueFd fd = openFolder(path);
    if (!fd) {
      if (errno == ENOENT) continue;
      throw posixError(errno, path);
    }
    // Waiting is bounded: the only other holder is a sweeper removing this empty folder.
    if (!lockClaimed(fd.get(), LOCK_EX)) throw posixError(errno, path);
    if (stillNamedBy(fd.get(), path)) return FolderClaim(std::move(fd));
  }
  throw posixError(EAGAIN, path);
}

FolderClaim FolderClaim::claim(const std::string& path) {
  UniqueFd fd = openFolder(path);
  if (!fd) throw posixError(errno, path);
  if (!lockClaimed(fd.get(), LOCK_EX | LOCK_NB)) throw posixError(errno, path);
  return FolderClaim(std::move(fd));
}

FolderClaim::LockCall FolderClaim::replaceLockCall(LockCall call) noexcept {
  return lockCall.exchange(call);
}

bool FolderClaim::removeIfUnclaimed(const std::string& path) noexcept {
  // Only a lock taken proves that no run claims the folder: any failure, unsupported locks included, keeps
  // it.
  UniqueFd fd = openFolder(path);
  if (!fd || lockFolder(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamedBy(fd.get(), path)) return false;
  // Removed while the lock is held, so that no run can claim it halfway.
  removeTreeQuietly(path);
  return true;
}

void FolderClaim::removeUnclaimedIn(const std::string& parent,
                                    bool (*matches)(std::string_view name)) noexcept {
  try {
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(parent.c_str())) {
      while (const dirent* entry = ::readdir(folder)) {
        if (matches(entry->d_name)) names.emplace_back(entry->d_name);
      }
      ::closedir(folder);
    }
    for (const auto& name : names) removeIfUnclaimed(joinPath(parent, name));
  } catch (...) {
    // Clean-up is best effort: what cannot be listed stays for a later run.
  }
}

}  // namespace zolta
