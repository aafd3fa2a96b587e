/*
 * Hands a patch the bytes of its base, from the kept mapping, a fresh mapping above 1 MiB, or a
 * per-thread buffer up to that size. A file reached by its path must carry the recorded stamp
 * before its bytes are passed on, and the bytes are lent for the length of the call.
 */
#include "install/PatchBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/Error.h"
#include "platform/ThreadReused.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

// Bases up to this size are read rather than mapped; most installed files are small.
constexpr std::int64_t readBaseBytes = 1024 * 1024;

// A short read continues from `done`; a file that ends early makes pread return 0, which counts as
// failure.
bool readFully(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

struct BaseBufferTag {};

}  // namespace

bool PatchBase::with(const std::function<void(std::string_view bytes)>& use) const {
  if (mapped_) {
    use(mapped_->bytes());
    return true;
  }
  if (stamp_.size > readBaseBytes) {
    std::optional<MappedFile> mapped;
    try {
      mapped.emplace(path_, zstdReferenceLimit);
    } catch (const Error&) {
      return false;
    }
    if (!(mapped->stamp() == stamp_)) return false;
    use(mapped->bytes());
    return true;
  }
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // The stamp comes from the open descriptor, so the file compared is the file read, even if the
  // name is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &status) != 0 || !(objectStampOf(status) == stamp_)) return false;
  ThreadReused<BaseBufferTag, std::unique_ptr<char[]>> buffer(
      [] { return std::unique_ptr<char[]>(new char[readBaseBytes]); });
  const auto size = static_cast<std::size_t>(stamp_.size);
  if (!readFully(fd.get(), buffer.get().get(), size)) return false;
  use({buffer.get().get(), size});
  return true;
}

}  // namespace zolta
