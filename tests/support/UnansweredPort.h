#pragma once

#include <chrono>
#include <vector>

#include "platform/UniqueFd.h"

namespace zolta::test {

// A TCP port on 127.0.0.1 where a connect never completes, as on a route that drops every packet: its
// listener has a backlog of 0 and an accept queue already filled by connections nobody accepts, so the kernel
// drops every further SYN and the connecting side keeps waiting. Needs no privileges, and nothing leaves the
// loopback interface.
class UnansweredPort {
 public:
  // Throws std::runtime_error when connects to the full queue still complete.
  UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  int port() const { return port_; }
  // Whether a new connect to the port completes (or fails) within `wait`.
  bool answersWithin(std::chrono::milliseconds wait) const;

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;  // connecting sockets that keep the accept queue full
  int port_ = 0;
};

}  // namespace zolta::test
