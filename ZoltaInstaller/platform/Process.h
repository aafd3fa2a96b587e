#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zolta {

// The path of a process's executable from /proc/<pid>/exe, or nothing when it cannot be read. A process
// whose main thread has ended while others still run no longer shows it there; any live thread of it does
// (/proc/<pid>/task/<tid>/exe), and is asked then.
std::optional<std::string> executablePath(pid_t pid);

// The fields of /proc/<pid>/stat after the command name (which may itself hold spaces and parentheses),
// starting with the state letter; nothing when the process cannot be read.
std::optional<std::string> processStatFields(pid_t pid);

// Whether the process has exited: true once none of its threads lives any more (it only waits to be reaped,
// a zombie, or is being torn down, or is gone), false while any thread still runs, nothing when that cannot
// be read. A process whose main thread has ended shows as a zombie in /proc/<pid>/stat while its other
// threads go on, so every thread is looked at, not the process's own state.
std::optional<bool> processHasExited(pid_t pid);

// Makes this process the reaper of its orphaned descendants: an application it opens, detached by a double
// fork, then stays its child, so that its exit status can be collected and its pid is not reused before.
void adoptOrphanedDescendants();

// How the child `pid` ended, collecting it without blocking: "exit status N" or "signal N (NAME)"; nothing
// while it runs or when it is not a child of this process.
std::optional<std::string> collectEnd(pid_t pid);

}  // namespace zolta
