#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zolta {

// The path of a process's executable from /proc/<pid>/exe, or nothing when it cannot be read.
std::optional<std::string> executablePath(pid_t pid);

// The fields of /proc/<pid>/stat after the command name (which may itself hold spaces and parentheses),
// starting with the state letter; nothing when the process cannot be read.
std::optional<std::string> processStatFields(pid_t pid);

// Whether the process has exited and only waits to be reaped (a zombie) or is being torn down. Such a process
// still answers kill(pid, 0), but it runs nothing any more and its executable can no longer be read.
bool processHasExited(pid_t pid);

}  // namespace zolta
