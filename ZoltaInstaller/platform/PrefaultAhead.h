#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/WorkerPool.h"

namespace zolta {

// Faults the pages of a shared, writable file mapping in, on a thread of its own, a little ahead of one
// writer that fills the mapping in order. The first store to each page of a fresh output costs a fault and
// the kernel's zeroing of the page (its blocks are reserved, not written); a core decompressing a large file
// spends about a third of its time there while other cores may idle, so that work moves to one of them.
// Nothing changes in what is written: where the kernel lacks MADV_POPULATE_WRITE (before Linux 5.14), a
// page cannot be faulted in (no memory), or no thread starts, the writer faults each page itself as before.
class PrefaultAhead {
 public:
  // How far the faulting runs ahead of the writer, at most: pages faulted in are the output's own page cache,
  // which the writer fills next; a bounded lead keeps the dirty pages waiting for it few.
  static constexpr std::size_t lead = std::size_t{32} << 20;

  // Starts faulting in the `length` bytes at `data`, a mapping that outlives this object.
  PrefaultAhead(char* data, std::size_t length);
  // Stops the faulting and waits for its thread: the mapping may go right after.
  ~PrefaultAhead();
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;

  // The writer has filled the mapping up to `end`.
  void writtenTo(std::size_t end);

 private:
  void run();

  char* data_;
  std::size_t length_;
  std::atomic<std::size_t> written_ = 0;
  std::atomic<bool> stopped_ = false;
  std::unique_ptr<WorkerPool> thread_;  // last: it starts once everything it uses exists
};

}  // namespace zolta
