#pragma once

#include <sys/types.h>

namespace zolta {

// The modes of what an install writes into a bundle, whichever path writes it (image, archive, tree). The
// signature records only whether a file is executable, so that bit alone decides: the same release gives
// the same bundle whatever the umask it was made under, no other user can change what is installed, and no
// set-id or sticky bit is ever installed.
inline constexpr mode_t installedFolderMode = 0755;

constexpr bool isExecutableMode(mode_t mode) {
  return (mode & 0111) != 0;
}

constexpr mode_t installedFileMode(bool executable) {
  return executable ? 0755 : 0644;
}

}  // namespace zolta
