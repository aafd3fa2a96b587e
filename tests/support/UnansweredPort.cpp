#include "support/UnansweredPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zolta::test {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd tcpSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("unanswered port: socket failed");
  return fd;
}

// A socket whose connect to 127.0.0.1:`port` has started and goes on without blocking the caller.
UniqueFd startConnect(int port) {
  UniqueFd fd = tcpSocket();
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    throw std::runtime_error("unanswered port: connect failed at once");
  }
  return fd;
}

// Whether the connect on `fd` ended, either way, within `wait`.
bool connectEnds(int fd, std::chrono::milliseconds wait) {
  pollfd watched{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

UnansweredPort::UnansweredPort() : listener_(tcpSocket()) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 0) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("unanswered port: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Linux queues one connection at a backlog of 0; a few more tries allow for kernels that queue more. The
  // first connect that does not end shows that the queue is full.
  constexpr int mostFillers = 8;
  for (int i = 0; i < mostFillers; ++i) {
    fillers_.push_back(startConnect(port_));
    if (!connectEnds(fillers_.back().get(), 200ms)) return;
  }
  throw std::runtime_error("unanswered port: connects still complete after " + std::to_string(mostFillers) +
                           " queued connections");
}

bool UnansweredPort::answersWithin(std::chrono::milliseconds wait) const {
  UniqueFd probe = startConnect(port_);
  return connectEnds(probe.get(), wait);
}

}  // namespace zolta::test
