#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace zolta {

// Starts up to `count` more threads running `work` into `threads`, as many as the system lets this process
// have: an ordinary user may be at the limit of its processes and threads, which root never is. A thread
// that cannot start leaves its share to the others. Returns how many were started.
unsigned startWorkerThreads(std::vector<std::thread>& threads, unsigned count,
                            const std::function<void()>& work);

}  // namespace zolta
