#include "install/Command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace zolta {
namespace {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A descriptor above the standard streams, so that setting those up in the tool never closes it (an
// installer started with a standard stream closed gets its pipes there).
UniqueFd aboveStandardStreams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) throw posixError(errno);
  return moved;
}

// Close-on-exec, so that tools started at the same time by other threads never hold a write end open.
Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw posixError(errno);
  UniqueFd readEnd(ends[0]);
  return Pipe{std::move(readEnd), aboveStandardStreams(UniqueFd(ends[1]))};
}

// What the forked child needs, made before the fork: between fork and exec only async-signal-safe calls
// run (other threads may hold locks the child would wait on forever).
struct ToolStart {
  const char* path;
  char* const* argv;
  int output;       // becomes the tool's standard output
  int report;       // close-on-exec; receives the errno of a start that failed
  pid_t installer;  // this process, as the child's parent
};

[[noreturn]] void failStart(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void startTool(const ToolStart& start) {
  // The tool ends with the installer: a killed installer must not leave it writing into the installer's
  // folders. The kernel sends the signal when the thread that forked ends, and that thread waits for the
  // tool before it goes on, so only the installer's death ends it first. The tools run here start no
  // processes of their own, which would not inherit the setting.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failStart(start.report, errno);
  // Died before the line above: the tool has been handed to another parent already and gets no signal.
  if (::getppid() != start.installer) ::_exit(127);
  if (::dup2(start.output, STDOUT_FILENO) < 0) failStart(start.report, errno);
  int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) failStart(start.report, errno);
  if (null > STDERR_FILENO) ::close(null);
  // The tool starts with default signal handling, whatever the installer's threads block, ignore or catch
  // (SIGPIPE, ignored by many programs, included). Every signal is blocked from the fork until here, so no
  // handler of the installer ever runs in the child.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(signal, &defaultAction, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(start.path, start.argv, environ);
  failStart(start.report, errno);
}

pid_t forkTool(const ToolStart& start) {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) startTool(start);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw posixError(err, start.path);
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The errno the child reported, or 0 once the tool runs (the exec closed the report pipe).
int startError(int report) {
  int err = 0;
  ssize_t count = 0;
  while ((count = ::read(report, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return count == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// Reads `fd` to its end; the errno of a failed read, or 0.
int readToEnd(int fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// How the tool ended, for the tool failure's cause.
std::string endOf(int status) {
  if (status < 0) return "could not be waited for";
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string command(const std::string& tool, const std::vector<std::string>& arguments) {
  return command(tool, arguments, lastComponent(tool));
}

std::string command(const std::string& tool, const std::vector<std::string>& arguments,
                    std::string_view toolName) {
  std::vector<std::string> argumentText;
  argumentText.reserve(arguments.size() + 1);
  argumentText.push_back(tool);
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argumentText.size() + 1);
  for (auto& argument : argumentText) argv.push_back(argument.data());
  argv.push_back(nullptr);

  Pipe output = makePipe();
  Pipe report = makePipe();
  pid_t pid = forkTool(
      ToolStart{tool.c_str(), argv.data(), output.writeEnd.get(), report.writeEnd.get(), ::getpid()});
  output.writeEnd.reset();
  report.writeEnd.reset();

  // From here on the tool is waited for on every way out, on this thread (see startTool).
  if (int err = startError(report.readEnd.get()); err != 0) {
    waitForExit(pid);
    throw posixError(err, tool);
  }
  std::string text;
  int readError = 0;
  try {
    readError = readToEnd(output.readEnd.get(), text);
  } catch (...) {
    output.readEnd.reset();
    ::kill(pid, SIGKILL);
    waitForExit(pid);
    throw;
  }
  // Closing first lets a tool still writing (after a read error) end on a broken pipe instead of blocking.
  output.readEnd.reset();
  int status = waitForExit(pid);
  if (readError != 0) throw posixError(readError, tool);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw toolFailure(toolName, tool + " " + endOf(status));
  return text;
}

}  // namespace zolta
