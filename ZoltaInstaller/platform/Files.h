#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolta {

enum class FileType { regular, directory, symbolicLink, other };

// What `lstat` reports of an object itself (a symbolic link is reported as a link).
struct FileAttributes {
  FileType type;
  std::uint64_t device;
  std::uint64_t inode;
  uid_t owner;
  mode_t permissions;  // the mode without its type bits (0 to 07777)
  std::int64_t size;
  std::uint64_t linkCount;
};

FileAttributes attributesFromStat(const struct stat& status);

// Attributes of the object at `path`, not following a final link; a platform error when they cannot be read.
FileAttributes attributesOfItem(const std::string& path);

// The canonical absolute path (every link resolved), or nothing when the object cannot be reached.
std::optional<std::string> resolvedPath(const std::string& path);

// Whether the object at `path` is a symbolic link; a platform error when its status cannot be read.
bool isSymbolicLink(const std::string& path);

// Whether anything exists at `path`, following links.
bool itemExists(const std::string& path);

// Whether the process may write into `path` (access(W_OK)).
bool isWritable(const std::string& path);

// Creates `path` and any missing parent folders (mode 0755 less the umask); a platform error on failure.
void createDirectories(const std::string& path);

// Removes `path` and everything below it without following links, giving read-only folders their owner's
// write access first so that they can be emptied; errors are ignored.
void removeTreeQuietly(const std::string& path) noexcept;

// Path text operations on absolute, slash-separated paths without a trailing slash.
std::string parentPath(const std::string& path);
std::string lastComponent(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

// Writes the new file `path` (never an existing object, never through a final link) with `content`, mode
// 0644 whatever the umask, and flushes it to the disk; a platform error on failure.
void writeNewFile(const std::string& path, const std::string& content);

// The same for the new file `name` in the folder open at `folder` (AT_FDCWD: `name` is a path).
void writeNewFileAt(int folder, const std::string& name, std::string_view content);

// The same, with the content written to the new file's descriptor by `write`, as it is produced.
void writeNewFileWith(const std::string& path, const std::function<void(int fd)>& write);

// Writes all of `bytes` to the descriptor `fd`; a platform error naming `path` on failure.
void writeAll(int fd, std::string_view bytes, const std::string& path = {});

// Reads a whole (small) file; a platform error on failure.
std::string readFile(const std::string& path);

}  // namespace zolta
