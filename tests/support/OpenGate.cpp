/*
 * Answers fanotify permission events for one file on a thread of its own. The constructor sets up
 * the mark and a stop pipe before starting that thread; the destructor writes to the pipe and
 * joins before closing the descriptors the thread uses.
 */
#include "support/OpenGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zolta::test {

OpenGate::OpenGate(const std::string& path, std::function<bool(int)> decide) : decide_(std::move(decide)) {
  // Permission events need a content class group; the default notification class does not offer
  // them.
  fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fanotify_ < 0) throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
  if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fanotify_);
    throw std::runtime_error(std::string("fanotify_mark: ") + std::strerror(error));
  }
  listener_ = std::thread([this] { answer(); });
}

OpenGate::~OpenGate() {
  char stop = 0;
  ssize_t ignored = ::write(stop_[1], &stop, 1);
  (void)ignored;
  listener_.join();
  // Closing the group lets any open still waiting go ahead.
  ::close(fanotify_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void OpenGate::answer() {
  int opens = 0;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the events, so a stop request wins even when opens are waiting.
    if (fds[1].revents != 0) return;
    ssize_t length = ::read(fanotify_, buffer, sizeof buffer);
    if (length <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        // The event's descriptor tells the kernel which open is answered. decide_ must not open
        // the watched file itself, as that open would wait for this same thread.
        fanotify_response response{event->fd,
                                   static_cast<std::uint32_t>(decide_(++opens) ? FAN_ALLOW : FAN_DENY)};
        ssize_t ignored = ::write(fanotify_, &response, sizeof response);
        (void)ignored;
      }
      // Each event brings a new descriptor to this process, which would otherwise leak.
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

}  // namespace zolta::test
