#include "release/TreeWork.h"

#include <algorithm>

#include "platform/Zstd.h"

namespace zolta {

namespace {

// Measured: 17 MiB for an input of 1 MiB, 82 MiB for one of 16 MiB, about 90 MiB at most; its tables follow
// the input's size up to the level's own.
constexpr std::size_t contextBase = std::size_t{16} << 20;
constexpr std::size_t contextLargest = std::size_t{96} << 20;

}  // namespace

TreeWork::TreeWork() : pool_(maximumWorkers) {}

void TreeWork::submit(std::size_t bytes, std::function<void()> task) {
  bytes = std::min(bytes, memoryBudget);
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ >= bytes; });
    free_ -= bytes;
  }
  pool_.submit([this, bytes, task = std::move(task)](unsigned) {
    struct GiveBack {
      TreeWork& work;
      std::size_t bytes;
      ~GiveBack() {
        {
          std::lock_guard lock(work.mutex_);
          work.free_ += bytes;
        }
        work.freed_.notify_all();
      }
    } giveBack{*this, bytes};
    task();
  });
}

std::size_t compressionBytes(std::size_t input, std::size_t reference) {
  const std::size_t context = std::min(contextLargest, contextBase + 4 * (input + reference));
  return context + std::min(input, zstdObjectWindow) + reference;
}

}  // namespace zolta
