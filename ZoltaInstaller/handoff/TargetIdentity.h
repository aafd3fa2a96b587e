#pragma once

#include <cstdint>
#include <string>

namespace zolta {

// One object on disk: its file system (device) number and its inode number. A copy at the same path, or a
// bundle put back after being moved away, has a different identity.
struct TargetIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const TargetIdentity&) const = default;
};

// The identity of the application directory at `bundle`, read without following a final link. A platform
// error when its attributes cannot be read; "现有应用目录无效。" when it is not a directory.
TargetIdentity identity(const std::string& bundle);

// Proves that `bundle` is a real, canonical location in a folder the process may write to, then returns its
// identity. Checks, in order: the path resolves ("现有应用目录不存在或无法访问。"); it resolves to itself,
// is not a symbolic link and its parent folder is writable
// ("当前应用目录无法覆盖更新，请检查目录权限后重试。"); then `identity(bundle)`. Changes nothing on disk.
TargetIdentity validateTargetPath(const std::string& bundle);

}  // namespace zolta
