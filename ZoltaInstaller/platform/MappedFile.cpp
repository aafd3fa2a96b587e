/*
 * Maps one regular file read-only and hands parts of it back to the kernel on request. Type and
 * size are checked on the opened descriptor, not on the path, so the object checked is the one
 * mapped. The mapping outlives the descriptor.
 */
#include "platform/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

namespace zolta {

MappedFile::MappedFile(const std::string& path, std::int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw posixError(errno, path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw posixError(errno, path);
  if (!S_ISREG(status.st_mode)) throw posixError(EINVAL, path);
  if (status.st_size > limit) throw posixError(EFBIG, path);
  size_ = static_cast<std::size_t>(status.st_size);
  stamp_ = objectStampOf(status);
  if (size_ == 0) return;  // nothing to map; an empty view
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) throw posixError(errno, path);
  data_ = data;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void MappedFile::giveBack(std::size_t end) const {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to whole pages: with 4096-byte pages, 10000 gives 8192. An empty file gives 0, so
  // its null data_ never reaches madvise.
  const std::size_t length = std::min(end, size_) / page * page;
  if (length > 0) ::madvise(data_, length, MADV_DONTNEED);
}

}  // namespace zolta
