#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zolta {

// The path of a process's executable from /proc/<pid>/exe, or nothing when it cannot be read.
std::optional<std::string> executablePath(pid_t pid);

}  // namespace zolta
