#include "install/PackageCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

constexpr const char* invalidPackage = "更新安装包文件无效。";

// The folder holding the package, opened and judged through its descriptor (links in the path are followed:
// what is judged is the folder reached).
UniqueFd openPrivateFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw posixError(errno, folder);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid()) throw failure(invalidPackage);
  const mode_t othersWrite = S_IWGRP | S_IWOTH;
  if ((status.st_mode & othersWrite) != 0 && ::fchmod(fd.get(), (status.st_mode & 07777) & ~othersWrite) != 0)
    throw posixError(errno, folder);
  return fd;
}

}  // namespace

UniqueFd checkPackageFile(const std::string& package, std::int64_t expectedBytes,
                          const std::string& expectedSha256) {
  const std::string name = lastComponent(package);
  UniqueFd folder = openPrivateFolder(parentPath(package));
  // Non-blocking, so that a FIFO at the name cannot hang the open; it is refused as no regular file.
  UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && errno == ELOOP) throw failure(invalidPackage);
  if (!file) throw posixError(errno, package);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_uid != ::geteuid()) {
    throw failure(invalidPackage);
  }
  if (status.st_size == expectedBytes && digest(file.get(), package) == expectedSha256) return file;
  ::unlinkat(folder.get(), name.c_str(), 0);
  throw failure("安装包校验不一致，请重新下载。");
}

}  // namespace zolta
