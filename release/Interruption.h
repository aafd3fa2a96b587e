#pragma once

#include <functional>
#include <mutex>

namespace zolta::release {

// Makes SIGINT, SIGTERM and SIGHUP end the run cleanly: the tools it started are killed and waited for until
// they have let go of their files, the registered cleanups run, and the process then ends by the signal, as
// it would have without a handler.
void handleInterruptions();

// A cleanup that an interruption runs while this object lives. It may run on another thread.
class InterruptionCleanup {
 public:
  explicit InterruptionCleanup(std::function<void()> cleanup);
  ~InterruptionCleanup();
  InterruptionCleanup(const InterruptionCleanup&) = delete;
  InterruptionCleanup& operator=(const InterruptionCleanup&) = delete;

 private:
  int id_;
};

// Holds an interruption off while the lock lives, for steps that must not be cut in two.
std::unique_lock<std::mutex> holdOffInterruptions();

}  // namespace zolta::release
