// The relaunched client's confirmation that it is healthy: one connection to the socket its installer named
// in the environment. The installer tells its own client from any other by the connection's credentials, so
// nothing is sent but the connection itself; the answer is one byte, 'Y' or 'N'. And what a previous version
// relaunched after a failed probation is told: the cause, in its environment.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolta-handoff.h"

namespace {

constexpr const char* socketVariable = "ZOLTA_PROBATION_SOCKET";
constexpr const char* rollbackCauseVariable = "ZOLTA_ROLLBACK_CAUSE";
constexpr int answerTimeoutMs = 10000;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket's folder is reached through a descriptor, so that a long cache path still fits the 107 bytes of
// a socket address.
zolta_handoff_status connectTo(const std::string& path, int socketFd) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ZOLTA_HANDOFF_NO_PROBATION;
  Descriptor folder{::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return ZOLTA_HANDOFF_NO_PROBATION;
  std::string through = "/proc/self/fd/" + std::to_string(folder.fd) + path.substr(slash);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (through.size() >= sizeof address.sun_path) return ZOLTA_HANDOFF_SYSTEM_ERROR;
  std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
  while (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // A socket that is gone, or no longer listened on, belongs to a probation that is over.
    return errno == ENOENT || errno == ECONNREFUSED ? ZOLTA_HANDOFF_NO_PROBATION : ZOLTA_HANDOFF_SYSTEM_ERROR;
  }
  return ZOLTA_HANDOFF_OK;
}

}  // namespace

extern "C" {

zolta_handoff_status zolta_handoff_confirm_healthy(void) {
  const char* path = std::getenv(socketVariable);
  if (path == nullptr || *path != '/') return ZOLTA_HANDOFF_NO_PROBATION;
  Descriptor connection{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (connection.fd < 0) return ZOLTA_HANDOFF_SYSTEM_ERROR;
  if (zolta_handoff_status status = connectTo(path, connection.fd); status != ZOLTA_HANDOFF_OK) return status;
  pollfd waiting{connection.fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&waiting, 1, answerTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return ZOLTA_HANDOFF_SYSTEM_ERROR;
  char answer = 0;
  ssize_t got = 0;
  while ((got = ::recv(connection.fd, &answer, 1, 0)) < 0 && errno == EINTR) {
  }
  if (got != 1) return ZOLTA_HANDOFF_SYSTEM_ERROR;
  return answer == 'Y' ? ZOLTA_HANDOFF_OK : ZOLTA_HANDOFF_REFUSED;
}

const char* zolta_handoff_rollback_cause(void) {
  const char* cause = std::getenv(rollbackCauseVariable);
  return cause != nullptr && *cause != '\0' ? cause : nullptr;
}

}  // extern "C"
