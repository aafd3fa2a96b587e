/*
 * Appends one thread at a time and stops at the first std::system_error, keeping those already
 * started for the caller to join.
 */
#include "platform/WorkerThreads.h"

#include <system_error>

namespace zolta {

unsigned startWorkerThreads(std::vector<std::thread>& threads, unsigned count,
                            const std::function<void()>& work) {
  unsigned started = 0;
  for (; started < count; ++started) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  return started;
}

}  // namespace zolta
