#include "platform/Process.h"

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

std::string procFolder(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}

std::optional<std::string> linkText(const std::string& link) {
  std::array<char, 4096> buffer{};
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A full buffer may be a truncated path: no path rather than a wrong one.
  if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The fields of a stat file after the command name; nothing with `err` set when it cannot be read.
std::optional<std::string> statFieldsAt(const std::string& path, int& err) {
  std::string stat;
  try {
    stat = readFile(path);
  } catch (const Error& error) {
    err = error.code();
    return std::nullopt;
  }
  auto end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) {
    err = EIO;
    return std::nullopt;
  }
  return stat.substr(end + 2);
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// The thread ids listed in /proc/<pid>/task; nothing with `err` set when the list cannot be read.
std::optional<std::vector<std::string>> taskIds(pid_t pid, int& err) {
  std::unique_ptr<DIR, CloseFolder> tasks(::opendir((procFolder(pid) + "/task").c_str()));
  if (!tasks) {
    err = errno;
    return std::nullopt;
  }
  std::vector<std::string> ids;
  errno = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    char* end = nullptr;
    if (std::strtol(entry->d_name, &end, 10) > 0 && *end == '\0') ids.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) {
    err = errno;
    return std::nullopt;
  }
  return ids;
}

bool hasEnded(char state) {
  return state == 'Z' || state == 'X';
}

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
  if (auto path = linkText(procFolder(pid) + "/exe")) return path;
  int err = 0;
  auto ids = taskIds(pid, err);
  if (!ids) return std::nullopt;
  for (const auto& id : *ids) {
    if (auto path = linkText(procFolder(pid) + "/task/" + id + "/exe")) return path;
  }
  return std::nullopt;
}

std::optional<std::string> processStatFields(pid_t pid) {
  int err = 0;
  return statFieldsAt(procFolder(pid) + "/stat", err);
}

std::optional<bool> processHasExited(pid_t pid) {
  int err = 0;
  auto ids = taskIds(pid, err);
  if (!ids) {
    // No entry at all is a process reaped since the caller saw it, unless the process still answers: then
    // it is hidden from us, and nothing can be told.
    if (err == ENOENT && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    return std::nullopt;
  }
  for (const auto& id : *ids) {
    auto fields = statFieldsAt(procFolder(pid) + "/task/" + id + "/stat", err);
    if (!fields) {
      // A thread that ended and was released between the listing and the read.
      if (err == ENOENT || err == ESRCH) continue;
      return std::nullopt;
    }
    if (fields->empty()) return std::nullopt;
    if (!hasEnded((*fields)[0])) return false;
  }
  return true;
}

void adoptOrphanedDescendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw posixError(errno);
}

std::optional<std::string> collectEnd(pid_t pid) {
  int status = 0;
  pid_t collected = ::waitpid(pid, &status, WNOHANG);
  if (collected != pid) return std::nullopt;
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  const char* name = ::sigabbrev_np(WTERMSIG(status));
  return "signal " + std::to_string(WTERMSIG(status)) + " (SIG" + (name != nullptr ? name : "?") + ")";
}

}  // namespace zolta
