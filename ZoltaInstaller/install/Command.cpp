#include "install/Command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace zolta {
namespace {

// Owns the spawn attributes and file actions so that every way out releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string command(const std::string& tool, const std::vector<std::string>& arguments) {
  return command(tool, arguments, lastComponent(tool));
}

std::string command(const std::string& tool, const std::vector<std::string>& arguments,
                    std::string_view toolName) {
  // Close-on-exec, so that tools started at the same time by other threads never hold the write end open.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw posixError(errno);
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The tool starts with default signal handling, whatever the installer's threads block or ignore.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaultSignals;
  sigemptyset(&defaultSignals);
  sigaddset(&defaultSignals, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaultSignals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argumentText;
  argumentText.reserve(arguments.size() + 1);
  argumentText.push_back(tool);
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argumentText.size() + 1);
  for (auto& argument : argumentText) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int started = ::posix_spawn(&pid, tool.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (started != 0) throw posixError(started, tool);
  writeEnd.reset();

  std::string output;
  int readError = 0;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      readError = errno;
      break;
    }
  }
  // Closing first lets a tool still writing (after a read error) end on a broken pipe instead of blocking.
  readEnd.reset();
  int status = waitForExit(pid);
  if (readError != 0) throw posixError(readError, tool);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw toolFailure(toolName);
  return output;
}

}  // namespace zolta
