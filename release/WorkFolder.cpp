#include "release/WorkFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Uuid.h"

namespace zolta::release {
namespace {

constexpr std::string_view lockSuffix = ".lock";

// A regular file opened for writing, so that the lock also holds where flock is emulated by POSIX locks
// (NFS).
UniqueFd openClaim(const std::string& path, int flags) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | flags, 0600));
}

// The folder, whatever is left in it, and then its claim.
void removeWorkFolder(const std::string& path) noexcept {
  removeTreeQuietly(path);
  std::string lock = path + std::string(lockSuffix);
  ::unlink(lock.c_str());
}

bool sameFile(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

WorkFolder::WorkFolder(const std::string& place, const std::string& prefix) {
  // The claim is taken before the folder exists. A sweeper may lock and delete a fresh lock file in the
  // moment before it is locked here; the lock would then guard nothing, so the run starts over.
  for (;;) {
    std::string path = joinPath(place, prefix + randomUuid());
    std::string lock = path + std::string(lockSuffix);
    UniqueFd claim = openClaim(lock, O_CREAT | O_EXCL);
    if (!claim) throw posixError(errno, lock);
    if (::flock(claim.get(), LOCK_EX) != 0) throw posixError(errno, lock);
    if (!sameFile(claim.get(), lock)) continue;
    if (::mkdir(path.c_str(), 0700) != 0) {
      int error = errno;
      ::unlink(lock.c_str());
      throw posixError(error, path);
    }
    path_ = std::move(path);
    claim_ = std::move(claim);
    break;
  }
  onInterruption_ = std::make_unique<InterruptionCleanup>([path = path_] { removeWorkFolder(path); });
}

WorkFolder::~WorkFolder() {
  // The claim goes last, with the members.
  removeWorkFolder(path_);
}

std::string WorkFolder::operator/(const std::string& name) const {
  return joinPath(path_, name);
}

void sweepDeadWorkFolders(const std::string& place, const std::string& prefix) {
  struct CloseDir {
    void operator()(DIR* folder) const { ::closedir(folder); }
  };
  std::unique_ptr<DIR, CloseDir> folder(::opendir(place.c_str()));
  if (!folder) throw posixError(errno, place);
  std::vector<std::string> runs;
  while (const dirent* entry = ::readdir(folder.get())) {
    std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    if (name.ends_with(lockSuffix)) name.resize(name.size() - lockSuffix.size());
    if (runs.empty() || runs.back() != name) runs.push_back(name);
  }
  for (const std::string& name : runs) {
    std::string path = joinPath(place, name);
    std::string lock = path + std::string(lockSuffix);
    UniqueFd claim = openClaim(lock, O_CREAT);
    if (!claim) continue;
    if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live run's
    removeTreeQuietly(path);
    ::unlink(lock.c_str());
  }
}

}  // namespace zolta::release
