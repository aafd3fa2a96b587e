/*
 * Passes an update to a separate installer process by means of files in a private folder and a
 * command line. The HandoffPermit made by createPermit carries the paths and the token that the
 * other functions use; the module keeps no state of its own. A prepared package has to be placed
 * before the arguments are built, since its path is one of them. Failed system calls are mostly
 * thrown as std::runtime_error, while waitForReady answers with false and withdraw ignores the
 * result.
 */
#include "ClientHandoff.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/Uuid.h"

extern char** environ;

namespace zolta::client {

namespace {

// Reads errno, so call it before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted call wrote nothing, so the same range is tried again. After a short write,
    // say 4 of 10 bytes, the next round starts at offset 4 with 6 left.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("cannot write " + path);
    done += static_cast<std::size_t>(written);
  }
}

// A new file that nobody else can have opened or linked: exclusive create, no link followed, 0600.
UniqueFd createPrivateFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("cannot create " + path);
  // The umask can remove bits from the mode given to open, but does not affect fchmod.
  if (::fchmod(fd.get(), 0600) != 0) fail("cannot protect " + path);
  return fd;
}

}  // namespace

HandoffPermit createPermit(const std::string& parentFolder) {
  // The installer insists on a canonical folder path, so the parent is resolved before the folder is made.
  auto parent = resolvedPath(parentFolder);
  if (!parent) fail("cannot resolve " + parentFolder);
  std::string pattern = joinPath(*parent, "zolta-handoff-XXXXXX");
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, so `pattern` holds
  // the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a permit folder in " + *parent);

  HandoffPermit permit{pattern, joinPath(pattern, "permit"), lowerCase(randomUuid())};
  UniqueFd fd = createPrivateFile(permit.permit);
  writeAll(fd.get(), permit.token, permit.permit);
  if (::fsync(fd.get()) != 0) fail("cannot flush " + permit.permit);
  return permit;
}

std::string placePreparedPayload(const HandoffPermit& permit, const std::string& package,
                                 const std::string& name) {
  // Without a slash the name cannot lead out of the permit folder. The suffix test is
  // case-sensitive, so "a.ZIP" is refused.
  if (name.find('/') != std::string::npos || !(name.ends_with(".zip") || name.ends_with(".dmg"))) {
    throw std::invalid_argument("a prepared payload is a .zip or .dmg file name: " + name);
  }
  std::string destination = joinPath(permit.folder, name);
  UniqueFd source(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) fail("cannot open " + package);
  // Creation is exclusive, so placing a second payload under the same name throws.
  UniqueFd target = createPrivateFile(destination);
  char buffer[1 << 16];
  for (;;) {
    ssize_t count = ::read(source.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot read " + package);
    if (count == 0) break;
    writeAll(target.get(), std::string(buffer, static_cast<std::size_t>(count)), destination);
  }
  if (::fsync(target.get()) != 0) fail("cannot flush " + destination);
  return destination;
}

std::vector<std::string> installerArguments(const HandoffPermit& permit, const std::string& target,
                                            pid_t clientPid,
                                            const std::optional<std::string>& preparedPayload) {
  std::vector<std::string> arguments = {
      "--update-target", target,        "--wait-pid",     std::to_string(clientPid),
      "--update-permit", permit.permit, "--update-token", permit.token};
  // Without a payload the option is left out entirely, not passed with an empty value.
  if (preparedPayload) arguments.insert(arguments.end(), {"--prepared-payload", *preparedPayload});
  return arguments;
}

pid_t startInstaller(const std::string& installer, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session detaches the installer from the client's terminal and process group, so signals
  // sent to those do not reach it. It is still the caller's child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> text{installer};
  text.insert(text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `text`, which must be complete by now and outlive the
  // spawn; adding to it later could move them.
  for (auto& argument : text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int result = ::posix_spawn(&pid, installer.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    // posix_spawn returns its error code instead of setting errno, which fail reads.
    errno = result;
    fail("cannot start " + installer);
  }
  return pid;
}

bool waitForReady(const HandoffPermit& permit, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    UniqueFd fd(::open(permit.readyFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      // One byte more than the token, so that a longer file shows: a token with a line end reads
      // as 37 bytes and is not accepted. A partly written file gives fewer than 36 and is read
      // again next round.
      char buffer[37] = {};
      ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count == 36 && std::string(buffer, 36) == permit.token) return true;
    }
    // Checked after the read, so a timeout of zero still gets one attempt. The wait can overrun by
    // about one poll interval.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

void withdraw(const HandoffPermit& permit) {
  ::unlink(permit.permit.c_str());
}

// This also takes the payload and the ready file, so call it only when the installer no longer
// needs them.
void removePermitFolder(const HandoffPermit& permit) {
  removeTreeQuietly(permit.folder);
}

}  // namespace zolta::client
