#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

namespace zolta {

FileAttributes attributesFromStat(const struct stat& status) {
  FileType type = FileType::other;
  if (S_ISREG(status.st_mode))
    type = FileType::regular;
  else if (S_ISDIR(status.st_mode))
    type = FileType::directory;
  else if (S_ISLNK(status.st_mode))
    type = FileType::symbolicLink;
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

bool isSymbolicLink(const std::string& path) {
  return attributesOfItem(path).type == FileType::symbolicLink;
}

bool itemExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isWritable(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

void createDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw posixError(error.value(), path);
}

namespace {

// Removes the entry `name` of the folder open at `parentFd`, and everything below it. Images and archives
// carry read-only folders, which even their owner cannot empty without root; each folder is given its owner's
// full access through its own descriptor (never through a path, never following a link) before it is emptied.
void removeEntry(int parentFd, const char* name) noexcept {
  if (::unlinkat(parentFd, name, 0) == 0 || errno != EISDIR) return;
  UniqueFd folderFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) return;
  struct stat status {};
  if (::fstat(folderFd.get(), &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(folderFd.get(), (status.st_mode & 07777) | S_IRWXU);
  }
  // The names are read first: the folder is changed only once its listing is complete.
  std::vector<std::string> names;
  UniqueFd listed(::dup(folderFd.get()));
  if (DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr) {
    listed.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    ::closedir(listing);
  }
  for (const auto& child : names) removeEntry(folderFd.get(), child.c_str());
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

void removeTreeQuietly(const std::string& path) noexcept {
  try {
    UniqueFd parent(::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) removeEntry(parent.get(), lastComponent(path).c_str());
  } catch (...) {
    // Only the path texts allocate; a removal that cannot even start is ignored like any other failure.
  }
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

void writeNewFile(const std::string& path, const std::string& content) {
  writeNewFileAt(AT_FDCWD, path, content);
}

namespace {

void writeNewFileAtWith(int folder, const std::string& name, const std::function<void(int fd)>& write) {
  UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw posixError(errno, name);
  // Set on the descriptor: the umask must not decide what a signature check later compares.
  if (::fchmod(fd.get(), 0644) != 0) throw posixError(errno, name);
  write(fd.get());
  if (::fsync(fd.get()) != 0) throw posixError(errno, name);
}

}  // namespace

void writeNewFileAt(int folder, const std::string& name, std::string_view content) {
  writeNewFileAtWith(folder, name, [&](int fd) { writeAll(fd, content, name); });
}

void writeNewFileWith(const std::string& path, const std::function<void(int fd)>& write) {
  writeNewFileAtWith(AT_FDCWD, path, write);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    // A write that takes nothing would loop for ever: the disk has no room for it.
    if (count <= 0) throw posixError(count < 0 ? errno : ENOSPC, path);
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

}  // namespace zolta
