/*
 * Takes a non-blocking exclusive flock on a per-destination file in the cache, so a second
 * installer for the same destination path fails at once instead of waiting.
 */
#include "install/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

std::string InstallLock::lockFilePath(const std::string& cache, const std::string& destination) {
  return joinPath(cache, sha256Hex(destination) + ".install.lock");
}

InstallLock InstallLock::acquire(const std::string& cache, const std::string& destination) {
  std::string path = lockFilePath(cache, destination);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw failure("无法锁定安装目录，请检查权限后重试。");
  InstallLock lock(std::move(fd));
  struct stat status {};
  // Checked on the open descriptor rather than the path, and before locking; a throw here closes
  // it as `lock` is destroyed.
  if (::fstat(lock.fd_.get(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) ||
      status.st_nlink != 1) {
    throw failure("安装锁文件无效，请检查缓存目录后重试。");
  }
  if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0)
    throw failure("另一个安装器正在更新此应用，请稍后重试。");
  return lock;
}

void InstallLock::release() noexcept {
  if (fd_) {
    ::flock(fd_.get(), LOCK_UN);
    // With `fd_` empty, `held` is false and a second release does nothing.
    fd_.reset();
  }
}

}  // namespace zolta
