/*
 * Listens on a Unix socket in a per-user folder and waits for one expected process to connect. The
 * constructor checks the folder and binds a fresh name in it; waitForConfirmation then takes peers
 * in turn, and answer judges each by the credentials the kernel reports, not by anything the peer
 * sends. No wait can succeed before expect has set a process id. The folder's descriptor stays
 * open throughout, because binding and removing the socket both go through it.
 */
#include "platform/ConfirmationListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

// Peers that are answered in one wait at most: a flood of foreign connections cannot hold the wait forever.
constexpr int peersPerWait = 16;

UniqueFd openPrivateFolder(const std::string& folder) {
  createDirectories(parentPath(folder));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw posixError(errno, folder);
  // Owner and mode are checked on this descriptor rather than on the path, so they describe the
  // very folder used later, even if the path is replaced meanwhile. A symbolic link in the last
  // component makes the open fail.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw posixError(errno, folder);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw posixError(errno, folder);
  if (status.st_uid != ::geteuid()) throw failure("安装器缓存目录不属于当前用户，无法确认新版本是否正常。");
  // Only this user may reach the socket at all; the peer check below then tells its processes apart.
  if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) throw posixError(errno, folder);
  return fd;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) throw posixError(ENAMETOOLONG, path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

std::string socketPathThrough(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

ConfirmationListener::ConfirmationListener(const std::string& folder)
    : folderPath_(folder),
      folder_(openPrivateFolder(folder)),
      name_(randomUuid()),
      path_(joinPath(folder, name_)) {
  socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) throw posixError(errno, path_);
  // Binding through the descriptor keeps the address short however long the folder's path is;
  // errors still name the real path.
  sockaddr_un address = addressOf(socketPathThrough(folder_.get(), name_));
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.get(), peersPerWait) != 0) {
    throw posixError(errno, path_);
  }
}

ConfirmationListener::~ConfirmationListener() {
  ::unlinkat(folder_.get(), name_.c_str(), 0);
  ::rmdir(folderPath_.c_str());
}

bool ConfirmationListener::waitForConfirmation(double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  for (int peer = 0; peer < peersPerWait; ++peer) {
    // Recomputed for each peer against the one deadline, so refused peers cannot prolong the wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{socket_.get(), POLLIN, 0};
    // A negative time-out would make poll wait forever, so a passed deadline becomes 0, which
    // still picks up a peer already queued.
    if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
    UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (answer(connection.get())) return true;
  }
  return false;
}

bool ConfirmationListener::answer(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  bool known = ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  // While expected_ is 0, everyone is refused.
  bool accepted = known && expected_ > 0 && peer.pid == expected_ && peer.uid == ::geteuid();
  char reply = accepted ? 'Y' : 'N';
  // MSG_NOSIGNAL keeps a peer that has already hung up from killing this process with SIGPIPE. The
  // result does not matter: the decision stands even if the reply is not delivered.
  ssize_t ignored = ::send(connection, &reply, 1, MSG_NOSIGNAL);
  (void)ignored;
  if (!accepted) {
    logLine("probation: refused a confirmation from pid " + std::to_string(known ? peer.pid : 0) + ", uid " +
            std::to_string(known ? peer.uid : 0) + " (only pid " + std::to_string(expected_) +
            " may confirm)");
  }
  return accepted;
}

}  // namespace zolta
