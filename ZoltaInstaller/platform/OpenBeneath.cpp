/*
 * Opens a path below a folder descriptor while refusing links. openBeneath has openat2 resolve the
 * whole path in one call and falls back to openBeneathByDescent when the call is unavailable or
 * meets a link. Both vet the path first and report through errno.
 */
#include "platform/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zolta {

namespace {

constexpr int alwaysAdded = O_NOFOLLOW | O_CLOEXEC;

// A kernel before 5.6, or a sandbox that filters the call, answers once; the descent serves from then on.
std::atomic<bool> beneathUnavailable{false};

bool refusedPath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // For the last component slash is npos, and the huge count makes substr take the rest. Empty
    // components are refused, so "a//b" and "a/" fail.
    const std::string_view component = relative.substr(start, slash - start);
    if (component.empty() || component == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

UniqueFd openBeneath(int folder, std::string_view relative, int flags, mode_t mode) {
  if (refusedPath(relative)) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (!beneathUnavailable.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | alwaysAdded);
    // openat2 refuses a mode without a creating flag. O_TMPFILE contains the bits of O_DIRECTORY,
    // so it is compared whole.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(relative);
    long fd;
    do {
      fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A link on the way is refused as the descent refuses it: ENOTDIR for a folder, ELOOP for the object.
    if (errno != ENOSYS && errno != EPERM && errno != ELOOP) return UniqueFd();
    // ELOOP concerns this path alone; the other two errors turn the call off for the whole
    // process.
    if (errno != ELOOP) beneathUnavailable = true;
  }
  return openBeneathByDescent(folder, relative, flags, mode);
}

UniqueFd openBeneathByDescent(int folder, std::string_view relative, int flags, mode_t mode) {
  if (refusedPath(relative)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // held owns the folder opened last, while at borrows it or the caller's folder. For "a/b/c" the
  // loop opens a, then b inside it, and c gets the caller's flags.
  UniqueFd held;
  int at = folder;
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', start)) {
    const std::string component(relative.substr(start, slash - start));
    UniqueFd next(::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | alwaysAdded));
    if (!next) return UniqueFd();
    held = std::move(next);
    at = held.get();
    start = slash + 1;
  }
  const std::string last(relative.substr(start));
  return UniqueFd(::openat(at, last.c_str(), flags | alwaysAdded, mode));
}

}  // namespace zolta
