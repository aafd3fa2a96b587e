/*
 * Gives tests their temporary folders, file access, build paths and child processes. Code that
 * needs its own process or a lesser user goes through forkAndCollect, which sends the body's
 * answer back over a pipe. Other programs are started with posix_spawn: runProgram waits and
 * captures both streams, while spawnProgram returns at once and leaves the waiting to its caller.
 * Failed setup steps mostly surface as std::runtime_error, which a forked child turns into text
 * because it cannot throw into its parent.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Files.h"

extern char** environ;

namespace zolta::test {

namespace {

// Installs register the installed application in the user's data folder. Tests install into folders of their
// own, and the entries of those that keep the runner's home go to one folder of the build tree instead of
// that home; tests of the entry itself set the folder they check.
[[maybe_unused]] const bool dataFolderSet =
    ::setenv("XDG_DATA_HOME",
             (std::string(ZOLTA_BINARY_DIR) + "/test-data-" + std::to_string(::getuid())).c_str(), 1) == 0;

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = "/tmp/zolta-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  // Tests make read-only folders; the removal gives their owner write access back first.
  removeTreeQuietly(path_);
}

// An empty name gives the folder itself with a trailing slash, which is what makeRelease passes as
// --bin.
std::string stageBin(const std::string& program) {
  return std::string(ZOLTA_STAGE_BIN_DIR) + "/" + program;
}
std::string testPki(const std::string& file) {
  return std::string(ZOLTA_TEST_PKI_DIR) + "/" + file;
}
std::string sourcePath(const std::string& relative) {
  return std::string(ZOLTA_SOURCE_DIR) + "/" + relative;
}

// The mode given to open is cut by the umask and ignored for a file that already exists; the
// fchmod at the end sets it exactly in both cases.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from the first byte not yet written.
  // Empty content skips it and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("write failed: " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at the link itself, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

namespace {

std::string readAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// The child must leave through _exit on every path: returning or throwing would run a second copy
// of the test framework, and a plain exit would run the parent's exit handlers and flush its
// copied buffers again.
std::string forkAndCollect(const std::function<std::string()>& body, bool dropPrivileges) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      // An ordinary user runs the body as itself: it is unprivileged already.
      if (dropPrivileges && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedGid) != 0 ||
           ::setuid(unprivilegedUid) != 0)) {
        // The groups are dropped before the uid, since a process that has given up root may no
        // longer change them. If any step fails the body is not run, so it cannot pass by accident
        // with root's rights.
        result = "setuid failed";
      } else {
        result = body();
      }
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    } catch (...) {
      result = "exception";
    }
    std::size_t done = 0;
    while (done < result.size()) {
      ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading comes before waitpid: a child with an answer larger than the pipe holds blocks in
  // write until someone reads. The end of file arrives only because the parent has closed its own
  // write end.
  std::string result = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that dies before it answers (a crash, a kill) must never read as an empty, passing answer.
  if (WIFSIGNALED(status))
    return result + "[child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  // The note holds the raw wait status, not the exit code: a child that exits with 3 shows as 768,
  // which is 3 shifted left by 8.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return result + "[child ended with status " + std::to_string(status) + "]";
  }
  return result;
}

}  // namespace

std::string runAsUnprivileged(const std::function<std::string()>& body) {
  return forkAndCollect(body, true);
}
bool runningAsRoot() {
  return ::geteuid() == 0;
}

void waitForTheNextFileSystemTick() {
  // This clock moves only with the kernel's timer tick, for example every 4 ms at 250 Hz, so two
  // files written within one tick can carry equal times.
  auto coarseNow = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::make_pair(now.tv_sec, now.tv_nsec);
  };
  const auto start = coarseNow();
  while (coarseNow() == start) ::usleep(500);
  ::usleep(500);
}

std::string runInChild(const std::function<std::string()>& body) {
  return forkAndCollect(body, false);
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes,
                                         const std::vector<std::string>& removed) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removals come before changes, so a name found in both ends up set to its new value. The map
  // also leaves one entry for each name, sorted.
  for (const auto& name : removed) merged.erase(name);
  for (const auto& [key, value] : changes) merged[key] = value;
  std::vector<std::string> text;
  for (const auto& [key, value] : merged) text.push_back(key + "=" + value);
  return text;
}

pid_t spawnProgram(const std::vector<std::string>& argvText, const std::vector<std::string>& environment,
                   const StreamFiles& streams) {
  // posix_spawn takes pointers to mutable characters, so the texts are copied. The copies must not
  // grow or change once their data pointers are collected.
  std::vector<std::string> argumentCopy = argvText, environmentCopy = environment;
  std::vector<char*> argv, envp;
  for (auto& a : argumentCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environmentCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!streams.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!streams.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  // The first argument is both the path to run and argv[0]. It is not looked up in PATH;
  // installedProgram can do that beforehand.
  int rc = ::posix_spawn(&pid, argumentCopy.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argumentCopy[0] + ": " + std::strerror(rc));
  // The child is not reaped here: until the caller waits for the pid, an ended child stays a
  // zombie.
  return pid;
}

std::optional<std::string> installedProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + name;
    // Empty entries are skipped, though a shell would read them as the current folder. An unset
    // PATH also starts the list with one.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, const std::string& input,
                         const std::vector<std::string>& removed) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes at
  // 0, 1 and 2 do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText = environmentWith(environment, removed);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // Closing the write end afterwards gives the program its end of input. With no input it reads
  // end of file at once.
  if (!input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);

  ProcessResult result;
  // Both streams are polled together: draining one to its end first could leave the program
  // blocked on a full pipe for the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe reports POLLHUP without being asked for it, so any event leads to a read,
      // which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by SIGKILL (9) gives 137, as a shell would report it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  // A xorshift generator: each step mixes the whole state, and the lowest 8 bits become the byte.
  // A state of 0 would stay 0 forever and give only zero bytes.
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace zolta::test
