#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/UniqueFd.h"

namespace zolta {

// Opens `relative` below the folder open at `folder`, following no link in any of its components and never
// leaving the folder (an absolute path or a ".." is refused). `flags` are open(2)'s; O_NOFOLLOW and
// O_CLOEXEC are always added. An empty result leaves the reason in errno. One system call where the kernel
// resolves beneath a folder itself (a tree of thousands of files is assembled and checked through this), else
// one component at a time.
UniqueFd openBeneath(int folder, std::string_view relative, int flags, mode_t mode = 0);

// The same one component at a time, whatever the kernel offers.
UniqueFd openBeneathByDescent(int folder, std::string_view relative, int flags, mode_t mode = 0);

}  // namespace zolta
