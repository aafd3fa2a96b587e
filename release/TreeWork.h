#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/WorkerPool.h"

namespace zolta {

// Runs the tree's compressions (an object or a patch each, with its proof) side by side, within a budget of
// memory. Each is compressed exactly as alone, so the output is the same bytes whatever the number of
// workers. A level-19 context with a long window is about 90 MiB on its own, and what a task reads stays
// mapped up to an object's window, so the cores alone would not bound memory: a task waits until its
// estimate fits in what the others leave, and one larger than the budget runs alone.
class TreeWork {
 public:
  // Four level-19 contexts are already 360 MiB; a release runs beside a vendor's other work.
  static constexpr unsigned maximumWorkers = 4;
  // The release's whole run stays within 768 MiB: the image is written before, and the rest of the process
  // (the zip written beside, the record, the index, the proofs' buffers) is well under the remaining 128 MiB.
  // Except for a patch whose base alone is beyond the budget: it runs alone, and its base, which libzstd
  // reads whole, is resident while it is made (the file's pages, clean and reclaimable, but counted).
  static constexpr std::size_t memoryBudget = std::size_t{640} << 20;

  TreeWork();
  TreeWork(const TreeWork&) = delete;
  TreeWork& operator=(const TreeWork&) = delete;

  unsigned workers() const { return pool_.lanes(); }

  // Runs `task` on a worker once `bytes` (its estimate) fit in the budget, waiting until they do.
  void submit(std::size_t bytes, std::function<void()> task);

  // Waits for every task; throws the first exception one let escape.
  void finish() { pool_.finish(); }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_ = memoryBudget;
  WorkerPool pool_;  // last: its destructor waits for the tasks, which use the members above
};

// The memory a compression of `input` bytes against a reference of `reference` bytes holds at its peak: its
// context, what of the input stays mapped (an object's window), and the reference, which libzstd reads
// whole as the frame's prefix.
std::size_t compressionBytes(std::size_t input, std::size_t reference = 0);

}  // namespace zolta
