// The library behind zolta-handoff.h. It is linked into clients, so it depends on nothing but the C and C++
// runtimes: no part of the installer comes with it, and nothing thrown inside ever crosses the C interface.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "zolta-handoff.h"

extern char** environ;

struct zolta_handoff {
  std::string folder;  // canonical path of the private folder, empty before the permit exists
  std::string permit;
  std::string token;
  std::string ready;
  std::optional<std::string> payload;
  pid_t installer = 0;
  // Once the installer is seen to have ended: its exit status (128 + N for signal N), or -1 when another
  // part of the client collected it first.
  std::optional<int> installerEnd;
  std::string error;
};

namespace {

// A failed step: the status the C interface returns and the message the handle keeps.
struct Failure {
  zolta_handoff_status status;
  std::string message;
};

[[noreturn]] void failSystem(const std::string& what, int error = errno) {
  throw Failure{ZOLTA_HANDOFF_SYSTEM_ERROR, what + ": " + std::strerror(error)};
}

[[noreturn]] void failArgument(const std::string& what) {
  throw Failure{ZOLTA_HANDOFF_INVALID_ARGUMENT, what};
}

// Closes the descriptor on every way out of a step.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A version 4 UUID in the lower-case form the installer expects the permit to hold.
std::string newToken() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failSystem("cannot draw a random token");
    filled += static_cast<std::size_t>(count);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
    token += hex[bytes[i] >> 4];
    token += hex[bytes[i] & 0x0F];
  }
  return token;
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = ::write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) failSystem("cannot write " + path);
    done += static_cast<std::size_t>(written);
  }
}

// A new file that nobody else can have opened or linked: exclusive create, no link followed, 0600 whatever
// the umask.
int createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failSystem("cannot create " + path);
  if (::fchmod(fd, 0600) != 0) {
    int error = errno;
    ::close(fd);
    failSystem("cannot protect " + path, error);
  }
  return fd;
}

void finishFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) failSystem("cannot flush " + path);
}

void createPermit(zolta_handoff& handoff, const char* parentFolder) {
  if (!handoff.folder.empty()) failArgument("this handle already holds a permit");
  if (parentFolder == nullptr || *parentFolder == '\0') failArgument("no folder given for the permit");
  // The installer insists on a canonical folder path, so the parent is resolved before the folder is made.
  char* resolved = ::realpath(parentFolder, nullptr);
  if (resolved == nullptr) failSystem(std::string("cannot resolve ") + parentFolder);
  std::string folder =
      std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + "zolta-handoff-XXXXXX";
  std::free(resolved);
  if (::mkdtemp(folder.data()) == nullptr) failSystem("cannot create a permit folder " + folder);

  std::string permit = folder + "/permit";
  std::string token = newToken();
  try {
    Descriptor fd(createPrivateFile(permit));
    writeAll(fd.get(), token.data(), token.size(), permit);
    finishFile(fd.get(), permit);
  } catch (...) {
    ::unlink(permit.c_str());
    ::rmdir(folder.c_str());
    throw;
  }
  handoff.folder = folder;
  handoff.permit = permit;
  handoff.token = token;
  handoff.ready = permit + ".ready";
}

void requirePermit(const zolta_handoff& handoff) {
  if (handoff.folder.empty()) failArgument("no permit has been created with this handle");
}

void placePayload(zolta_handoff& handoff, const char* package, const char* givenName) {
  requirePermit(handoff);
  if (package == nullptr || *package == '\0') failArgument("no package given");
  if (handoff.payload) failArgument("a prepared package is already in place: " + *handoff.payload);
  std::string name;
  if (givenName != nullptr) {
    name = givenName;
  } else {
    const char* slash = std::strrchr(package, '/');
    name = slash != nullptr ? slash + 1 : package;
  }
  if (name.find('/') != std::string::npos || !(name.ends_with(".zip") || name.ends_with(".dmg")) ||
      name.size() == 4 || name.starts_with(".")) {
    failArgument("a prepared package is a .zip or .dmg file name: " + name);
  }
  std::string destination = handoff.folder + "/" + name;
  Descriptor source(::open(package, O_RDONLY | O_CLOEXEC));
  if (!source.valid()) failSystem(std::string("cannot open ") + package);
  Descriptor target(createPrivateFile(destination));
  try {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) failSystem(std::string("cannot read ") + package);
      if (count == 0) break;
      writeAll(target.get(), buffer.data(), static_cast<std::size_t>(count), destination);
    }
    finishFile(target.get(), destination);
  } catch (...) {
    // A partial copy must not be handed over.
    ::unlink(destination.c_str());
    throw;
  }
  handoff.payload = destination;
}

// Every descriptor above the standard streams is closed in the child before the installer runs.
void closeTheRestInChild(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); error != 0)
    failSystem("cannot prepare the installer's start", error);
#else
  // Without closefrom: one close per descriptor open now, as listed by the kernel.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) failSystem("cannot list the open descriptors");
  std::vector<int> open;
  while (const dirent* entry = ::readdir(folder)) {
    int fd = std::atoi(entry->d_name);
    if (fd > STDERR_FILENO && fd != ::dirfd(folder)) open.push_back(fd);
  }
  ::closedir(folder);
  for (int fd : open) posix_spawn_file_actions_addclose(&actions, fd);
#endif
}

void startInstaller(zolta_handoff& handoff, const char* installer, const char* target, pid_t clientPid) {
  requirePermit(handoff);
  if (installer == nullptr || *installer == '\0') failArgument("no installer given");
  if (target == nullptr || *target == '\0') failArgument("no client bundle given");
  if (clientPid <= 1) failArgument("no client process given");
  if (handoff.installer != 0) failArgument("the installer has already been started");

  std::vector<std::string> text = {installer,      "--update-target",         target,
                                   "--wait-pid",   std::to_string(clientPid), "--update-permit",
                                   handoff.permit, "--update-token",          handoff.token};
  if (handoff.payload) text.insert(text.end(), {"--prepared-payload", *handoff.payload});
  std::vector<char*> argv;
  for (auto& argument : text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Detached from the client: the installer outlives it and must not share its terminal, its streams or any
  // other file the client holds open (a locked profile would stay locked after the client quit).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  closeTheRestInChild(actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int result = ::posix_spawn(&pid, installer, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) failSystem(std::string("cannot start ") + installer, result);
  handoff.installer = pid;
}

bool readyHoldsToken(const zolta_handoff& handoff) {
  Descriptor fd(::open(handoff.ready.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  // One byte more than the token, so that a longer file never passes.
  char buffer[37] = {};
  ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
  return count == 36 && handoff.token.compare(0, 36, buffer, 36) == 0;
}

// Whether the installer this handle started has ended; collects its status once, so that no zombie stays
// behind a client that goes on running. A client that reaps its children itself (or ignores SIGCHLD) leaves
// nothing to collect: the installer has ended all the same, with its status unknown.
bool installerEnded(zolta_handoff& handoff) {
  if (handoff.installerEnd) return true;
  if (handoff.installer <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(handoff.installer, &status, WNOHANG);
  if (done == handoff.installer) {
    handoff.installerEnd = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (done < 0 && errno == ECHILD) {
    handoff.installerEnd = -1;
  }
  return handoff.installerEnd.has_value();
}

[[noreturn]] void failInstallerEnded(const zolta_handoff& handoff) {
  int end = *handoff.installerEnd;
  std::string how = end < 0     ? "ended (its status was collected elsewhere)"
                    : end > 128 ? "was ended by signal " + std::to_string(end - 128)
                                : "exited with status " + std::to_string(end);
  throw Failure{ZOLTA_HANDOFF_INSTALLER_EXITED,
                "the installer " + how + " before it answered; its log says why"};
}

void waitReady(zolta_handoff& handoff, long timeoutMs) {
  requirePermit(handoff);
  if (timeoutMs < 0) failArgument("a negative time-out");
  // Saturated: a time-out beyond the clock's range (LONG_MAX for "wait as long as it takes") never wraps.
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline =
      std::chrono::milliseconds(timeoutMs) >= room
          ? Clock::time_point::max()
          : now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeoutMs));
  const struct timespec poll { 0, 50'000'000 };
  for (;;) {
    if (readyHoldsToken(handoff)) return;
    // An installer that has ended never answers: no reason to wait out the time-out. The answer is read once
    // more, since it may have come just before the end.
    if (installerEnded(handoff)) {
      if (readyHoldsToken(handoff)) return;
      failInstallerEnded(handoff);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Failure{ZOLTA_HANDOFF_TIMED_OUT,
                    "the installer did not answer within " + std::to_string(timeoutMs) + " ms"};
    }
    ::nanosleep(&poll, nullptr);
  }
}

void withdraw(const zolta_handoff& handoff) {
  requirePermit(handoff);
  if (::unlink(handoff.permit.c_str()) != 0 && errno != ENOENT) failSystem("cannot delete " + handoff.permit);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

void removeFolder(const zolta_handoff& handoff) {
  requirePermit(handoff);
  // Depth first and without following links: a link planted in the folder is removed, never its target.
  if (::nftw(handoff.folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
    failSystem("cannot remove " + handoff.folder);
}

// Runs one step for the C interface: its status, with the handle's message set to match.
template <class Step>
zolta_handoff_status run(zolta_handoff* handoff, Step step) {
  if (handoff == nullptr) return ZOLTA_HANDOFF_INVALID_ARGUMENT;
  zolta_handoff_status status = ZOLTA_HANDOFF_OK;
  std::string message;
  try {
    step(*handoff);
  } catch (Failure& failure) {
    status = failure.status;
    message = std::move(failure.message);
  } catch (const std::bad_alloc&) {
    status = ZOLTA_HANDOFF_NO_MEMORY;
  } catch (...) {
    status = ZOLTA_HANDOFF_SYSTEM_ERROR;
  }
  try {
    handoff->error =
        message.empty() && status != ZOLTA_HANDOFF_OK ? zolta_handoff_status_text(status) : message;
  } catch (...) {
    handoff->error.clear();
  }
  return status;
}

const char* textOrNull(const zolta_handoff* handoff, std::string zolta_handoff::*member) {
  if (handoff == nullptr || handoff->folder.empty()) return nullptr;
  return (handoff->*member).c_str();
}

}  // namespace

extern "C" {

zolta_handoff* zolta_handoff_new(void) {
  return new (std::nothrow) zolta_handoff();
}

void zolta_handoff_free(zolta_handoff* handoff) {
  delete handoff;
}

zolta_handoff_status zolta_handoff_create_permit(zolta_handoff* handoff, const char* parent_folder) {
  return run(handoff, [&](zolta_handoff& h) { createPermit(h, parent_folder); });
}

zolta_handoff_status zolta_handoff_place_payload(zolta_handoff* handoff, const char* package,
                                                 const char* name) {
  return run(handoff, [&](zolta_handoff& h) { placePayload(h, package, name); });
}

zolta_handoff_status zolta_handoff_start_installer(zolta_handoff* handoff, const char* installer,
                                                   const char* target, pid_t client_pid) {
  return run(handoff, [&](zolta_handoff& h) { startInstaller(h, installer, target, client_pid); });
}

zolta_handoff_status zolta_handoff_wait_ready(zolta_handoff* handoff, long timeout_ms) {
  return run(handoff, [&](zolta_handoff& h) { waitReady(h, timeout_ms); });
}

zolta_handoff_status zolta_handoff_withdraw(zolta_handoff* handoff) {
  return run(handoff, [](zolta_handoff& h) { withdraw(h); });
}

zolta_handoff_status zolta_handoff_remove_folder(zolta_handoff* handoff) {
  return run(handoff, [](zolta_handoff& h) { removeFolder(h); });
}

const char* zolta_handoff_folder(const zolta_handoff* handoff) {
  return textOrNull(handoff, &zolta_handoff::folder);
}

const char* zolta_handoff_permit(const zolta_handoff* handoff) {
  return textOrNull(handoff, &zolta_handoff::permit);
}

const char* zolta_handoff_token(const zolta_handoff* handoff) {
  return textOrNull(handoff, &zolta_handoff::token);
}

const char* zolta_handoff_ready_file(const zolta_handoff* handoff) {
  return textOrNull(handoff, &zolta_handoff::ready);
}

const char* zolta_handoff_payload(const zolta_handoff* handoff) {
  return handoff != nullptr && handoff->payload ? handoff->payload->c_str() : nullptr;
}

pid_t zolta_handoff_installer_pid(const zolta_handoff* handoff) {
  return handoff != nullptr ? handoff->installer : 0;
}

int zolta_handoff_installer_status(const zolta_handoff* handoff) {
  return handoff != nullptr && handoff->installerEnd ? *handoff->installerEnd : -1;
}

const char* zolta_handoff_error(const zolta_handoff* handoff) {
  return handoff != nullptr ? handoff->error.c_str() : "no hand-off handle";
}

const char* zolta_handoff_status_text(zolta_handoff_status status) {
  switch (status) {
    case ZOLTA_HANDOFF_OK:
      return "";
    case ZOLTA_HANDOFF_INVALID_ARGUMENT:
      return "invalid argument";
    case ZOLTA_HANDOFF_SYSTEM_ERROR:
      return "the system refused the operation";
    case ZOLTA_HANDOFF_TIMED_OUT:
      return "the installer did not answer in time";
    case ZOLTA_HANDOFF_NO_MEMORY:
      return "out of memory";
    case ZOLTA_HANDOFF_INSTALLER_EXITED:
      return "the installer ended before it answered";
    case ZOLTA_HANDOFF_NO_PROBATION:
      return "no installer waits for this process to confirm";
    case ZOLTA_HANDOFF_REFUSED:
      return "the installer refused the confirmation";
  }
  return "unknown status";
}

}  // extern "C"
