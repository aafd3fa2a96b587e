#include "platform/PrefaultAhead.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif

namespace zolta {

namespace {

// What one call faults in: large enough that calls cost little, small enough that the writer, once it
// overtakes the faulting, waits for no more than this.
constexpr std::size_t step = std::size_t{2} << 20;

}  // namespace

PrefaultAhead::PrefaultAhead(char* data, std::size_t length)
    : data_(data), length_(length), thread_(std::make_unique<WorkerPool>(1, 1)) {
  // Without a thread the pool would run the task here, before the writer starts: then nothing is ahead.
  if (thread_->threads() == 1) thread_->submit([this](unsigned) { run(); });
}

PrefaultAhead::~PrefaultAhead() {
  stopped_ = true;
  written_ = std::numeric_limits<std::size_t>::max();
  written_.notify_all();
  thread_->finish();
}

void PrefaultAhead::writtenTo(std::size_t end) {
  // The faulting waits only when it is a whole lead ahead: waking it once per step is enough.
  const std::size_t before = written_.exchange(end, std::memory_order_relaxed);
  if (before / step != end / step) written_.notify_one();
}

void PrefaultAhead::run() {
  std::size_t next = 0;
  while (!stopped_) {
    const std::size_t written = written_.load(std::memory_order_relaxed);
    // Pages the writer has passed are its own already.
    const std::size_t from = std::max(next, written / step * step);
    if (from >= length_) return;
    if (from > written && from - written >= lead) {
      written_.wait(written, std::memory_order_relaxed);
      continue;
    }
    const std::size_t to = std::min(from + step, length_);
    if (::madvise(data_ + from, to - from, MADV_POPULATE_WRITE) != 0) return;
    next = to;
  }
}

}  // namespace zolta
