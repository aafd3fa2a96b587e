#include "handoff/UpdatePermit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

constexpr const char* permitRevoked = "更新许可已撤销，请从客户端重新发起更新。";
constexpr std::size_t tokenSize = 36;

std::string readyPath(const UpdateRequest& request) {
  return request.permit + ".ready";
}

void checkPermitFolder(const std::string& folder) {
  std::optional<std::string> resolved = resolvedPath(folder);
  if (!resolved) throw failure(permitRevoked);
  FileAttributes attributes = attributesOfItem(folder);
  if (*resolved != folder || attributes.type != FileType::directory || attributes.owner != ::geteuid() ||
      attributes.permissions != 0700) {
    throw failure("更新许可目录无效，请从客户端重新发起更新。");
  }
}

// Reads at most `size` bytes with one read (repeated only when a signal interrupted it).
ssize_t readOnce(int fd, char* buffer, std::size_t size) {
  ssize_t count = 0;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// The temporary name of the ready file: whatever happens after it was created, its descriptor is closed
// and the name removed, so no half-made confirmation stays behind.
class TemporaryReadyFile {
 public:
  TemporaryReadyFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TemporaryReadyFile(const TemporaryReadyFile&) = delete;
  TemporaryReadyFile& operator=(const TemporaryReadyFile&) = delete;
  ~TemporaryReadyFile() {
    fd_.reset();
    ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

TargetIdentity checkUpdatePermit(const UpdateRequest& request, std::optional<TargetIdentity> expected) {
  checkPermitFolder(parentPath(request.permit));

  // Opened without following links and judged only through the descriptor, so the file checked is the
  // file read. O_NONBLOCK keeps a FIFO planted at the permit path from stalling the open; it changes
  // nothing for a regular file.
  UniqueFd fd(::open(request.permit.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw failure(permitRevoked);

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) ||
      (status.st_mode & 0777) != 0600 || status.st_nlink != 1 ||
      status.st_size != static_cast<off_t>(tokenSize)) {
    throw failure("更新许可文件无效，请从客户端重新发起更新。");
  }

  // st_dev is unsigned on Linux; the cast keeps every value.
  TargetIdentity permitIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
  if (expected && *expected != permitIdentity) throw failure("更新许可已变化，请从客户端重新发起更新。");

  // One byte more than expected catches a file that grew after its size was taken.
  std::array<char, tokenSize + 1> content{};
  ssize_t count = readOnce(fd.get(), content.data(), content.size());
  if (count != static_cast<ssize_t>(tokenSize) || request.token.size() != tokenSize ||
      std::memcmp(content.data(), request.token.data(), tokenSize) != 0) {
    throw failure("更新许可无效，请从客户端重新发起更新。");
  }
  return permitIdentity;
}

void publishUpdateReady(const UpdateRequest& request, TargetIdentity expected) {
  checkUpdatePermit(request, expected);

  std::string ready = readyPath(request);
  std::string temporaryPath = ready + "." + randomUuid();
  UniqueFd fd(
      ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) throw failure("无法准备更新确认，请从客户端重试。");
  TemporaryReadyFile temporary(std::move(fd), std::move(temporaryPath));

  ssize_t written = ::write(temporary.fd(), request.token.data(), request.token.size());
  if (written != static_cast<ssize_t>(request.token.size()) || ::fsync(temporary.fd()) != 0) {
    throw failure("无法保存更新确认，请从客户端重试。");
  }

  checkUpdatePermit(request, expected);

  // link() never replaces an existing name, so a left-over or foreign ready file is never overwritten.
  if (::link(temporary.path().c_str(), ready.c_str()) != 0) {
    throw failure("更新确认已存在或无法写入，请从客户端重新发起更新。");
  }

  try {
    checkUpdatePermit(request, expected);
  } catch (...) {
    // No confirmation may stay behind for a permit that is no longer valid.
    ::unlink(ready.c_str());
    throw;
  }
}

void consumeUpdatePermit(const UpdateRequest& request, TargetIdentity expected) {
  checkUpdatePermit(request, expected);
  if (::unlink(request.permit.c_str()) != 0) throw failure(permitRevoked);
  ::unlink(readyPath(request).c_str());
}

}  // namespace zolta
