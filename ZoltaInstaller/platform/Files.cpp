#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

namespace zolta {

FileAttributes attributesFromStat(const struct stat& status) {
  FileType type = FileType::other;
  if (S_ISREG(status.st_mode)) type = FileType::regular;
  else if (S_ISDIR(status.st_mode)) type = FileType::directory;
  else if (S_ISLNK(status.st_mode)) type = FileType::symbolicLink;
  return FileAttributes{type,
                        static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        status.st_uid,
                        static_cast<mode_t>(status.st_mode & 07777),
                        static_cast<std::int64_t>(status.st_size),
                        static_cast<std::uint64_t>(status.st_nlink)};
}

FileAttributes attributesOfItem(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw posixError(errno, path);
  return attributesFromStat(status);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // realpath allocates; the buffer is owned at once so that every way out releases it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool isSymbolicLink(const std::string& path) { return attributesOfItem(path).type == FileType::symbolicLink; }

bool itemExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

void createDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw posixError(error.value(), path);
}

void removeTreeQuietly(const std::string& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string parentPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw posixError(errno, path);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, path);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace zolta
