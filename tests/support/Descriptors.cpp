/*
 * Places /dev/null at a chosen descriptor number for the lifetime of an object, and looks up
 * descriptors of other processes through /proc. The constructor remembers the soft limit before
 * raising it, and the destructor closes the descriptor before putting that limit back.
 */
#include "support/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zolta::test {

InheritableDescriptor::InheritableDescriptor(int number) : number_(number) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  softLimit_ = limit.rlim_cur;
  // The limit is one above the highest usable number: descriptor 1024 needs a limit of 1025.
  const auto needed = static_cast<rlim_t>(number) + 1;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed) return;
    limit.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  if (::fcntl(number, F_GETFD) != -1)
    throw std::runtime_error("descriptor " + std::to_string(number) + " is in use");
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || ::dup2(fd, number) != number)
    throw std::runtime_error("cannot open descriptor " + std::to_string(number));
  // When open already returned the wanted number, dup2 changed nothing and this is the descriptor
  // to keep.
  if (fd != number) ::close(fd);
  open_ = true;
}

InheritableDescriptor::~InheritableDescriptor() {
  if (open_) ::close(number_);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != softLimit_) {
    limit.rlim_cur = softLimit_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool holdsDescriptor(pid_t pid, int number) {
  struct stat status {};
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(number);
  // lstat looks at the link itself, so the answer does not depend on whether its target still
  // exists.
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace zolta::test
