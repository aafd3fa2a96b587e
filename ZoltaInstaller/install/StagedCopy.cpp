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

}  // namespace

void makeStagedCopy(const std::string& application, const std::string& stagedCopy,
                    const std::string& stagingFolder) {
  if (inside(application, stagingFolder) && sameFileSystem(application, parentPath(stagedCopy))) {
    if (::renameat2(AT_FDCWD, application.c_str(), AT_FDCWD, stagedCopy.c_str(), RENAME_NOREPLACE) == 0)
      return;
    throw toolFailure("ditto");
  }
  command("/bin/cp", {"-a", "--reflink=auto", "--", application, stagedCopy}, "ditto");
}

}  // namespace zolta
