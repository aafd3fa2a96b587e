#include "platform/LinuxWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "platform/BundleInfo.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace zolta {

namespace {

constexpr std::string_view executableFolder = "/Contents/MacOS/";
constexpr std::string_view deletedSuffix = " (deleted)";

std::optional<std::string> identifierOf(const std::string& bundle) {
  try {
    return readBundleInfo(bundle).identifier;
  } catch (...) {
    return std::nullopt;
  }
}

// One message on the launch pipe: the started process's pid from the intermediate child, or the errno of a
// failed exec from the process that tried it. Both fit in one atomic pipe write.
struct LaunchMessage {
  char kind;  // 'p' or 'e'
  int value;
};

void writeMessage(int fd, char kind, int value) {
  LaunchMessage message{kind, value};
  ssize_t ignored = ::write(fd, &message, sizeof message);
  (void)ignored;
}

// Closes every descriptor above `lowest` but `kept`; async-signal-safe.
void closeDescriptorsAbove(int lowest, int kept) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before 5.9: every number up to the limit on descriptors.
    rlimit limit{};
    rlim_t end =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
  };
  const auto first = static_cast<unsigned>(lowest + 1);
  if (kept > lowest) {
    closeRange(first, static_cast<unsigned>(kept) - 1);
    closeRange(static_cast<unsigned>(kept) + 1, ~0U);
  } else {
    closeRange(first, ~0U);
  }
}

// Runs in the forked children, where only async-signal-safe calls are allowed.
[[noreturn]] void startDetached(int reportFd, const char* executable, char* const* argv, char* const* envp) {
  ::setsid();
  pid_t grandchild = ::fork();
  if (grandchild < 0) {
    writeMessage(reportFd, 'e', errno);
    ::_exit(1);
  }
  if (grandchild > 0) {
    writeMessage(reportFd, 'p', grandchild);
    ::_exit(0);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(signal, SIG_DFL);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  // Nothing of the installer's open files reaches the application, at whatever number they are. The report
  // pipe is close-on-exec: it stays open only until the exec succeeds.
  closeDescriptorsAbove(STDERR_FILENO, reportFd);
  if (::chdir("/") != 0) {
    // The working folder stays as inherited; the application does not rely on it.
  }
  ::execve(executable, argv, envp);
  writeMessage(reportFd, 'e', errno);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  auto folder = executable.rfind(executableFolder);
  if (folder == std::string::npos) return std::nullopt;
  std::string name = executable.substr(folder + executableFolder.size());
  std::string bundle = executable.substr(0, folder);
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0 || bundle.front() != '/') {
    return std::nullopt;
  }
  if (bundle.back() == '/' || bundle[bundle.size() - 5] == '/') return std::nullopt;
  return bundle;
}

std::optional<std::string> bundleOfProcess(pid_t pid) {
  auto executable = executablePath(pid);
  if (!executable) return std::nullopt;
  // The kernel marks an executable replaced or removed since the start: it no longer names this process.
  if (executable->size() >= deletedSuffix.size() &&
      executable->compare(executable->size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) ==
          0) {
    return std::nullopt;
  }
  return bundleOfExecutable(*executable);
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
  auto fields = processStatFields(pid);
  if (!fields) return std::nullopt;
  // After the command name: state is field 3 and the start time field 22 of the whole line.
  std::size_t position = 0;
  for (int field = 3; field < 22; ++field) {
    position = fields->find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
  }
  return std::strtoull(fields->c_str() + position, nullptr, 10);
}

bool processTerminated(pid_t pid, std::optional<unsigned long long> startTime) {
  if (pid < 1 || !startTime) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // An unreadable process has no start time, which differs from the recorded one.
  if (processHasExited(pid).value_or(false)) return true;
  return processStartTime(pid) != startTime;
}

std::vector<std::pair<pid_t, std::string>> LinuxWorkspace::runningClients(std::string_view bundleIdentifier) {
  std::vector<std::pair<pid_t, std::string>> clients;
  struct CloseDir {
    void operator()(DIR* folder) const { ::closedir(folder); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return clients;
  const uid_t user = ::geteuid();
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid < 1 || end == entry->d_name || *end != '\0') continue;
    struct stat status {};
    std::string folder = std::string("/proc/") + entry->d_name;
    if (::stat(folder.c_str(), &status) != 0 || status.st_uid != user) continue;
    auto bundle = bundleOfProcess(static_cast<pid_t>(pid));
    if (!bundle) continue;
    if (identifierOf(*bundle) == bundleIdentifier) clients.emplace_back(static_cast<pid_t>(pid), *bundle);
  }
  return clients;
}

bool LinuxWorkspace::isRunning(std::string_view bundleIdentifier) {
  return !runningClients(bundleIdentifier).empty();
}

namespace {

RunningApplication describeProcess(pid_t pid, std::optional<unsigned long long> startTime) {
  RunningApplication running;
  running.processIdentifier = pid;
  running.isTerminated = [pid, startTime] { return processTerminated(pid, startTime); };
  running.bundleLocation = [pid]() -> std::optional<std::string> { return bundleOfProcess(pid); };
  running.endCause = [pid] { return collectEnd(pid); };
  running.signal = [pid, startTime](int signal) {
    if (!processTerminated(pid, startTime)) ::kill(pid, signal);
  };
  return running;
}

std::vector<std::string> launchEnvironment(const std::optional<std::map<std::string, std::string>>& extra) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // The installer's own variables are not the application's: only the validated entries passed in
    // below reach it.
    if (equals == std::string_view::npos || text.starts_with("ZOLTA_")) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  if (extra) {
    for (const auto& [name, value] : *extra) variables[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

RunningApplication LinuxWorkspace::launch(const std::string& bundle, const OpenConfiguration& configuration) {
  const BundleInfo info = readBundleInfo(bundle);
  if (info.executable.empty() || info.executable.find('/') != std::string::npos || info.executable == "." ||
      info.executable == "..") {
    throw failure("应用程序包缺少可执行文件。");
  }
  const std::string executable = joinPath(bundle, "Contents/MacOS/" + info.executable);

  if (configuration.allowsRunningApplicationSubstitution) {
    if (auto wanted = resolvedPath(bundle)) {
      for (const auto& [pid, location] : runningClients(info.identifier)) {
        if (resolvedPath(location) == wanted) return describeProcess(pid, processStartTime(pid));
      }
    }
  }

  // Everything the children need is prepared before the fork: after it only async-signal-safe calls remain.
  std::vector<std::string> environment = launchEnvironment(configuration.environment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable;
  std::vector<char*> argv{program.data(), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw posixError(errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  pid_t child = ::fork();
  if (child < 0) throw posixError(errno);
  if (child == 0) startDetached(writeEnd.get(), program.c_str(), argv.data(), envp.data());
  writeEnd.reset();

  pid_t started = 0;
  int execError = 0;
  LaunchMessage message{};
  for (;;) {
    ssize_t n = ::read(readEnd.get(), &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'p') started = message.value;
    if (message.kind == 'e') execError = message.value;
  }
  // Read right after the start, so that a later process given the same pid is not taken for this one.
  auto startTime = started > 0 ? processStartTime(started) : std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (execError != 0) throw posixError(execError, executable);
  if (started <= 0) throw posixError(ECHILD, executable);
  return describeProcess(started, startTime);
}

void LinuxWorkspace::openApplication(const std::string& bundle, const OpenConfiguration& configuration,
                                     OpenCompletion completion) {
  std::thread([bundle, configuration, completion = std::move(completion)] {
    try {
      auto running = launch(bundle, configuration);
      completion(std::move(running), nullptr);
    } catch (...) {
      completion(std::nullopt, std::current_exception());
    }
  }).detach();
}

}  // namespace zolta
